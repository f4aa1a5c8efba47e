# Thread invariance of the parallel routines, on inputs that span many chunks
# of their schedule, so that several threads really share the work.
# cpp_point_within and cpp_polygon_near are checked this way in their own
# test files (several chunks of 1024 and 256 queries).
# Thread requests: 1, 2 and the machine's maximum, plus 0, -1, NA (one
# thread) and a request above the maximum (clamped).

thread_requests <- function() c(thread_counts(), 0L, -1L, NA_integer_, 4096L)

expect_thread_invariant <- function(run) {
  one <- run(1L)
  for (t in thread_requests()) expect_identical(run(t), one, info = paste("threads =", t))
  invisible(one)
}

# Seeded points clustered around a few centres, with duplicates and a few
# non-finite coordinates.
scatter <- function(n, seed) {
  set.seed(seed)
  centre <- sample(4, n, replace = TRUE)
  lon <- c(-60, 10, 120, 179)[centre] + rnorm(n, sd = 4)
  lat <- c(-30, 45, 5, 60)[centre] + rnorm(n, sd = 3)
  lon <- pmin(pmax(lon, -180), 180)
  lat <- pmin(pmax(lat, -90), 90)
  dup <- sample(n, n %/% 20)
  lon[dup] <- lon[1]
  lat[dup] <- lat[1]
  lon[sample(n, 3)] <- c(NA, NaN, Inf)
  list(lon = lon, lat = lat)
}

test_that("cpp_polygon_locate is identical for every thread count (chunks of 4096)", {
  skip_unless_landed(cpp_polygon_index(0, 0, 0L, integer(0), 1, c(0, 1, 0, 1)), "polygon index")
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

test_that("cpp_outlier_dist is identical for every thread count and big_group", {
  skip_unless_landed(cpp_outlier_dist(numeric(0), numeric(0), 0L, 1L, 1L), "outlier statistics")
  sizes <- c(1, 0, 2, 40, 700, 3, 25, 350, 5)
  p <- scatter(sum(sizes), 4)
  start <- as.integer(c(0, cumsum(sizes)))
  one <- cpp_outlier_dist(p$lon, p$lat, start, 1L, 100L)
  for (big in c(0L, 1L, 100L, 100000L)) for (t in thread_requests())
    expect_identical(cpp_outlier_dist(p$lon, p$lat, start, t, big), one,
                     info = paste("threads =", t, "big_group =", big))
})

test_that("cpp_cell_dist is identical for every thread count (chunks of 16)", {
  skip_unless_landed(cpp_cell_dist(numeric(0), numeric(0), numeric(0), 0L, TRUE, 0, 1L),
                     "cell statistics")
  sizes <- c(1, 90, 0, 7, 33, 2, 120)
  p <- scatter(sum(sizes), 5)
  set.seed(6)
  count <- as.numeric(sample(0:9, sum(sizes), replace = TRUE))
  start <- as.integer(c(0, cumsum(sizes)))
  for (weighted in c(TRUE, FALSE))
    expect_thread_invariant(function(t)
      cpp_cell_dist(p$lon, p$lat, count, start, weighted, 0.7, t))
})
