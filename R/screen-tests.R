#' The screening tests
#'
#' The tests that [screen_records()] runs, in the order it runs them and
#' reports them. Each test adds a column `flag_<test>` to the result: `TRUE`
#' when the record is questionable, `FALSE` when it passed, `NA` when it could
#' not be tested (for example `sea` for an invalid coordinate, or `country` for
#' a record without a stated country). Give a subset with `tests =`; change a
#' threshold by passing it to [screen_records()] by name (for example
#' `capital_dist_m = 2000`). Distances are ellipsoidal (WGS 84).
#'
#' A test whose column is missing is skipped with one message (when the
#' default set of tests runs) or refused (when you named the test in
#' `tests`). `institution` runs only when `institutions` are given.
#'
#' @order 1
#' @return `screening_tests()`: the names of all tests, in pipeline order.
#' @examples
#' screening_tests()
#' @seealso [screen_records()], [reference_data()].
#' @export
#' @md
screening_tests <- function() names(test_registry())

# Every test: its kind (what it needs to see: one record, record order and a
# seen set, a species, or a summary of the whole call), the mapped columns it
# needs besides the coordinates ("date|year": either), and the function
# holding its rule and thresholds. The order is the pipeline's and the
# result's.
test_registry <- function() list(
  invalid = list(kind = "record", needs = character(), fun = test_invalid),
  zero = list(kind = "record", needs = character(), fun = test_zero),
  equal = list(kind = "record", needs = character(), fun = test_equal),
  swapped = list(kind = "record", needs = "country", fun = test_swapped),
  capital = list(kind = "summary", needs = character(), fun = test_capital),
  centroid = list(kind = "summary", needs = character(), fun = test_centroid),
  institution = list(kind = "summary", needs = character(), fun = test_institution),
  sea = list(kind = "record", needs = character(), fun = test_sea),
  country = list(kind = "record", needs = "country", fun = test_country),
  uncertainty = list(kind = "record", needs = "uncertainty", fun = test_uncertainty),
  basis = list(kind = "record", needs = "basis", fun = test_basis),
  gbif = list(kind = "record", needs = "issue", fun = test_gbif),
  duplicate = list(kind = "duplicate", needs = character(), fun = test_duplicate),
  outlier = list(kind = "species", needs = "species", fun = test_outlier),
  rounded = list(kind = "summary", needs = "dataset", fun = rounded_decide),
  date = list(kind = "record", needs = "date|year", fun = test_date),
  date_spike = list(kind = "summary", needs = "date|year", fun = date_spike_decide)
)

test_kind <- function(test) vapply(test_registry()[test], `[[`, "", "kind")
test_needs <- function(test) test_registry()[[test]]$needs

# The thresholds of every test with their defaults: the test functions'
# arguments after the records and the context.
test_thresholds <- function() {
  out <- list()
  for (t in test_registry()) {
    f <- formals(t$fun)
    # The records, context and summaries have no default; thresholds do.
    f <- f[!vapply(f, function(v) identical(v, quote(expr = )), logical(1))]
    for (nm in names(f)) out[[nm]] <- f[[nm]]
  }
  out
}

# Calls a test's function with the thresholds of the plan it takes.
call_test <- function(fun, plan, ...) {
  args <- list(...)
  want <- intersect(names(formals(fun)), names(plan$thresholds))
  do.call(fun, c(args, plan$thresholds[want]))
}

# -------------------------------------------------------------- context --

# Values that several record tests share, computed once per chunk on first
# use: which feature holds each record, whether it lies in its stated
# country, and whether it lies near that country's own boundary.
screen_context <- function(rec, reference, threads) {
  ctx <- new.env(parent = emptyenv())
  ctx$rec <- rec
  ctx$reference <- reference
  ctx$threads <- threads
  ctx
}

# Where a record lies is tested for valid coordinates other than (0, 0): a
# missing coordinate written as zero (the zero test's flag) lies nowhere.
placed <- function(rec) rec$valid & !(rec$lon == 0 & rec$lat == 0)

ctx_located <- function(ctx) {
  if (is.null(ctx$located)) {
    rec <- ctx$rec
    id <- rep(NA_integer_, rec$n)
    v <- placed(rec)
    id[v] <- locate_polygon(reference_index(ctx$reference, "countries"),
                            rec$lon[v], rec$lat[v], threads = team(ctx$threads, sum(v), 16384L))
    ctx$located <- id
  }
  ctx$located
}

# Whether the feature `f` holds (or is counted under) the code `code`.
feature_has_code <- function(countries, f, code) {
  own <- countries$iso2[f]
  also <- countries$iso2_also[f]
  !is.na(f) & !is.na(code) &
    ((!is.na(own) & own == code) | (!is.na(also) & also == code))
}

# TRUE when the record lies in its stated country, FALSE when not, NA when
# that cannot be said (invalid or zero coordinates, no stated country, a
# code the reference does not hold, or land that no country code holds).
ctx_in_stated <- function(ctx) {
  if (is.null(ctx$in_stated)) {
    rec <- ctx$rec
    co <- ctx$reference$countries
    known <- !is.na(rec$country) &
      (rec$country %in% co$iso2 | rec$country %in% co$iso2_also)
    f <- ctx_located(ctx)
    out <- feature_has_code(co, f, rec$country)
    uncoded <- !is.na(f) & is.na(co$iso2[f]) & is.na(co$iso2_also[f])
    out[!(known & placed(rec)) | (uncoded & !out)] <- NA
    ctx$in_stated <- out
  }
  ctx$in_stated
}

# For records outside their stated country: within `dist_m` of that
# country's own boundary (its coasts and borders). NA for the other records.
ctx_near_stated <- function(ctx, dist_m) {
  key <- paste0("near_stated_", format(dist_m))
  if (is.null(ctx[[key]])) {
    rec <- ctx$rec
    out <- rep(NA, rec$n)
    out_side <- which(ctx_in_stated(ctx) %in% FALSE)
    for (rows in split(out_side, rec$country[out_side])) {
      idx <- reference_index(ctx$reference, "country", rec$country[rows[1]])
      out[rows] <- near_border_wrapped(idx, rec$lon[rows], rec$lat[rows], dist_m, ctx$threads)
    }
    ctx[[key]] <- out
  }
  ctx[[key]]
}

# near_border() across +-180. Its search window does not wrap, so the points
# not found near are asked again a turn away (a point at -179.99 as at
# 180.01): that window reaches the edges across the line, and for the points
# far from it, misses the grid at once.
near_border_wrapped <- function(index, lon, lat, dist_m, threads) {
  near <- near_border(index, lon, lat, dist_m = dist_m,
                      threads = team(threads, length(lon), 1024L))
  again <- which(!near)
  if (length(again))
    near[again] <- near_border(index, lon[again] - 360 * sign(lon[again]), lat[again],
                               dist_m = dist_m, threads = team(threads, length(again), 1024L))
  near
}

# Threads for a native call over `n` items: a team only where each thread
# gets at least `per` items. Many small calls (one per stated country) would
# otherwise spend their time starting and waking a full team. Results never
# depend on the team size.
team <- function(threads, n, per) max(1L, min(threads, n %/% per))

# A logical result, NA where the coordinates are not valid.
on_valid <- function(rec, value) {
  value[!rec$valid] <- NA
  value
}

# ----------------------------------------------------------- record tests --

#' @rdname screening_tests
#' @usage NULL
#' @order 2
#' @section invalid:
#' A coordinate is not a number (text that does not parse, `NaN`) or out of
#' range (longitude outside \[-180, 180\], latitude outside \[-90, 90\]).
#' `NA` when a coordinate is missing (an empty field): such a record is not
#' georeferenced, which is no error; every test that needs the place is `NA`
#' for it too (keep `!is.na(flag_invalid)` for the records with coordinates).
#' @md
test_invalid <- function(rec, ctx) {
  out <- !rec$valid
  out[rec$no_coord] <- NA
  out
}

#' @rdname screening_tests
#' @usage NULL
#' @order 3
#' @section zero:
#' Both coordinates are 0, or the point lies within `zero_dist_m = 1000`
#' metres of (0, 0): a missing coordinate written as zero.
#' @md
test_zero <- function(rec, ctx, zero_dist_m = 1000) {
  out <- rep(NA, rec$n)
  v <- rec$valid
  origin <- point_index(0, 0)
  out[v] <- within_distance(origin, rec$lon[v], rec$lat[v], dist_m = zero_dist_m,
                            threads = team(ctx$threads, sum(v), 16384L)) |
    (rec$lon[v] == 0 & rec$lat[v] == 0)
  out
}

#' @rdname screening_tests
#' @usage NULL
#' @order 4
#' @section equal:
#' The longitude equals the latitude (and is not 0): a value copied into both
#' fields.
#' @md
test_equal <- function(rec, ctx) on_valid(rec, rec$lon == rec$lat & rec$lon != 0)

#' @rdname screening_tests
#' @usage NULL
#' @order 5
#' @section swapped:
#' The record lies outside its stated country and farther than
#' `border_buffer_m = 10000` metres from that country's own coasts and
#' borders, but one of (lat, lon), (-lon, lat), (lon, -lat) or (-lon, -lat)
#' lies in it: longitude and latitude exchanged or a sign lost. `NA` as for
#' the country test.
#' @md
test_swapped <- function(rec, ctx, border_buffer_m = 10000) {
  in_stated <- ctx_in_stated(ctx)
  out <- ifelse(is.na(in_stated), NA, FALSE)
  cand <- which(in_stated %in% FALSE & ctx_near_stated(ctx, border_buffer_m) %in% FALSE)
  if (!length(cand)) return(out)
  idx <- reference_index(ctx$reference, "countries")
  co <- ctx$reference$countries
  lon <- rec$lon[cand]
  lat <- rec$lat[cand]
  code <- rec$country[cand]
  hit <- logical(length(cand))
  moves <- list(list(lat, lon), list(-lon, lat), list(lon, -lat), list(-lon, -lat))
  for (m in moves)
    hit <- hit | feature_has_code(co, locate_polygon(idx, m[[1]], m[[2]],
                                                     threads = team(ctx$threads, length(cand), 16384L)),
                                  code)
  out[cand] <- hit
  out
}

#' @rdname screening_tests
#' @usage NULL
#' @order 6
#' @section capital:
#' The record looks placed on a national capital (the reference's
#' `capitals`), as when only the country was known: it lies within
#' `capital_dist_m = 5000` metres of a capital and carries a mark of a record
#' placed on the point (see "Placed on a gazetteer point").
#' @md
test_capital <- function(rec, ctx, shared, capital_dist_m = 5000, gazetteer_point_m = 1000,
                         gazetteer_decimals = 2, gazetteer_shared = 3) {
  gazetteer_flag(rec, ctx, "capital", shared, capital_dist_m, gazetteer_point_m,
                 gazetteer_decimals)
}

#' @rdname screening_tests
#' @usage NULL
#' @order 7
#' @section centroid:
#' The record looks placed on a country or province centroid (the
#' reference's `centroids`; see [reference_data()] for their definition): it
#' lies within `centroid_dist_m = 5000` metres of one and carries a mark of a
#' placed record.
#' @md
test_centroid <- function(rec, ctx, shared, centroid_dist_m = 5000, gazetteer_point_m = 1000,
                          gazetteer_decimals = 2, gazetteer_shared = 3) {
  gazetteer_flag(rec, ctx, "centroid", shared, centroid_dist_m, gazetteer_point_m,
                 gazetteer_decimals)
}

#' @rdname screening_tests
#' @usage NULL
#' @order 8
#' @section institution:
#' The record looks placed on one of the `institutions` given to
#' [screen_records()] or [reference_data()] (museums, herbaria, zoos,
#' botanical gardens), a specimen georeferenced to where it is kept: it lies
#' within `institution_dist_m = 1000` metres of one and carries a mark of a
#' placed record (at the default radius, lying there is the mark). Skipped
#' when no institutions are given.
#' @section Placed on a gazetteer point:
#' A record near a capital, a centroid or an institution is flagged only when
#' it carries a mark of a record placed on the point rather than observed
#' near it; a record at its own coordinates, given precisely, a few
#' kilometres from a capital (in a city park) carries none and passes.
#' The marks:
#' - on the point: it lies within `gazetteer_point_m = 1000` metres of it;
#' - few decimals: both coordinates have at most `gazetteer_decimals = 2`
#'   decimals (0.01 degree is about a kilometre), as a point copied from
#'   another gazetteer, which places the same capital or centroid up to a
#'   few kilometres from ours, is written;
#' - shared: its exact coordinates are those of records of at least
#'   `gazetteer_shared = 3` species or data sets (the records of one species
#'   in one data set count once), as when one point served a whole
#'   collection; counted over the whole call, so that a file screened in
#'   chunks is judged as a whole;
#' - vague: its stated uncertainty (coordinateUncertaintyInMeters) reaches
#'   the point.
#'
#' `NA` for invalid coordinates and for (0, 0).
#' @md
test_institution <- function(rec, ctx, shared, institution_dist_m = 1000,
                             gazetteer_point_m = 1000, gazetteer_decimals = 2,
                             gazetteer_shared = 3) {
  gazetteer_flag(rec, ctx, "institution", shared, institution_dist_m, gazetteer_point_m,
                 gazetteer_decimals)
}

#' @rdname screening_tests
#' @usage NULL
#' @order 9
#' @section sea:
#' The point lies on no land polygon (no country feature of the reference:
#' Natural Earth at 1:10 m, which holds islands of a few km²) and farther
#' than `coast_buffer_m = 10000` metres from any coast or border. `NA` for
#' invalid coordinates and for (0, 0).
#' @md
test_sea <- function(rec, ctx, coast_buffer_m = 10000) {
  out <- rep(NA, rec$n)
  v <- placed(rec)
  out[v] <- FALSE
  wet <- which(v & is.na(ctx_located(ctx)))
  if (length(wet))
    out[wet] <- !near_border_wrapped(reference_index(ctx$reference, "countries"),
                                     rec$lon[wet], rec$lat[wet], coast_buffer_m, ctx$threads)
  out
}

#' @rdname screening_tests
#' @usage NULL
#' @order 10
#' @section country:
#' The point lies outside its stated country (in another country or at sea)
#' and farther than `border_buffer_m = 10000` metres from the stated country's
#' own coasts and borders. The buffer is measured from the stated country, not
#' from any coast: a record in France stated as Germany is flagged also near
#' the French coast. Features without an ISO code of their own count under the
#' country that ISO counts them in (Kosovo under RS, N. Cyprus under CY).
#' `NA` without a valid coordinate or at (0, 0), without a stated country,
#' for a code the reference does not know, or on land that no country code
#' holds (the Siachen Glacier; see [reference_data()]).
#' @md
test_country <- function(rec, ctx, border_buffer_m = 10000) {
  in_stated <- ctx_in_stated(ctx)
  out <- !in_stated
  away <- ctx_near_stated(ctx, border_buffer_m) %in% FALSE
  out[which(!in_stated)] <- away[which(!in_stated)]
  out
}

#' @rdname screening_tests
#' @usage NULL
#' @order 11
#' @section uncertainty:
#' The stated coordinate uncertainty (`uncertainty`, Darwin Core's
#' coordinateUncertaintyInMeters) is above `uncertainty_max_m = 10000`
#' metres: the record stands for an area (a county, a grid square, a
#' gazetteer's town) rather than a place. `NA` where the field is empty, not
#' a number or not above 0 (GBIF drops such values), and without a valid
#' coordinate.
#' @md
test_uncertainty <- function(rec, ctx, uncertainty_max_m = 10000) {
  u <- rec$uncertainty_m
  out <- u > uncertainty_max_m
  out[is.na(u) | u <= 0 | !rec$valid] <- NA
  out
}

#' @rdname screening_tests
#' @usage NULL
#' @order 12
#' @section basis:
#' The basis of record (`basis`, basisOfRecord) is one of `basis_flagged =
#' c("FOSSIL_SPECIMEN", "LIVING_SPECIMEN")`: fossils do not show where the
#' species lives now, and living specimens live in zoos, gardens and
#' collections. Values are compared in GBIF's form, so Darwin Core's
#' "FossilSpecimen" is FOSSIL_SPECIMEN. `NA` where the field is empty.
#' @md
test_basis <- function(rec, ctx, basis_flagged = c("FOSSIL_SPECIMEN", "LIVING_SPECIMEN")) {
  out <- rec$basis %in% basis_name(basis_flagged)
  out[is.na(rec$basis)] <- NA
  out
}

#' @rdname screening_tests
#' @usage NULL
#' @order 13
#' @section gbif:
#' GBIF's own verdict: its `issue` column (issue names separated by ";", as
#' in every GBIF download) holds one of `gbif_flagged =
#' gbif_geospatial_issues()`, by default the issues GBIF documents as
#' geospatial (the rules behind its hasGeospatialIssues field):
#' ZERO_COORDINATE, COORDINATE_INVALID, COORDINATE_OUT_OF_RANGE,
#' COUNTRY_COORDINATE_MISMATCH, PRESUMED_SWAPPED_COORDINATE,
#' PRESUMED_NEGATED_LATITUDE and PRESUMED_NEGATED_LONGITUDE. GBIF's other
#' issues about coordinates can be added, for example
#' `gbif_flagged = c(gbif_geospatial_issues(), "COORDINATE_REPROJECTION_SUSPICIOUS")`;
#' its notes such as GEODETIC_DATUM_ASSUMED_WGS84 or COORDINATE_ROUNDED say
#' what GBIF did, not that the record is wrong. An empty issue field is
#' GBIF's "no issue" (`FALSE`).
#' @md
test_gbif <- function(rec, ctx, gbif_flagged = gbif_geospatial_issues()) {
  u <- unique(rec$issue)
  want <- toupper(trimws(gbif_flagged))
  hit <- vapply(strsplit(toupper(u), ";", fixed = TRUE),
                function(parts) any(trimws(parts) %in% want), NA)
  hit[is.na(u)] <- FALSE
  hit[match(rec$issue, u)]
}

#' @rdname screening_tests
#' @order 90
#' @return `gbif_geospatial_issues()`: the names of GBIF's geospatial issues,
#'   the default `gbif_flagged` of the gbif test.
#' @export
#' @md
gbif_geospatial_issues <- function() {
  c("ZERO_COORDINATE", "COORDINATE_INVALID", "COORDINATE_OUT_OF_RANGE",
    "COUNTRY_COORDINATE_MISMATCH", "PRESUMED_SWAPPED_COORDINATE",
    "PRESUMED_NEGATED_LATITUDE", "PRESUMED_NEGATED_LONGITUDE")
}

#' @rdname screening_tests
#' @usage NULL
#' @order 17
#' @section date:
#' The date cannot be read, starts after `date_max = Sys.Date()` (the day of
#' the call), or lies in a year before `date_min_year = 1700`. The date is
#' eventDate: ISO 8601 text, a full date (with or without a time), "2019-05",
#' "2019", or an interval "2019-05-01/2019-05-03" (also "2019-05-01/03"),
#' whose start counts; Date and POSIXct columns are taken as they are. Where
#' eventDate is empty (or its column absent), `year`, `month` and `day`
#' (Darwin Core's columns) give the date at their precision: a year, a month
#' or a day. `NA` when neither gives a date: a missing date is not a wrong
#' one. Text that is no date, a month 13 or a 30 February are flagged.
#' @md
test_date <- function(rec, ctx, date_min_year = 1700, date_max = Sys.Date()) {
  max_day <- as.integer(as.Date(date_max))
  min_day <- as.integer(as.Date(sprintf("%04d-01-01", as.integer(date_min_year))))
  out <- rec$date_kind == "unparseable" |
    (!is.na(rec$day) & (rec$day > max_day | rec$day < min_day))
  out[rec$date_kind == "missing"] <- NA
  out
}

screen_run_records <- function(rec, plan, threads = default_threads(), tick = NULL) {
  tests <- plan$run[test_kind(plan$run) == "record"]
  ctx <- screen_context(rec, plan$reference, threads)
  reg <- test_registry()
  out <- list()
  for (t in tests) {
    if (!is.null(tick)) tick(t)
    out[[t]] <- call_test(reg[[t]]$fun, plan, rec = rec, ctx = ctx)
  }
  out
}

#' @name screening_faults
#' @rdname screening_tests
#' @order 99
#' @section Measured on simulated records:
#' Each default was set by measurement on records built like those of
#' [simulate_records()] (100,000 records, seed 1; `make demo`): the share of
#' the records with the fault a test targets that it flagged, and its false
#' alarms among the 80,573 clean records. Targets: at least 95 % caught (90 %
#' for swapped, country, outlier and rounded), at most 0.5 % false alarms.
#'
#' | test | injected | caught | false alarms |
#' |---|---|---|---|
#' | invalid | 500 | 100.0 % | 0.000 % |
#' | zero | 500 | 100.0 % | 0.000 % |
#' | equal | 500 | 100.0 % | 0.000 % |
#' | swapped | 1000 | 97.3 % | 0.000 % |
#' | capital | 1502 | 100.0 % | 0.042 % |
#' | centroid | 1502 | 100.0 % | 0.025 % |
#' | institution | 1000 | 100.0 % | 0.041 % |
#' | sea | 1000 | 100.0 % | 0.000 % |
#' | country | 1000 | 100.0 % | 0.000 % |
#' | uncertainty | 1000 | 100.0 % | 0.000 % |
#' | basis | 1000 | 100.0 % | 0.000 % |
#' | gbif | 500 | 100.0 % | 0.000 % |
#' | duplicate | 2000 | 100.0 % | 0.000 % |
#' | outlier | 1000 | 95.8 % | 0.253 % |
#' | rounded | 3423 | 99.7 % | 0.000 % |
#' | date | 1000 | 100.0 % | 0.000 % |
#' | date_spike | 1000 | 100.0 % | 0.012 % |
#'
#' Over seeds 1 to 5 every test stays within its targets (the largest false
#' alarms: outlier 0.25 %, capital 0.04 %, institution 0.04 %, centroid
#' 0.03 %; outlier catches 94.8 to 97.2 %, swapped 96.1 to 97.3 %). The
#' capital and centroid faults include a second gazetteer's points (0.5 to 3
#' km from ours, with 2 decimals or shared by 4 species), caught by their
#' marks; without the marks, every clean record within the 5 km radius of a
#' capital was flagged (0.2 to 0.4 % false alarms). The outlier floor is 200
#' km: over seeds 1 to 3, at 100 km it raised 0.64 to 0.75 % false alarms
#' (clean records at a town 100 to 200 km from the rest of their species), at
#' 150 km 0.41 to 0.44 %.
#' @md
NULL
