#' Test coordinates for validity
#'
#' A pair is valid when both values are finite numbers and the longitude lies
#' in \[-180, 180\] and the latitude in \[-90, 90\], bounds included.
#'
#' @param lon,lat Longitudes and latitudes in decimal degrees. Numeric vectors
#'   of one length; a length-1 argument is recycled.
#' @return A logical vector, `TRUE` for valid pairs. Missing values give
#'   `FALSE`, never `NA`.
#' @examples
#' valid_coords(c(10, 200, NA, 180), c(45, 0, 1, -90))
#' @export
valid_coords <- function(lon, lat) {
  call <- sys.call()
  xy <- coords_arg(lon, lat, call)
  native(cpp_valid_coords(xy$lon, xy$lat), call, "test the coordinates")
}

#' Ellipsoidal distance between points
#'
#' The distance in metres on the WGS-84 ellipsoid (Vincenty's inverse
#' formula), element by element between two sets of points.
#'
#' @param lon1,lat1 Longitudes and latitudes of the first points, degrees.
#' @param lon2,lat2 Longitudes and latitudes of the second points, degrees.
#'   All four are recycled to a common length.
#' @return A numeric vector of distances in metres: `NA` where a coordinate is
#'   missing or not finite, `NaN` for (nearly) antipodal pairs, where the
#'   formula does not converge. Coordinates are not tested against their
#'   ranges; see [valid_coords()].
#' @examples
#' # one degree of longitude on the equator, and Paris to Berlin
#' geodesic_dist(0, 0, 1, 0)
#' geodesic_dist(2.35, 48.86, 13.40, 52.52) / 1000
#' @export
geodesic_dist <- function(lon1, lat1, lon2, lat2) {
  call <- sys.call()
  xy <- recycle(list(lon1 = as_numeric_arg(lon1, "lon1", call),
                     lat1 = as_numeric_arg(lat1, "lat1", call),
                     lon2 = as_numeric_arg(lon2, "lon2", call),
                     lat2 = as_numeric_arg(lat2, "lat2", call)), call)
  native(cpp_geodesic_m(xy$lon1, xy$lat1, xy$lon2, xy$lat2), call, "compute the distances")
}
