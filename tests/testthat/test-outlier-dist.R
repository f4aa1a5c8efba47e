# cpp_outlier_dist: exact group distance statistics.

own_error <- c("Rcpp::exception", "C++Error", "error", "condition")

outlier <- function(lon, lat, start = c(0L, length(lon)), threads = 1L, big_group = 0L)
  cpp_outlier_dist(lon, lat, as.integer(start), as.integer(threads), as.integer(big_group))

test_that("worked examples: one degree, shared locations, the date line", {
  d <- ref_haversine(0, 0, 1, 0)
  expect_lt(abs(d - 111.3195), 5e-5)
  r <- outlier(c(0, 1), c(0, 0))
  expect_identical(r$min, c(d, d))
  expect_true(all(abs(r$mean - d) <= 2^-33))
  expect_identical(names(r), c("mean", "min"))

  # three points at A, one at B: B averages over 3 partners, each A over 1
  d <- ref_haversine(10, 20, 11, 21)
  r <- outlier(c(10, 10, 11, 10), c(20, 20, 21, 20))
  expect_identical(r$min, rep(d, 4))
  expect_identical(r$mean, rep(ref_units(d) * 2^-32, 4))

  # -180 and 180 are different locations a tiny distance apart
  r <- outlier(c(-180, 180), c(0, 0))
  expect_identical(r$mean, c(0, 0))
  expect_gt(r$min[1], 0)
  expect_identical(r$min, rep(ref_haversine(-180, 0, 180, 0), 2))
})

test_that("no partners: one point, one shared location, missing coordinates", {
  none <- function(n) list(mean = rep(NaN, n), min = rep(Inf, n))
  expect_identical(outlier(5, 5), none(1))
  expect_identical(outlier(c(1, 1, 1), c(-0, 0, 0)), none(3))  # -0 equals 0
  r <- outlier(c(0, NA, 1, NaN, Inf, 2), c(0, 0, NaN, 1, 0, -Inf))
  expect_identical(r, none(6))
  # a missing point is nobody's partner, the others still pair up
  r <- outlier(c(0, NA, 1), c(0, 0, 0))
  expect_identical(r$mean[2], NaN)
  expect_identical(r$min[c(1, 3)], rep(ref_haversine(0, 0, 1, 0), 2))
})

test_that("empty inputs and empty groups", {
  expect_identical(outlier(numeric(), numeric(), 0L), list(mean = numeric(), min = numeric()))
  expect_identical(outlier(numeric(), numeric(), c(0L, 0L, 0L)),
                   list(mean = numeric(), min = numeric()))
  # empty groups between others change nothing
  lon <- c(0, 1, 5, 6)
  lat <- c(0, 0, 5, 5)
  expect_identical(outlier(lon, lat, c(0L, 0L, 2L, 2L, 4L, 4L)), outlier(lon, lat, c(0L, 2L, 4L)))
  # groups are independent: a far point in another group is no partner
  expect_identical(outlier(lon, lat, c(0L, 2L, 4L))$min[1], ref_haversine(0, 0, 1, 0))
})

test_that("brute force on random groups with duplicates and missing values", {
  set.seed(61)
  g <- random_groups(c(0, 1, 2, 3, 7, 40, 0, 55, 12, 1, 30))
  expect_identical(outlier(g$lon, g$lat, g$start), ref_outlier_dist(g$lon, g$lat, g$start))
  # out-of-range coordinates run through the same formula
  lon <- c(-400, 10, 190, 725.5, 10)
  lat <- c(95, -120, 0, 30, -120)
  expect_identical(outlier(lon, lat), ref_outlier_dist(lon, lat, c(0L, 5L)))
})

test_that("identical for every thread count and every big_group", {
  set.seed(62)
  g <- random_groups(c(300, 0, 1, 2, 5, 90, 150, 3, 500, 40), missing = 0.02)
  base <- outlier(g$lon, g$lat, g$start, threads = 1L, big_group = 0L)
  for (threads in unique(c(thread_counts(), 8L, 0L, -1L, NA)))
    for (big in c(0L, 1L, 50L, 300L, 501L, .Machine$integer.max, -5L, NA))
      expect_identical(outlier(g$lon, g$lat, g$start, threads, big), base,
                       info = sprintf("threads %s, big_group %s", threads, big))
  # and the parallel pair loop agrees with the brute force on a small group
  idx <- 1:40 + g$start[10]
  ref <- ref_outlier_dist(g$lon[idx], g$lat[idx], c(0L, 40L))
  for (threads in thread_counts())
    expect_identical(outlier(g$lon[idx], g$lat[idx], threads = threads, big_group = 1L), ref)
})

test_that("the group limit is 99,999 points; the fixed-point sums do not overflow", {
  expect_identical(outlier(numeric(99999), numeric(99999)),
                   list(mean = rep(NaN, 99999), min = rep(Inf, 99999)))
  e <- condition_of(outlier(numeric(100000), numeric(100000)))
  expect_identical(conditionMessage(e), "a group of the exact outlier test has 100,000 points or more")
  expect_identical(class(e), own_error)
  # one point against 99,998 antipodal partners: the largest possible sum
  lon <- c(0, rep(180, 99998))
  lat <- numeric(99999)
  d <- ref_haversine(0, 0, 180, 0)
  for (threads in thread_counts()) {
    r <- outlier(lon, lat, threads = threads)
    expect_identical(r$min, rep(d, 99999))
    expect_equal(r$mean[1], d, tolerance = 1e-14)
    expect_identical(r$mean[-1], rep(ref_units(d) * 2^-32, 99998))
  }
})

test_that("the checks come in order, before anything runs", {
  n3 <- numeric(3)
  big <- numeric(100005)
  cases <- list(
    list(quote(outlier(n3, 1:2, integer())), "lon and lat differ in length"),
    list(quote(outlier(n3, n3, integer())), "start must run from 0 to the number of points"),
    list(quote(outlier(n3, n3, c(1L, 3L))), "start must run from 0 to the number of points"),
    list(quote(outlier(n3, n3, c(0L, 2L))), "start must run from 0 to the number of points"),
    list(quote(outlier(n3, n3, c(NA, 3L))), "start must run from 0 to the number of points"),
    list(quote(outlier(n3, n3, c(0L, 3L, NA))), "start must run from 0 to the number of points"),
    list(quote(outlier(numeric(), numeric(), c(0L, 0L, 1L))),
         "start must run from 0 to the number of points"),
    list(quote(outlier(n3, n3, c(0L, NA, 3L))), "start must be non-decreasing"),
    list(quote(outlier(n3, n3, c(0L, 2L, 1L, 3L))), "start must be non-decreasing"),
    # the first failing group decides
    list(quote(outlier(big, big, c(0L, 5L, 2L, 100005L))), "start must be non-decreasing"),
    list(quote(outlier(big, big, c(0L, 100001L, 100000L, 100005L))),
         "a group of the exact outlier test has 100,000 points or more")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_identical(class(e), own_error, info = deparse(case[[1]]))
  }
  expect_error(outlier(1, 1, 0:1, threads = 1:2), "Expecting a single value: [extent=2].",
               fixed = TRUE)
})

test_that("storage refused inside a worker ends the call with an R error", {
  skip_without_memory_limits()
  res <- in_memory_limited_child(function(limit) {
    f <- Vantrel:::cpp_outlier_dist
    inputs <- lapply(c(small = 2000, big = 99999), function(n)
      list(c(0, rep(180, n - 1)), numeric(n), c(0L, n)))
    # one group on a team of two: its storage is allocated in the team
    run <- function(x) { gc(); f(x[[1]], x[[2]], x[[3]], 2L, .Machine$integer.max) }
    small <- run(inputs$small)  # starts the team and its allocator arenas
    gc()
    # room for the small group, not for the ~9 MB of the big one
    limited <- limit("data", 3e6)
    message_of <- function(x) if (inherits(x, "error")) class(x)[1] else "no error"
    first <- message_of(tryCatch(run(inputs$big), error = identity))
    second <- message_of(tryCatch(run(inputs$big), error = identity))
    list(limited = limited, first = first, second = second,
         small = identical(run(inputs$small), small))
  })
  skip_if_not(res$limited, "the data limit could not be set")
  expect_identical(res$first, "std::bad_alloc")
  expect_identical(res$second, "std::bad_alloc")
  expect_true(res$small)  # the team and the process are fine afterwards
})
