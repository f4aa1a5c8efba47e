# What screen_records() accepts: the Darwin Core mapping and its errors, the
# text quirks of GBIF downloads, and the classes it takes and gives back.

gbif_like <- function() {
  data.frame(
    gbifID = 1:6,
    species = c("Parus major", "", "Parus major", "Parus major", "Sitta europaea", NA),
    decimalLongitude = c("17.08", "11.575", "abc", "11,575", "11.575", "2.3522"),
    decimalLatitude = c("-22.56", "48.137", "48.137", "48.137", "48.137", "48.8566"),
    countryCode = c("NA", "DE", "DE", "", "DE", "FR"),
    eventDate = c("2019-05", "2019", "2019-05-01/2019-05-03", "", "2019-05-01T08:00Z",
                  "2019-05-01"),
    datasetKey = c("d1", "d1", "", "d2", "d2", "d2"),
    coordinateUncertaintyInMeters = c("30", "", "7071", "27723", "", "100"),
    basisOfRecord = c("PRESERVED_SPECIMEN", "HUMAN_OBSERVATION", "", "FOSSIL_SPECIMEN",
                      "LIVING_SPECIMEN", "OCCURRENCE"),
    issue = c("", "ZERO_COORDINATE", "", "GEODETIC_DATUM_ASSUMED_WGS84", "", ""),
    year = c(2019L, 2019L, 2019L, NA, 2019L, 2019L),
    stringsAsFactors = FALSE)
}

test_that("Darwin Core columns are found by default, others by name", {
  x <- gbif_like()
  res <- screen_records(x, progress = FALSE)
  expect_identical(names(res), c(names(x), paste0("flag_", setdiff(screening_tests(),
                                                                   "institution")), "flagged"))
  renamed <- x
  names(renamed)[3:5] <- c("longitude", "latitude", "iso2")
  again <- screen_records(renamed, lon = "longitude", lat = "latitude", country = "iso2",
                          progress = FALSE)
  flags <- grep("^flag|flagged", names(res), value = TRUE)
  expect_identical(as.data.frame(again)[flags], as.data.frame(res)[flags])
})

test_that("a missing coordinate column names the argument, the column and look-alikes", {
  x <- gbif_like()
  names(x)[3] <- "longitude"
  e <- condition_of(screen_records(x))
  expect_s3_class(e, "vantrel_error")
  expect_identical(conditionMessage(e),
                   "`lon`: column decimalLongitude not found; did you mean longitude?")
  expect_identical(deparse(conditionCall(e)), "screen_records(x)")
  names(x)[4] <- "y"
  expect_match(conditionMessage(condition_of(screen_records(x, lon = "longitude"))),
               "`lat`: column decimalLatitude not found; did you mean y?", fixed = TRUE)
  expect_match(conditionMessage(condition_of(screen_records(x, lon = 3))),
               "`lon` must be a column name")
  expect_match(conditionMessage(condition_of(screen_records(list(a = 1)))),
               "`x` must be a data frame")
})

test_that("missing optional columns skip their tests with one message", {
  x <- gbif_like()[c("decimalLongitude", "decimalLatitude", "species")]
  msgs <- character()
  res <- withCallingHandlers(screen_records(x, progress = FALSE),
                             message = function(m) {
                               msgs <<- c(msgs, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
  expect_length(msgs, 1L)
  expect_match(msgs, "Skipped tests: ")
  expect_match(msgs, "swapped, country (no column countryCode for `country`)", fixed = TRUE)
  expect_match(msgs, "date, date_spike (no column eventDate for `date`, no column year for `year`)",
               fixed = TRUE)
  expect_match(msgs, "basis (no column basisOfRecord for `basis`)", fixed = TRUE)
  expect_match(msgs, "gbif (no column issue for `issue`)", fixed = TRUE)
  expect_false(any(c("flag_country", "flag_date", "flag_rounded", "flag_uncertainty") %in% names(res)))
  expect_true(all(c("flag_invalid", "flag_outlier", "flag_duplicate") %in% names(res)))
  # eventDate alone, or year alone, is enough for the date tests
  expect_true("flag_date" %in% names(suppressMessages(
    screen_records(gbif_like()[c("decimalLongitude", "decimalLatitude", "year")], progress = FALSE))))
  # switched off: no message
  expect_silent(screen_records(gbif_like(), country = NULL, date = NULL, dataset = NULL,
                               year = NULL, progress = FALSE))
  # named tests whose column is missing are refused
  e <- condition_of(screen_records(x, tests = c("invalid", "date")))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "`date`: column eventDate not found")
  expect_match(conditionMessage(condition_of(screen_records(x, tests = "institution"))),
               "needs `institutions`")
})

test_that("a column named in the call that is absent is an error, whatever its role", {
  x <- gbif_like()
  names(x)[names(x) == "species"] <- "Species"
  cases <- list(
    list(quote(screen_records(x, species = "species")), "`species`: column species not found; did you mean Species?"),
    list(quote(screen_records(x, country = "country")), "`country`: column country not found; did you mean countryCode?"),
    list(quote(screen_records(x, date = "date")), "`date`: column date not found; did you mean eventDate?"),
    list(quote(screen_records(x, dataset = "dataset")), "`dataset`: column dataset not found; did you mean datasetKey?"),
    list(quote(screen_records(x, uncertainty = "coordinateUncertainty")),
         "`uncertainty`: column coordinateUncertainty not found; did you mean coordinateUncertaintyInMeters?"),
    list(quote(screen_records(x, basis = "basis")), "`basis`: column basis not found; did you mean basisOfRecord?"),
    list(quote(screen_records(x, issue = "issues")), "`issue`: column issues not found; did you mean issue?"),
    list(quote(screen_records(x, year = "Year", month = "Month")),
         "`year`: column Year not found; did you mean year?; `month`: column Month not found"),
    list(quote(screen_records(x, day = "day")), "`day`: column day not found"),
    list(quote(screen_file(path, tempfile(), species = "species")),
         "`species`: column species not found; did you mean Species?"))
  path <- tempfile(fileext = ".csv")
  data.table::fwrite(x, path, sep = "	", quote = FALSE, na = "")
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
    expect_identical(e$call[[1]], case[[1]][[1]])
  }
  # the same columns left to their defaults only skip, with one message
  expect_message(res <- screen_records(x, progress = FALSE), "outlier \\(no column species")
  expect_false("flag_outlier" %in% names(res))
})

test_that("GBIF text: Namibia, empty strings, text coordinates, partial dates", {
  x <- gbif_like()
  plan <- Vantrel:::screen_plan(Vantrel:::screen_settings(), names(x), NULL)
  rec <- Vantrel:::screen_prepare(x, plan, NULL)
  expect_identical(rec$country, c("NA", "DE", "DE", NA, "DE", "FR"))
  expect_identical(rec$species, c("Parus major", NA, "Parus major", "Parus major",
                                  "Sitta europaea", NA))
  expect_identical(rec$dataset, c("d1", "d1", NA, "d2", "d2", "d2"))
  expect_identical(rec$lon, c(17.08, 11.575, NA, 11.575, 11.575, 2.3522))
  expect_identical(rec$date_kind, c("month", "year", "interval", "missing", "day", "day"))
  expect_identical(rec$day, as.integer(as.Date(c("2019-05-01", "2019-01-01", "2019-05-01",
                                                 NA, "2019-05-01", "2019-05-01"))))
  res <- screen_records(x, progress = FALSE)
  expect_identical(res$flag_invalid, c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE))
  expect_identical(res$flag_country, c(FALSE, FALSE, NA, NA, FALSE, FALSE))
  # an empty eventDate, and no year: not tested
  expect_identical(res$flag_date, c(FALSE, FALSE, FALSE, NA, FALSE, FALSE))
  expect_identical(res$flag_date_spike[1:4], c(NA, NA, NA, NA))
  expect_identical(res$flag_uncertainty, c(FALSE, NA, NA, TRUE, NA, FALSE))
  expect_identical(res$flag_basis, c(FALSE, FALSE, NA, TRUE, TRUE, FALSE))
  expect_identical(res$flag_gbif, c(FALSE, TRUE, FALSE, FALSE, FALSE, FALSE))
  # Date and POSIXct columns are read as they are
  d <- x
  d$eventDate <- as.Date(c("2019-05-01", NA, "2019-05-01", "2019-05-02", "2019-05-01",
                           "2019-05-01"))
  expect_identical(screen_records(d, tests = "date", progress = FALSE)$flag_date,
                   c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE))
  d$eventDate <- as.POSIXct(d$eventDate, tz = "UTC")
  expect_identical(screen_records(d, tests = "date", progress = FALSE, year = NULL)$flag_date,
                   c(FALSE, NA, FALSE, FALSE, FALSE, FALSE))
  d$eventDate <- 2019
  expect_match(conditionMessage(condition_of(screen_records(d, tests = "date"))),
               "column eventDate must hold ISO 8601 dates")
})

test_that("data.frame, data.table and tibble give identical flags and keep their class", {
  skip_if_not_installed("data.table")
  skip_if_not_installed("tibble")
  x <- simulate_records(1000, seed = 5)
  flags <- function(r) as.data.frame(r)[grep("^flag|flagged", names(r))]
  df <- screen_records(x, progress = FALSE)
  dt <- data.table::as.data.table(x)
  before <- data.table::copy(dt)
  res_dt <- screen_records(dt, progress = FALSE)
  expect_identical(dt, before)                    # the caller's table is untouched
  expect_identical(names(dt), names(x))
  expect_s3_class(res_dt, c("vantrel_screen", "data.table", "data.frame"), exact = TRUE)
  tb <- tibble::as_tibble(x)
  res_tb <- screen_records(tb, progress = FALSE)
  expect_s3_class(res_tb, c("vantrel_screen", "tbl_df", "tbl", "data.frame"), exact = TRUE)
  expect_s3_class(df, c("vantrel_screen", "data.frame"), exact = TRUE)
  expect_identical(flags(res_dt), flags(df))
  expect_identical(flags(res_tb), flags(df))
  # the result stays a working data.table
  res_dt[, extra := 1L]
  expect_identical(res_dt$extra, rep(1L, nrow(x)))
  expect_s3_class(clean_records(res_dt), "data.table")
  expect_s3_class(clean_records(res_tb), "tbl_df")
  expect_identical(nrow(clean_records(res_dt)), sum(!df$flagged))
  # factors read as their labels
  fx <- x
  fx$species <- factor(fx$species)
  fx$countryCode <- factor(fx$countryCode)
  expect_identical(flags(screen_records(fx, progress = FALSE)), flags(df))
})

test_that("sf points in EPSG:4326 are screened by their geometry; other CRS refused", {
  skip_if_not_installed("sf")
  x <- simulate_records(1000, seed = 6)
  ok <- Vantrel::valid_coords(x$decimalLongitude, x$decimalLatitude)
  x <- x[ok, ]
  pts <- sf::st_as_sf(x, coords = c("decimalLongitude", "decimalLatitude"), crs = 4326,
                      remove = FALSE)
  res_sf <- screen_records(pts, progress = FALSE)
  res_df <- screen_records(x, progress = FALSE)
  expect_s3_class(res_sf, c("vantrel_screen", "sf"))
  flags <- grep("^flag|flagged", names(res_df), value = TRUE)
  expect_identical(sf::st_drop_geometry(as.data.frame(res_sf))[flags],
                   as.data.frame(res_df)[flags])
  pts$decimalLongitude <- NULL                    # not needed: the geometry counts
  expect_identical(screen_records(pts, progress = FALSE)$flagged, res_df$flagged)
  projected <- sf::st_transform(pts[1:5, ], 3857)
  e <- condition_of(screen_records(projected))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "EPSG:3857")
  expect_match(conditionMessage(e), "st_transform", fixed = TRUE)
})

test_that("a screened result screened again replaces its flags; clashing names refused", {
  x <- simulate_records(1000, seed = 7)
  res <- screen_records(x, progress = FALSE)
  again <- screen_records(res, tests = "invalid", progress = FALSE)
  expect_identical(names(again), c(names(x), "flag_invalid", "flagged"))
  y <- x
  y$flagged <- TRUE
  expect_match(conditionMessage(condition_of(screen_records(y))),
               "already has the column flagged")
  empty <- screen_records(x[0, ], progress = FALSE)
  expect_identical(nrow(empty), 0L)
  expect_true(all(c("flag_invalid", "flag_outlier", "flagged") %in% names(empty)))
})
