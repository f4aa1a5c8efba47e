# R/point-index.R: the point index, its distance query in metres and the
# nearest point with its distance in metres.

test_that("nearest_point names its columns for what they hold", {
  idx <- point_index(c(0, 10), c(0, 10))
  got <- nearest_point(idx, c(1, 9, NA), c(1, 9, 0))
  res <- cpp_point_nearest(idx$handle, c(1, 9, NA), c(1, 9, 0))
  expect_identical(got, data.frame(point = c(1L, 2L, NA), dist_m = res$distance))
  expect_identical(got$dist_m[1], geodesic_dist(1, 1, 0, 0))
})

test_that("within_distance takes the distance in metres, named in full", {
  idx <- point_index(0, 0)
  d <- geodesic_dist(0, 0, 0.5, 0)
  expect_identical(within_distance(idx, c(0.5, 0.5), 0, dist_m = c(d)), c(TRUE, TRUE))
  expect_identical(within_distance(idx, 0.5, 0, d * (1 - 1e-12)), FALSE)
  for (short in c("dist", "d", "dist_")) {
    call <- as.call(c(quote(within_distance), list(idx, 0.5, 0), setNames(list(2), short)))
    e <- condition_of(eval(call))
    expect_identical(conditionMessage(e),
                     sprintf("give the distance in metres as `dist_m`, not `%s`", short))
    expect_identical(conditionCall(e), call)
  }
})

test_that("reference points with swapped or projected coordinates are refused", {
  set.seed(2)
  lon <- runif(200, 110, 155)   # Australia: longitudes beyond 90
  lat <- runif(200, -40, -12)
  expect_identical(point_index(lon, lat)$n, 200L)
  e <- condition_of(point_index(lat, lon))
  expect_identical(conditionMessage(e), paste(
    "200 of 200 reference points have a latitude beyond +-90 while every longitude lies",
    "within +-90: lon and lat look swapped"))
  e <- condition_of(point_index(lon * 1e5, lat * 1e5))
  expect_identical(conditionMessage(e), paste(
    "200 of 200 reference points have a latitude beyond +-90: they do not look like",
    "longitude and latitude in degrees"))
  # a few typos, under a tenth of the points, pass
  lat[1:19] <- 95
  expect_identical(point_index(lon, lat)$n, 200L)
  lat[20] <- -100
  expect_match(conditionMessage(condition_of(point_index(lon, lat))), "^20 of 200 ")
})
