# Brute-force references for the point index.

# Unit vectors with the library's own degree factor and evaluation order.
unit_vectors <- function(lon, lat) {
  phi <- lat * 0.017453292519943295
  lambda <- lon * 0.017453292519943295
  suppressWarnings(cbind(cos(phi) * cos(lambda), cos(phi) * sin(lambda), sin(phi)))
}

# For each query: the 1-based number of the reference point with the smallest
# squared chord (lowest number on ties), NA for a non-finite query or when no
# reference point is finite.
brute_nearest <- function(lon, lat, qlon, qlat) {
  ok <- is.finite(lon) & is.finite(lat)
  r <- unit_vectors(lon, lat)
  q <- unit_vectors(qlon, qlat)
  vapply(seq_along(qlon), function(i) {
    if (!is.finite(qlon[i]) || !is.finite(qlat[i]) || !any(ok)) return(NA_integer_)
    d2 <- ((q[i, 1] - r[, 1])^2 + (q[i, 2] - r[, 2])^2) + (q[i, 3] - r[, 3])^2
    d2[!ok] <- Inf
    which.min(d2)
  }, integer(1))
}

# Ellipsoidal distances, queries by rows and reference points by columns; NA
# where a coordinate is not finite.
distance_matrix <- function(lon, lat, qlon, qlat) {
  nq <- length(qlon)
  matrix(cpp_geodesic_m(rep(qlon, length(lon)), rep(qlat, length(lon)),
                        rep(lon, each = nq), rep(lat, each = nq)), nq)
}

# For each query (row of a distance matrix): is some reference point at
# ellipsoidal distance <= dist? A NaN distance never qualifies.
brute_within <- function(distances, dist) rowSums(distances <= dist, na.rm = TRUE) > 0

# Random points on the sphere (uniform by area), in degrees.
sphere_points <- function(n) {
  list(lon = stats::runif(n, -180, 180), lat = asin(stats::runif(n, -1, 1)) * 180 / pi)
}
