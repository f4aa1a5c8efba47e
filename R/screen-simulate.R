#' Simulate labelled occurrence records
#'
#' Builds a table of occurrence records in GBIF's Darwin Core columns with a
#' known share of the classic faults injected and labelled, for trying and
#' measuring the screening tests. Species get ranges of 150 to 1,200 km around
#' real towns (`maps::world.cities`); clean records are towns of the range,
#' jittered by about 2 km, with dates from 2000 to 2023 and one of 20 data
#' sets. The stated country is the Natural Earth country holding the town, so
#' that generation and [screen_records()] agree.
#'
#' Faults, each labelled in `fault` with the name of the test that targets it
#' (shares of `n`): `invalid` (0.5 %: NaN or out-of-range coordinates),
#' `zero` (0.5 %: at (0, 0)), `equal` (0.5 %: longitude set to
#' the latitude), `swapped` (1 %: longitude and latitude exchanged, or a sign
#' lost, moving the record out of its country), `capital` (1 %: at the
#' capital of the stated country, and 0.5 % more at the capital as another
#' gazetteer places it, 0.5 to 3 km from ours: half written with 2 decimals,
#' half at full precision and shared by records of 4 species), `centroid`
#' (1 %: at the centroid of the stated country or one of its provinces, and
#' 0.5 % more at the country's centroid from a second source, as for
#' capitals), `institution` (1 %: at one of the
#' institutions of attribute `"institutions"`), `sea` (1 %: over 100 km from
#' land), `country` (1 %: a wrong stated country), `uncertainty` (1 %: a
#' coordinate uncertainty of 10 to 100 km), `basis` (1 %: fossil or living
#' specimens), `gbif` (0.5 %: a geospatial issue in GBIF's `issue` column),
#' `duplicate` (2 %: exact copies of earlier records), `outlier` (1 %: at a
#' town over 3,000 km from the species' range, with that town's country),
#' `rounded` (two data sets, about 3 %, on 1-degree and 0.1-degree grids),
#' `date` (1 %: unparseable, future or pre-1700 dates, or an empty eventDate
#' whose year, month and day give no date) and `date_spike` (1 %: one data
#' set's records, from all over its range, moved to 1 January of their
#' year). `"none"` marks a clean record. As in real downloads, some dates are
#' given to a month, a year or as an interval, and some clean records lack
#' what no test can check: coordinates (0.5 %), any date (0.5 %), or an
#' eventDate where year, month and day remain (0.5 %); GBIF's notes in
#' `issue` (GEODETIC_DATUM_ASSUMED_WGS84 and the like) flag nothing, and
#' zero and invalid coordinates carry GBIF's own issue for them.
#'
#' @param n Number of records, at least 1,000.
#' @param seed Seed of the random numbers; the same `n` and `seed` give the
#'   same records. The caller's random number stream is left as it was.
#' @return A data frame with the columns `gbifID`, `datasetKey`, `species`,
#'   `countryCode`, `decimalLongitude`, `decimalLatitude`,
#'   `coordinateUncertaintyInMeters`, `eventDate` (ISO 8601 text), `year`,
#'   `month`, `day`, `basisOfRecord`, `issue` and `fault`, and the
#'   attribute `"institutions"`: a data frame (`name`, `iso2`, `lon`, `lat`)
#'   of the simulated institutions, for the `institutions` argument of
#'   [screen_records()].
#' @examples
#' records <- simulate_records(2000, seed = 1)
#' head(records)
#' table(records$fault)
#' @export
#' @md
simulate_records <- function(n = 10000, seed = 1) {
  call <- sys.call()
  n <- scalar_int(n, "n", call, lo = 1000L)
  seed <- scalar_num(seed, "seed", call)
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    old_seed <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old_seed, envir = globalenv()))
  } else {
    on.exit(if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv()))
  }
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  ref <- default_reference()
  world <- reference_index(ref, "countries")
  co <- ref$countries
  code_of <- function(lon, lat) {
    f <- locate_polygon(world, lon, lat)
    ifelse(is.na(co$iso2[f]), co$iso2_also[f], co$iso2[f])
  }
  towns <- simulation_towns(ref, code_of)
  share <- c(invalid = 0.005, zero = 0.005, equal = 0.005, swapped = 0.01, capital = 0.01,
             centroid = 0.01, institution = 0.01, sea = 0.01, country = 0.01,
             capital_second = 0.005, centroid_second = 0.005,
             duplicate = 0.02, outlier = 0.01, date = 0.01, date_spike = 0.01,
             uncertainty = 0.01, basis = 0.01, gbif = 0.005)
  k <- function(f) round(n * share[[f]])
  n_base <- n - k("duplicate")

  # Species ranges around real towns, and clean records in them.
  sp <- simulate_species(towns, n_base)
  town <- unlist(lapply(seq_along(sp$size), function(s) {
    m <- sp$members[[s]]
    m[sample.int(length(m), sp$size[s], replace = TRUE)]
  }))
  species_of <- rep(seq_along(sp$size), sp$size)
  datasets <- simulated_dataset_keys()
  ds_prob <- rep(1, 20)
  ds_prob[13] <- 0.4          # a 1-degree atlas, about 2 % of the records
  ds_prob[7] <- 0.25          # a 0.1-degree atlas, about 1.3 %
  rec <- data.frame(
    species = sp$name[species_of],
    countryCode = towns$iso2[town],
    decimalLongitude = towns$lon[town] + stats::rnorm(n_base, 0, 0.02),
    decimalLatitude = towns$lat[town] + stats::rnorm(n_base, 0, 0.02),
    day = as.integer(as.Date("2000-01-01")) + sample.int(8766L, n_base, replace = TRUE) - 1L,
    datasetKey = sample(datasets, n_base, replace = TRUE, prob = ds_prob),
    fault = "none", stringsAsFactors = FALSE)
  rec$decimalLatitude <- pmin(pmax(rec$decimalLatitude, -90), 90)
  rec$decimalLongitude <- (rec$decimalLongitude + 540) %% 360 - 180
  # Partial dates and intervals, as in real downloads: not faults.
  precision <- sample(c("day", "month", "year", "interval"), n_base, replace = TRUE,
                      prob = c(0.95, 0.025, 0.015, 0.01))

  # The gridded atlases: coordinates rounded to their grid.
  for (g in list(list(ds = 13L, step = 1), list(ds = 7L, step = 0.1))) {
    i <- which(rec$datasetKey == datasets[g$ds])
    rec$decimalLongitude[i] <- round(rec$decimalLongitude[i] / g$step) * g$step
    rec$decimalLatitude[i] <- round(rec$decimalLatitude[i] / g$step) * g$step
    rec$fault[i] <- "rounded"
  }
  # Records still free to take a fault.
  is_free <- rec$fault == "none"
  free_rows <- function() which(is_free)
  take <- function(m, eligible = free_rows()) {
    eligible <- eligible[is_free[eligible]]
    got <- eligible[sample.int(length(eligible), min(m, length(eligible)))]
    is_free[got] <<- FALSE
    got
  }

  i <- take(k("invalid"))
  what <- sample(1:4, length(i), replace = TRUE)
  sgn <- sample(c(-1, 1), length(i), replace = TRUE)
  # A missing coordinate is no fault (see the gaps below).
  rec$decimalLatitude[i[what == 1]] <- NaN
  rec$decimalLongitude[i[what == 2]] <- NaN
  rec$decimalLatitude[i[what == 3]] <- (sgn * stats::runif(length(i), 90.5, 180))[what == 3]
  rec$decimalLongitude[i[what == 4]] <- (sgn * stats::runif(length(i), 180.5, 360))[what == 4]
  rec$fault[i] <- "invalid"

  i <- take(k("zero"))
  rec$decimalLongitude[i] <- 0
  rec$decimalLatitude[i] <- 0
  rec$fault[i] <- "zero"

  i <- take(k("equal"))
  rec$decimalLongitude[i] <- rec$decimalLatitude[i]
  rec$fault[i] <- "equal"

  # Swaps and lost signs show only where they move the record out of its
  # country.
  free <- free_rows()
  cand <- free[abs(rec$decimalLongitude[free]) <= 90]
  cand <- cand[sample.int(length(cand), min(length(cand), 6L * k("swapped")))]
  how <- sample(1:4, length(cand), replace = TRUE, prob = c(0.55, 0.15, 0.15, 0.15))
  lon0 <- rec$decimalLongitude[cand]
  lat0 <- rec$decimalLatitude[cand]
  new_lon <- ifelse(how == 1, lat0, ifelse(how %in% c(2, 4), -lon0, lon0))
  new_lat <- ifelse(how == 1, lon0, ifelse(how %in% c(3, 4), -lat0, lat0))
  moved <- code_of(new_lon, new_lat)
  out_of_country <- is.na(moved) | moved != rec$countryCode[cand]
  pick <- which(out_of_country)[seq_len(min(k("swapped"), sum(out_of_country)))]
  i <- cand[pick]
  is_free[i] <- FALSE
  rec$decimalLongitude[i] <- new_lon[pick]
  rec$decimalLatitude[i] <- new_lat[pick]
  rec$fault[i] <- "swapped"

  caps <- ref$capitals
  caps$iso2 <- code_of(caps$lon, caps$lat)
  caps <- caps[!is.na(caps$iso2) & !duplicated(caps$iso2), ]
  free <- free_rows()
  i <- take(k("capital"), free[rec$countryCode[free] %in% caps$iso2])
  j <- match(rec$countryCode[i], caps$iso2)
  rec$decimalLongitude[i] <- caps$lon[j]
  rec$decimalLatitude[i] <- caps$lat[j]
  rec$fault[i] <- "capital"

  cen <- ref$centroids
  free <- free_rows()
  i <- take(k("centroid"), free[rec$countryCode[free] %in% cen$iso2])
  j <- vapply(rec$countryCode[i], function(cc) {
    rows <- which(cen$iso2 == cc)
    if (length(rows) > 1L && stats::runif(1) < 0.5) rows[sample.int(length(rows), 1L)]
    else rows[cen$level[rows] == "country"][1]
  }, 1L)
  rec$decimalLongitude[i] <- cen$lon[j]
  rec$decimalLatitude[i] <- cen$lat[j]
  rec$fault[i] <- "centroid"

  inst <- simulate_institutions(towns)
  i <- take(k("institution"))
  j <- sample.int(nrow(inst), length(i), replace = TRUE)
  rec$decimalLongitude[i] <- inst$lon[j]
  rec$decimalLatitude[i] <- inst$lat[j]
  rec$countryCode[i] <- inst$iso2[j]
  rec$fault[i] <- "institution"

  # Sea: points on the sphere in no country and over 100 km from land.
  sea <- NULL
  while (NROW(sea) < k("sea")) {
    lon <- stats::runif(20000, -180, 180)
    lat <- asin(stats::runif(20000, -0.9, 0.9)) * 180 / pi
    wet <- is.na(locate_polygon(world, lon, lat)) & !near_border(world, lon, lat, dist_m = 100000)
    sea <- rbind(sea, cbind(lon[wet], lat[wet]))
  }
  i <- take(k("sea"))
  rec$decimalLongitude[i] <- sea[seq_along(i), 1]
  rec$decimalLatitude[i] <- sea[seq_along(i), 2]
  rec$fault[i] <- "sea"

  codes <- unique(stats::na.omit(co$iso2))
  i <- take(k("country"))
  rec$countryCode[i] <- vapply(rec$countryCode[i], function(cc)
    sample(setdiff(codes, cc), 1L), "")
  rec$fault[i] <- "country"

  # Outliers: at a town over 3000 km from the species' centre, with that
  # town's country (a misidentified specimen).
  i <- take(k("outlier"))
  centre <- sp$centre[species_of[i]]
  far_town <- rep(NA_integer_, length(i))
  while (anyNA(far_town)) {
    left <- which(is.na(far_town))
    try_town <- sample.int(nrow(towns), length(left), replace = TRUE)
    far <- haversine_m(towns$lon[centre[left]], towns$lat[centre[left]],
                       towns$lon[try_town], towns$lat[try_town]) > 3.2e6
    far_town[left[far]] <- try_town[far]
  }
  rec$decimalLongitude[i] <- towns$lon[far_town] + stats::rnorm(length(i), 0, 0.02)
  rec$decimalLatitude[i] <- towns$lat[far_town] + stats::rnorm(length(i), 0, 0.02)
  rec$countryCode[i] <- towns$iso2[far_town]
  rec$fault[i] <- "outlier"

  # Dates: text as GBIF writes it. Placeholder dates: a collection that
  # stamped 1 January of the year on a share of its records, from all over
  # its range.
  i <- take(k("date_spike"), which(is_free & precision == "day" &
                                     rec$datasetKey == datasets[5]))
  year <- as.integer(format(as.Date(rec$day[i], origin = "1970-01-01"), "%Y"))
  rec$day[i] <- as.integer(as.Date(sprintf("%04d-01-01", year)))
  rec$fault[i] <- "date_spike"
  event <- event_text(rec$day, precision)
  i <- take(k("date"))
  what <- sample(1:4, length(i), replace = TRUE)
  d <- as.Date(rec$day[i], origin = "1970-01-01")
  bad <- character(length(i))
  bad[what == 1] <- ""        # year, month and day give a day that does not exist
  bad[what == 2] <- sample(c("2019-13-01", "31/12/2019", "unknown", "2019-02-30", "20190611"),
                           sum(what == 2), replace = TRUE)
  bad[what == 3] <- sprintf("%d-%s", sample(2090:2099, sum(what == 3), replace = TRUE),
                            format(d[what == 3], "%m-%d"))
  bad[what == 4] <- sprintf("%d-%s", sample(1000:1690, sum(what == 4), replace = TRUE),
                            format(d[what == 4], "%m-%d"))
  event[i] <- bad
  rec$fault[i] <- "date"
  ymd <- simulate_ymd(rec$day, precision)
  ymd[i[what == 2], ] <- NA
  ymd$month[i[what == 1]] <- 13L
  ymd[i[what %in% c(3, 4)], "year"] <- as.integer(substr(bad[what %in% c(3, 4)], 1L, 4L))

  # GBIF's fields, and the gaps of real downloads.
  gbif <- simulate_gbif_fields(n_base)
  i <- take(k("basis"))
  gbif$basisOfRecord[i] <- sample(c("FOSSIL_SPECIMEN", "LIVING_SPECIMEN"), length(i), TRUE)
  rec$fault[i] <- "basis"
  i <- take(k("uncertainty"))
  gbif$coordinateUncertaintyInMeters[i] <- round(stats::runif(length(i), 10001, 100000))
  rec$fault[i] <- "uncertainty"
  i <- take(k("gbif"))
  gbif$issue[i] <- paste0(sample(gbif_geospatial_issues()[4:7], length(i), TRUE),
                          ";GEODETIC_DATUM_ASSUMED_WGS84")
  rec$fault[i] <- "gbif"
  # GBIF's verdict on the faults it finds itself.
  gbif$issue[rec$fault == "zero"] <- "ZERO_COORDINATE"
  i <- which(rec$fault == "invalid")
  gbif$issue[i] <- ifelse(is.nan(rec$decimalLongitude[i]) | is.nan(rec$decimalLatitude[i]),
                          "COORDINATE_INVALID", "COORDINATE_OUT_OF_RANGE")
  # Gaps, not faults: records without coordinates, without any date, and
  # with an empty eventDate whose year, month and day remain.
  i <- take(round(n * 0.005))
  rec$decimalLongitude[i] <- NA
  rec$decimalLatitude[i] <- NA
  i <- take(round(n * 0.005))
  event[i] <- ""
  ymd[i, ] <- NA
  i <- take(round(n * 0.005))
  event[i] <- ""

  # Gazetteer faults from a second source: records placed on a capital or a
  # country centroid as another gazetteer places it, 0.5 to 3 km from ours,
  # either written with 2 decimals or at full precision and shared by
  # records of 4 species of the country.
  for (g in list(list(points = caps, label = "capital"),
                 list(points = cen[cen$level == "country" & !duplicated(cen$iso2), ],
                      label = "centroid"))) {
    pts <- g$points
    m <- k(paste0(g$label, "_second"))
    free <- free_rows()
    i <- take(ceiling(m / 2), free[rec$countryCode[free] %in% pts$iso2])
    j <- match(rec$countryCode[i], pts$iso2)
    moved <- offset_km(pts$lon[j], pts$lat[j], stats::runif(length(i), 0.5, 3))
    rec$decimalLongitude[i] <- round(moved$lon, 2)
    rec$decimalLatitude[i] <- round(moved$lat, 2)
    rec$fault[i] <- g$label
    # The rest in groups: one record of each of 4 species of a country at
    # one point of it.
    free <- free_rows()
    free <- free[rec$countryCode[free] %in% pts$iso2]
    free <- free[sample.int(length(free))]
    pair <- match(rec$countryCode[free], pts$iso2) * (length(sp$size) + 1) + species_of[free]
    free <- free[!duplicated(pair)]
    pools <- split(free, rec$countryCode[free])
    pools <- pools[lengths(pools) >= 4]
    groups <- list()
    left <- m - length(i)
    while (left > 0 && length(pools)) {
      p <- sample.int(length(pools), 1L)
      groups[[length(groups) + 1L]] <- pools[[p]][1:4]
      pools[[p]] <- pools[[p]][-(1:4)]
      if (length(pools[[p]]) < 4) pools[[p]] <- NULL
      left <- left - 4L
    }
    i <- unlist(groups)
    j <- match(rec$countryCode[i], pts$iso2)
    km <- rep(stats::runif(length(groups), 0.5, 3), each = 4)
    bearing <- rep(stats::runif(length(groups), 0, 2 * pi), each = 4)
    moved <- offset_km(pts$lon[j], pts$lat[j], km, bearing)
    is_free[i] <- FALSE
    rec$decimalLongitude[i] <- round(moved$lon, 6)
    rec$decimalLatitude[i] <- round(moved$lat, 6)
    rec$fault[i] <- g$label
  }

  # Exact copies of clean records, placed after their original.
  free <- free_rows()
  src <- free[sample.int(length(free), k("duplicate"), replace = length(free) < k("duplicate"))]
  order_key <- c(seq_len(n_base), src + stats::runif(length(src), 0.01, 0.99) *
                   (n_base - src))
  rows <- c(seq_len(n_base), src)[order(order_key)]
  is_copy <- c(rep(FALSE, n_base), rep(TRUE, length(src)))[order(order_key)]
  out <- data.frame(
    gbifID = seq_len(n),
    datasetKey = rec$datasetKey[rows],
    species = rec$species[rows],
    countryCode = rec$countryCode[rows],
    decimalLongitude = rec$decimalLongitude[rows],
    decimalLatitude = rec$decimalLatitude[rows],
    coordinateUncertaintyInMeters = gbif$coordinateUncertaintyInMeters[rows],
    eventDate = event[rows],
    year = ymd$year[rows],
    month = ymd$month[rows],
    day = ymd$day[rows],
    basisOfRecord = gbif$basisOfRecord[rows],
    issue = gbif$issue[rows],
    fault = ifelse(is_copy, "duplicate", rec$fault[rows]),
    stringsAsFactors = FALSE)
  attr(out, "institutions") <- inst[c("name", "iso2", "lon", "lat")]
  out
}

# Year, month and day as GBIF fills them from the start of each date: all
# three for a day, year and month for a month or an interval, the year of a
# year.
simulate_ymd <- function(day, precision) {
  d <- as.POSIXlt(as.Date(day, origin = "1970-01-01"))
  data.frame(year = d$year + 1900L,
             month = ifelse(precision == "year", NA_integer_, d$mon + 1L),
             day = ifelse(precision == "day", d$mday, NA_integer_))
}

# basisOfRecord, coordinateUncertaintyInMeters and issue of clean records:
# specimens and observations; no uncertainty for many, metres to a few km
# for the others, some at the 7,071 m of a 10-km grid cell's centre; no
# issue, or GBIF's notes that flag nothing.
simulate_gbif_fields <- function(n) {
  basis <- sample(c("PRESERVED_SPECIMEN", "HUMAN_OBSERVATION", "MATERIAL_SAMPLE", "OCCURRENCE"),
                  n, replace = TRUE, prob = c(0.45, 0.45, 0.05, 0.05))
  uncertainty <- pmin(round(stats::rlnorm(n, log(300), 1.5)), 10000)
  uncertainty[stats::runif(n) < 0.4] <- NA
  uncertainty[stats::runif(n) < 0.03] <- 7071
  issue <- sample(c("", "GEODETIC_DATUM_ASSUMED_WGS84",
                    "COORDINATE_ROUNDED;GEODETIC_DATUM_ASSUMED_WGS84",
                    "CONTINENT_DERIVED_FROM_COORDINATES"),
                  n, replace = TRUE, prob = c(0.5, 0.3, 0.1, 0.1))
  data.frame(basisOfRecord = basis, coordinateUncertaintyInMeters = uncertainty, issue = issue,
             stringsAsFactors = FALSE)
}

# Towns of maps::world.cities (not capitals) that a Natural Earth country
# holds, with its code.
simulation_towns <- function(ref, code_of) {
  cities <- maps::world.cities
  town <- cities[cities$capital == 0L & cities$pop > 0, ]
  iso2 <- code_of(town$long, town$lat)
  keep <- !is.na(iso2)
  data.frame(name = town$name[keep], iso2 = iso2[keep], pop = town$pop[keep],
             lon = town$long[keep], lat = town$lat[keep], stringsAsFactors = FALSE)
}

# Species: a centre town (chosen by the square root of its population), a
# range radius, the towns within it, and a number of records (log-normal).
simulate_species <- function(towns, n_base) {
  n_species <- max(20L, round(n_base / 250))
  # At least 8 records each; the rest shared by log-normal weights, rounded
  # by largest remainder so that the sizes add up to n_base exactly.
  weight <- pmin(pmax(round(stats::rlnorm(n_species, 0, 1)), 1), 40)
  extra <- n_base - 8L * n_species
  raw <- weight / sum(weight) * extra
  size <- 8L + as.integer(floor(raw))
  left <- extra - sum(floor(raw))
  top <- order(raw - floor(raw), decreasing = TRUE)[seq_len(left)]
  size[top] <- size[top] + 1L
  centre <- sample(nrow(towns), n_species, replace = TRUE, prob = sqrt(towns$pop))
  radius_km <- stats::runif(n_species, 150, 1200)
  by_lat <- order(towns$lat)
  lat_sorted <- towns$lat[by_lat]
  members <- vector("list", n_species)
  for (s in seq_len(n_species)) {
    c0 <- centre[s]
    dlat <- radius_km[s] / 110
    lo <- findInterval(towns$lat[c0] - dlat, lat_sorted) + 1L
    hi <- findInterval(towns$lat[c0] + dlat, lat_sorted)
    near <- by_lat[seq.int(lo, length.out = max(0L, hi - lo + 1L))]
    dlon <- min(360, dlat / max(cos((abs(towns$lat[c0]) + dlat) * pi / 180), 0.01))
    near <- near[abs((towns$lon[near] - towns$lon[c0] + 540) %% 360 - 180) < dlon]
    d <- haversine_m(towns$lon[c0], towns$lat[c0], towns$lon[near], towns$lat[near])
    members[[s]] <- c(c0, near[d <= radius_km[s] * 1000 & near != c0])
  }
  genus <- c("Aquila", "Bufo", "Carex", "Dryas", "Erica", "Falco", "Gentiana", "Helix",
             "Iris", "Juncus", "Lynx", "Myotis", "Nerium", "Orchis", "Parus", "Quercus",
             "Rana", "Salix", "Tilia", "Ursus", "Vipera")
  name <- sprintf("%s sp%05d", sample(genus, n_species, replace = TRUE), seq_len(n_species))
  list(name = name, size = size, centre = centre, members = members)
}

# 200 institutions a few km from towns of over 300,000 people.
simulate_institutions <- function(towns) {
  big <- which(towns$pop > 3e5)
  at <- big[sample.int(length(big), min(200L, length(big)))]
  bearing <- stats::runif(length(at), 0, 2 * pi)
  p <- offset_km(towns$lon[at], towns$lat[at], stats::runif(length(at), 2, 5), bearing)
  data.frame(name = sprintf("Institution %03d (%s)", seq_along(at), towns$name[at]),
             iso2 = towns$iso2[at], lon = p$lon, lat = p$lat, stringsAsFactors = FALSE)
}

# Points `km` from (lon, lat) in the direction `bearing` (radians from
# north), on a plane: a few kilometres, far from the poles.
offset_km <- function(lon, lat, km, bearing = stats::runif(length(lon), 0, 2 * pi)) {
  list(lon = lon + km / (111 * cos(lat * pi / 180)) * sin(bearing),
       lat = lat + km / 111 * cos(bearing))
}

simulated_dataset_keys <- function() {
  # Fixed UUID-like keys, as GBIF's datasetKey.
  sprintf("5a%06x-0e1c-4c7f-9a1d-%012x", seq_len(20) * 4099L, seq_len(20) * 7919L)
}

# eventDate text of the given precision for each start day.
event_text <- function(day, precision) {
  d <- as.Date(day, origin = "1970-01-01")
  out <- format(d, "%Y-%m-%d")
  m <- precision == "month"
  out[m] <- format(d[m], "%Y-%m")
  y <- precision == "year"
  out[y] <- format(d[y], "%Y")
  iv <- precision == "interval"
  out[iv] <- paste0(out[iv], "/", format(d[iv] + sample.int(6L, sum(iv), replace = TRUE), "%Y-%m-%d"))
  out
}

# Great-circle distance in metres (mean Earth radius): good enough to draw
# ranges, and vectorised without a call into the library.
haversine_m <- function(lon1, lat1, lon2, lat2) {
  r <- pi / 180
  a <- sin((lat2 - lat1) * r / 2)^2 +
    cos(lat1 * r) * cos(lat2 * r) * sin((lon2 - lon1) * r / 2)^2
  2 * 6371008.8 * asin(pmin(1, sqrt(a)))
}
