# Helpers for the polygon index tests: ring builders and brute-force references.

# Rings (a list of features, each a list of two-column matrices) to the
# vectors of cpp_polygon_index, with feature ids `ids` (default 1, 2, ...).
rings_of <- function(features, ids = seq_along(features)) {
  rings <- unlist(features, recursive = FALSE)
  size <- vapply(rings, nrow, integer(1))
  list(x = unlist(lapply(rings, function(m) m[, 1])),
       y = unlist(lapply(rings, function(m) m[, 2])),
       ring_start = c(0L, cumsum(size)),
       ring_feature = as.integer(rep(ids, lengths(features))))
}

index_of <- function(r, cell, extent) {
  cpp_polygon_index(r$x, r$y, r$ring_start, r$ring_feature, cell, extent)
}

# Axis-aligned rectangle as an open ring.
rect <- function(x0, y0, x1, y1) cbind(c(x0, x1, x1, x0), c(y0, y0, y1, y1))

# Star-shaped ring around (cx, cy) with radii in [r0, r1].
star <- function(cx, cy, r0, r1, n) {
  a <- sort(runif(n, 0, 2 * pi))
  r <- runif(n, r0, r1)
  cbind(cx + r * cos(a), cy + r * sin(a))
}

# Edges of the rings (closing edges included, zero-length ones dropped).
edges_of <- function(r) {
  out <- lapply(seq_along(r$ring_feature), function(k) {
    s <- r$ring_start[k] + 1L
    e <- r$ring_start[k + 1L]
    if (e - s < 1L) return(NULL)
    j <- s:e
    m <- c(j[-1], s)
    data.frame(x0 = r$x[j], y0 = r$y[j], x1 = r$x[m], y1 = r$y[m], f = r$ring_feature[k])
  })
  ed <- do.call(rbind, out)
  ed[!(ed$x0 == ed$x1 & ed$y0 == ed$y1), ]
}

# Even-odd reference: smallest 1-based feature whose rings a ray towards +x
# crosses an odd number of times, 0 for none.
even_odd_ref <- function(px, py, r) {
  ed <- edges_of(r)
  ids <- sort(unique(ed$f))
  inside <- matrix(FALSE, length(px), length(ids))
  for (i in seq_len(nrow(ed))) {
    e <- lapply(ed, `[`, i)
    cross <- ((e$y0 > py) != (e$y1 > py)) &
      (px < (e$x1 - e$x0) * (py - e$y0) / (e$y1 - e$y0) + e$x0)
    k <- match(e$f, ids)
    inside[cross, k] <- !inside[cross, k]
  }
  first <- max.col(inside, ties.method = "first")
  ifelse(rowSums(inside) > 0, ids[first], 0L)
}

# Smallest planar distance (degrees) from each point to any edge.
edge_dist_ref <- function(px, py, r) {
  ed <- edges_of(r)
  d <- rep(Inf, length(px))
  x0 <- ed$x0
  y0 <- ed$y0
  x1 <- ed$x1
  y1 <- ed$y1
  for (i in seq_len(nrow(ed))) {
    e <- list(x0 = x0[i], y0 = y0[i], x1 = x1[i], y1 = y1[i])
    dx <- e$x1 - e$x0
    dy <- e$y1 - e$y0
    t <- pmin(1, pmax(0, ((px - e$x0) * dx + (py - e$y0) * dy) / (dx * dx + dy * dy)))
    d <- pmin(d, sqrt((e$x0 + t * dx - px)^2 + (e$y0 + t * dy - py)^2))
  }
  d
}

# Nearness reference over every edge, with the same closest-point rule and
# the same ellipsoidal distance, but no grid and no window. With
# `antimeridian`, a candidate reached only across x = +-180 (more than 180
# degrees of longitude away) counts only where the window reaches a pole, as
# the index's window is not wrapped.
near_ref <- function(px, py, r, dist, antimeridian = FALSE) {
  ed <- edges_of(r)
  s <- cos(0.017453292519943295 * py)
  polar <- abs(py) + dist / 110500 * 1.01 >= 90
  hit <- rep(FALSE, length(px))
  for (i in seq_len(nrow(ed))) {
    e <- lapply(ed, `[`, i)
    L <- (e$x0 - px) * s
    M <- (e$x1 - px) * s - L
    N <- (e$y1 - py) - (e$y0 - py)
    D <- M * M + N * N
    t <- -(L * M + (e$y0 - py) * N) / D
    t <- ifelse(D > 0, ifelse(t < 1, ifelse(t > 0, t, 0), 1), 0)
    cx <- (e$x1 - e$x0) * t + e$x0
    d <- cpp_geodesic_m(px, py, cx, (e$y1 - e$y0) * t + e$y0)
    reached <- !is.na(d) & d <= dist
    if (antimeridian) reached <- reached & (polar | abs(cx - px) <= 180)
    hit <- hit | reached
  }
  hit
}
