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
    # a missing coordinate is no place, not a wrong one
    list("lat missing",     11.575,  NA,      "DE", "2019-05-01", "invalid",     NA),
    list("lat NaN",         11.575,  NaN,     "DE", "2019-05-01", "invalid",     TRUE),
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
    list("empty date",      11.575,  48.137,  "DE", "",           "date",        NA),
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
  # Every invalid or missing coordinate is untestable for the place tests.
  no_place <- !(res$flag_invalid %in% FALSE)
  for (t in c("zero", "equal", "capital", "centroid", "sea"))
    expect_true(all(is.na(res[[paste0("flag_", t)]][no_place])), label = t)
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

test_that("duplicates: a record lacking a field of its key is no copy and is not remembered", {
  x <- data.frame(species = c("a", "a", "", "", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a"),
                  decimalLongitude = c(10, 10, 10, 10, NA, NA, 0, 0, 10, 10, 10, 10, 10, 10),
                  decimalLatitude = c(50, 50, 50, 50, 50, 50, 0, 0, 50, 50, 50, 50, 50, 50),
                  eventDate = c(rep("2019-05-01", 8), "", "", "", "", "", "1983-06"),
                  year = c(rep(NA, 8), NA, NA, 1983, 1983, 1984, NA),
                  month = c(rep(NA, 8), NA, NA, 6, 6, 6, NA))
  res <- screen_records(x, tests = "duplicate", progress = FALSE)
  # no species, no coordinate, (0, 0) and no date are never copies; an empty
  # eventDate with a year and month is the month they give, as "1983-06" is
  expect_identical(res$flag_duplicate,
                   c(FALSE, TRUE, NA, NA, NA, NA, NA, NA, NA, NA, FALSE, TRUE, FALSE, TRUE))
  # the key decides: without the date, records without one are tested
  nodate <- screen_records(x, tests = "duplicate", progress = FALSE,
                           key = c("species", "decimalLongitude", "decimalLatitude"))
  expect_identical(nodate$flag_duplicate[c(1, 2, 9, 10)], c(FALSE, TRUE, TRUE, TRUE))
  # without an eventDate column, year and month date the records
  ymd <- screen_records(x[setdiff(names(x), "eventDate")], tests = "duplicate", progress = FALSE)
  expect_identical(ymd$flag_duplicate[11:14], c(FALSE, TRUE, FALSE, NA))
  # incomplete records leave no trace in the seen set
  seen <- seen_set()
  screen_records(x[3:10, ], tests = "duplicate", seen = seen, progress = FALSE)
  expect_output(print(seen), "seen set of 0 record")
  expect_identical(screen_records(x[1, ], tests = "duplicate", seen = seen,
                                  progress = FALSE)$flag_duplicate, FALSE)
})

test_that("outliers: a record far from every other of its species, however widely it spreads", {
  set.seed(3)
  # a species over North America: clusters of records 4,000 km across
  centre <- cbind(runif(25, -120, -75), runif(25, 30, 50))
  wide <- centre[rep(1:25, each = 8), ] + matrix(rnorm(400, 0, 0.2), ncol = 2)
  # records 500 to 1,000 km from the nearest cluster; a compact group of
  # five within 50 km, far from all; five records at one site, far too
  planted <- rbind(c(-60, 60), c(-130, 15), c(-95, 60))
  group <- cbind(-40 + runif(5, 0, 0.3), 40 + runif(5, 0, 0.3))
  site <- matrix(c(-100, 5), 5, 2, byrow = TRUE)
  a <- rbind(wide, planted, group, site)
  # a species of exactly ten records, one 600 km from the others
  b <- rbind(cbind(10 + runif(9, 0, 0.5), 50 + runif(9, 0, 0.5)), c(10.2, 55.9))
  x <- data.frame(species = c(rep("a", nrow(a)), rep("b", 10), rep("c", 9)),
                  decimalLongitude = c(a[, 1], b[, 1], runif(9, 0, 50)),
                  decimalLatitude = c(a[, 2], b[, 2], runif(9, 0, 50)))
  # the nearest other record of the species, by brute force
  nearest <- vapply(seq_len(nrow(x)), function(i) {
    j <- setdiff(which(x$species == x$species[i]), i)
    min(geodesic_dist(x$decimalLongitude[i], x$decimalLatitude[i],
                      x$decimalLongitude[j], x$decimalLatitude[j])) / 1000
  }, 0)
  tested <- x$species != "c"
  expect_true(all(nearest[tested] >= 500 | nearest[tested] < 200))
  want <- ifelse(tested, nearest >= 500, NA)
  expect_identical(sum(want, na.rm = TRUE), 4L)
  res <- screen_records(x, tests = "outlier", progress = FALSE)
  expect_identical(res$flag_outlier, want)
  # the same rule on cells, for species above outlier_exact_max
  cells <- screen_records(x, tests = "outlier", outlier_exact_max = 9, progress = FALSE)
  expect_identical(cells$flag_outlier, want)
  # the floor and the fence are thresholds
  expect_false(any(screen_records(x, tests = "outlier", outlier_gap_km = 20000,
                                  progress = FALSE)$flag_outlier, na.rm = TRUE))
  expect_identical(screen_records(x, tests = "outlier", outlier_min_records = 9,
                                  progress = FALSE)$flag_outlier[x$species == "c"], rep(FALSE, 9))
})

test_that("group quantiles: weighted cells give the quantiles of the records they stand for", {
  q <- asNamespace("Vantrel")$group_quantiles
  set.seed(9)
  x <- round(runif(60, 0, 20))
  g <- rep(c("a", "b", "c"), c(7, 20, 33))
  got <- q(x, g, c(0.25, 0.5, 0.75))
  for (k in unique(g)) {
    v <- sort(x[g == k])
    n <- length(v)
    for (j in 1:3) {
      p <- c(0.25, 0.5, 0.75)[j]
      lower <- v[ceiling(n * p)]
      upper <- v[floor(n * p) + 1]
      expect_identical(unique(got[g == k, j]), (lower + upper) / 2)
    }
  }
  cells <- unique(data.frame(x, g))
  w <- as.numeric(table(paste(x, g))[paste(cells$x, cells$g)])
  expect_identical(q(cells$x, cells$g, c(0.25, 0.75), weight = w),
                   got[match(paste(cells$x, cells$g), paste(x, g)), c(1, 3)])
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
  # (0, 0) and lon == lat lie on every grid: they make no data set gridded
  zeros <- data.frame(datasetKey = "zeros", decimalLongitude = c(rep(0, 12), rep(7, 4),
                                                                  natural$decimalLongitude[1:9]),
                      decimalLatitude = c(rep(0, 12), rep(7, 4), natural$decimalLatitude[1:9]))
  x <- rbind(natural, grid1, half, tenth, small, mixed, zeros)
  x$datasetKey[1] <- ""                                    # no data set: not tested
  res <- screen_records(x, tests = "rounded", progress = FALSE)
  expect_identical(res$flag_rounded,
                   c(NA, rep(FALSE, n - 1), rep(TRUE, 3 * n), rep(FALSE, 5),
                     rep(TRUE, 30), rep(FALSE, 10), rep(NA, 16), rep(FALSE, 9)))
  plan <- Vantrel:::screen_plan(Vantrel:::screen_settings(tests = "rounded"), names(x), NULL)
  rec <- Vantrel:::screen_prepare(x, plan, NULL)
  grids <- Vantrel:::screen_decide(Vantrel:::screen_summary(rec, plan), plan)$grids
  expect_equal(grids$step[match(c("atlas", "half", "tenth", "mixed"), grids$dataset)],
               c(1, 0.5, 0.1, 1))
  expect_false(any(c("natural", "small", "zeros") %in% grids$dataset))
  # the decision kept in the result names each data set and its grid
  kept <- attr(res, "screen")$decision$grids
  expect_identical(kept[order(kept$dataset), c("dataset", "grid", "records", "on_grid")],
                   data.frame(dataset = c("atlas", "half", "mixed", "tenth"),
                              grid = c("1\u00b0", "0.5\u00b0", "1\u00b0", "0.1\u00b0"),
                              records = c(40, 40, 40, 40), on_grid = c(40, 40, 30, 40)),
                   ignore_attr = TRUE)
})

# A collection of records from all over Europe over ten years, one a day or
# so, and the days planted in it: `plant(day, n, spread)` adds `n` records on
# `day` within `spread` degrees of a random point.
spike_records <- function(seed = 8) {
  set.seed(seed)
  base <- data.frame(datasetKey = "museum",
                     eventDate = format(as.Date("2000-01-01") + sample.int(3650, 3000, TRUE)),
                     decimalLongitude = runif(3000, -10, 30), decimalLatitude = runif(3000, 36, 60),
                     case = "none", stringsAsFactors = FALSE)
  plant <- function(day, n, spread, case, dataset = "museum", at = c(runif(1, 0, 20), runif(1, 40, 55))) {
    data.frame(datasetKey = dataset, eventDate = day,
               decimalLongitude = at[1] + runif(n, 0, spread),
               decimalLatitude = at[2] + runif(n, 0, spread), case = case,
               stringsAsFactors = FALSE)
  }
  rbind(base,
        plant("2005-01-01", 40, 20, "placeholder"),          # 1 January, many places
        plant("2006-07-11", 30, 20, "stamped"),              # one date on a collection
        plant("2004-06-15", 60, 0.05, "field trip"),         # many specimens, one locality
        plant("2003-01-01", 25, 0.05, "new year's trip"),    # even on 1 January
        plant("2007-05-20", 15, 0.05, "two trips", at = c(0, 45)),
        plant("2007-05-20", 15, 0.05, "two trips", at = c(20, 55)),
        plant("2008-03-01", 20, 8, "first of a month"),
        plant("2009-08-15", 25, 0.05, "elsewhere", dataset = "other"),
        plant("2005-01-01", 25, 20, "another data set", dataset = "other"))
}

test_that("date spikes: placeholder days from many places, never a field trip", {
  x <- spike_records()
  res <- screen_records(x, tests = "date_spike", progress = FALSE)
  flagged <- tapply(res$flag_date_spike, x$case, mean)
  expect_identical(as.vector(flagged[c("another data set", "first of a month", "placeholder",
                                       "stamped")]), rep(1, 4))
  expect_identical(as.vector(flagged[c("elsewhere", "field trip", "new year's trip",
                                       "two trips")]), rep(0, 4))
  # the data set's other records of those days go with them, none else
  kept <- attr(res, "screen")$decision$spike_days
  expect_identical(res$flag_date_spike,
                   paste(x$datasetKey, x$eventDate) %in% paste(kept$dataset, kept$date))
  expect_s3_class(kept$date, "Date")
  expect_identical(kept$reason[kept$date == as.Date("2006-07-11")],
                   "records from 5 or more places")
  expect_identical(kept$reason[kept$dataset == "museum" & kept$date == as.Date("2005-01-01")],
                   "1 January")
  expect_identical(kept$dataset[kept$date == as.Date("2005-01-01")], c("museum", "other"))
  # partial dates, intervals, no coordinate or (0, 0): not tested
  y <- x[1:4, ]
  y$eventDate <- c("2005-01", "2005", "2005-01-01/2005-01-03", "2005-01-01")
  y$decimalLongitude[4] <- NA
  z <- x[x$case == "placeholder", ][1:5, ]
  z$decimalLongitude <- z$decimalLatitude <- 0
  again <- screen_records(rbind(x, y, z), tests = "date_spike", progress = FALSE)
  expect_identical(again$flag_date_spike, c(res$flag_date_spike, rep(NA, 9)))
  # thresholds: a share of 0 makes every day a field trip; 50 records make no spike of 40
  expect_false(any(screen_records(x, tests = "date_spike", spike_locality_share = 0,
                                  progress = FALSE)$flag_date_spike))
  expect_false(any(screen_records(x, tests = "date_spike", spike_min_records = 50,
                                  progress = FALSE)$flag_date_spike))
})

test_that("date spikes: the same day and month over the years; summaries add up over any split", {
  set.seed(5)
  x <- spike_records()
  x <- x[x$case == "none", ]
  # a collection stamping 15 August, from two regions, year after year
  for (y in 2001:2004) {
    d <- sprintf("%d-08-15", y)
    x <- rbind(x, data.frame(datasetKey = "museum", eventDate = d,
                             decimalLongitude = c(rep(0, 6), rep(20, 6)) + runif(12, 0, 0.1),
                             decimalLatitude = c(rep(45, 6), rep(55, 6)), case = "repeated"))
  }
  res <- screen_records(x, tests = "date_spike", progress = FALSE)
  expect_true(all(res$flag_date_spike[x$case == "repeated"]))
  kept <- attr(res, "screen")$decision$spike_days
  expect_identical(unique(kept$reason), "the same day and month in 4 years")
  # chunks in any order give the decision of the whole
  ns <- asNamespace("Vantrel")
  plan <- ns$screen_plan(ns$screen_settings(tests = "date_spike"), names(x), NULL)
  rec <- ns$screen_prepare(x, plan, NULL)
  whole <- ns$screen_decide(ns$screen_summary(rec, plan), plan)
  # the whole call keeps the cells of the days that can be spikes only
  expect_identical(ns$screen_decide(ns$screen_summary(rec, plan, whole = TRUE), plan), whole)
  parts <- split(seq_len(nrow(x)), sample(1:7, nrow(x), TRUE))
  summaries <- lapply(rev(parts), function(i)
    ns$screen_summary(ns$screen_prepare(x[i, ], plan, NULL), plan))
  merged <- ns$screen_summary_merge(list(ns$screen_summary_merge(summaries[1:3]),
                                         ns$screen_summary_merge(summaries[4:7])))
  expect_identical(ns$screen_decide(merged, plan), whole)
})

test_that("placeholder dates planted in a simulated data set are caught", {
  if (under_sanitizer() || under_valgrind()) skip("statistical check, not a memory check")
  x <- simulate_records(30000, seed = 4)
  x <- x[x$fault == "none", ]
  ds <- names(sort(table(x$datasetKey), decreasing = TRUE))[3]
  mine <- which(x$datasetKey == ds & nchar(x$eventDate) == 10 & !is.na(x$decimalLongitude))
  moved <- mine[seq(1, length(mine), by = 3)]
  x$eventDate[moved] <- paste0(substr(x$eventDate[moved], 1, 4), "-01-01")
  res <- screen_records(x, tests = "date_spike", progress = FALSE)
  expect_gte(mean(res$flag_date_spike[moved]), 0.95)
  expect_lte(sum(res$flag_date_spike[-moved], na.rm = TRUE) / nrow(x), 0.005)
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

test_that("GBIF's fields: uncertainty, basis of record and GBIF's own issues", {
  cases <- data.frame(
    decimalLongitude = 11.575,
    decimalLatitude = c(48.137, 48.137, 48.137, 48.137, 48.137, 48.137, NA, 48.137),
    coordinateUncertaintyInMeters = c("27723", "7071", "10000", "", "abc", "0", "50000", "10000.5"),
    basisOfRecord = c("FOSSIL_SPECIMEN", "LivingSpecimen", "PRESERVED_SPECIMEN", "",
                      "Fossil specimen", "HUMAN_OBSERVATION", "LIVING_SPECIMEN", NA),
    issue = c("ZERO_COORDINATE;GEODETIC_DATUM_ASSUMED_WGS84", "COORDINATE_ROUNDED", "", NA,
              "geodetic_datum_assumed_wgs84; country_coordinate_mismatch",
              "PRESUMED_NEGATED_LONGITUDE", "COORDINATE_INVALID", "COORDINATE_REPROJECTED"),
    stringsAsFactors = FALSE)
  res <- screen_records(cases, tests = c("uncertainty", "basis", "gbif"), progress = FALSE)
  # empty, unreadable or non-positive uncertainties and a missing coordinate: not tested
  expect_identical(res$flag_uncertainty, c(TRUE, FALSE, FALSE, NA, NA, NA, NA, TRUE))
  expect_identical(res$flag_basis, c(TRUE, TRUE, FALSE, NA, TRUE, FALSE, TRUE, NA))
  # an empty issue field is GBIF's "no issue"
  expect_identical(res$flag_gbif, c(TRUE, FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, FALSE))
  # the same as numbers
  num <- cases
  num$coordinateUncertaintyInMeters <- suppressWarnings(as.numeric(num$coordinateUncertaintyInMeters))
  expect_identical(screen_records(num, tests = "uncertainty", progress = FALSE)$flag_uncertainty,
                   res$flag_uncertainty)
  changed <- screen_records(cases, tests = c("uncertainty", "basis", "gbif"), progress = FALSE,
                            uncertainty_max_m = 5000, basis_flagged = "PreservedSpecimen",
                            gbif_flagged = c(gbif_geospatial_issues(), "COORDINATE_REPROJECTED"))
  expect_identical(changed$flag_uncertainty, c(TRUE, TRUE, TRUE, NA, NA, NA, NA, TRUE))
  expect_identical(changed$flag_basis, c(FALSE, FALSE, TRUE, NA, FALSE, FALSE, FALSE, NA))
  expect_identical(changed$flag_gbif, c(TRUE, FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, TRUE))
  e <- condition_of(screen_records(cases, basis_flagged = 3))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "`basis_flagged` must be a character vector")
  expect_match(conditionMessage(condition_of(screen_records(cases, gbif_flagged = NA_character_))),
               "`gbif_flagged` must be a character vector")
})

test_that("an empty eventDate takes the date of year, month and day, at their precision", {
  x <- data.frame(
    decimalLongitude = 11.575, decimalLatitude = 48.137,
    eventDate = c("", "", "", "", "", "", "", "", "2019-05-01", ""),
    year = c("1983", "1983", "1983", "", "1983", "1983", "2999", "1650", "1983", "abc"),
    month = c("6", "6", "", "", "13", "2", "1", "6", "6", ""),
    day = c("14", "", "", "", "1", "30", "1", "1", "14", ""),
    stringsAsFactors = FALSE)
  want_day <- as.integer(as.Date(c("1983-06-14", "1983-06-01", "1983-01-01", NA, NA, NA,
                                   "2999-01-01", "1650-06-01", "2019-05-01", NA)))
  want_kind <- c("day", "month", "year", "missing", "unparseable", "unparseable", "day", "day",
                 "day", "unparseable")
  want_flag <- c(FALSE, FALSE, FALSE, NA, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE)
  ns <- asNamespace("Vantrel")
  check <- function(x) {
    plan <- ns$screen_plan(ns$screen_settings(tests = "date"), names(x), NULL)
    rec <- ns$screen_prepare(x, plan, NULL)
    expect_identical(rec$day, want_day)
    expect_identical(rec$date_kind, want_kind)
    expect_identical(screen_records(x, tests = "date", progress = FALSE)$flag_date, want_flag)
  }
  check(x)
  # as numbers, as a typed table has them ("abc" cannot be a number there)
  typed <- x[-10, ]
  for (v in c("year", "month", "day")) typed[[v]] <- as.integer(typed[[v]])
  want_day <- want_day[-10]
  want_kind <- want_kind[-10]
  want_flag <- want_flag[-10]
  check(typed)
  # without an eventDate column the date tests run on year, month and day
  expect_identical(screen_records(typed[-3], tests = "date", progress = FALSE)$flag_date,
                   replace(want_flag, 9, FALSE))
})

test_that("the stated country may be a code or an English name; unknown values are told once", {
  x <- data.frame(decimalLongitude = c(-99.1, -99.1, -99.1, -77.0, -77.0, 105.8, 17.08, 17.08,
                                       2.35, 2.35, 2.35),
                  decimalLatitude = c(19.4, 19.4, 19.4, 38.9, 38.9, 21.0, -22.56, -22.56,
                                      48.86, 48.86, 48.86),
                  countryCode = c("Mexico", "MEX", "mx", "United States", "USA", "Viet Nam",
                                  "Namibia", "NA", "Atlantis", "XX", "France"),
                  stringsAsFactors = FALSE)
  msgs <- character()
  res <- withCallingHandlers(screen_records(x, tests = "country", progress = FALSE),
                             message = function(m) {
                               msgs <<- c(msgs, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
  expect_identical(res$flag_country, c(rep(FALSE, 8), NA, NA, FALSE))
  expect_length(msgs, 1L)
  expect_match(msgs, "2 values of column countryCode are no country code or name", fixed = TRUE)
  expect_match(msgs, "\"Atlantis\", \"XX\"", fixed = TRUE)
  # a long list shows ten
  many <- x[rep(9, 12), ]
  many$countryCode <- paste("Atlantis", 1:12)
  e <- tryCatch(screen_records(many, tests = "country", progress = FALSE),
                vantrel_unknown_countries = function(m) m)
  expect_identical(e$values, paste("Atlantis", 1:12))
  expect_match(conditionMessage(e), "\"Atlantis 10\", ...", fixed = TRUE)
  expect_false(grepl("Atlantis 11", conditionMessage(e), fixed = TRUE))
  # screen_file(): the same flags, and one message for all its chunks
  path <- tempfile(fileext = ".csv")
  data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
  out <- tempfile(fileext = ".tsv")
  told <- list()
  withCallingHandlers(screen_file(path, out, tests = "country", chunk_size = 3, progress = FALSE),
                      message = function(m) {
                        told[[length(told) + 1L]] <<- m
                        invokeRestart("muffleMessage")
                      })
  expect_length(told, 1L)
  expect_s3_class(told[[1]], "vantrel_unknown_countries")
  expect_setequal(told[[1]]$values, c("Atlantis", "XX"))
  got <- data.table::fread(out, sep = "\t", quote = "", na.strings = "", showProgress = FALSE)
  expect_identical(got$flag_country, res$flag_country)
})
