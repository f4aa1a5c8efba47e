# cpp_valid_coords and cpp_geodesic_m.

test_that("validity: bounds included, non-finite never valid, never NA", {
  lon <- c(180, -180, 180.0000001, NA, 0, NaN, Inf, 0, 0, -180.0000001)
  lat <- c(-90, 90, 0, 0, NA, 0, 0, 90.0000001, -Inf, 0)
  expect_identical(cpp_valid_coords(lon, lat),
                   c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE))
  expect_identical(cpp_valid_coords(numeric(), numeric()), logical())
  expect_error(cpp_valid_coords(1:3, 1:2), "lon and lat differ in length", fixed = TRUE)
})

test_that("geodesic: known distances, antipodal non-convergence and a point with itself", {
  d <- cpp_geodesic_m(c(0, 0, 0, 0, 12.5), c(0, 0, 0, 0, 40),
                      c(1, 0, 180, 179.9, 12.5), c(0, 1, 0, 0.05, 40))
  expect_lt(abs(d[1] - 111319.49), 0.005)
  expect_lt(abs(d[2] - 110574.39), 0.005)
  expect_true(is.nan(d[3]) && is.nan(d[4]))   # no convergence, NaN not NA
  expect_identical(d[5], 0)                   # a point with itself
  # longitude shift by 360 changes nothing beyond rounding
  expect_equal(cpp_geodesic_m(10, 20, 30, 40), cpp_geodesic_m(370, 20, 30, 40),
               tolerance = 1e-9)
})

test_that("geodesic: NA rows, lengths, empty input", {
  d <- cpp_geodesic_m(c(0, NA, 0), c(0, 0, NaN), c(1, 1, 1), c(0, 0, 0))
  expect_false(is.na(d[1]))
  expect_true(is.na(d[2]) && !is.nan(d[2]))
  expect_true(is.na(d[3]) && !is.nan(d[3]))
  expect_error(cpp_geodesic_m(1:3, 1:3, 1:3, 1:2), "coordinate vectors differ in length",
               fixed = TRUE)
  expect_identical(cpp_geodesic_m(numeric(), numeric(), numeric(), numeric()), numeric())
})

test_that("geodesic agrees with an independent Vincenty implementation", {
  skip_if_not_installed("geosphere")
  set.seed(7)
  n <- 2000
  p1 <- cbind(runif(n, -180, 180), runif(n, -89, 89))
  p2 <- cbind(p1[, 1] + runif(n, -60, 60), pmin(pmax(p1[, 2] + runif(n, -40, 40), -89), 89))
  near <- 1:200
  p2[near, ] <- p1[near, ] + runif(400, -0.01, 0.01)
  ours <- cpp_geodesic_m(p1[, 1], p1[, 2], p2[, 1], p2[, 2])
  p2[, 1] <- (p2[, 1] + 540) %% 360 - 180   # geosphere wants -180..180
  ref <- geosphere::distVincentyEllipsoid(p1, p2)
  ok <- !is.nan(ours) & !is.na(ref)
  expect_gt(mean(ok), 0.99)
  # geosphere rounds b to 0.1 mm, so agreement is relative
  expect_lt(max(abs(ours[ok] - ref[ok]) / pmax(ref[ok], 1)), 1e-10)
  # GeographicLib's exact geodesic, within Vincenty's own accuracy (0.5 mm)
  geo <- geosphere::distGeo(p1, p2)
  expect_lt(max(abs(ours[ok] - geo[ok])), 5e-4)
})
