# R/series.R: lag covariances, window fences and space-time means from R.

test_that("series helpers give the routines' answers", {
  expect_identical(lag_cov(c(1, 2, 3, 4, 5), 1), 5 / 3)
  expect_identical(window_outlier_counts(c(1, 1, 1, 1, 10), window = 4), c(0L, 0L, 0L, 0L, 1L))
  expect_identical(spatiotemporal_mean(c(0, 1), 0, c(0, 10), planar = TRUE), c(1, 1))
  t <- as.POSIXct(c("2020-01-01", "2020-01-02"), tz = "UTC")
  expect_identical(spatiotemporal_mean(c(0, 1), 0, t),
                   cpp_spatiotemporal_mean(c(0, 1), c(0, 0), as.double(t), FALSE))
})

test_that("lag_cov takes lags up to the length of the series, and no more", {
  x <- c(2, 7, 1, 8)
  expect_identical(lag_cov(x, 4), cpp_lag_cov(x, 4L))
  expect_identical(lag_cov(x, 4)[3:4], c(NA_real_, NA_real_))
  expect_identical(lag_cov(numeric(), 0), numeric())
  e <- condition_of(lag_cov(c(1, 2, 3), max_lag = .Machine$integer.max))
  expect_identical(conditionMessage(e),
                   "`max_lag` must be at most the length of `x` (3), not 2,147,483,647")
  expect_identical(conditionMessage(condition_of(lag_cov(x, 5))),
                   "`max_lag` must be at most the length of `x` (4), not 5")
})
