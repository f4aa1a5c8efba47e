# screen_reasons(): one row per flag raised, with a reason whose figures are
# those of the point it names.

reasons_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      x <- simulate_records(6000, seed = 3)
      res <- screen_records(x, institutions = attr(x, "institutions"), progress = FALSE)
      cache <<- list(x = x, res = res, why = screen_reasons(res))
    }
    cache
  }
})

test_that("screen_reasons() has one row per TRUE flag, ordered by row then test", {
  f <- reasons_fixture()
  res <- f$res
  why <- f$why
  expect_identical(class(why), "data.frame")
  expect_identical(names(why), c("row", "id", "test", "reason"))
  expect_type(why$row, "integer")
  expect_type(why$id, "character")
  expect_type(why$test, "character")
  expect_type(why$reason, "character")
  tests <- sub("^flag_", "", grep("^flag_", names(res), value = TRUE))
  expected <- do.call(rbind, lapply(tests, function(t) {
    r <- which(res[[paste0("flag_", t)]] %in% TRUE)
    data.frame(row = r, test = rep(t, length(r)))
  }))
  expected <- expected[order(expected$row, match(expected$test, screening_tests())), ]
  expect_identical(why$row, expected$row)
  expect_identical(why$test, expected$test)
  expect_identical(why$id, as.character(res$gbifID[why$row]))
  expect_false(anyNA(why$reason))
  expect_false(any(grepl("\\bNA\\b", why$reason)))
  # every test that flagged something has its own wording
  expect_false(any(startsWith(why$reason, "flagged by")))
})

test_that("screen_reasons() keeps no input class, and is empty without flags", {
  x <- simulate_records(1000, seed = 4)
  res <- screen_records(data.table::as.data.table(x), progress = FALSE)
  why <- screen_reasons(res)
  expect_identical(class(why), "data.frame")
  expect_identical(why, screen_reasons(screen_records(x, progress = FALSE)))
  clean <- screen_records(x[x$fault == "none", ][1:20, ], tests = c("invalid", "zero"),
                          progress = FALSE)
  none <- screen_reasons(clean)
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), c("row", "id", "test", "reason"))
  # no id column: NA
  res2 <- screen_records(x[setdiff(names(x), "gbifID")], progress = FALSE)
  expect_true(all(is.na(screen_reasons(res2)$id)))
  e <- condition_of(screen_reasons(x))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "result of screen_records")
  expect_identical(deparse(conditionCall(e)), "screen_reasons(x)")
  # a result changed after screening: its flags, or a column it read
  broken <- list(flag = function(r) { r$flag_zero <- "yes"; r },
                 column = function(r) { r$decimalLongitude <- NULL; r },
                 selected = function(r) r[setdiff(names(r), "decimalLongitude")])
  wanted <- c(flag = "column flag_zero must be logical", column = "lacks column decimalLongitude",
              selected = "has lost the settings its screening kept")
  for (k in names(broken)) {
    changed <- broken[[k]](res2)
    e <- condition_of(screen_reasons(changed))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), wanted[[k]], fixed = TRUE)
    expect_identical(deparse(conditionCall(e)), "screen_reasons(changed)")
  }
})

test_that("gazetteer reasons name the nearest point at its geodesic distance and the mark", {
  f <- reasons_fixture()
  ref <- attr(f$res, "screen")$plan$reference
  for (t in c("capital", "centroid", "institution")) {
    w <- f$why[f$why$test == t, ]
    expect_gt(nrow(w), 5)
    part <- ref[[c(capital = "capitals", centroid = "centroids",
                   institution = "institutions")[[t]]]]
    lon <- f$x$decimalLongitude[w$row]
    lat <- f$x$decimalLatitude[w$row]
    d <- outer(seq_along(lon), seq_len(nrow(part)), function(i, k)
      geodesic_dist(lon[i], lat[i], part$lon[k], part$lat[k]))
    k <- apply(d, 1, which.min)
    best <- d[cbind(seq_along(k), k)]
    expect_identical(sub(" from .*", "", w$reason), format_dist(best))
    named <- !is.na(part$name[k])
    expect_true(all(mapply(grepl, part$name[k][named], w$reason[named], fixed = TRUE)))
    expect_true(all(grepl("\\((on the point|2 decimals|coordinates shared|uncertainty)", w$reason)))
  }
})

test_that("outlier reasons give the distance to the nearest other record of the species", {
  f <- reasons_fixture()
  w <- f$why[f$why$test == "outlier", ]
  expect_gt(nrow(w), 3)
  x <- f$x
  ok <- valid_coords(x$decimalLongitude, x$decimalLatitude) &
    x$decimalLongitude != x$decimalLatitude
  for (j in seq_len(nrow(w))) {
    r <- w$row[j]
    others <- setdiff(which(ok & x$species == x$species[r]), r)
    d <- geodesic_dist(x$decimalLongitude[r], x$decimalLatitude[r],
                       x$decimalLongitude[others], x$decimalLatitude[others])
    named <- as.integer(sub(".*\\(row ([0-9]+)\\)$", "\\1", w$reason[j]))
    expect_identical(d[match(named, others)], min(d))
    expect_identical(w$reason[j],
                     sprintf("%s from the nearest other record of %s (row %d)",
                             format_dist(min(d)), x$species[r], named))
  }
})

test_that("duplicate reasons name the first record of the key, or an earlier batch", {
  x <- simulate_records(3000, seed = 5)
  res <- screen_records(x, tests = "duplicate", progress = FALSE)
  why <- screen_reasons(res)
  expect_gt(nrow(why), 10)
  key <- paste(x$species, x$decimalLongitude, x$decimalLatitude, x$eventDate)
  first <- match(key, key)[why$row]
  expect_identical(why$reason, sprintf("copy of row %d (gbifID %d)", first, x$gbifID[first]))
  seen <- seen_set()
  screen_records(x[1:1500, ], tests = "duplicate", seen = seen, progress = FALSE)
  b2 <- screen_records(x[1501:3000, ], tests = "duplicate", seen = seen, progress = FALSE)
  w2 <- screen_reasons(b2)
  earlier <- first[why$row > 1500] <= 1500
  expect_identical(w2$row, why$row[why$row > 1500] - 1500L)
  expect_identical(w2$reason == "seen in an earlier batch", earlier)
})

test_that("record reasons say what was wrong", {
  x <- data.frame(
    gbifID = 1:9,
    species = "Aus bus",
    decimalLongitude = c("abc", "200", "0", "12.5", "10", "10", "10", "10", "10"),
    decimalLatitude = c("1", "95", "0", "12.5", "50", "50", "50", "50", "50"),
    countryCode = "DE",
    eventDate = c("2001-01-01", "2001-01-02", "2001-01-03", "2001-01-04", "31/02/19x",
                  "2031-05-01", "1650-06-01", "2001-01-05", "2001-01-06"),
    coordinateUncertaintyInMeters = c(NA, NA, NA, NA, NA, NA, NA, 27723, NA),
    basisOfRecord = c(rep("HUMAN_OBSERVATION", 8), "FOSSIL_SPECIMEN"),
    issue = c("", "COORDINATE_OUT_OF_RANGE;GEODETIC_DATUM_ASSUMED_WGS84", rep("", 7)),
    stringsAsFactors = FALSE)
  res <- screen_records(x, tests = c("invalid", "zero", "equal", "uncertainty", "basis",
                                     "gbif", "date"),
                        date_max = as.Date("2026-12-31"), progress = FALSE)
  why <- screen_reasons(res)
  got <- stats::setNames(why$reason, paste(why$row, why$test))
  expect_identical(got[["1 invalid"]], "longitude 'abc' is no number")
  expect_identical(got[["2 invalid"]], "longitude 200 outside [-180, 180], latitude 95 outside [-90, 90]")
  expect_identical(got[["2 gbif"]], "GBIF issue COORDINATE_OUT_OF_RANGE")
  expect_identical(got[["3 zero"]], "at (0, 0)")
  expect_identical(got[["4 equal"]], "longitude equals latitude (12.5)")
  expect_identical(got[["5 date"]], "cannot read '31/02/19x'")
  expect_identical(got[["6 date"]], "date 2031-05-01 in the future (after 2026-12-31)")
  expect_identical(got[["7 date"]], "year 1650 before 1700")
  expect_identical(got[["8 uncertainty"]], "uncertainty 27,723 m")
  expect_identical(got[["9 basis"]], "basisOfRecord FOSSIL_SPECIMEN")
})

test_that("nearest_border() equals the brute force over every edge, on every thread count", {
  # the edge point nearest_border() measures (closest in a plane scaled by
  # the cosine of the latitude, the edge taken the short way round), for
  # every edge at once
  brute <- function(rings, x, y) {
    s <- rings$ring_start
    from <- unlist(lapply(seq_len(length(s) - 1L), function(r)
      if (s[r + 1L] - s[r] >= 2L) seq.int(s[r] + 1L, s[r + 1L] - 1L)))
    to <- from + 1L
    keep <- rings$x[from] != rings$x[to] | rings$y[from] != rings$y[to]
    from <- from[keep]
    to <- to[keep]
    x0 <- rings$x[from]
    y0 <- rings$y[from]
    x1 <- rings$x[to]
    y1 <- rings$y[to]
    vapply(seq_along(x), function(q) {
      sc <- cos(y[q] * pi / 180)
      dx <- x0 - x[q] - 360 * round((x0 - x[q]) / 360)
      L <- dx * sc
      M <- (x1 - x0) * sc
      N <- y1 - y0
      D <- M * M + N * N
      t <- ifelse(D > 0, pmin(pmax(-(L * M + (y0 - y[q]) * N) / D, 0), 1), 0)
      px <- (x1 - x0) * t + x0
      py <- (y1 - y0) * t + y0
      min(geodesic_dist(x[q], y[q], px, py), na.rm = TRUE)
    }, 0)
  }
  set.seed(11)
  # random rings: star-shaped polygons of 3 to 40 vertices, some across
  # the antimeridian's neighbourhood and near the poles
  rings <- list(x = numeric(), y = numeric(), ring_start = 0L, ring_feature = integer())
  for (f in 1:25) {
    k <- sample(3:40, 1)
    a <- sort(runif(k, 0, 2 * pi))
    r <- runif(k, 0.2, 3)
    cx <- if (f <= 3) c(-177, 177, 178)[f] else runif(1, -170, 170)
    cy <- if (f == 4) 85 else runif(1, -70, 70)
    rings$x <- c(rings$x, cx + r * cos(a), cx + r[1] * cos(a[1]))
    rings$y <- c(rings$y, cy + r * sin(a), cy + r[1] * sin(a[1]))
    rings$ring_start <- c(rings$ring_start, length(rings$x))
    rings$ring_feature <- c(rings$ring_feature, f)
  }
  x <- c(runif(300, -180, 180), rings$x[1:20] + 1e-4, -179.9, 179.9, 0, 120)
  y <- c(runif(300, -85, 85), rings$y[1:20], 0, 10, 89.9, -89.9)
  # a grid round the globe and ones over the rings' extent only; the coarse
  # ones are small enough for points outside them to be bounded by blocks
  # of cells, and their cells near the pole are wide
  for (idx in list(polygon_index(rings, cell = 0.5, extent = c(-180, 180, -90, 90)),
                   polygon_index(rings, cell = 0.7), polygon_index(rings, cell = 2),
                   polygon_index(rings, cell = 5))) {
    ref <- nearest_border(idx, x, y, threads = 1L)
    expect_equal(ref$dist_m, brute(rings, x, y), tolerance = 0)
    expect_identical(ref$dist_m, geodesic_dist(x, y, ref$lon, ref$lat))
    for (th in thread_counts()) expect_identical(nearest_border(idx, x, y, threads = th), ref)
  }
  out <- nearest_border(idx, c(NA, 1), c(1, NaN))
  expect_identical(out$dist_m, c(Inf, Inf))
  expect_true(all(is.na(out$lon)))
  # the real land: the Natural Earth countries, brute force on a few points
  ref_data <- reference_data()
  land <- Vantrel:::country_rings(ref_data$countries)
  li <- Vantrel:::reference_index(ref_data, "countries")
  px <- c(-30, 5.1, -179.5)
  py <- c(40, 53.2, -20)
  expect_equal(nearest_border(li, px, py)$dist_m, brute(land, px, py), tolerance = 0)
})

test_that("sea and country reasons give the distance to the nearest coast or border", {
  f <- reasons_fixture()
  ref <- attr(f$res, "screen")$plan$reference
  x <- f$x
  for (t in c("sea", "country")) {
    w <- f$why[f$why$test == t, ]
    expect_gt(nrow(w), 5)
    lon <- x$decimalLongitude[w$row]
    lat <- x$decimalLatitude[w$row]
    idx <- if (t == "sea") list(Vantrel:::reference_index(ref, "countries"))[rep(1, nrow(w))]
           else lapply(x$countryCode[w$row], function(cc) Vantrel:::reference_index(ref, "country", cc))
    d <- vapply(seq_len(nrow(w)), function(j) {
      a <- nearest_border(idx[[j]], lon[j], lat[j])
      expect_identical(a$dist_m, geodesic_dist(lon[j], lat[j], a$lon, a$lat))
      a$dist_m
    }, 0)
    expect_true(all(d > 10000))
    got <- regmatches(w$reason, regexpr("[0-9.,]+ (m|km)", w$reason))
    expect_identical(got, format_dist(d))
    if (t == "country")
      expect_true(all(startsWith(w$reason, paste0("stated ", x$countryCode[w$row], ", "))))
  }
})

test_that("the decisions kept in the result read as dates and data set ids", {
  x <- simulate_records(20000, seed = 11)
  res <- screen_records(x, progress = FALSE)
  d <- attr(res, "screen")$decision
  expect_gt(nrow(d$grids), 0)
  expect_gt(nrow(d$spike_days), 0)
  expect_type(d$grids$dataset, "character")
  expect_true(all(d$grids$dataset %in% x$datasetKey))
  expect_s3_class(d$spike_days$date, "Date")
  expect_type(d$spike_days$dataset, "character")
  expect_true(all(d$spike_days$dataset %in% x$datasetKey))
  # each spike day holds the records it counts, dated that day in that data set
  for (k in seq_len(nrow(d$spike_days))) {
    s <- d$spike_days[k, ]
    on_day <- x$datasetKey == s$dataset & x$eventDate == format(s$date)
    expect_identical(sum(res$flag_date_spike[on_day], na.rm = TRUE), as.integer(s$records))
  }
  why <- screen_reasons(res)
  spike <- why[why$test == "date_spike", ]
  expect_true(all(mapply(grepl, format(d$spike_days$date)[match(x$eventDate[spike$row],
                                                                 format(d$spike_days$date))],
                         spike$reason, fixed = TRUE)))
})

test_that("the reasons on the two real downloads read as the records say", {
  read_zip <- function(name) {
    zip <- test_path("fixtures", "gbif", name)
    dir <- tempfile()
    files <- utils::unzip(zip, list = TRUE)$Name
    member <- if ("occurrence.txt" %in% files) "occurrence.txt" else files[1]
    utils::unzip(zip, files = member, exdir = dir)
    data.table::fread(file.path(dir, member), sep = "\t", quote = "", na.strings = "",
                      integer64 = "character", showProgress = FALSE)
  }
  simple <- read_zip("0009886-250127130748423.zip")
  res <- suppressMessages(screen_records(simple, progress = FALSE))
  why <- screen_reasons(res)
  expect_identical(nrow(why), sum(vapply(grep("^flag_", names(res), value = TRUE),
                                         function(f) sum(res[[f]], na.rm = TRUE), 0L)))
  at <- function(row, test) why$reason[why$row == row & why$test == test]
  expect_identical(at(8, "uncertainty"), "uncertainty 27,723 m")
  expect_identical(at(4, "basis"), "basisOfRecord LIVING_SPECIMEN")
  expect_identical(at(15, "gbif"), "GBIF issue COORDINATE_INVALID")
  expect_identical(at(38, "duplicate"), sprintf("copy of row 36 (gbifID %s)", simple$gbifID[36]))
  expect_identical(why$id, as.character(simple$gbifID[why$row]))
  dwca <- read_zip("0000066-140928181241064.zip")
  res <- suppressMessages(screen_records(dwca, progress = FALSE))
  why <- screen_reasons(res)
  zero <- why[why$test == "zero", ]
  expect_gt(nrow(zero), 0)
  expect_true(all(zero$reason == "at (0, 0)" | grepl("^[0-9.]+ (m|km) from \\(0, 0\\)$", zero$reason)))
  gbif <- why[why$test == "gbif", ]
  expect_true(all(startsWith(gbif$reason, "GBIF issue ")))
  issues <- strsplit(sub("^GBIF issue ", "", gbif$reason), ", ", fixed = TRUE)
  expect_true(all(mapply(function(i, r) all(i %in% strsplit(dwca$issue[r], ";")[[1]]),
                         issues, gbif$row)))
})

test_that("GBIF issue reasons list each flagged issue once, in the order written", {
  one <- function(issue, want) {
    parts <- trimws(strsplit(toupper(issue), ";", fixed = TRUE)[[1]])
    paste("GBIF issue", paste(unique(parts[parts %in% want]), collapse = ", "))
  }
  set.seed(5)
  words <- c("ZERO_COORDINATE", "country_mismatch ", " RECORDED_DATE_INVALID", "OTHER", "")
  issue <- vapply(1:500, function(i) paste(sample(words, sample(0:5, 1), TRUE), collapse = ";"), "")
  issue[c(7, 40)] <- NA
  want <- c("ZERO_COORDINATE", "COUNTRY_MISMATCH", "RECORDED_DATE_INVALID")
  expect_identical(Vantrel:::reason_gbif(issue, want),
                   vapply(issue, one, "", want = want, USE.NAMES = FALSE))
})

test_that("the outliers' nearest records, all species in one call, equal a brute force", {
  set.seed(9)
  n <- 3000
  rec <- list(species = sample(c(sprintf("sp%02d", 1:30), NA), n, TRUE),
              lon = runif(n, -180, 180), lat = runif(n, -89, 89),
              real_place = runif(n) > 0.05)
  rec$lon[1:5] <- c(179.99, -179.99, 0, 0, NA)
  rec$lat[1:5] <- c(0, 0, 89.5, -89.5, 1)
  rec$real_place[5] <- FALSE
  # a species whose only records are outliers, one with a single record
  rec$species[6:8] <- "alone"
  rec$species[9] <- "single"
  at <- c(sort(sample(which(rec$real_place & !is.na(rec$species)), 400)), 6:9)
  # the chord-nearest of the species' records that are no outlier, then its
  # other outliers where strictly nearer on the ellipsoid
  unit <- function(i) {
    p <- rec$lat[i] * pi / 180
    l <- rec$lon[i] * pi / 180
    cbind(cos(p) * cos(l), cos(p) * sin(l), sin(p))
  }
  brute <- vapply(at, function(q) {
    mine <- which(rec$real_place & rec$species %in% rec$species[q])
    plain <- setdiff(mine, at)
    best <- Inf
    if (length(plain)) {
      k <- plain[which.min(colSums((t(unit(plain)) - as.vector(unit(q)))^2))]
      best <- geodesic_dist(rec$lon[q], rec$lat[q], rec$lon[k], rec$lat[k])
    }
    outl <- setdiff(at[rec$species[at] %in% rec$species[q]], q)
    if (length(outl))
      best <- min(best, geodesic_dist(rec$lon[q], rec$lat[q], rec$lon[outl], rec$lat[outl]))
    best
  }, 0)
  ref <- Vantrel:::outlier_nearest(rec, at, 1L)
  found <- !is.na(ref$record)
  expect_identical(found, is.finite(brute))
  expect_identical(ref$dist_m[!found], rep(Inf, sum(!found)))
  expect_identical(rec$species[ref$record[found]], rec$species[at[found]])
  expect_false(any(ref$record[found] == at[found]))
  expect_identical(ref$dist_m, brute)
  # the distance is that to the named record
  expect_identical(ref$dist_m[found], geodesic_dist(rec$lon[at[found]], rec$lat[at[found]],
                                                    rec$lon[ref$record[found]],
                                                    rec$lat[ref$record[found]]))
  for (th in thread_counts()) expect_identical(Vantrel:::outlier_nearest(rec, at, th), ref)
})

test_that("an outlier whose nearest record is nearly antipodal gets a distance in words", {
  # The ellipsoidal distance has no value there (no convergence); a reason
  # never reads "NA".
  set.seed(1)
  x <- data.frame(species = "Aus bus",
                  decimalLongitude = c(10 + runif(12, -0.3, 0.3), -170),
                  decimalLatitude = c(10 + runif(12, -0.3, 0.3), -10))
  res <- screen_records(x, tests = "outlier", progress = FALSE)
  why <- screen_reasons(res)
  expect_identical(why$row, 13L)
  expect_match(why$reason, "^(about 20,000 km \\(nearly antipodal\\)|19,9[0-9]{2} km) from the nearest other record of Aus bus \\(row [0-9]+\\)$")
  expect_identical(format_dist(c(NaN, 999.4, 1234, 123456)),
                   c("about 20,000 km (nearly antipodal)", "999 m", "1.2 km", "123 km"))
})

test_that("sf points have the reasons of the same records as a data frame", {
  skip_if_not_installed("sf")
  x <- simulate_records(3000, seed = 6)
  x <- x[Vantrel::valid_coords(x$decimalLongitude, x$decimalLatitude), ]
  pts <- sf::st_as_sf(x, coords = c("decimalLongitude", "decimalLatitude"), crs = 4326)
  why_df <- screen_reasons(screen_records(x, progress = FALSE))
  why_sf <- screen_reasons(screen_records(pts, progress = FALSE))
  expect_true(all(c("duplicate", "outlier", "country", "sea") %in% why_df$test))
  expect_identical(why_sf, why_df)
})
