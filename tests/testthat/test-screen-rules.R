# Each screening rule shown to fire and not to fire, on real places of the
# bundled reference: one row per case, the test it is about and the flag
# expected (NA: cannot be tested).

rule_cases <- function() {
  ref <- reference_data()
  cen <- ref$centroids
  de <- cen[cen$name == "Germany", ]
  texas <- cen[cen$name == "Texas", ]
  rows <- list(
    # case                 lon       lat     country date           test         flag
    list("clean Munich",    11.575,  48.137,  "DE", "2019-05-01", "invalid",     FALSE),
    list("lat missing",     11.575,  NA,      "DE", "2019-05-01", "invalid",     TRUE),
    list("lat 95",          11.575,  95,      "DE", "2019-05-01", "invalid",     TRUE),
    list("lon -180 edge",   -180,    65.5,    "RU", "2019-05-01", "invalid",     FALSE),
    list("at (0, 0)",       0,       0,       "GH", "2019-05-01", "zero",        TRUE),
    list("700 m from 0,0",  0.005,   0.004,   "GH", "2019-05-01", "zero",        TRUE),
    list("2.2 km from 0,0", 0.02,    0,       "GH", "2019-05-01", "zero",        FALSE),
    list("zero, invalid",   NA,      0,       "GH", "2019-05-01", "zero",        NA),
    list("lon == lat",      20.5,    20.5,    "TD", "2019-05-01", "equal",       TRUE),
    list("zero not equal",  0,       0,       "GH", "2019-05-01", "equal",       FALSE),
    list("clean not equal", 11.575,  48.137,  "DE", "2019-05-01", "equal",       FALSE),
    list("Munich swapped",  48.137,  11.575,  "DE", "2019-05-01", "swapped",     TRUE),
    list("sign lost",       58.38,   -34.6,   "AR", "2019-05-01", "swapped",     TRUE),
    list("Paris as DE",     2.3522,  48.8566, "DE", "2019-05-01", "swapped",     FALSE),
    list("clean in DE",     11.575,  48.137,  "DE", "2019-05-01", "swapped",     FALSE),
    list("no country",      48.137,  11.575,  "",   "2019-05-01", "swapped",     NA),
    list("Paris",           2.34,    48.86,   "FR", "2019-05-01", "capital",     TRUE),
    list("3 km from Paris", 2.38,    48.86,   "FR", "2019-05-01", "capital",     TRUE),
    list("Munich",          11.575,  48.137,  "DE", "2019-05-01", "capital",     FALSE),
    list("DE centroid",     de$lon,  de$lat,  "DE", "2019-05-01", "centroid",    TRUE),
    list("Texas centroid",  texas$lon, texas$lat, "US", "2019-05-01", "centroid", TRUE),
    list("10 km from it",   de$lon + 0.13, de$lat, "DE", "2019-05-01", "centroid", FALSE),
    list("at museum",       13.3795, 52.5304, "DE", "2019-05-01", "institution", TRUE),
    list("3 km from it",    13.42,   52.5304, "DE", "2019-05-01", "institution", FALSE),
    list("mid Atlantic",    -30,     30,      "PT", "2019-05-01", "sea",         TRUE),
    list("near Brest coast", -4.75,  48.30,   "FR", "2019-05-01", "sea",         FALSE),
    list("on land",         11.575,  48.137,  "DE", "2019-05-01", "sea",         FALSE),
    list("Paris as DE",     2.3522,  48.8566, "DE", "2019-05-01", "country",     TRUE),
    # the buffer is the stated country's: Brest is near a coast, not Germany
    list("Brest as DE",     -4.49,   48.39,   "DE", "2019-05-01", "country",     TRUE),
    list("Strasbourg as DE", 7.75,   48.58,   "DE", "2019-05-01", "country",     FALSE),
    list("Brest as FR",     -4.49,   48.39,   "FR", "2019-05-01", "country",     FALSE),
    list("at sea as PT",    -30,     30,      "PT", "2019-05-01", "country",     TRUE),
    list("Kosovo as RS",    21.17,   42.67,   "RS", "2019-05-01", "country",     FALSE),
    list("unknown code XK", 21.17,   42.67,   "XK", "2019-05-01", "country",     NA),
    list("Windhoek as NA",  17.08,   -22.56,  "NA", "2019-05-01", "country",     FALSE),
    list("Windhoek as ZA",  17.08,   -22.56,  "ZA", "2019-05-01", "country",     TRUE),
    list("lower case de",   11.575,  48.137,  "de", "2019-05-01", "country",     FALSE),
    list("alpha-3 DEU",     11.575,  48.137,  "DEU", "2019-05-01", "country",    FALSE),
    list("empty country",   2.3522,  48.8566, "",   "2019-05-01", "country",     NA),
    list("full date",       11.575,  48.137,  "DE", "2019-05-01", "date",        FALSE),
    list("month",           11.575,  48.137,  "DE", "2019-05",    "date",        FALSE),
    list("year",            11.575,  48.137,  "DE", "2019",       "date",        FALSE),
    list("interval",        11.575,  48.137,  "DE", "2019-05-01/2019-05-03", "date", FALSE),
    list("short interval",  11.575,  48.137,  "DE", "2019-05-01/03", "date",     FALSE),
    list("date-time",       11.575,  48.137,  "DE", "2019-05-01T10:30:00Z", "date", FALSE),
    list("empty date",      11.575,  48.137,  "DE", "",           "date",        TRUE),
    list("month 13",        11.575,  48.137,  "DE", "2019-13-01", "date",        TRUE),
    list("30 February",     11.575,  48.137,  "DE", "2019-02-30", "date",        TRUE),
    list("end before start", 11.575, 48.137,  "DE", "2019-05-03/2019-05-01", "date", TRUE),
    list("future",          11.575,  48.137,  "DE", "2999-01-01", "date",        TRUE),
    list("before 1700",     11.575,  48.137,  "DE", "1650-06-01", "date",        TRUE),
    list("not ISO",         11.575,  48.137,  "DE", "01/05/2019", "date",        TRUE)
  )
  out <- do.call(rbind, lapply(rows, function(r)
    data.frame(case = r[[1]], decimalLongitude = r[[2]], decimalLatitude = r[[3]],
               countryCode = r[[4]], eventDate = r[[5]], test = r[[6]], expected = r[[7]],
               stringsAsFactors = FALSE)))
  out$species <- "Parus major"
  out$datasetKey <- "d1"
  out
}

museum <- data.frame(name = "Museum", lon = 13.3795, lat = 52.5304)

test_that("each record rule fires where it should and nowhere else", {
  cases <- rule_cases()
  res <- screen_records(cases, institutions = museum, progress = FALSE,
                        tests = c("invalid", "zero", "equal", "swapped", "capital", "centroid",
                                  "institution", "sea", "country", "date"))
  got <- vapply(seq_len(nrow(cases)), function(i)
    res[[paste0("flag_", cases$test[i])]][i], NA)
  exp <- cases$expected
  bad <- which(is.na(got) != is.na(exp) | (!is.na(got) & !is.na(exp) & got != exp))
  expect_identical(got, exp,
                   label = paste("flags of", paste(cases$case[bad], collapse = "; ")))
  # Every invalid coordinate is untestable for the place tests.
  invalid <- res$flag_invalid
  for (t in c("zero", "equal", "capital", "centroid", "sea"))
    expect_true(all(is.na(res[[paste0("flag_", t)]][invalid])), label = t)
})

test_that("thresholds move the rules and unknown ones are refused", {
  cases <- rule_cases()
  paris3 <- cases[cases$case == "3 km from Paris", ]
  expect_false(screen_records(paris3, tests = "capital", capital_dist_m = 2000,
                              progress = FALSE)$flag_capital)
  brest <- cases[cases$case == "near Brest coast", ]
  expect_true(screen_records(brest, tests = "sea", coast_buffer_m = 1000,
                             progress = FALSE)$flag_sea)
  old <- cases[cases$case == "before 1700", ]
  expect_false(screen_records(old, tests = "date", date_min_year = 1600,
                              progress = FALSE)$flag_date)
  e <- condition_of(screen_records(cases, capital_dist = 2000))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "unknown argument `capital_dist`; did you mean `capital_dist_m`")
  expect_match(conditionMessage(condition_of(screen_records(cases, capital_dist_m = "far"))),
               "`capital_dist_m` must be a single number")
  expect_match(conditionMessage(condition_of(screen_records(cases, tests = "seas"))),
               "unknown test seas")
})

test_that("every threshold is documented with its default", {
  defaults <- Vantrel:::test_thresholds()
  text <- paste(as.character(tools::Rd_db("Vantrel")[["screening_tests.Rd"]]), collapse = "")
  for (nm in names(defaults)) {
    shown <- paste(nm, "=", paste(deparse(defaults[[nm]]), collapse = ""))
    expect_true(grepl(shown, text, fixed = TRUE), label = shown)
  }
})

test_that("duplicates follow record order, also across batches with one seen set", {
  x <- data.frame(species = c("a", "a", "b", "a", "a"),
                  decimalLongitude = c("10.5", "10.5", "10.5", "10.50", "10.5"),
                  decimalLatitude = 50, eventDate = c("2019-05-01", "2019-05-01",
                                                      "2019-05-01", "2019-05-01", "2019-05-02"))
  res <- screen_records(x, tests = "duplicate", progress = FALSE)
  # "10.50" is the number 10.5: row 4 repeats row 1
  expect_identical(res$flag_duplicate, c(FALSE, TRUE, FALSE, TRUE, FALSE))
  seen <- seen_set()
  b1 <- screen_records(x[1:2, ], tests = "duplicate", seen = seen, progress = FALSE)
  b2 <- screen_records(x[3:5, ], tests = "duplicate", seen = seen, progress = FALSE)
  expect_identical(c(b1$flag_duplicate, b2$flag_duplicate), res$flag_duplicate)
  keyed <- screen_records(x, tests = "duplicate", key = c("species", "eventDate"),
                          progress = FALSE)
  expect_identical(keyed$flag_duplicate, c(FALSE, TRUE, FALSE, TRUE, FALSE))
  expect_match(conditionMessage(condition_of(
    screen_records(x, tests = "duplicate", key = "catalogNumber"))), "catalogNumber not found")
})

test_that("outliers: far and alone from their species, exact and on cells", {
  set.seed(3)
  near <- data.frame(species = "a", decimalLongitude = 10 + runif(30, -2, 2),
                     decimalLatitude = 50 + runif(30, -1, 1))
  x <- rbind(near, data.frame(species = "a", decimalLongitude = 100, decimalLatitude = 20),
             data.frame(species = "b", decimalLongitude = c(0, 1, 50, 3), decimalLatitude = 10))
  want <- c(rep(FALSE, 30), TRUE, rep(NA, 4))       # b has too few records
  res <- screen_records(x, tests = "outlier", progress = FALSE)
  expect_identical(res$flag_outlier, want)
  cells <- screen_records(x, tests = "outlier", outlier_exact_max = 20, progress = FALSE)
  expect_identical(cells$flag_outlier, want)
  expect_identical(screen_records(x, tests = "outlier", outlier_min_records = 3,
                                  progress = FALSE)$flag_outlier[35], FALSE)
})

test_that("rounded: records of a data set on a regular grid", {
  set.seed(4)
  n <- 40
  natural <- data.frame(datasetKey = "natural", decimalLongitude = runif(n, -10, 30),
                        decimalLatitude = runif(n, 35, 60))
  grid1 <- data.frame(datasetKey = "atlas", decimalLongitude = round(runif(n, -10, 30)),
                      decimalLatitude = round(runif(n, 35, 60)))
  half <- data.frame(datasetKey = "half", decimalLongitude = round(runif(n, -10, 30) * 2) / 2,
                     decimalLatitude = round(runif(n, 35, 60) * 2) / 2)
  tenth <- data.frame(datasetKey = "tenth", decimalLongitude = round(runif(n, -10, 30), 1),
                      decimalLatitude = round(runif(n, 35, 60), 1))
  small <- data.frame(datasetKey = "small", decimalLongitude = 1:5, decimalLatitude = 40)
  mixed <- rbind(grid1[1:30, ], natural[1:10, ])
  mixed$datasetKey <- "mixed"
  x <- rbind(natural, grid1, half, tenth, small, mixed)
  x$datasetKey[1] <- ""                                    # no data set: not tested
  res <- screen_records(x, tests = "rounded", progress = FALSE)
  expect_identical(res$flag_rounded,
                   c(NA, rep(FALSE, n - 1), rep(TRUE, 3 * n), rep(FALSE, 5),
                     rep(TRUE, 30), rep(FALSE, 10)))
  plan <- Vantrel:::screen_plan(Vantrel:::screen_settings(tests = "rounded"), names(x), NULL)
  rec <- Vantrel:::screen_prepare(x, plan, NULL)
  grids <- Vantrel:::screen_decide(Vantrel:::screen_summary(rec, plan), plan)$grids
  expect_equal(grids$step[match(c("atlas", "half", "tenth", "mixed"), grids$dataset)],
               c(1, 0.5, 0.1, 1))
  expect_false(any(c("natural", "small") %in% grids$dataset))
})

test_that("date spikes: a day far above its neighbours; partial dates untested", {
  days <- as.Date("2019-01-01") + rep(0:59, each = 5)
  dates <- c(format(days), rep("2019-01-20", 40), "2019-01", "2019", "2019-01-20/2019-01-22")
  x <- data.frame(eventDate = dates, decimalLongitude = 10, decimalLatitude = 50)
  res <- screen_records(x, tests = "date_spike", progress = FALSE)
  spike <- dates == "2019-01-20"
  expect_identical(res$flag_date_spike, c(spike[1:340], NA, NA, NA))
  # a flat series holds no spike, and sparse days are never spikes
  flat <- screen_records(x[1:300, ], tests = "date_spike", progress = FALSE)
  expect_false(any(flat$flag_date_spike))
  expect_false(any(screen_records(x[c(1, 100, 200, 301:309), ], tests = "date_spike",
                                  progress = FALSE)$flag_date_spike))
})

test_that("the country and coast buffers reach across the antimeridian", {
  # Two islands whose coasts lie 0.02 degrees short of the line, one on each
  # side: a record just across the line is about 3 km from its island, one
  # farther out is not.
  islands <- list(x = c(179.5, 179.98, 179.98, 179.5, -179.98, -179.5, -179.5, -179.98),
                  y = c(-17, -17, -16.5, -16.5, 10, 10, 10.5, 10.5),
                  ring_start = c(0L, 4L, 8L), ring_feature = 1:2, iso2 = c("ZZ", "YY"),
                  name = c("East Isle", "West Isle"))
  ref <- reference_data(countries = islands)
  x <- data.frame(decimalLongitude = c(179.7, -179.99, -179.5, -179.7, 179.99, 179.5),
                  decimalLatitude = rep(c(-16.7, 10.2), each = 3),
                  countryCode = rep(c("ZZ", "YY"), each = 3))
  res <- screen_records(x, tests = c("sea", "country"), reference = ref, progress = FALSE)
  expect_identical(res$flag_country, rep(c(FALSE, FALSE, TRUE), 2))
  expect_identical(res$flag_sea, rep(c(FALSE, FALSE, TRUE), 2))
})
