# screen_report(): the report part adds up over any cut of the records, the
# page holds everything it needs, and bad arguments are errors in the call.

report_fixture <- function(n = 3000, seed = 4) {
  rec <- simulate_records(n, seed = seed)
  screen_records(rec, progress = FALSE)
}

part_of_rows <- function(res, rows, cap = 10000L) {
  plan <- attr(res, "screen")$plan
  tests <- Vantrel:::result_tests(res)
  flags <- lapply(tests, function(t) res[[paste0("flag_", t)]][rows])
  names(flags) <- tests
  sub <- as.data.frame(res)[rows, , drop = FALSE]
  reasons <- function(pos) {
    why <- Vantrel:::result_reasons(res, rows[pos], NULL)
    why$pos <- match(why$pos, rows)
    why
  }
  Vantrel:::report_part(Vantrel:::report_fields(sub, plan, NULL), flags, rows, reasons, cap = cap)
}

test_that("report parts of any cut of the records merge into the part of them all", {
  res <- report_fixture()
  n <- nrow(res)
  whole <- part_of_rows(res, seq_len(n), cap = 200L)
  set.seed(11)
  for (k in c(2L, 3L, 7L)) {
    cuts <- sort(sample(seq_len(n - 1L), k - 1L))
    bounds <- c(0L, cuts, n)
    merged <- NULL
    for (j in seq_len(k)) {
      rows <- seq.int(bounds[j] + 1L, bounds[j + 1L])
      merged <- Vantrel:::merge_report_parts(merged, part_of_rows(res, rows, cap = 200L),
                                             cap = 200L)
    }
    for (what in c("records", "flagged", "tests", "test_flagged", "test_first"))
      expect_identical(merged[[what]], whole[[what]], info = what)
    by_key <- function(d) {
      d <- d[order(d$key), , drop = FALSE]
      rownames(d) <- NULL
      d
    }
    expect_identical(by_key(merged$by_dataset), by_key(whole$by_dataset))
    expect_identical(by_key(merged$by_species), by_key(whole$by_species))
    expect_identical(merged$sample, whole$sample)
    expect_identical(merged$reasons, whole$reasons)
  }
})

test_that("the report part counts what summary() counts, per data set and species by brute force", {
  res <- report_fixture()
  part <- part_of_rows(res, seq_len(nrow(res)))
  s <- summary(res)
  expect_equal(unname(part$test_flagged), s$flagged)
  expect_identical(part$flagged, sum(res$flagged))
  expect_identical(part$records, nrow(res))
  m <- Vantrel:::flag_matrix(res)
  first <- Vantrel:::first_flag(m)
  expect_equal(unname(part$test_first), vapply(s$test, function(t) sum(first == t), 0,
                                               USE.NAMES = FALSE))
  for (g in c("datasetKey", "species")) {
    tab <- if (g == "species") part$by_species else part$by_dataset
    for (i in seq_len(nrow(tab))) {
      rows <- which(res[[g]] == tab$key[i])
      expect_equal(tab$records[i], length(rows))
      expect_equal(tab$flagged[i], sum(res$flagged[rows]))
      expect_equal(tab$sea[i], sum(res$flag_sea[rows] %in% TRUE))
    }
  }
})

test_that("the sample keeps the lowest keys up to the cap and examples of every test", {
  res <- report_fixture()
  flagged <- which(res$flagged)
  key <- Vantrel:::sample_key(flagged)
  for (cap in c(0L, 1L, 50L, 100000L)) {
    part <- part_of_rows(res, seq_len(nrow(res)), cap = cap)
    low <- flagged[order(key, flagged)][seq_len(min(cap, length(flagged)))]
    expect_true(all(low %in% part$sample$row))
    expect_identical(head(part$sample$row, length(low)), as.double(low))
    for (t in part$tests) {
      hit <- which(res[[paste0("flag_", t)]] %in% TRUE)
      want <- min(5L, length(hit))
      expect_gte(sum(part$sample[[paste0("flag_", t)]]), want)
    }
    extra <- max(0, nrow(part$sample) - cap)
    expect_lte(extra, 5 * length(part$tests))
    # every sampled record has the reasons of each of its flags
    for (t in part$tests) {
      rows <- part$sample$row[part$sample[[paste0("flag_", t)]]]
      expect_setequal(part$reasons$row[part$reasons$test == t], rows)
    }
  }
})

test_that("the page is one file that names every test and holds its scripts", {
  res <- report_fixture()
  page <- tempfile(fileext = ".html")
  on.exit(unlink(page))
  expect_identical(screen_report(res, page), normalizePath(page, mustWork = FALSE))
  html <- paste(readLines(page, encoding = "UTF-8"), collapse = "\n")
  # nothing to fetch: no external script, style sheet, image or frame (the
  # code inside the scripts aside, which builds the map in the page)
  markup <- gsub("(?s)<script>.*?</script>", "", html, perl = TRUE)
  expect_gt(nchar(markup), 1000)
  expect_false(grepl("<(script|img|iframe)[^>]+src=", markup))
  expect_false(grepl("<link[^>]+href=", markup))
  styles <- regmatches(html, gregexpr("(?s)<style>.*?</style>", html, perl = TRUE))[[1]]
  expect_gt(length(styles), 2)
  expect_false(any(grepl("url\\((?!data:|#)", styles, perl = TRUE)))
  # the inlined images whole: a line break would end the url() early
  uris <- unlist(regmatches(styles, gregexpr("url\\(data:[^)]*\\)", styles)))
  expect_gt(length(uris), 0)
  expect_false(any(grepl("\\s", uris)))
  expect_true(grepl("name: \"leaflet\"", html, fixed = TRUE))   # leaflet's binding
  expect_true(grepl("Leaflet", html, fixed = TRUE))
  s <- summary(res)
  for (i in seq_len(nrow(s)))
    expect_true(grepl(sprintf("</span>\\s*%s\\s*</td>\\s*<td class=\"n\">%s</td>",
                              s$test[i], format(s$flagged[i], big.mark = ",")), html,
                      perl = TRUE),
                info = s$test[i])
  # one circle per flagged record with coordinates
  drawable <- sum(res$flagged & valid_coords(res$decimalLongitude, res$decimalLatitude))
  circles <- gregexpr("\"addCircleMarkers\"", html, fixed = TRUE)[[1]]
  expect_gt(length(circles), 0)
  expect_match(html, sprintf("All %s flagged records are shown", format(sum(res$flagged),
                                                                          big.mark = ",")),
               fixed = TRUE)
  expect_match(html, sprintf("%s of them have coordinates", format(drawable, big.mark = ",")),
               fixed = TRUE)
  expect_lt(file.size(page), 8e6)
  # the page replaces an older one, and leaves no temporary file
  expect_silent(screen_report(res, page, title = "Again"))
  expect_match(paste(readLines(page), collapse = ""), "<title>Again</title>", fixed = TRUE)
  expect_identical(list.files(dirname(page), pattern = paste0("^\\.", basename(page)),
                              all.files = TRUE), character())
})

test_that("a record's text is escaped in the page", {
  rec <- simulate_records(1000, seed = 3)
  rec$species[1:50] <- "<script>alert(1)</script> & co"
  rec$decimalLatitude[1:50] <- -40
  rec$decimalLongitude[1:50] <- -30   # at sea
  res <- screen_records(rec, progress = FALSE)
  page <- tempfile(fileext = ".html")
  on.exit(unlink(page))
  screen_report(res, page)
  html <- paste(readLines(page, encoding = "UTF-8"), collapse = "\n")
  expect_false(grepl("<script>alert(1)", html, fixed = TRUE))
  expect_match(html, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; co", fixed = TRUE)
})

test_that("a screening of no records and of one has its page", {
  x <- simulate_records(1000, seed = 3)
  for (n in 0:1) {
    page <- tempfile(fileext = ".html")
    screen_report(screen_records(x[seq_len(n), ], progress = FALSE), page)
    expect_true(any(grepl(sprintf("<h1>Screening of %d record", n), readLines(page, warn = FALSE),
                          fixed = TRUE)))
    unlink(page)
  }
})

test_that("bad arguments of screen_report() are errors in the call", {
  res <- report_fixture(1000)
  dir <- tempfile("report-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(
    list(quote(screen_report(data.frame(a = 1), file.path(dir, "a.html"))), "result of screen_records"),
    list(quote(screen_report(res, 1)), "`file` must be a file path"),
    list(quote(screen_report(res, dir)), "is a folder"),
    list(quote(screen_report(res, file.path(dir, "no", "a.html"))), "does not exist"),
    list(quote(screen_report(res, file.path(dir, "a.html"), title = 1)), "`title` must be a string"),
    list(quote(screen_report(res[setdiff(names(res), "decimalLatitude")], file.path(dir, "a.html"))),
         "`res` has lost the settings its screening kept"),
    list(quote(screen_report(`[[<-`(res, "decimalLatitude", value = NULL), file.path(dir, "a.html"))),
         "`res` lacks column decimalLatitude"))
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
    expect_identical(e$call[[1]], quote(screen_report))
  }
})

test_that("the land of the page is the reference's countries, snapped to 0.1 degree", {
  land <- Vantrel:::simplified_land(reference_data())
  ok <- !is.na(land$x)
  expect_identical(is.na(land$x), is.na(land$y))
  expect_equal(land$x[ok], round(land$x[ok] * 10) / 10)
  expect_true(all(land$x[ok] >= -180 & land$x[ok] <= 180 & land$y[ok] >= -90 & land$y[ok] <= 90))
  expect_lt(length(land$x), 250000)
  expect_gt(sum(!ok), 500)   # rings: islands stay
})

test_that("the page of a data.table or a tibble is that of the data frame", {
  rec <- simulate_records(1000, seed = 5)
  page_of <- function(x) {
    f <- tempfile(fileext = ".html")
    on.exit(unlink(f))
    screen_report(screen_records(x, progress = FALSE), f)
    paste(readLines(f, encoding = "UTF-8"), collapse = "\n")
  }
  want <- page_of(rec)
  expect_true(identical(page_of(data.table::as.data.table(rec)), want))
  skip_if_not_installed("tibble")
  expect_true(identical(page_of(tibble::as_tibble(rec)), want))
})
