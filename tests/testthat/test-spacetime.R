# cpp_spatiotemporal_mean.

st <- function(x, y, time, planar = TRUE) cpp_spatiotemporal_mean(x, y, time, planar)

test_that("worked examples", {
  expect_identical(st(numeric(), numeric(), numeric()), numeric())
  for (planar in c(TRUE, FALSE)) {
    expect_identical(st(3, 4, 5, planar), 0)
    expect_identical(st(3, 4, NA, planar), 0)
  }
  # maxD 1, maxT 10, scale 0.1: self term 0, pair term 1 + 1 = 2
  expect_identical(st(c(0, 1), c(0, 0), c(0, 10)), c(1, 1))
  # no time term: a distance of 0.5 rounds to 0, 2.5 to 2, 3.5 to 4
  expect_identical(st(c(0, 0.5), c(0, 0), c(NA, NA)), c(0, 0))
  expect_identical(st(c(0, 2.5), c(0, 0), c(1, 1)), c(1, 1))
  expect_identical(st(c(0, 3.5), c(0, 0), c(1, NA)), c(2, 2))
  # missing coordinates: NaN, and out of the others' means; a missing time
  # keeps the spatial terms
  expect_identical(st(c(0, NA, 3), c(0, 0, 4), c(0, 1, NA)), c(2.5, NaN, 2.5))
  expect_identical(st(c(0, 1), c(NaN, 0), c(0, 1), FALSE), c(NaN, 0))
  # great circle: one degree on the equator, all times equal
  d <- round(ref_haversine(0, 0, 1, 0))
  expect_identical(st(c(0, 1, 1), c(0, 0, 0), c(7, 7, 7), FALSE), c(2 * d, d, d) / 3)
})

test_that("the length check comes first", {
  for (case in list(quote(st(1:2, 1, 1:2)), quote(st(1:2, 1:2, 1)), quote(st(1, 1:2, 1:2)))) {
    e <- condition_of(eval(case))
    expect_identical(conditionMessage(e), "inputs differ in length")
    expect_s3_class(e, "Rcpp::exception")
  }
})

test_that("brute force on random records in both modes", {
  set.seed(91)
  n <- 60
  x <- runif(n, -180, 180)
  y <- runif(n, -90, 90)
  time <- round(runif(n, 0, 400))
  x[c(3, 17)] <- c(NA, NaN)
  y[c(8, 40)] <- c(NaN, Inf)
  time[c(5, 6, 30)] <- c(NA, NaN, NA)
  for (planar in c(TRUE, FALSE))
    expect_identical(st(x, y, time, planar), ref_spatiotemporal_mean(x, y, time, planar),
                     info = planar)
  # all times missing, and all times equal
  expect_identical(st(x, y, rep(NA, n), FALSE), ref_spatiotemporal_mean(x, y, rep(NA, n), FALSE))
  expect_identical(st(x, y, rep(3, n)), ref_spatiotemporal_mean(x, y, rep(3, n), TRUE))
  # an infinite time: the scale is 0 and the infinite gaps count as 0
  time[9] <- Inf
  expect_identical(st(x, y, time), ref_spatiotemporal_mean(x, y, time, TRUE))
})
