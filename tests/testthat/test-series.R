# cpp_lag_cov and cpp_window_outlier_counts.

test_that("lag covariance: worked example, short series, NA ends", {
  expect_identical(cpp_lag_cov(1:5, 1L), 5 / 3)
  expect_identical(cpp_lag_cov(c(1, 2, 3, 4, 5), 5L), c(5 / 3, 1, 0.5, NA, NA))
  expect_identical(cpp_lag_cov(1:5, 0L), numeric())
  expect_identical(cpp_lag_cov(numeric(), 2L), c(NA_real_, NA_real_))
  expect_identical(cpp_lag_cov(7, 1L), NA_real_)
  for (max_lag in list(-1L, NA_integer_)) {
    e <- condition_of(cpp_lag_cov(1:5, max_lag))
    expect_identical(conditionMessage(e), "negative length vectors are not allowed")
  }
})

test_that("lag covariance agrees with R's mean() and a sum of products", {
  set.seed(81)
  series <- list(rnorm(500), cumsum(rnorm(300)), 1e8 + rnorm(400), round(runif(200) * 5),
                 rep(c(-1, 2.5), 50), 3 * sin(1:1000 / 7) + rnorm(1000, sd = 1e-3))
  for (x in series) {
    expect_equal(cpp_lag_cov(x, 25L), ref_lag_cov(x, 25L), tolerance = 1e-12)
  }
  # small integers over 8, 4 and 2 pairs: the means are exact binary fractions
  # and every later step is exact too, so the two agree exactly
  x <- c(3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9, 3)
  k <- c(8, 12, 14)
  expect_identical(cpp_lag_cov(x, 14L)[k], ref_lag_cov(x, 14L)[k])
})

test_that("lag covariance: each lag's value does not depend on max_lag", {
  # lags are computed several at a time; every grouping gives the same bits
  set.seed(83)
  x <- c(rnorm(300) * 1e3, 1e9, rnorm(200))
  all <- cpp_lag_cov(x, 13L)
  for (max_lag in 1:12) expect_identical(cpp_lag_cov(x, max_lag), all[seq_len(max_lag)])
  for (n in 2:9) expect_identical(cpp_lag_cov(x[1:n], 9L)[1:3], cpp_lag_cov(x[1:n], 3L))
})

test_that("lag covariance is summed and averaged in extended precision", {
  skip_if_not(has_extended_precision(), "long double is not the 80-bit format here")
  # at lag 4 both segments have mean 0 and the products are 2^60, 1, -2^60,
  # 2^31 + 1: a double sum loses the 1, the extended one does not
  x <- c(2^30, 1, 2^30, -(2^31 + 1), 2^30, 1, -2^30, -1)
  expect_identical(cpp_lag_cov(x, 4L)[4], (2^31 + 2) / 3)
  expect_identical(left_sum(c(2^60, 1, -2^60, 2^31 + 1)) / 3, (2^31 + 1) / 3)
  # the means do not overflow where a double sum would, as in R's mean()
  x <- rep(1.5e308, 6)
  expect_identical(mean(x), 1.5e308)
  expect_identical(cpp_lag_cov(x, 3L), c(0, 0, 0))
})

test_that("lag covariance: a missing value reaches only the lags that hold it", {
  x <- c(2, 7, 1, 8, 2, 8, 1, 8, 2, 8)
  clean <- cpp_lag_cov(x, 8L)
  for (p in c(0, 4, 9)) {   # 0-based position of the NA
    y <- x
    y[p + 1] <- NA
    r <- cpp_lag_cov(y, 8L)
    k <- 1:8
    hit <- k <= p | k <= 9 - p
    expect_true(all(is.na(r[hit])), info = p)
    expect_identical(r[!hit], clean[!hit], info = p)
  }
  expect_true(all(is.nan(cpp_lag_cov(c(1, Inf, 3, 4, 5), 2L))))
})

test_that("window counts: worked examples", {
  expect_identical(cpp_window_outlier_counts(c(1, 1, 1, 1, 10), 4L, 1.5), c(0L, 0L, 0L, 0L, 1L))
  # quartiles of 1:4 are 1.75 and 3.25: the fence is strict
  expect_identical(cpp_window_outlier_counts(1:4, 3L, 0.5), integer(4))
  expect_identical(cpp_window_outlier_counts(1:4, 3L, 0.4999), c(0L, 0L, 0L, 1L))
  # an element is counted once for each of the window + 1 windows that hold it
  x <- c(0, 0, 0, 100, 0, 0, 0)
  expect_identical(cpp_window_outlier_counts(x, 2L, 0), c(0L, 0L, 0L, 3L, 0L, 0L, 0L))
  expect_identical(cpp_window_outlier_counts(c(5, 1, 9, 2), 0L, 1.5), integer(4))
  # NA windows are skipped, NA is never counted and stays out of the quartiles
  x <- c(NA, NaN, NA, 1, 1, 1, 50, NA)
  expect_identical(cpp_window_outlier_counts(x, 2L, 0), c(0L, 0L, 0L, 0L, 0L, 0L, 2L, 0L))
  expect_identical(cpp_window_outlier_counts(c(NA, NaN, NA), 1L, 1.5), integer(3))
})

test_that("window counts: degenerate windows and the reserve failure", {
  x <- c(1, 5, 2, 8)
  for (w in c(-1L, 4L, 5L, .Machine$integer.max))
    expect_identical(cpp_window_outlier_counts(x, w, 1.5), integer(4), info = w)
  expect_identical(cpp_window_outlier_counts(numeric(), 0L, 1.5), integer())
  for (w in c(-2L, -1000L, NA_integer_)) {
    e <- condition_of(cpp_window_outlier_counts(x, w, 1.5))
    expect_identical(conditionMessage(e), "vector::reserve", info = w)
    expect_identical(class(e), c("std::length_error", "C++Error", "error", "condition"))
  }
  expect_error(cpp_window_outlier_counts(numeric(), -2L, 1.5), "vector::reserve", fixed = TRUE)
})

test_that("window counts equal sorting every window and R's quantile(type = 7)", {
  set.seed(82)
  n <- 240
  x <- round(rnorm(n) * 3) / 2                # many ties
  x[sample(n, 60)] <- sample(c(NA, NaN, Inf, -Inf, 0, -0, 40, -40), 60, replace = TRUE)
  x[101:115] <- NA                             # a run longer than small windows
  for (w in c(0L, 1L, 2L, 5L, 12L, 31L, 239L))
    for (k in c(1.5, 0, -0.5, 3))
      expect_identical(cpp_window_outlier_counts(x, w, k), ref_window_counts(x, w, k),
                       info = sprintf("window %d, k %g", w, k))
  for (k in c(Inf, NaN))
    expect_identical(cpp_window_outlier_counts(x, 7L, k), ref_window_counts(x, 7L, k))
  y <- rexp(2000)^3
  expect_identical(cpp_window_outlier_counts(y, 100L, 1.5), ref_window_counts(y, 100L, 1.5))
})
