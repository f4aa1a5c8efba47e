# Brute-force references for the outlier statistics, written from the
# definitions in plain R (double arithmetic, the same libm).

deg <- 0.017453292519943295

# Great-circle km from A to B (differences B minus A), term by term.
ref_haversine <- function(lon_a, lat_a, lon_b, lat_b) suppressWarnings({
  phi_a <- lat_a * deg
  phi_b <- lat_b * deg
  s1 <- sin((phi_b - phi_a) * 0.5)
  s2 <- sin((lon_b - lon_a) * deg * 0.5)
  h <- cos(phi_a) * cos(phi_b) * s2 * s2 + s1 * s1
  h[!is.na(h) & h > 1] <- 1
  cc <- atan2(sqrt(h), sqrt(1 - h))
  (cc + cc) * 6378.137
})

# x * 2^32 rounded to the nearest integer, halves away from zero, exactly
# (floor(x + 0.5) can round up across a power of two), for x > 0.
ref_units <- function(d) {
  x <- d * 2^32
  whole <- trunc(x)
  whole + (x - whole >= 0.5)
}

# For every point p of every group: stat(p, idx, d), with idx the points of
# p's group and d the distances from p to them; stat returns c(mean, min).
per_point <- function(lon, lat, start, stat) {
  out <- matrix(0, 2, length(lon))
  for (g in seq_len(length(start) - 1)) {
    idx <- seq_len(start[g + 1] - start[g]) + start[g]
    for (p in idx) out[, p] <- stat(p, idx, ref_haversine(lon[p], lat[p], lon[idx], lat[idx]))
  }
  list(mean = out[1, ], min = out[2, ])
}

# cpp_outlier_dist by its definition: every other point of the group at a
# positive distance is a partner. Exact in double while a point has fewer
# than about 100 partners (the integer sums stay below 2^53).
ref_outlier_dist <- function(lon, lat, start) {
  per_point(lon, lat, start, function(p, idx, d) {
    d <- d[!is.na(d) & d > 0]
    if (length(d)) c(sum(ref_units(d)) * 2^-32 / length(d), min(d)) else c(NaN, Inf)
  })
}

# Sum from the left in double, as a C loop adds (sum() uses long double).
left_sum <- function(x) Reduce(`+`, x, 0)

ref_cell_dist <- function(cx, cy, count, start, weighted, self_dist) {
  per_point(cx, cy, start, function(c, idx, d) {
    if (!weighted) {
      d <- d[idx != c]
      d <- d[!is.na(d) & d > 0]
      return(if (length(d)) c(left_sum(d) / length(d), min(d)) else c(NaN, Inf))
    }
    d[idx == c | (!is.na(d) & d == 0)] <- self_dist
    w <- count[c] * count[idx]
    v <- round(d * w)  # R rounds halves to even
    W <- left_sum(w)
    c(if (!is.na(W) && W > 0) left_sum(v) / W else NaN,
      if (any(!is.na(v))) min(v, na.rm = TRUE) else Inf)
  })
}

# Lag covariances with R's own mean(); the sum of products is in double here
# (extended precision in the library), so compare with a tolerance.
ref_lag_cov <- function(x, max_lag) {
  n <- length(x)
  vapply(seq_len(max_lag), function(k) {
    m <- n - k
    if (m < 2) return(NA_real_)
    sum((x[-(1:k)] - mean(x[-(1:k)])) * (x[1:m] - mean(x[1:m]))) / (m - 1)
  }, numeric(1))
}

# Window counts by sorting every window afresh and R's quantile(type = 7).
ref_window_counts <- function(x, window, k) {
  n <- length(x)
  counts <- integer(n)
  if (window < 0 || window >= n) return(counts)
  for (i in seq_len(n - window)) {
    j <- i:(i + window)
    v <- x[j][!is.na(x[j])]
    if (!length(v)) next
    q <- stats::quantile(v, c(0.25, 0.75), type = 7, names = FALSE)
    fence <- (q[2] - q[1]) * k + q[2]
    above <- x[j] > fence
    above[is.na(above)] <- FALSE  # NA values, and a NaN fence
    counts[j] <- counts[j] + above
  }
  counts
}

ref_spatiotemporal_mean <- function(x, y, time, planar) {
  n <- length(x)
  dist <- function(i) {
    d <- if (planar) sqrt((y[i] - y)^2 + (x[i] - x)^2)
         else ref_haversine(x[i], y[i], x, y)
    d[is.na(x[i]) | is.na(y[i]) | is.na(x) | is.na(y)] <- NA
    d
  }
  max_d <- max(-Inf, unlist(lapply(seq_len(n), dist)), na.rm = TRUE)
  gaps <- abs(outer(time, time, `-`))
  max_t <- max(-Inf, gaps, na.rm = TRUE)
  scale <- max_d / max_t
  vapply(seq_len(n), function(i) {
    d <- dist(i)
    e <- gaps[i, ] * scale
    e[is.na(e)] <- 0
    v <- round(e + d)[!is.na(d)]
    if (length(v)) sum(v) / length(v) else NaN
  }, numeric(1))
}

# Random groups with repeated coordinates, signed zeros, missing and infinite
# values and empty groups; returns lon, lat, start.
random_groups <- function(sizes, missing = 0.05) {
  n <- sum(sizes)
  lon <- round(runif(n, -180, 180), 1)
  lat <- round(runif(n, -90, 90), 1)
  # a pool of shared coordinates per group gives duplicates
  dup <- runif(n) < 0.3
  lon[dup] <- sample(c(0, -0, 10.5, 180, -180), sum(dup), replace = TRUE)
  lat[dup] <- sample(c(0, -0, 45, 90, -90), sum(dup), replace = TRUE)
  bad <- runif(n) < missing
  lon[bad] <- sample(c(NA, NaN, Inf, 1), sum(bad), replace = TRUE)
  lat[bad] <- sample(c(NA, NaN, -Inf, 1), sum(bad), replace = TRUE)
  list(lon = lon, lat = lat, start = as.integer(c(0, cumsum(sizes))))
}

# R's sum() adds in long double; where that is the 80-bit format (not under
# valgrind, which runs x87 code in double precision) 2^60 + 1 is exact.
has_extended_precision <- function() sum(c(2^60, 1, -2^60)) == 1
