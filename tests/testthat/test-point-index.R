# cpp_point_index, cpp_point_within, cpp_point_nearest and the tree behind them.

test_that("nearest matches the brute-force chord minimum on random data", {
  set.seed(11)
  ref <- sphere_points(3000)
  # poles and the antimeridian among the reference points
  ref$lon[1:6] <- c(180, -180, 0, 17, 179.999, -179.999)
  ref$lat[1:6] <- c(0, 10, 90, -90, 45, 45)
  q <- sphere_points(1500)
  q$lon[1:4] <- c(-180, 180, 123, ref$lon[7])
  q$lat[1:4] <- c(45, -10, 90, ref$lat[7])
  h <- cpp_point_index(ref$lon, ref$lat)
  res <- cpp_point_nearest(h, q$lon, q$lat)
  expect_named(res, c("index", "distance"))
  expect_identical(res$index, brute_nearest(ref$lon, ref$lat, q$lon, q$lat))
  expect_identical(res$distance,
                   cpp_geodesic_m(q$lon, q$lat, ref$lon[res$index], ref$lat[res$index]))
  expect_identical(res$index[4], 7L)
  expect_identical(res$distance[4], 0)
})

test_that("within matches brute force by ellipsoidal distance, for every thread count", {
  set.seed(12)
  ref <- sphere_points(1000)
  q <- sphere_points(500)
  # clustered queries around reference points, many near the bound
  near <- 1:300
  q$lon[near] <- ref$lon[near] + stats::runif(300, -4, 4)
  q$lat[near] <- pmax(pmin(ref$lat[near] + stats::runif(300, -4, 4), 90), -90)
  h <- cpp_point_index(ref$lon, ref$lat)
  distances <- distance_matrix(ref$lon, ref$lat, q$lon, q$lat)
  for (dist in c(0, 3e4, 2.5e5, 6e5)) {
    want <- brute_within(distances, dist)
    expect_identical(cpp_point_within(h, q$lon, q$lat, dist, 1L), want, info = dist)
  }
  expect_true(any(want) && !all(want))

  # several chunks of 1024 queries
  big <- sphere_points(5000)
  one <- cpp_point_within(h, big$lon, big$lat, 3e5, 1L)
  expect_true(any(one) && !all(one))
  for (t in c(thread_counts(), 4L, 0L, -3L, NA_integer_, 1000L))
    expect_identical(cpp_point_within(h, big$lon, big$lat, 3e5, t), one, info = t)
})

test_that("nearest gives the same answers for large batches as query by query", {
  # large batches are visited in a cache-friendly order, blocks of 65536
  set.seed(15)
  ref <- sphere_points(300)
  q <- sphere_points(70000)
  q$lon[c(5, 66000)] <- NA
  q$lat[c(6, 69999)] <- -Inf
  q$lon[7:9] <- c(500, -1e300, 1e300)   # finite, outside the usual ranges
  q$lat[10:11] <- c(-100, 1e300)
  h <- cpp_point_index(ref$lon, ref$lat)
  whole <- cpp_point_nearest(h, q$lon, q$lat)
  parts <- lapply(split(seq_along(q$lon), ceiling(seq_along(q$lon) / 1000)),
                  function(i) cpp_point_nearest(h, q$lon[i], q$lat[i]))
  expect_identical(whole$index, unlist(lapply(parts, `[[`, "index"), use.names = FALSE))
  expect_identical(whole$distance, unlist(lapply(parts, `[[`, "distance"), use.names = FALSE))
  expect_identical(which(is.na(whole$index)), c(5L, 6L, 66000L, 69999L))
  some <- sample(70000, 300)
  expect_identical(whole$index[some], brute_nearest(ref$lon, ref$lat, q$lon[some], q$lat[some]))
})

test_that("within is inclusive at exactly dist and exact just below it", {
  ref_lon <- c(10, 10.5, -170)
  ref_lat <- c(20, 21, -40)
  h <- cpp_point_index(ref_lon, ref_lat)
  q_lon <- c(10.2, 179.99, 0)
  q_lat <- c(20.1, -40.3, -89.9)
  d <- cpp_geodesic_m(q_lon, q_lat, ref_lon[c(1, 3, 3)], ref_lat[c(1, 3, 3)])
  for (i in seq_along(q_lon)) {
    expect_true(cpp_point_within(h, q_lon[i], q_lat[i], d[i], 1L), info = i)
    below <- d[i] * (1 - 2^-52)
    expect_true(below < d[i])
    expect_false(cpp_point_within(h, q_lon[i], q_lat[i], below, 1L), info = i)
  }
})

test_that("within the longest distance on the ellipsoid every finite query qualifies", {
  # Half a meridian, pole to pole: no two points are farther apart.
  half_meridian <- cpp_geodesic_m(0, -90, 0, 90)
  expect_equal(half_meridian, 20003931.4586, tolerance = 1e-11)
  below <- half_meridian * (1 - 2^-52)
  expect_true(below < half_meridian)
  h <- cpp_point_index(c(10, NA), c(20, 0))
  # antipodal and nearly antipodal to the indexed point, then ordinary,
  # out-of-range and missing queries
  qlon <- c(-170, -170.05, -169.9, 10, -100, 500, NA, 0)
  qlat <- c(-20, -19.98, -20.1, 20.5, -60, 100, 0, NaN)
  far <- 1:3
  expect_true(all(is.nan(cpp_geodesic_m(qlon[far], qlat[far], rep(10, 3), rep(20, 3)))))
  everything <- c(rep(TRUE, 6), FALSE, FALSE)
  for (dist in c(half_meridian, 2.5e7, Inf))
    for (t in thread_counts())
      expect_identical(cpp_point_within(h, qlon, qlat, dist, t), everything, info = dist)
  # Just below, answers stay as the distances give them: a distance that does
  # not converge never qualifies.
  expect_identical(cpp_point_within(h, qlon, qlat, below, 1L),
                   c(FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, FALSE, FALSE))
  # Nothing to reach: an empty index, or no finite indexed point.
  for (empty in list(cpp_point_index(numeric(), numeric()), cpp_point_index(NA, 1)))
    expect_identical(cpp_point_within(empty, qlon, qlat, Inf, 2L), rep(FALSE, 8))
})

test_that("non-finite indexed points are never searched and hide no valid point", {
  # With these points in the search, a NaN median makes the queries skip the
  # left side of the root and (-30, -30) is lost.
  lon <- c(NaN, NA, -30, 0, Inf, -30, NaN, 30, 30)
  lat <- c(-20, 0, -30, 10, 20, 0, -10, -10, 0)
  h <- cpp_point_index(lon, lat)
  ok <- which(is.finite(lon))
  res <- cpp_point_nearest(h, lon[ok], lat[ok])
  expect_identical(res$index, ok)
  expect_identical(res$distance, rep(0, length(ok)))
  expect_identical(cpp_point_within(h, lon[ok], lat[ok], 0, 2L), rep(TRUE, length(ok)))

  # random data with a third of the points non-finite
  set.seed(13)
  ref <- sphere_points(1200)
  bad <- sample(1200, 400)
  ref$lon[bad[1:150]] <- NA
  ref$lat[bad[151:300]] <- NaN
  ref$lon[bad[301:400]] <- c(Inf, -Inf)
  q <- sphere_points(400)
  h <- cpp_point_index(ref$lon, ref$lat)
  res <- cpp_point_nearest(h, q$lon, q$lat)
  expect_identical(res$index, brute_nearest(ref$lon, ref$lat, q$lon, q$lat))
  expect_false(any(res$index %in% bad))
  expect_identical(cpp_point_within(h, q$lon, q$lat, 4e5, 2L),
                   brute_within(distance_matrix(ref$lon, ref$lat, q$lon, q$lat), 4e5))

  # no finite point at all: nothing found, no error
  h <- cpp_point_index(c(NA, NaN), c(1, 2))
  expect_identical(cpp_point_nearest(h, 1, 2),
                   list(index = NA_integer_, distance = NA_real_))
  expect_identical(cpp_point_within(h, 1, 2, Inf, 1L), FALSE)
})

test_that("ties: identical and equally near points", {
  # at most 8 points: one leaf, scanned in input order, the lowest number wins
  lon <- c(5, 40, 1, 50, 60, -1, 1, 0)
  lat <- c(5, 40, 0, 50, 60, 0, 0, 1)
  h <- cpp_point_index(lon, lat)
  res <- cpp_point_nearest(h, c(1, 0), c(0, 0))
  expect_identical(res$index, c(3L, 3L))      # 3 and 7 coincide; 3, 6, 7, 8 equally near (0, 0)
  expect_identical(res$distance[1], 0)

  # a larger tree: one of the identical points, and within sees them
  set.seed(14)
  p <- sphere_points(500)
  p$lon[c(100, 400, 401)] <- 12.5
  p$lat[c(100, 400, 401)] <- -33.25
  h <- cpp_point_index(p$lon, p$lat)
  res <- cpp_point_nearest(h, 12.5, -33.25)
  expect_true(res$index %in% c(100L, 400L, 401L))
  expect_identical(res$distance, 0)
})

test_that("edge cases: empty index, one point, NA queries, bad distances", {
  h <- cpp_point_index(numeric(), numeric())
  expect_identical(cpp_point_within(h, c(1, 2), c(3, 4), 1e6, 2L), c(FALSE, FALSE))
  expect_identical(cpp_point_nearest(h, c(1, 2), c(3, 4)),
                   list(index = c(NA_integer_, NA_integer_), distance = c(NA_real_, NA_real_)))
  expect_identical(cpp_point_within(h, numeric(), numeric(), 1, 1L), logical())
  expect_identical(cpp_point_nearest(h, numeric(), numeric()),
                   list(index = integer(), distance = numeric()))

  h <- cpp_point_index(10, 20)
  expect_identical(cpp_point_nearest(h, c(10, NA, 10, Inf), c(20, 20, NaN, 0)),
                   list(index = c(1L, NA, NA, NA), distance = c(0, NA, NA, NA)))
  expect_identical(cpp_point_within(h, c(10, NA, 10, 10.001), c(20, 20, NaN, 20), 0, 1L),
                   c(TRUE, FALSE, FALSE, FALSE))
  for (dist in c(NA, NaN, -1, -Inf))
    expect_identical(cpp_point_within(h, c(10, 10.001), c(20, 20), dist, 1L),
                     c(FALSE, FALSE), info = dist)
  expect_identical(cpp_point_within(h, c(10, -100), c(20, -60), Inf, 1L), c(TRUE, TRUE))

  # integer and logical coordinates are converted; the tree keeps its own copy
  lon <- c(1, 2, 3)
  h <- cpp_point_index(lon, 1:3)
  lon[1] <- 100
  expect_identical(cpp_point_nearest(h, 1L, TRUE)$index, 1L)
})

# The handle checks of these routines are in test-handles.R.
test_that("argument checks, in order", {
  h <- cpp_point_index(c(1, 2), c(3, 4))
  own_classes <- c("Rcpp::exception", "C++Error", "error", "condition")
  for (e in list(condition_of(cpp_point_index(1:3, 1:2)),
                 condition_of(cpp_point_within(h, 1:3, 1:2, 1, 1L)),
                 condition_of(cpp_point_nearest(h, 1:3, 1:2)))) {
    expect_identical(conditionMessage(e), "lon and lat differ in length")
    expect_identical(class(e), own_classes)
  }
  expect_error(cpp_point_within(h, 1, 1, c(1, 2), 1L), "Expecting a single value: [extent=2].",
               fixed = TRUE)
  expect_error(cpp_point_index("a", 1), "type=character; target=double", fixed = TRUE)
})

test_that("a candidate list that cannot grow ends the call with an R error", {
  skip_without_memory_limits()
  res <- in_memory_limited_child(function(limit) {
    ns <- asNamespace("Vantrel")
    set.seed(1)
    n <- 5e5
    h <- ns$cpp_point_index(runif(n, -0.001, 0.001), runif(n, -0.001, 0.001))
    # two chunks, each with one query that meets every point
    qlon <- rep(90, 2048)
    qlon[c(1, 1025)] <- 0
    qlat <- rep(0, 2048)
    before <- ns$cpp_point_within(h, qlon, qlat, 1e4, 2L)   # also starts the team
    limited <- limit("as", 2^20)
    e <- tryCatch(ns$cpp_point_within(h, qlon, qlat, 1e4, 2L), error = identity)
    limit("as")
    list(limited = limited, before = before, class = class(e),
         after = ns$cpp_point_within(h, qlon, qlat, 1e4, 2L))
  },
  # big blocks always from mmap, so the address-space limit applies to them
  env = c(MALLOC_ARENA_MAX = "1", MALLOC_MMAP_THRESHOLD_ = "131072",
          MALLOC_TRIM_THRESHOLD_ = "131072"))
  skip_if_not(res$limited, "the address-space limit could not be set")
  expect_identical(which(res$before), c(1L, 1025L))
  expect_identical(res$class, c("std::bad_alloc", "C++Error", "error", "condition"))
  expect_identical(res$after, res$before)
})
