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
#' [saveRDS()] or a saved workspace; a restored object prints as not valid and
#' fails with "external pointer is not valid" when used. Use [counts_save()]
#' to keep counts across sessions.
#'
#' @keywords internal
#' @useDynLib Vantrel, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @rawNamespace export(polygon_rings)
"_PACKAGE"
