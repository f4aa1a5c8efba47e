# cpp_cell_dist: distance statistics over weighted grid cells.

cells <- function(cx, cy, count = rep(1, length(cx)), start = c(0L, length(cx)),
                  weighted = FALSE, self_dist = 0, threads = 1L)
  cpp_cell_dist(cx, cy, count, as.integer(start), weighted, self_dist, as.integer(threads))

test_that("worked examples of both modes", {
  expect_identical(cells(3, 4), list(mean = NaN, min = Inf))
  expect_identical(cells(c(3, 3), c(4, 4)), list(mean = c(NaN, NaN), min = c(Inf, Inf)))
  d <- ref_haversine(0, 0, 1, 0)
  expect_identical(cells(c(0, 0, 1), c(0, 0, 0)),
                   list(mean = c(d, d, d), min = c(d, d, d)))
  # w = 4, 1.3 * 4 = 5.2 rounds to 5
  expect_identical(cells(0, 0, 2, weighted = TRUE, self_dist = 1.3), list(mean = 1.25, min = 5))
  expect_identical(cells(0, 0, 0, weighted = TRUE, self_dist = 1.3), list(mean = NaN, min = 0))
  # ties to even
  expect_identical(cells(0, 0, 1, weighted = TRUE, self_dist = 2.5), list(mean = 2, min = 2))
  expect_identical(cells(0, 0, 1, weighted = TRUE, self_dist = 3.5), list(mean = 4, min = 4))
  # cells at distance 0 take self_dist; the group sum includes the cell itself
  r <- cells(c(5, 5, 6), c(1, 1, 1), c(1, 2, 3), weighted = TRUE, self_dist = 10)
  v <- round(d * 3)
  expect_identical(r$mean, c((10 + 20 + v) / 6, (20 + 40 + 2 * v) / 12, (v + 2 * v + 90) / 18))
  expect_identical(r$min, c(min(10, v), min(20, 2 * v), min(v, 90)))
})

test_that("missing centres: skipped unweighted, NaN sums weighted, min ignores them", {
  r <- cells(c(0, NA, 1), c(0, 0, 0))
  d <- ref_haversine(0, 0, 1, 0)
  expect_identical(r, list(mean = c(d, NaN, d), min = c(d, Inf, d)))
  r <- cells(c(0, NA, 1), c(0, 0, 0), weighted = TRUE, self_dist = 1)
  expect_identical(r$mean, rep(NaN, 3))
  expect_identical(r$min, c(1, 1, 1))
  r <- cells(c(0, 1), c(0, 0), weighted = TRUE, self_dist = NaN)
  expect_identical(r, list(mean = c(NaN, NaN), min = rep(round(d), 2)))
})

test_that("brute force on random groups, both modes", {
  set.seed(71)
  g <- random_groups(c(0, 1, 2, 9, 40, 0, 25, 3))
  n <- length(g$lon)
  count <- sample(c(0, 1, 2, 3.5, 10, -1, NA), n, replace = TRUE, prob = c(1, 4, 3, 2, 2, 1, 1))
  expect_identical(cells(g$lon, g$lat, count, g$start),
                   ref_cell_dist(g$lon, g$lat, count, g$start, FALSE, 0))
  for (self in c(0, 0.5, 7.25)) {
    expect_identical(cells(g$lon, g$lat, count, g$start, weighted = TRUE, self_dist = self),
                     ref_cell_dist(g$lon, g$lat, count, g$start, TRUE, self), info = self)
  }
  # NA weight converts from logical NA; TRUE as weighted
  expect_identical(cpp_cell_dist(1:2, 1:2, c(1, 1), 0:2, NA, 1, 1L),
                   cells(1:2, 1:2, start = 0:2, weighted = TRUE, self_dist = 1))
})

test_that("identical for every thread count", {
  set.seed(72)
  g <- random_groups(c(300, 5, 0, 1, 170, 33), missing = 0.02)
  count <- runif(length(g$lon), 0, 5)
  for (weighted in c(FALSE, TRUE)) {
    base <- cells(g$lon, g$lat, count, g$start, weighted, 0.5, threads = 1L)
    for (threads in unique(c(thread_counts(), 8L, 0L, NA)))
      expect_identical(cells(g$lon, g$lat, count, g$start, weighted, 0.5, threads), base,
                       info = sprintf("weighted %s, threads %s", weighted, threads))
  }
})

test_that("empty input and the checks in order", {
  expect_identical(cells(numeric(), numeric(), numeric(), 0L),
                   list(mean = numeric(), min = numeric()))
  n3 <- numeric(3)
  cases <- list(
    list(quote(cells(n3, 1:2, n3, integer())), "cx, cy and count differ in length"),
    list(quote(cells(n3, n3, 1:2, integer())), "cx, cy and count differ in length"),
    list(quote(cells(n3, n3, n3, integer())), "start must run from 0 to the number of cells"),
    list(quote(cells(n3, n3, n3, c(0L, 2L))), "start must run from 0 to the number of cells"),
    list(quote(cells(n3, n3, n3, c(NA, 3L))), "start must run from 0 to the number of cells"),
    list(quote(cells(n3, n3, n3, c(0L, 2L, 1L, 3L))), "start must be non-decreasing"),
    list(quote(cells(n3, n3, n3, c(0L, NA, 3L))), "start must be non-decreasing")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_s3_class(e, "Rcpp::exception")
  }
})
