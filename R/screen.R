#' Screen occurrence records
#'
#' Runs the screening tests on a table of species occurrence records and
#' returns the records with one logical column per test: `flag_<test>` is
#' `TRUE` for a questionable record, `FALSE` for one that passed and `NA` where
#' the test could not be applied. The column names default to Darwin Core, as
#' in a GBIF download.
#'
#' @param x The records: a data frame, data.table or tibble, or an `sf` object
#'   of POINT geometries in longitude/latitude on WGS 84 (EPSG:4326), whose
#'   coordinates are then used in place of `lon` and `lat`.
#' @param species,lon,lat,country,date,dataset,uncertainty,basis,issue,year,month,day
#'   Names of the columns holding the species (or any taxon), the decimal
#'   longitude and latitude, the stated country (ISO 3166-1 alpha-2, as
#'   GBIF's countryCode; alpha-3 codes and English country names are read
#'   too), the event date (ISO 8601 text, Date or POSIXct), the data set (for
#'   the rounded and date_spike tests), the coordinate uncertainty in metres,
#'   the basis of record, GBIF's issue column (issue names separated by
#'   ";"), and the year, month and day that date a record whose eventDate is
#'   empty. The defaults are Darwin Core's names, as in a GBIF download. A
#'   column named in the call that is absent is an error, naming what looks
#'   alike; a default column that is absent skips the tests that need it,
#'   with one message for all of them; `NULL` switches a column off without a
#'   message.
#' @param key Columns whose values together identify a record, for the
#'   duplicate test; by default the mapped species, lon, lat and date (for a
#'   record with an empty eventDate, the date its year, month and day give)
#'   and, where the table has a `catalogNumber` column, the specimen it names
#'   (see the duplicate test in [screening_tests()]); a record lacking any
#'   of the others is not tested. Values count as
#'   [screen_file()] reads them from text, whatever type a reader gave a
#'   column: numbers at full precision (ids of more than 15 digits stay
#'   distinct), Dates as `YYYY-MM-DD`, and date-times (POSIXct, or ISO 8601
#'   text with a time) as the UTC instant they name, to the microsecond; a
#'   date-time written without an offset is taken as UTC, as
#'   `data.table::fread()` reads it.
#' @param tests The tests to run: a subset of [screening_tests()], which lists
#'   them and documents each rule (see `?screening_tests`).
#' @param reference The reference data: [reference_data()] by default
#'   (Natural Earth countries, capitals from the maps package, country and
#'   province centroids).
#' @param institutions Reference points for the institution test (museums,
#'   herbaria, zoos): a data frame with longitude and latitude columns, an sf
#'   object of points or a two-column matrix. Without them the test is
#'   skipped.
#' @param seen A [seen_set()] shared by the calls that screen the batches of
#'   one download, so that the duplicate test also finds copies in earlier
#'   batches; by default each call starts afresh. It takes the records of a
#'   call only when the call succeeds: a call that fails or is interrupted
#'   leaves it as it was.
#' @param ... Thresholds of the tests, by name, for example
#'   `capital_dist_m = 2000` or `outlier_gap_km = 500`; each test's
#'   thresholds and their defaults are listed in `?screening_tests`.
#' @param threads Worker threads; see [default_threads()]. Results do not
#'   depend on it.
#' @param progress Show the progress of long calls, test by test (calls that
#'   end within about a second show nothing). By default only in interactive
#'   sessions: a batch job (Rscript, a Slurm job) shows nothing unless asked.
#'   Where the output is no terminal that redraws a line (a log file), a
#'   few plain lines are written instead of a bar: the test running, at
#'   most every 10 seconds, and the time taken at the end.
#' @param species_workers Run the per-species test (outlier) on the workers
#'   of [future::plan()], the species cut into shards by a stable hash of
#'   their name (each worker gets whole species, only the records and the
#'   settings travel); the flags are the same. Each worker takes its own
#'   default threads (one per multisession worker). See also [screen_file()].
#' @return The records, in their input order with every input column, plus
#'   the logical columns `flag_<test>` of the tests that ran (in the order of
#'   [screening_tests()]) and `flagged` (any flag `TRUE`). The class is
#'   `c("vantrel_screen", class(x))`, so data.table, tibble and sf users keep
#'   theirs; a data.table given is copied, never changed. Attribute
#'   `"screen"` keeps the settings and the reference used (`plan`), the tests
#'   skipped and why (`skipped`), and the decisions taken on the whole call
#'   (`decision`): `grids`, the gridded data sets (`dataset`, `step` and
#'   `grid`, the records placed and on the grid), and `spike_days`, the
#'   placeholder days (`dataset`, `date`, `records`, `places` and `reason`),
#'   as [screen_file()] keeps them. See
#'   [print.vantrel_screen()] for the report, [clean_records()] for the
#'   records that passed.
#' @section Reading a GBIF download:
#' GBIF's simple CSV (tab-separated) writes Namibia's countryCode as `NA` and
#' a missing value as an empty field. Read it so that only empty fields are
#' missing, for example `data.table::fread(file, na.strings = "", quote = "")`
#' or `read.delim(file, na.strings = "", quote = "")`; otherwise Namibian
#' records lose their country. Empty strings in species, countryCode or
#' datasetKey count as missing; coordinates stored as text are parsed (text
#' that is no number is an invalid coordinate).
#' @seealso [screening_tests()] for the rules, [reference_data()],
#'   [simulate_records()] for labelled test data, [summary.vantrel_screen()],
#'   [plot.vantrel_screen()].
#' @examples
#' records <- simulate_records(2000, seed = 1)
#' res <- screen_records(records)
#' res
#' summary(res)
#' head(clean_records(res))
#'
#' # a few tests, with a threshold changed
#' screen_records(records, tests = c("invalid", "capital"), capital_dist_m = 2000)
#'
#' # two batches of one download, duplicates found across them
#' seen <- seen_set()
#' b1 <- screen_records(records[1:1000, ], seen = seen)
#' b2 <- screen_records(records[1001:2000, ], seen = seen)
#' sum(b2$flag_duplicate)
#' @export
#' @md
screen_records <- function(x, species = "species", lon = "decimalLongitude",
                           lat = "decimalLatitude", country = "countryCode",
                           date = "eventDate", dataset = "datasetKey",
                           uncertainty = "coordinateUncertaintyInMeters",
                           basis = "basisOfRecord", issue = "issue", year = "year",
                           month = "month", day = "day", key = NULL,
                           tests = screening_tests(), reference = reference_data(),
                           institutions = NULL, seen = NULL, ...,
                           threads = default_threads(), progress = interactive(),
                           species_workers = FALSE) {
  call <- sys.call()
  if (!is.data.frame(x))
    abort(sprintf("`x` must be a data frame, data.table, tibble or sf object, not %s",
                  describe(x)), call)
  if (!is.null(seen)) check_object(seen, "vantrel_seen_set", "seen", "seen_set", call)
  threads <- threads_arg(threads, call)
  progress <- scalar_flag(progress, "progress", call)
  species_workers <- scalar_flag(species_workers, "species_workers", call)
  settings <- screen_settings(species = species, lon = lon, lat = lat, country = country,
                              date = date, dataset = dataset, uncertainty = uncertainty,
                              basis = basis, issue = issue, year = year, month = month,
                              day = day, key = key,
                              tests = if (missing(tests)) NULL else tests,
                              reference = reference, institutions = institutions, ...,
                              explicit = explicit_columns(environment()), call = call)
  x <- strip_screen(x)
  is_sf <- inherits(x, "sf")
  plan <- screen_plan(settings, names(x), call, sf_input = is_sf)
  tick <- NULL
  if (progress) {
    if (is.null(getOption("cli.progress_show_after"))) {
      old <- options(cli.progress_show_after = 1)
      on.exit(options(old), add = TRUE)
    }
    tick <- progress_ticker(plan$run)
  }
  starting <- function(test) if (!is.null(tick) && length(test)) tick(test[1])
  rec <- screen_prepare(x, plan, call)
  tell_unknown_countries(attr(rec, "unknown_countries"), plan$columns$country, call)
  # One chunk through the steps that screen_file() spreads over chunks,
  # shards and workers.
  flags <- screen_run_records(rec, plan, threads, tick)
  starting(intersect("duplicate", plan$run))
  stage <- seen_stage(seen)
  flags <- c(flags, screen_run_duplicate(rec, plan, stage),
             if (species_workers) run_species_on_workers(rec, plan)
             else screen_run_species(rec, plan, threads, tick))
  whole_call <- plan$run[test_kind(plan$run) == "summary"]
  decision <- NULL
  if (length(whole_call)) {
    starting(whole_call)
    ctx <- screen_context(rec, plan$reference, threads)
    decision <- screen_decide(screen_summary(rec, plan, ctx = ctx, whole = TRUE), plan)
    flags <- c(flags, screen_run_decided(rec, decision, plan, ctx = ctx))
  }
  if (!is.null(tick)) tick(NULL)
  res <- screen_result(x, flags, plan, call, decision)
  stage_commit(stage, call)
  res
}

# data.table's `[` keeps its own meaning when called from this package.
.datatable.aware <- TRUE

# The settings of a screening run as plain data: the column mapping, the
# tests, every threshold (defaults filled in) and the reference. `tests =
# NULL` means the default set, whose tests are skipped when a column is
# missing; tests named by the user are refused then.
screen_settings <- function(species = "species", lon = "decimalLongitude",
                            lat = "decimalLatitude", country = "countryCode",
                            date = "eventDate", dataset = "datasetKey",
                            uncertainty = "coordinateUncertaintyInMeters",
                            basis = "basisOfRecord", issue = "issue", year = "year",
                            month = "month", day = "day", key = NULL,
                            tests = NULL, reference = reference_data(),
                            institutions = NULL, ..., explicit = character(),
                            call = sys.call()) {
  columns <- list(species = species, lon = lon, lat = lat, country = country,
                  date = date, dataset = dataset, uncertainty = uncertainty, basis = basis,
                  issue = issue, year = year, month = month, day = day)
  for (arg in names(columns)) {
    v <- columns[[arg]]
    if (!is.null(v) && !(is.character(v) && length(v) == 1L && !is.na(v) && nzchar(v)))
      abort(sprintf("`%s` must be a column name (a string) or NULL, not %s", arg,
                    describe(v)), call)
  }
  if (!is.null(key) && !(is.character(key) && length(key) && !anyNA(key)))
    abort(sprintf("`key` must be column names, not %s", describe(key)), call)
  all_tests <- screening_tests()
  given <- !is.null(tests)
  if (given) {
    if (!is.character(tests) || anyNA(tests))
      abort(sprintf("`tests` must be test names, not %s", describe(tests)), call)
    if (!length(tests))
      abort("`tests` is empty: name at least one test of screening_tests()", call)
    bad <- setdiff(tests, all_tests)
    if (length(bad))
      abort(sprintf("unknown test %s; the tests are %s", paste(bad, collapse = ", "),
                    paste(all_tests, collapse = ", ")), call)
    tests <- all_tests[all_tests %in% tests]
  } else {
    tests <- all_tests
  }
  if (!inherits(reference, "vantrel_reference"))
    abort(sprintf("`reference` must be reference data made by reference_data(), not %s",
                  describe(reference)), call)
  if (!is.null(institutions))
    reference$institutions <- point_part(institutions, "institutions", call)
  # The digest again (6 ms): the native indexes are cached under it, so a
  # reference whose parts were changed by hand must not meet stale ones.
  reference <- new_reference(unclass(reference))
  list(columns = columns, explicit = explicit, key = key, tests = tests, tests_given = given,
       thresholds = threshold_values(list(...), call), reference = reference) -> settings
  structure(settings, class = "vantrel_screen_settings")
}

# Thresholds given by name, checked against the tests' own arguments, with
# every default filled in (and evaluated here, in this package: date_max =
# Sys.Date() is fixed once per run).
threshold_values <- function(given, call) {
  defaults <- test_thresholds()
  if (length(given) && (is.null(names(given)) || any(!nzchar(names(given)))))
    abort("thresholds must be given by name, e.g. capital_dist_m = 2000", call)
  unknown <- setdiff(names(given), names(defaults))
  if (length(unknown)) {
    u <- unknown[1]
    near <- names(defaults)[utils::adist(u, names(defaults))[1, ] <= 3 |
                              startsWith(names(defaults), sub("_.*", "", u))]
    abort(sprintf("unknown argument `%s`%s", u,
                  if (length(near)) sprintf("; did you mean %s?",
                                            paste0("`", near, "`", collapse = " or "))
                  else "; see ?screening_tests for the thresholds"), call)
  }
  out <- lapply(defaults, eval, envir = topenv(environment(threshold_values)))
  for (nm in names(given)) out[[nm]] <- check_threshold(given[[nm]], nm, out[[nm]], call)
  out
}

check_threshold <- function(value, name, default, call) {
  range <- threshold_ranges[[name]]
  if (is.null(range)) stop("internal: threshold ", name, " has no declared range")
  if (isTRUE(range$names)) {
    if (!is.character(value) || anyNA(value))
      abort(sprintf("`%s` must be a character vector of names, not %s", name, describe(value)),
            call)
    return(value)
  }
  if (inherits(default, "Date")) {
    v <- tryCatch(as.Date(value), error = function(e) NULL)
    year <- if (length(v) == 1L) as.numeric(format(v, "%Y"))
    if (length(v) != 1L || is.na(v) || year < range$lo || year > range$hi)
      abort(sprintf("`%s` must be a single date from year %s to %s, not %s", name,
                    format(range$lo), format(range$hi),
                    if (length(value) == 1L && is.atomic(value)) format(value) else describe(value)),
            call)
    return(v)
  }
  v <- scalar_num(value, name, call)
  low_ok <- if (range$above) v > range$lo else v >= range$lo
  if (!is.finite(v) || !low_ok || v > range$hi || (range$whole && v != round(v)))
    abort(sprintf("`%s` must be %s %s %s%s, not %s", name,
                  if (range$whole) "a whole number" else "a number",
                  if (range$above) "above" else "from", format(range$lo),
                  if (is.finite(range$hi)) sprintf(" %s %s", if (range$above) "and at most" else "to",
                                                   format(range$hi)) else "",
                  format(v)), call)
  v
}

# The values each threshold may take, by name: from `lo` to `hi` (finite),
# `lo` itself excluded where `above` (where zero would switch a test off
# without a word), whole numbers where `whole`; for a date, the years; any
# names for a list of names. Every threshold of test_thresholds() has its
# range here.
threshold_range <- function(lo, hi = Inf, above = FALSE, whole = FALSE) {
  list(lo = lo, hi = hi, above = above, whole = whole)
}
threshold_names <- function() list(names = TRUE)

earth_m <- 2.1e7  # more than half the equator: no distance on Earth is longer

threshold_ranges <- list(
  zero_dist_m = threshold_range(0, earth_m),
  border_buffer_m = threshold_range(0, earth_m),
  capital_dist_m = threshold_range(0, earth_m),
  centroid_dist_m = threshold_range(0, earth_m),
  institution_dist_m = threshold_range(0, earth_m),
  coast_buffer_m = threshold_range(0, earth_m),
  uncertainty_max_m = threshold_range(0),
  basis_flagged = threshold_names(),
  gbif_flagged = threshold_names(),
  # one source at a coordinate is any record's own: at least 2
  gazetteer_point_m = threshold_range(0, earth_m),
  gazetteer_decimals = threshold_range(0, 15, whole = TRUE),
  gazetteer_shared = threshold_range(2, .Machine$integer.max, whole = TRUE),
  outlier_gap_km = threshold_range(0, earth_m / 1000),
  outlier_iqr = threshold_range(0),
  outlier_min_records = threshold_range(2, .Machine$integer.max, whole = TRUE),
  outlier_exact_max = threshold_range(0, .Machine$integer.max, whole = TRUE),
  outlier_cell_deg = threshold_range(0, 90, above = TRUE),
  rounded_min_records = threshold_range(1, .Machine$integer.max, whole = TRUE),
  rounded_min_share = threshold_range(0, 1, above = TRUE),
  date_min_year = threshold_range(1, 9999, whole = TRUE),
  date_max = threshold_range(1, 9999),
  spike_window_days = threshold_range(0, 36500, above = TRUE, whole = TRUE),
  spike_iqr = threshold_range(0),
  spike_min_records = threshold_range(1, .Machine$integer.max, whole = TRUE),
  spike_locality_share = threshold_range(0, 1)
)

# A vantrel_screen result screened again: its flag columns go.
strip_screen <- function(x) {
  if (!inherits(x, "vantrel_screen")) return(x)
  drop <- c(grep("^flag_", names(x), value = TRUE), "flagged")
  x <- as_input_class(x)
  if (inherits(x, "data.table")) {
    x <- data.table::copy(x)
    data.table::set(x, j = intersect(drop, names(x)), value = NULL)
    return(x)
  }
  x[setdiff(names(x), drop)]
}

# The object without the vantrel_screen class and attribute.
as_input_class <- function(x) {
  attr(x, "screen") <- NULL
  class(x) <- setdiff(class(x), "vantrel_screen")
  x
}

screen_result <- function(x, flags, plan, call = sys.call(-1), decision = NULL) {
  n <- nrow(x)
  cols <- lapply(plan$run, function(t) {
    v <- flags[[t]]
    if (is.null(v) || length(v) != n) stop("internal: flags of test ", t, " missing")
    as.logical(v)
  })
  names(cols) <- plan$flag_columns
  cols$flagged <- any_true(cols, n)
  clash <- intersect(names(cols), names(x))
  if (length(clash))
    abort(sprintf("`x` already has the column%s %s that the result adds; rename %s",
                  if (length(clash) > 1L) "s" else "", paste(clash, collapse = ", "),
                  if (length(clash) > 1L) "them" else "it"), call)
  if (inherits(x, "data.table")) {
    out <- data.table::copy(x)
    for (nm in names(cols)) data.table::set(out, j = nm, value = cols[[nm]])
    data.table::setattr(out, "screen", list(plan = plan, skipped = plan$skipped,
                                            decision = decision))
    data.table::setattr(out, "class", c("vantrel_screen", class(out)))
    return(out)
  }
  out <- x
  for (nm in names(cols)) out[[nm]] <- cols[[nm]]
  attr(out, "screen") <- list(plan = plan, skipped = plan$skipped, decision = decision)
  class(out) <- c("vantrel_screen", class(out))
  out
}

# Progress per test with cli: a bar that appears only when the call runs
# longer than about a second (cli's show-after delay), one step per test.
progress_ticker <- function(tests) {
  if (!cli::is_dynamic_tty()) return(plain_ticker(tests))
  env <- new.env()
  env$test <- "reading the columns"
  done <- 0L
  # Made when the call starts, so that cli's delay counts from there.
  bar <- cli::cli_progress_bar(
    total = length(tests), clear = TRUE, .envir = env,
    format = "Screening {cli::pb_bar} {cli::pb_current}/{cli::pb_total} | {test}")
  function(test) {
    if (is.null(test)) {
      cli::cli_progress_done(id = bar, .envir = env)
      return(invisible())
    }
    env$test <- test
    cli::cli_progress_update(id = bar, set = done, .envir = env)
    if (test %in% tests) done <<- done + 1L
    invisible()
  }
}

# Progress as plain lines, for a log: a bar that cannot redraw itself would
# write a line at each update. A line when a test starts once the call has
# run past cli's show-after delay, at most every 10 seconds, and the time at
# the end when any was written.
plain_ticker <- function(tests, every_s = 10) {
  clock <- function() proc.time()[["elapsed"]]
  started <- clock()
  after <- getOption("cli.progress_show_after", 2)
  last <- -Inf
  shown <- FALSE
  done <- 0L
  function(test) {
    now <- clock()
    if (is.null(test)) {
      if (shown) message(sprintf("Screening done in %.0f s", now - started))
      return(invisible())
    }
    if (now - started >= after && now - last >= every_s) {
      message(sprintf("Screening %d/%d: %s", min(done + 1L, length(tests)), length(tests), test))
      last <<- now
      shown <<- TRUE
    }
    if (test %in% tests) done <<- done + 1L
    invisible()
  }
}
