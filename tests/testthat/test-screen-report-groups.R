# The report by group, the printed records and clean_records(tests =).

report_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      x <- simulate_records(3000, seed = 2)
      cache <<- list(x = x, res = screen_records(x, progress = FALSE))
    }
    cache
  }
})

test_that("summary(by =) counts records, flagged and each test's flags per group", {
  f <- report_fixture()
  res <- f$res
  tests <- sub("^flag_", "", grep("^flag_", names(res), value = TRUE))
  for (by in c("datasetKey", "species", "countryCode", "year")) {
    s <- summary(res, by = by)
    expect_s3_class(s, "summary_by.vantrel_screen")
    expect_identical(names(s), c(by, "records", "flagged", tests))
    g <- res[[by]]
    groups <- sort(unique(g), na.last = TRUE)
    expect_identical(s[[by]], groups)
    expect_identical(s$records, as.integer(vapply(groups, function(v) sum(g %in% v), 0)))
    expect_identical(s$flagged, as.integer(vapply(groups, function(v) sum(res$flagged[g %in% v]), 0)))
    for (t in tests)
      expect_identical(s[[t]], as.integer(vapply(groups, function(v)
        sum(res[[paste0("flag_", t)]][g %in% v], na.rm = TRUE), 0)), info = paste(by, t))
    expect_identical(sum(s$records), nrow(res))
  }
  out <- capture.output(print(summary(res, by = "datasetKey")))
  expect_match(out[1], "Screening of 3,000 records by datasetKey: 20 groups", fixed = TRUE)
  # missing values are a group of their own, last
  x <- f$x
  x$datasetKey[1:7] <- NA
  s <- summary(screen_records(x, progress = FALSE), by = "datasetKey")
  expect_true(is.na(s$datasetKey[nrow(s)]))
  expect_identical(s$records[nrow(s)], 7L)
  # a data.table keeps the same table
  dt <- screen_records(data.table::as.data.table(f$x), progress = FALSE)
  expect_identical(unclass(summary(dt, by = "species")), unclass(summary(res, by = "species")))
  # no records: no groups, the same columns, no warning
  none <- expect_silent(summary(res[0, ], by = "datasetKey"))
  expect_identical(names(none), names(summary(res, by = "datasetKey")))
  expect_identical(nrow(none), 0L)
})

test_that("summary(by =) refuses an unknown column, naming what looks alike", {
  res <- report_fixture()$res
  cases <- list(
    list("datasetkey", "`by`: column datasetkey not found; did you mean datasetKey?"),
    list("nothing_like_it", "`by`: column nothing_like_it not found"),
    list(c("a", "b"), "`by` must be a column name (a string), not a character vector"),
    list(1, "`by` must be a column name (a string), not a numeric vector"))
  for (case in cases) {
    e <- condition_of(summary(res, by = case[[1]]))
    expect_s3_class(e, "vantrel_error")
    expect_identical(conditionMessage(e), case[[2]])
  }
})

test_that("print() shows the mapped columns and the flags raised; n = 0 the counts only", {
  res <- report_fixture()$res
  out <- capture.output(print(res, n = 0))
  expect_length(out, 4L)
  expect_false(any(grepl("0 rows", out)))
  expect_match(out[1], "<screened records: 3,000 records", fixed = TRUE)
  flagged <- which(res$flagged)[1:3]
  shown <- capture.output(print(res[c(flagged, which(!res$flagged)[1]), ], n = 4))
  header <- shown[5]
  expect_identical(strsplit(trimws(header), " +")[[1]],
                   c("species", "decimalLongitude", "decimalLatitude", "countryCode",
                     "eventDate", "flags"))
  expect_false(any(grepl("gbifID|basisOfRecord|issue", shown)))
  tests <- sub("^flag_", "", grep("^flag_", names(res), value = TRUE))
  for (k in 1:3) {
    raised <- tests[vapply(tests, function(t) isTRUE(res[[paste0("flag_", t)]][flagged[k]]), NA)]
    expect_true(endsWith(shown[5 + k], paste(raised, collapse = ",")))
  }
  tb <- screen_records(tibble::as_tibble(report_fixture()$x[1:1000, ]), progress = FALSE)
  out <- capture.output(print(tb, n = 2))
  expect_match(out[length(out)], "and 998 more records", fixed = TRUE)
  e <- condition_of(print(res, n = -1))
  expect_s3_class(e, "vantrel_error")
})

test_that("clean_records(tests =) drops the records those tests flagged", {
  f <- report_fixture()
  res <- f$res
  picks <- list(c("invalid", "zero"), "sea", c("duplicate", "outlier", "date"))
  for (t in picks) {
    m <- vapply(t, function(k) res[[paste0("flag_", k)]] %in% TRUE, logical(nrow(res)))
    keep <- rowSums(m) == 0
    got <- clean_records(res, tests = t)
    expect_identical(got$gbifID, f$x$gbifID[keep])
    expect_false(any(grepl("^flag_", names(got))))
  }
  expect_identical(clean_records(res, tests = screening_tests()[screening_tests() != "institution"]),
                   clean_records(res))
  dt <- screen_records(data.table::as.data.table(f$x), progress = FALSE)
  expect_s3_class(clean_records(dt, tests = "sea"), "data.table")
  cases <- list(
    list("seas", "unknown test seas; the tests are "),
    list("institution", "test institution did not run on these records; they ran invalid"),
    list(character(), "`tests` must be test names, not "),
    list(NA_character_, "`tests` must be test names, not "))
  for (case in cases) {
    e <- condition_of(clean_records(res, tests = case[[1]]))
    expect_s3_class(e, "vantrel_error")
    expect_true(startsWith(conditionMessage(e), case[[2]]), info = conditionMessage(e))
  }
})
