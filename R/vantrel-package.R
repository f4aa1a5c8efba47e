#' Vantrel: screening species occurrence records for questionable entries
#'
#' Vantrel screens species occurrence records, such as a GBIF download, for
#' questionable entries: invalid, zero or swapped coordinates, records placed
#' on a capital, a country centroid or an institution, at sea or outside
#' their stated country, vague, fossil or living specimens, GBIF's own
#' geospatial issues, duplicates, outliers of their species, coordinates
#' rounded to a grid, and wrong or placeholder dates.
#'
#' Screening:
#' \itemize{
#'   \item [screen_records()] runs the tests on a table in memory and adds a
#'     flag column per test; [screening_tests()] lists the tests and documents
#'     each rule and its thresholds;
#'   \item [screen_file()] screens a download larger than memory in chunks, on
#'     the workers of [future::plan()], and writes the flags beside every
#'     record;
#'   \item [screen_report()] writes an HTML page to read and explore: the
#'     counts per test, data set and species, examples with their reasons and
#'     a map of the flagged records; `print()`, `summary()`, `plot()` and
#'     [clean_records()] show and use a result (see [screen_result]);
#'   \item [reference_data()] holds the countries, capitals and centroids the
#'     tests use; [simulate_records()] makes records with known faults.
#' }
#'
#' The screening is built from vectorised calls into compiled code whose
#' heavy loops run on all cores. These building blocks are exported too:
#' \itemize{
#'   \item coordinates and distances: [valid_coords()], [geodesic_dist()];
#'   \item point index: [point_index()], [within_distance()], [nearest_point()];
#'   \item polygon index: [polygon_rings()], [polygon_index()],
#'     [locate_polygon()], [near_border()], [polygon_info()];
#'   \item record counts kept across sessions: [counts_store()], [counts_add()],
#'     [counts_groups()], [counts_table()], [counts_save()], [counts_load()];
#'   \item record keys and duplicates: [key_hash()], [hash_strings()],
#'     [seen_set()], [seen_mark()];
#'   \item outlier statistics: [outlier_dist()], [cell_dist()], [lag_cov()],
#'     [window_outlier_counts()], [spatiotemporal_mean()];
#'   \item threads: [max_threads()], [default_threads()].
#' }
#'
#' @section Threads:
#' Functions with a `threads` argument default to [default_threads()]:
#' `getOption("Vantrel.threads")` and, when that option is unset, the
#' processors this process may use, at most [max_threads()]. A forked child
#' runs on one thread. Results never depend on the number of threads.
#'
#' @section Objects:
#' [point_index()], [polygon_index()], [counts_store()], [counts_load()] and
#' [seen_set()] return classed objects that hold a native object. They are
#' references: copies share the native object. They do not survive
#' [saveRDS()] or a saved workspace; a restored object prints as not valid and,
#' when used, fails with an error that says it was restored from a saved file.
#' Use [counts_save()] to keep counts across sessions.
#'
#' @section Errors:
#' Every error of the package's functions has class `vantrel_error`, the call
#' the user made and a message that names the argument at fault. Some have a
#' second class: `vantrel_restored_object` (an object restored from a saved
#' file), `vantrel_memory_error` (not enough memory), `vantrel_file_error` (a
#' counts file that could not be read or written) and `vantrel_crs_error` (an
#' sf object in a CRS other than longitude and latitude on WGS 84). A failure
#' inside the native library keeps the library's own condition as the error's
#' `parent` element.
#'
#' @section Units:
#' Distances carry their unit in their names: `dist_m` (metres) for
#' [within_distance()], [near_border()] and [nearest_point()], `mean_km`,
#' `min_km` and `self_dist_km` (kilometres) for [outlier_dist()] and
#' [cell_dist()]; [geodesic_dist()] returns metres.
#'
#' @keywords internal
#' @useDynLib Vantrel, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @rawNamespace export(polygon_rings)
"_PACKAGE"
