# R/outliers.R (and the group layout of R/checks.R): groups turned into
# offsets and back, invalid coordinates left out, results in kilometres.

test_that("threads are clamped in R and never change a result", {
  set.seed(3)
  lon <- runif(3000, -20, 20)
  lat <- runif(3000, -20, 20)
  g <- sample(letters[1:5], 3000, TRUE)
  idx <- point_index(lon[1:500], lat[1:500])
  ref <- list(within_distance(idx, lon, lat, 50000, threads = 1),
              outlier_dist(lon, lat, g, threads = 1),
              cell_dist(lon, lat, count = 2, group = g, weighted = TRUE, threads = 1))
  expect_true(any(ref[[1]]) && !all(ref[[1]]))
  for (t in c(thread_counts(), 0, -3, 1e6)) {
    expect_identical(within_distance(idx, lon, lat, 50000, threads = t), ref[[1]])
    expect_identical(outlier_dist(lon, lat, g, threads = t, big_group = 100), ref[[2]])
    expect_identical(cell_dist(lon, lat, count = 2, group = g, weighted = TRUE, threads = t),
                     ref[[3]])
  }
  expect_identical(max_threads(), cpp_max_threads())
})

test_that("a grouping vector gives the routine's result in the caller's order", {
  set.seed(7)
  n <- 400
  lon <- runif(n, -50, 50)
  lat <- runif(n, -50, 50)
  g <- sample(c("b", "a", "c", NA), n, TRUE, prob = c(3, 2, 2, 1))
  lon[5] <- NA
  # reference: sort by group by hand (stable), call the routine, scatter back;
  # point 5 (invalid) is left out like a point without a group
  g5 <- g
  g5[5] <- NA
  ord <- order(match(g5, unique(g5[!is.na(g5)])), seq_len(n), na.last = NA)
  sizes <- as.vector(table(factor(g5[ord], unique(g5[!is.na(g5)]))))
  start <- c(0L, cumsum(sizes))
  od <- cpp_outlier_dist(lon[ord], lat[ord], start, 2L, 50L)
  want <- data.frame(mean_km = rep(NaN, n), min_km = rep(Inf, n))
  want$mean_km[ord] <- od$mean
  want$min_km[ord] <- od$min
  want[5, ] <- NA_real_
  expect_identical(outlier_dist(lon, lat, group = g), want)

  w <- runif(n, 0, 5)
  cd <- cpp_cell_dist(lon[ord], lat[ord], w[ord], start, TRUE, 1.5, 2L)
  got <- cell_dist(lon, lat, count = w, group = factor(g), weighted = TRUE, self_dist_km = 1.5)
  expect_identical(names(got), c("mean_km", "min_km"))
  expect_identical(got$mean_km[ord], cd$mean)
  expect_identical(got$min_km[ord], cd$min)
  expect_true(all(is.nan(got$mean_km[setdiff(which(is.na(g)), 5)])))

  # no group is one group; a length-1 group is recycled
  expect_identical(outlier_dist(lon, lat), outlier_dist(lon, lat, group = "all"))
  expect_identical(outlier_dist(lon, lat)$min_km[1:3],
                   cpp_outlier_dist(lon[-5], lat[-5], c(0L, n - 1L), 1L, 0L)$min[1:3])

  # space-time means per group equal separate calls
  time <- as.Date("2020-01-01") + sample(0:3000, n, TRUE)
  st <- spatiotemporal_mean(lon, lat, time, group = g)
  rows <- which(g %in% "a")
  expect_identical(st[rows], cpp_spatiotemporal_mean(lon[rows], lat[rows], as.double(time[rows]),
                                                     FALSE))
  expect_true(all(is.nan(st[is.na(g)])))

  e <- condition_of(outlier_dist(1:3, 1:3, group = c("a", "b")))
  expect_identical(conditionMessage(e), "`group` must have one value per point (3), not 2")
})

test_that("invalid coordinates take no part in the means and get NA", {
  lon <- c(10, 10.5, 11, 500, 10.2, NA, 10.1)
  lat <- c(50, 50.2, 49.8, 50, 95, 50, 50.1)
  ok <- valid_coords(lon, lat)
  got <- outlier_dist(lon, lat)
  clean <- outlier_dist(lon[ok], lat[ok])
  expect_identical(got[ok, ], `row.names<-`(clean, which(ok)))
  expect_identical(got[!ok, ], data.frame(mean_km = rep(NA_real_, 3), min_km = NA_real_,
                                          row.names = which(!ok)))
  # the same for grid cells, in both modes
  for (weighted in c(FALSE, TRUE)) {
    got <- cell_dist(lon, lat, count = 1:7, weighted = weighted)
    clean <- cell_dist(lon[ok], lat[ok], count = which(ok), weighted = weighted)
    expect_identical(got$mean_km[ok], clean$mean_km)
    expect_identical(got$min_km[!ok], rep(NA_real_, 3))
  }
})

test_that("an empty string is a missing group", {
  lon <- c(0, 1, 2, 3, 4, 5)
  lat <- c(0, 0, 1, 1, 0, 2)
  blank <- c("a", "", "a", "b", "", "b")
  na <- c("a", NA, "a", "b", NA, "b")
  expect_identical(outlier_dist(lon, lat, group = blank), outlier_dist(lon, lat, group = na))
  expect_identical(outlier_dist(lon, lat, group = factor(blank)),
                   outlier_dist(lon, lat, group = na))
  expect_identical(outlier_dist(lon, lat, group = blank)$min_km[c(2, 5)], c(Inf, Inf))
  expect_identical(cell_dist(lon, lat, group = blank, weighted = TRUE),
                   cell_dist(lon, lat, group = na, weighted = TRUE))
  expect_identical(spatiotemporal_mean(lon, lat, 1:6, group = blank),
                   spatiotemporal_mean(lon, lat, 1:6, group = na))
})

test_that("the exact outlier test names a group that is too large", {
  n <- 100000
  e <- condition_of(outlier_dist(numeric(n), 0, group = rep(c("small", "huge"), c(1, n - 1))))
  expect_null(e)
  e <- condition_of(outlier_dist(numeric(n), 0, group = "huge"))
  expect_identical(conditionMessage(e), paste(
    "group 'huge' has 100,000 points; the exact test takes at most 99,999 per group",
    "(use cell_dist() on grid cells instead)"))
  # invalid points do not count towards the limit
  expect_null(condition_of(outlier_dist(c(NA, numeric(n - 1)), 0, group = "huge")))
})
