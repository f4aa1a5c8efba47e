# Outlier statistics: group and cell distances, series statistics, space-time
# means, against R peers (geosphere, zoo, stats) and bare C++ loops.
bench_cpp("stats_loops.cpp")
set.seed(7)
all_cores <- ns$cpp_max_threads()
team <- unique(c(1L, 2L, all_cores))
# Median seconds of `reps` evaluations of `expr` in the caller's frame (its
# assignments stay visible), without a warm-up: for the long runs.
timed <- function(expr, reps = 1) {
  e <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    t0 <- proc.time()[["elapsed"]]
    eval(e, env)
    proc.time()[["elapsed"]] - t0
  }, numeric(1)))
}

# Mean and smallest positive distance (km) per point from the full distance
# matrix, as an R user would do it: n x n memory.
geosphere_stats <- function(lon, lat) {
  m <- geosphere::distm(cbind(lon, lat), fun = geosphere::distHaversine) / 1000
  m[m == 0] <- NA
  list(mean = rowMeans(m, na.rm = TRUE), min = apply(m, 1, min, na.rm = TRUE))
}

# Medians of `reps` alternating evaluations of two expressions, so that a
# shared machine's changing load hits both alike.
paired <- function(a, b, reps) {
  ea <- substitute(a)
  eb <- substitute(b)
  env <- parent.frame()
  t <- vapply(seq_len(reps), function(i) c(timed(eval(ea, env)), timed(eval(eb, env))),
              numeric(2))
  apply(t, 1, stats::median)
}

## cpp_outlier_dist
workloads <- list(
  "1 group of 20,000" = rep(20000L, 1),
  "2,000 groups of 50" = rep(50L, 2000)
)
for (w in names(workloads)) {
  sizes <- workloads[[w]]
  n <- sum(sizes)
  lon <- runif(n, -20, 40)
  lat <- runif(n, 30, 60)
  start <- c(0L, cumsum(sizes))
  big <- 1000L  # the big group runs its pair loop on the team
  reps <- if (length(sizes) == 1) 3 else 9  # fewer repetitions of the long runs
  ours <- ns$cpp_outlier_dist(lon, lat, start, 1L, big)
  ref <- bare_group_loop(lon, lat, start)
  stopifnot(identical(ref$min, ours$min), max(abs(ref$mean - ours$mean)) < 1e-9)
  t <- paired(ns$cpp_outlier_dist(lon, lat, start, 1L, big), bare_group_loop(lon, lat, start),
              reps)
  t1 <- t[1]
  bench_row("cpp_outlier_dist", w, t1, "bare C++ haversine_km loop (limit)", t[2],
            note = sprintf("ours / bare = %.3f", t1 / t[2]))
  t <- paired(ns$cpp_outlier_dist(lon, lat, start, 1L, big),
              bare_group_loop(lon, lat, start, TRUE), reps)
  bench_row("cpp_outlier_dist", w, t[1], "bare C++ loop, distances in blocks of 64", t[2],
            note = sprintf("ours / bare = %.3f", t[1] / t[2]))
  for (threads in team[-1]) {
    tt <- timed(ns$cpp_outlier_dist(lon, lat, start, threads, big), reps)
    stopifnot(identical(ns$cpp_outlier_dist(lon, lat, start, threads, big), ours))
    bench_row("cpp_outlier_dist", w, tt, "ours, 1 thread", t1, threads,
              sprintf("speed-up %.2f = %.2f x threads", t1 / tt, t1 / tt / threads))
  }
  if (has("geosphere")) {
    if (length(sizes) == 1) {
      m <- 2000L  # the n x n matrix of 20,000 points needs 3.2 GB per copy
      sub <- seq_len(m)
      peer <- timed(g <- geosphere_stats(lon[sub], lat[sub])) * (n / m)^2
      r <- ns$cpp_outlier_dist(lon[sub], lat[sub], c(0L, m), 1L, big)
      note <- "peer on 2,000 points, scaled by n^2; peer memory n^2"
    } else {
      peer <- timed(g <- lapply(seq_along(sizes), function(i) {
        idx <- (start[i] + 1):start[i + 1]
        geosphere_stats(lon[idx], lat[idx])
      }))
      g <- list(mean = unlist(lapply(g, `[[`, "mean")), min = unlist(lapply(g, `[[`, "min")))
      r <- ours
      note <- "peer memory per group n^2"
    }
    stopifnot(max(abs(g$mean - r$mean) / r$mean) < 1e-9, max(abs(g$min - r$min) / r$min) < 1e-9)
    bench_row("cpp_outlier_dist", w, t1, "geosphere::distm(distHaversine) + rowMeans/min", peer,
              note = note)
  }
}

## cpp_cell_dist, weighted, 10,000 cells in 10 groups
n <- 10000
cx <- runif(n, -20, 40)
cy <- runif(n, 30, 60)
count <- rpois(n, 3)
start <- as.integer(seq(0, n, length.out = 11))
ours <- ns$cpp_cell_dist(cx, cy, count, start, TRUE, 5, 1L)
t1 <- time_it(ns$cpp_cell_dist(cx, cy, count, start, TRUE, 5, 1L), reps = 5)
for (threads in team[-1]) {
  tt <- time_it(ns$cpp_cell_dist(cx, cy, count, start, TRUE, 5, threads), reps = 5)
  stopifnot(identical(ns$cpp_cell_dist(cx, cy, count, start, TRUE, 5, threads), ours))
  bench_row("cpp_cell_dist", "weighted, 10,000 cells in 10 groups", tt, "ours, 1 thread", t1,
            threads, sprintf("speed-up %.2f = %.2f x threads", t1 / tt, t1 / tt / threads))
}

## cpp_window_outlier_counts, 1e6 values, window 100
x <- rlnorm(1e6)
x[sample(1e6, 1e4)] <- NA
ours <- time_it(ns$cpp_window_outlier_counts(x, 100L, 1.5))
r <- ns$cpp_window_outlier_counts(x, 100L, 1.5)
bare <- timed(ref <- bare_window_sort(x, 100L, 1.5))
stopifnot(identical(r, ref))
bench_row("cpp_window_outlier_counts", "1e6 values, window 100", ours,
          "bare C++, every window sorted afresh", bare, note = "identical counts")
if (has("zoo")) {
  m <- 20000
  peer <- timed(zoo::rollapply(x[1:m], 101, quantile, na.rm = TRUE)) * (1e6 - 100) / (m - 100)
  bench_row("cpp_window_outlier_counts", "1e6 values, window 100", ours,
            "zoo::rollapply(x, 101, quantile)", peer, note = "peer on 20,000 values, scaled")
}

## cpp_lag_cov, 1e6 values, 20 lags
x <- cumsum(rnorm(1e6))
ours <- time_it(ns$cpp_lag_cov(x, 20L), reps = 5)
bare <- time_it(bare_lag_cov(x, 20L), reps = 5)
stopifnot(identical(ns$cpp_lag_cov(x, 20L), bare_lag_cov(x, 20L)))
bench_row("cpp_lag_cov", "1e6 values, 20 lags", ours, "bare C++, one lag after another", bare,
          note = "identical values")
peer <- time_it(stats::acf(x, lag.max = 20, type = "covariance", plot = FALSE), reps = 5)
bench_row("cpp_lag_cov", "1e6 values, 20 lags", ours, "stats::acf(type = \"covariance\")", peer,
          note = "different definitions, comparable work")

## cpp_spatiotemporal_mean, 5,000 records
n <- 5000
x <- runif(n, -20, 40)
y <- runif(n, 30, 60)
time <- runif(n, 0, 3650)
pairs <- 2 * n^2  # two passes over all ordered pairs
t <- paired(ns$cpp_spatiotemporal_mean(x, y, time, FALSE), bare_spacetime_loop(x, y), 3)
ours <- t[1]
bare <- t[2]
bench_row("cpp_spatiotemporal_mean", "5,000 records, great circle", ours,
          "bare C++ haversine_km loop (limit)", bare,
          note = sprintf("%.1f ns per pair, bare %.1f ns", ours / pairs * 1e9, bare / pairs * 1e9))
ours_planar <- timed(ns$cpp_spatiotemporal_mean(x, y, time, TRUE))
bench_row("cpp_spatiotemporal_mean", "5,000 records, planar", ours_planar,
          note = sprintf("%.1f ns per pair", ours_planar / pairs * 1e9))
