# The pipeline as a whole: the same flags for every thread count, for any
# subset of tests, for chunks and species shards put together through the
# internal API (the contract screen_file() builds on), and from settings and
# reference data sent to another process.

flag_cols <- function(r) as.data.frame(r)[grep("^flag|flagged", names(r), value = TRUE)]

sim <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) cache <<- simulate_records(6000, seed = 11)
    cache
  }
})

test_that("simulated records are reproducible and leave the caller's random stream alone", {
  set.seed(99)
  before <- .Random.seed
  a <- simulate_records(1500, seed = 3)
  expect_identical(.Random.seed, before)
  expect_identical(simulate_records(1500, seed = 3), a)
  expect_identical(nrow(a), 1500L)
  expect_true(all(a$fault %in% c("none", screening_tests())))
  expect_false(identical(simulate_records(1500, seed = 4)$decimalLongitude, a$decimalLongitude))
})

test_that("flags are identical for every thread count", {
  x <- sim()
  inst <- attr(x, "institutions")
  one <- screen_records(x, institutions = inst, threads = 1, progress = FALSE)
  for (th in thread_counts()[-1])
    expect_identical(flag_cols(screen_records(x, institutions = inst, threads = th,
                                              progress = FALSE)), flag_cols(one))
})

test_that("each test gives the same flags alone as in the full run", {
  x <- sim()
  all <- screen_records(x, progress = FALSE)
  for (t in setdiff(screening_tests(), "institution")) {
    one <- screen_records(x, tests = t, progress = FALSE)
    expect_identical(names(one), c(names(x), paste0("flag_", t), "flagged"))
    expect_identical(one[[paste0("flag_", t)]], all[[paste0("flag_", t)]], label = t)
  }
  two <- screen_records(x, tests = c("date", "invalid"), progress = FALSE)
  expect_identical(grep("^flag_", names(two), value = TRUE), c("flag_invalid", "flag_date"))
})

test_that("chunks in order with one seen set and species shards give the in-memory flags", {
  x <- sim()
  call <- quote(test())
  whole <- screen_records(x, progress = FALSE)
  plan <- Vantrel:::screen_plan(Vantrel:::screen_settings(), names(x), call)
  # pass 1: chunks in file order
  chunks <- split(seq_len(nrow(x)), cut(seq_len(nrow(x)), c(0, 1000, 1001, 3500, nrow(x))))
  stage <- Vantrel:::seen_stage(seen_set())
  part <- lapply(chunks, function(rows) {
    rec <- Vantrel:::screen_prepare(x[rows, ], plan, call)
    list(flags = c(Vantrel:::screen_run_records(rec, plan, threads = 2),
                   Vantrel:::screen_run_duplicate(rec, plan, stage)),
         summary = Vantrel:::screen_summary(rec, plan))
  })
  decision <- Vantrel:::screen_decide(
    Vantrel:::screen_summary_merge(rev(lapply(part, `[[`, "summary"))), plan)
  flags <- lapply(names(part[[1]]$flags), function(t)
    unlist(lapply(part, function(p) p$flags[[t]]), use.names = FALSE))
  names(flags) <- names(part[[1]]$flags)
  # pass 2: shards holding whole species, in any order
  shard <- hash_strings(ifelse(is.na(x$species), "", x$species)) %% 3L
  for (s in c(2L, 0L, 1L)) {
    rows <- which(shard == s)
    rec <- Vantrel:::screen_prepare(x[rows, ], plan, call)
    got <- c(Vantrel:::screen_run_species(rec, plan, threads = 1),
             Vantrel:::screen_run_decided(rec, decision, plan))
    for (t in names(got)) {
      if (is.null(flags[[t]])) flags[[t]] <- rep(NA, nrow(x))
      flags[[t]][rows] <- got[[t]]
    }
  }
  expect_identical(flag_cols(Vantrel:::screen_result(x, flags, plan)), flag_cols(whole))
})

test_that("settings and reference are plain data that another process screens with", {
  skip_under_valgrind()
  x <- sim()[1:1500, ]
  settings <- Vantrel:::screen_settings(capital_dist_m = 20000,
                                        institutions = attr(sim(), "institutions"))
  expect_false(any(vapply(rapply(unclass(settings), function(v) typeof(v) == "externalptr",
                                 how = "unlist"), isTRUE, NA)))
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(settings, f)
  # the record tests, and the tests decided on the whole call
  screen_parts <- function(settings, x) {
    plan <- Vantrel:::screen_plan(settings, names(x), NULL)
    rec <- Vantrel:::screen_prepare(x, plan, NULL)
    decision <- Vantrel:::screen_decide(Vantrel:::screen_summary(rec, plan, 1L), plan)
    c(Vantrel:::screen_run_records(rec, plan, threads = 1),
      Vantrel:::screen_run_decided(rec, decision, plan, 1L))
  }
  here <- screen_parts(settings, x)
  there <- in_child(function(f, x, screen_parts) screen_parts(readRDS(f), x),
                    f = f, x = x, screen_parts = screen_parts)
  expect_identical(there, here)
  expect_true(any(here$institution))
})

test_that("reference data: plain parts, user sets and a stable identity", {
  ref <- reference_data()
  co <- ref$countries
  expect_identical(lengths(co[c("iso2", "iso3", "name", "iso2_also")]),
                   rep(max(Vantrel:::country_rings(co)$ring_feature), 4), ignore_attr = TRUE)
  expect_identical(co$iso2[co$name == "Namibia"], "NA")
  expect_identical(co$iso2_also[co$name == "Kosovo"], "RS")
  expect_true(all(c("Kosovo", "Somaliland", "Northern Cyprus") %in% co$name[is.na(co$iso2)]))
  expect_identical(sort(unique(ref$centroids$level)), c("country", "province"))
  expect_gte(nrow(ref$capitals), 200)
  expect_identical(reference_data()$id, ref$id)
  mine <- reference_data(centroids = data.frame(lon = 11.575, lat = 48.137))
  expect_false(identical(mine$id, ref$id))
  x <- data.frame(decimalLongitude = c(11.575, 10.372), decimalLatitude = c(48.137, 51.088))
  expect_identical(screen_records(x, tests = "centroid", reference = mine,
                                  progress = FALSE)$flag_centroid, c(TRUE, FALSE))
  # own polygons as rings with ISO2 codes
  square <- list(x = c(0, 10, 10, 0), y = c(40, 40, 50, 50), ring_start = c(0L, 4L),
                 ring_feature = 1L, iso2 = "ZZ", name = "Squareland")
  sq <- reference_data(countries = square)
  y <- data.frame(decimalLongitude = c(5, 20), decimalLatitude = 45, countryCode = "ZZ")
  expect_identical(screen_records(y, tests = c("sea", "country"), reference = sq,
                                  progress = FALSE)$flag_country, c(FALSE, TRUE))
  skip_if_not_installed("sf")
  sq_sf <- sf::st_sf(iso2 = "ZZ", name = "Squareland",
                     geometry = sf::st_sfc(sf::st_polygon(list(cbind(c(0, 10, 10, 0, 0),
                                                                     c(40, 40, 50, 50, 40)))),
                                           crs = 4326))
  expect_identical(screen_records(y, tests = "country", reference = reference_data(countries = sq_sf),
                                  progress = FALSE)$flag_country, c(FALSE, TRUE))
  expect_match(conditionMessage(condition_of(
    reference_data(countries = sf::st_transform(sq_sf, 3035)))), "EPSG:3035")
  expect_match(conditionMessage(condition_of(reference_data(capitals = list(1)))),
               "`capitals` must be a data frame of points")
  expect_match(conditionMessage(condition_of(screen_records(x, reference = list()))),
               "`reference` must be reference data")
})

test_that("the report: print, summary with faults, plot, as.data.frame, clean_records", {
  x <- sim()
  res <- screen_records(x, institutions = attr(x, "institutions"), progress = FALSE)
  out <- capture.output(print(res))
  expect_match(out[1], sprintf("<screened records: 6,000 records, %s flagged",
                               format(sum(res$flagged), big.mark = ",")), fixed = TRUE)
  counts <- paste(out[2:4], collapse = " ")
  expect_match(counts, sprintf("flagged by test: invalid %d, zero %d,",
                               sum(res$flag_invalid, na.rm = TRUE),
                               sum(res$flag_zero, na.rm = TRUE)), fixed = TRUE)
  expect_match(out[length(out)], "and 5,994 more records", fixed = TRUE)
  s <- summary(res, fault = x$fault)
  expect_identical(s$test, screening_tests())
  expect_identical(s$flagged, vapply(s$test, function(t) sum(res[[paste0("flag_", t)]], na.rm = TRUE),
                                     1L, USE.NAMES = FALSE))
  expect_identical(s$injected[s$test == "duplicate"], sum(x$fault == "duplicate"))
  expect_true(all(s$false_alarm_pct <= 0.5))
  expect_match(conditionMessage(condition_of(summary(res, fault = "none"))), "one label per record")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(res), res)
  plain <- as.data.frame(res)
  expect_identical(class(plain), "data.frame")
  expect_null(attr(plain, "screen"))
  clean <- clean_records(res)
  expect_identical(names(clean), names(x))
  expect_identical(nrow(clean), sum(!res$flagged))
  expect_true(all(clean_records(res, keep_flags = TRUE)$flagged == FALSE))
  expect_match(conditionMessage(condition_of(clean_records(x))), "must be a result of screen_records")
  expect_silent(screen_records(x[1:200, ], progress = TRUE))   # short calls show nothing
})

test_that("on labelled records every test meets its catch and false-alarm target", {
  if (under_sanitizer() || under_valgrind()) skip("statistical check, not a memory check")
  x <- simulate_records(50000, seed = 21)
  res <- screen_records(x, institutions = attr(x, "institutions"), progress = FALSE)
  s <- summary(res, fault = x$fault)
  target <- ifelse(s$test %in% c("swapped", "country", "outlier", "rounded"), 90, 95)
  expect_true(all(s$caught_pct >= target), label = paste(s$test[s$caught_pct < target], collapse = ","))
  expect_true(all(s$false_alarm_pct <= 0.5),
              label = paste(s$test[s$false_alarm_pct > 0.5], collapse = ","))
})

test_that("records split and bound again, and duplicates marked from fingerprints", {
  x <- sim()[1:2000, ]
  plan <- Vantrel:::screen_plan(Vantrel:::screen_settings(), names(x), NULL)
  rec <- Vantrel:::screen_prepare(x, plan, NULL)
  pieces <- lapply(split(seq_len(rec$n), rep(1:3, length.out = rec$n)),
                   function(i) Vantrel:::records_subset(rec, i))
  back <- Vantrel:::records_bind(pieces)
  order_back <- unlist(split(seq_len(rec$n), rep(1:3, length.out = rec$n)), use.names = FALSE)
  expect_identical(back, Vantrel:::records_subset(rec, order_back))
  expect_identical(Vantrel:::records_subset(rec, seq_len(rec$n)), rec)
  stage <- Vantrel:::seen_stage(seen_set())
  fp <- lapply(list(1:700, 701:2000), function(i)
    Vantrel:::screen_fingerprints(Vantrel:::records_subset(rec, i), plan))
  marked <- c(Vantrel:::screen_mark_duplicates(fp[[1]], 700L, plan, stage)$duplicate,
              Vantrel:::screen_mark_duplicates(fp[[2]], 1300L, plan, stage)$duplicate)
  expect_identical(marked, Vantrel:::screen_run_duplicate(rec, plan)$duplicate)
})

test_that("a reference changed by hand does not meet the indexes of the old one", {
  x <- data.frame(decimalLongitude = 11.575, decimalLatitude = 48.137)
  ref <- reference_data()
  expect_false(screen_records(x, tests = "capital", reference = ref, progress = FALSE)$flag_capital)
  ref$capitals <- data.frame(name = "Munich", iso2 = "DE", lon = 11.575, lat = 48.137)
  expect_true(screen_records(x, tests = "capital", reference = ref, progress = FALSE)$flag_capital)
})
