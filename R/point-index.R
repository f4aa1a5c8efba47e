#' Index reference points
#'
#' Builds a three-dimensional kd-tree over reference points on the sphere, for
#' fast distance queries with [within_distance()] and [nearest_point()]. The
#' index keeps its own copy of the coordinates.
#'
#' @param lon,lat Longitudes and latitudes of the reference points, degrees.
#'   Coordinates of which a tenth or more have a latitude beyond +-90 are
#'   refused: with every longitude within +-90 they look swapped, otherwise
#'   they are not degrees.
#' @return A point index: an object of class `vantrel_point_index`. Points with
#'   missing coordinates are kept (so positions match the input) but are never
#'   found.
#' @seealso [within_distance()], [nearest_point()].
#' @examples
#' capitals <- point_index(lon = c(2.35, 13.40, -0.13), lat = c(48.86, 52.52, 51.51))
#' capitals
#' within_distance(capitals, lon = c(2.30, 10), lat = c(48.80, 50), dist_m = 20000)
#' nearest_point(capitals, lon = c(2.30, 10), lat = c(48.80, 50))
#' @export
point_index <- function(lon, lat) {
  call <- sys.call()
  xy <- coords_arg(lon, lat, call)
  check_degrees(xy$lon, xy$lat, "reference points", call)
  handle <- native(cpp_point_index(xy$lon, xy$lat), call, "index the reference points")
  structure(list(handle = handle, n = length(xy$lon)), class = "vantrel_point_index")
}

#' @export
print.vantrel_point_index <- function(x, ...) {
  cat(sprintf("<point index of %s reference points%s>\n", format_count(x$n),
              if (handle_is_valid(x$handle)) "" else "; not valid (restored from a file)"))
  invisible(x)
}

#' Is a reference point within a distance?
#'
#' For each query point, whether some reference point of the index lies within
#' `dist_m` metres (ellipsoidal distance on WGS-84, inclusive).
#'
#' @param index A point index made by [point_index()].
#' @param lon,lat Longitudes and latitudes of the query points, degrees;
#'   recycled to a common length.
#' @param dist_m The distance in metres, a single number. A negative or missing
#'   distance finds nothing. A distance of at least 20,003,931.46 m (half a
#'   meridian, the longest distance on the ellipsoid) finds every query point
#'   with finite coordinates, as long as the index holds a reference point
#'   with finite coordinates. The name must be given in full (`dist` is
#'   refused), so that a distance in kilometres cannot pass unnoticed.
#' @param threads Worker threads; see [max_threads()].
#' @return A logical vector with one element per query point; `FALSE` for
#'   queries with missing coordinates.
#' @examples
#' idx <- point_index(0, 0)
#' within_distance(idx, lon = c(0.5, 2), lat = 0, dist_m = 100000)
#' @export
within_distance <- function(index, lon, lat, dist_m, threads = default_threads()) {
  distance_query(cpp_point_within, index, "vantrel_point_index", "point_index",
                 lon, lat, dist_m, threads, sys.call(), "search the point index")
}

# The shared body of the two "within dist_m metres" queries.
distance_query <- function(routine, index, class, maker, lon, lat, dist_m, threads, call,
                           what) {
  refuse_abbreviation(call, "dist_m", "metres")
  handle <- check_object(index, class, "index", maker, call)
  xy <- coords_arg(lon, lat, call)
  native(routine(handle, xy$lon, xy$lat, scalar_num(dist_m, "dist_m", call, na_ok = TRUE),
                 threads_arg(threads, call)), call, what)
}

#' Nearest reference point
#'
#' For each query point, the reference point with the smallest straight-line
#' (chord) distance on the sphere, and its ellipsoidal distance in metres.
#'
#' @inheritParams within_distance
#' @return A data frame with one row per query point and the columns `point`
#'   (position of the nearest reference point in the data given to
#'   [point_index()]) and `dist_m` (its distance in metres). Both are `NA` for
#'   queries with missing coordinates or an empty index.
#' @examples
#' idx <- point_index(lon = c(0, 10), lat = c(0, 10))
#' nearest_point(idx, lon = c(1, 9, NA), lat = c(1, 9, 0))
#' @export
nearest_point <- function(index, lon, lat) {
  call <- sys.call()
  handle <- check_object(index, "vantrel_point_index", "index", "point_index", call)
  xy <- coords_arg(lon, lat, call)
  res <- native(cpp_point_nearest(handle, xy$lon, xy$lat), call, "search the point index")
  data.frame(point = res$index, dist_m = res$distance)
}
