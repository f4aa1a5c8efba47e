#' Vantrel: fast native kernels for screening species occurrence records
#'
#' Vantrel screens point records (longitude and latitude with a group such as a
#' species, a record key and a date) for questionable entries. Every check is a
#' vectorised call into compiled code; the heavy loops run on all cores.
#'
#' The functions come in families:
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
