# The two real GBIF downloads of fixtures/gbif (a simple CSV of 91 records
# of one plant, a Darwin Core archive of 470 insects, plants and lichens):
# what the tests flag there, record by record, is what the README's "Flags on
# real downloads" judges; screen_file() on each zip gives the flags of
# screen_records() on its table.

gbif_zip <- function(name) test_path("fixtures", "gbif", name)
simple_csv <- "0009886-250127130748423.zip"
dwc_archive <- "0000066-140928181241064.zip"

# A download read as GBIF writes it: tab-separated, no quoting, only empty
# fields missing (Namibia is "NA").
read_download <- local({
  cache <- list()
  function(name) {
    if (is.null(cache[[name]])) {
      dir <- tempfile()
      files <- utils::unzip(gbif_zip(name), list = TRUE)$Name
      member <- if ("occurrence.txt" %in% files) "occurrence.txt" else files[1]
      utils::unzip(gbif_zip(name), files = member, exdir = dir)
      cache[[name]] <<- data.table::fread(file.path(dir, member), sep = "\t", quote = "",
                                          na.strings = "", integer64 = "character",
                                          showProgress = FALSE)
    }
    cache[[name]]
  }
})

screened <- local({
  cache <- list()
  function(name) {
    if (is.null(cache[[name]]))
      cache[[name]] <<- suppressMessages(screen_records(read_download(name), progress = FALSE))
    cache[[name]]
  }
})

flag_counts <- function(res) {
  tests <- sub("^flag_", "", grep("^flag_", names(res), value = TRUE))
  vapply(tests, function(t) sum(res[[paste0("flag_", t)]], na.rm = TRUE), 0L)
}

test_that("the flags raised on both downloads are those the README judges", {
  # README, "Flags on real downloads": one row per test
  expect_identical(flag_counts(screened(simple_csv)),
                   c(invalid = 0L, zero = 0L, equal = 0L, swapped = 0L, capital = 0L,
                     centroid = 0L, sea = 0L, country = 0L, uncertainty = 1L, basis = 7L,
                     gbif = 1L, duplicate = 10L, outlier = 0L, rounded = 0L, date = 0L,
                     date_spike = 0L))
  expect_identical(flag_counts(screened(dwc_archive))[c("invalid", "zero", "basis", "gbif",
                                                         "duplicate", "outlier", "rounded",
                                                         "date", "date_spike")],
                   c(invalid = 0L, zero = 32L, basis = 0L, gbif = 33L, duplicate = 0L,
                     outlier = 0L, rounded = 0L, date = 0L, date_spike = 0L))
})

test_that("a specimen published twice is a copy; specimens of one event are not", {
  # The simple CSV: a data set republishing BCN's and BC's sheets ("BCN-1933"
  # for sheet 1933 of BCN) and a JBAG sheet entered twice.
  x <- read_download(simple_csv)
  dup <- which(screened(simple_csv)$flag_duplicate)
  expect_setequal(as.character(x$gbifID[dup]),
                  c("198456107", "1439645940", "1439645928", "1439645926", "1439645919",
                    "1439645917", "1439645915", "1439645914", "1439645908", "1439645900"))
  sheet <- sub("^BCN?-", "", x$catalogNumber)
  for (i in dup) {
    earlier <- which(sheet[seq_len(i - 1L)] == sheet[i] & x$eventDate[seq_len(i - 1L)] == x$eventDate[i])
    expect_gt(length(earlier), 0L, label = x$gbifID[i])
  }
  # The archive: 31 bees and mosses of four collecting events, one place and
  # day each, every specimen with its own number.
  a <- read_download(dwc_archive)
  same_event <- duplicated(a[, c("species", "decimalLongitude", "decimalLatitude", "eventDate")]) &
    !is.na(a$species) & !is.na(a$decimalLatitude) & a$decimalLatitude != 0
  expect_identical(sum(same_event), 31L)
  expect_false(any(screened(dwc_archive)$flag_duplicate[same_event]))
})

test_that("the specimen of a catalogue number", {
  cases <- rbind(
    c("BCN-1933", "threatenedCAT", "BCN:1933"),  # the owner's code leads
    c("1933",     "BCN",           "BCN:1933"),  # else institutionCode
    c("BC 804686", NA,             "BC:804686"),
    c("00123",    "KU",            "KU:123"),    # leading zeros do not count
    c("2256-1",   "JBAG",          "JBAG:22561"),
    c(NA,         "KU",            ""),          # no number: the other fields decide
    c("  ",       "KU",            ""))
  expect_identical(Vantrel:::specimen_identity(cases[, 1], cases[, 2]), cases[, 3])
  expect_identical(Vantrel:::specimen_identity(c("A-1", "1")), c("A:1", ":1"))
})

test_that("missing fields raise no flag: no coordinate, no species, no date", {
  for (name in c(simple_csv, dwc_archive)) {
    x <- read_download(name)
    res <- screened(name)
    placed <- !is.na(x$decimalLongitude) & !is.na(x$decimalLatitude) &
      x$decimalLongitude != x$decimalLatitude
    no_species <- is.na(x$species)
    no_date <- is.na(x$eventDate) & is.na(x$year)
    # hundreds of records without coordinates or species in the archive
    expect_gt(sum(!placed | no_species | no_date), 30, label = name)
    expect_true(all(is.na(res$flag_duplicate[!placed | no_species | no_date])), label = name)
    expect_true(all(is.na(res$flag_invalid[is.na(x$decimalLatitude)])), label = name)
    expect_true(all(is.na(res$flag_date[no_date])), label = name)
    expect_true(all(is.na(res$flag_date_spike[!placed | no_date])), label = name)
    # (0, 0) lies on every grid and makes no data set gridded
    expect_true(all(is.na(res$flag_rounded[!placed])), label = name)
    expect_identical(nrow(attr(res, "screen")$decision$grids), 0L, label = name)
  }
  # an empty eventDate with a year is dated by it: two records in the archive
  x <- read_download(dwc_archive)
  by_year <- is.na(x$eventDate) & !is.na(x$year)
  expect_identical(sum(by_year), 2L)
  expect_identical(screened(dwc_archive)$flag_date[by_year], c(FALSE, FALSE))
})

test_that("collecting days of one locality are no placeholder dates", {
  x <- read_download(dwc_archive)
  res <- screened(dwc_archive)
  # four expedition days: 149 specimens without coordinates, then 40, 26
  # and 17 specimens each from one place
  days <- c("1961-07-06T00:00Z", "1964-08-14T00:00Z", "1937-06-23T00:00Z", "1964-07-08T00:00Z")
  sizes <- vapply(days, function(d) sum(x$eventDate %in% d), 0L, USE.NAMES = FALSE)
  expect_identical(sizes, c(149L, 40L, 26L, 17L))
  expect_true(all(is.na(res$flag_date_spike[x$eventDate %in% days[1]])))
  expect_false(any(res$flag_date_spike[x$eventDate %in% days[-1]]))
  expect_identical(nrow(attr(res, "screen")$decision$spike_days), 0L)
  # the same days are spikes where the records were spread over a continent
  spread <- x[x$eventDate %in% days[2:3], ]
  set.seed(1)
  spread$decimalLongitude <- runif(nrow(spread), -120, -80)
  spread$decimalLatitude <- runif(nrow(spread), 30, 48)
  dated <- rbind(x, spread)
  dated$eventDate[seq_len(nrow(spread)) + nrow(x)] <- "1964-01-01T00:00Z"
  again <- suppressMessages(screen_records(dated, tests = "date_spike", progress = FALSE))
  expect_true(all(again$flag_date_spike[seq_len(nrow(spread)) + nrow(x)]))
})

test_that("uncertainty, basis and GBIF's issues are flagged where the fields say so", {
  for (name in c(simple_csv, dwc_archive)) {
    x <- read_download(name)
    res <- screened(name)
    issues <- strsplit(ifelse(is.na(x$issue), "", x$issue), ";", fixed = TRUE)
    expect_identical(res$flag_gbif,
                     vapply(issues, function(i) any(i %in% gbif_geospatial_issues()), NA),
                     label = name)
    expect_identical(res$flag_basis, x$basisOfRecord %in% c("FOSSIL_SPECIMEN", "LIVING_SPECIMEN"),
                     label = name)
  }
  x <- read_download(simple_csv)
  res <- screened(simple_csv)
  u <- x$coordinateUncertaintyInMeters
  expect_identical(res$flag_uncertainty,
                   ifelse(is.na(u) | is.na(x$decimalLatitude), NA, u > 10000))
  expect_identical(u[which(res$flag_uncertainty)], 27723)
  # the archive of 2014 has no coordinateUncertaintyInMeters: skipped, with a message
  expect_message(screen_records(read_download(dwc_archive), progress = FALSE),
                 "uncertainty \\(no column coordinateUncertaintyInMeters")
})

test_that("screen_file() on each zip gives the flags of screen_records() on its table", {
  for (name in c(simple_csv, dwc_archive)) {
    out <- tempfile(fileext = ".tsv")
    suppressMessages(screen_file(gbif_zip(name), out, chunk_size = 40, progress = FALSE))
    got <- data.table::fread(out, sep = "\t", quote = "", na.strings = "", showProgress = FALSE,
                             colClasses = "character")
    res <- screened(name)
    for (f in grep("^flag_|^flagged$", names(res), value = TRUE))
      expect_identical(as.logical(got[[f]]), res[[f]], label = paste(name, f))
    expect_identical(nrow(got), nrow(res))
  }
})
