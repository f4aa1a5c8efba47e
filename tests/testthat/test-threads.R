# Thread invariance of the parallel routines, on inputs that span many chunks
# of their schedule, so that several threads really share the work. The
# routines' own test files do this for cpp_point_within (5 chunks of 1024),
# cpp_polygon_near (8 chunks of 256), cpp_outlier_dist (10 groups, groups of
# up to 500 points split into rows) and cpp_cell_dist (32 chunks of 16);
# cpp_polygon_locate's own checks fit in one chunk of 4096, so it is here.
# Thread requests: 1, 2 and the machine's maximum, plus 0, -1, NA (one
# thread) and a request above the maximum (clamped).

thread_requests <- function() c(thread_counts(), 0L, -1L, NA_integer_, 4096L)

expect_thread_invariant <- function(run) {
  one <- run(1L)
  for (t in thread_requests()) expect_identical(run(t), one, info = paste("threads =", t))
  invisible(one)
}

test_that("cpp_polygon_locate is identical for every thread count (chunks of 4096)", {
  # two features, one with a hole, on a coarse grid
  x <- c(0, 40, 40, 0, 0, 10, 20, 20, 10, 10, 60, 90, 75, 60)
  y <- c(0, 0, 30, 30, 0, 10, 10, 20, 20, 10, -20, -20, 10, -20)
  h <- cpp_polygon_index(x, y, c(0L, 5L, 10L, 14L), c(1L, 1L, 2L), 2.5, c(-10, 100, -30, 40))
  set.seed(3)
  n <- 4096 * 6 + 5
  lon <- runif(n, -15, 105)
  lat <- runif(n, -35, 45)
  lon[1:3] <- c(NA, NaN, -Inf)
  located <- expect_thread_invariant(function(t) cpp_polygon_locate(h, lon, lat, t))
  expect_true(all(c(0L, 1L, 2L) %in% located))
})
