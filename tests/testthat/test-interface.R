# The R layer: classes around handles, print methods, recycling and coercion,
# grouping vectors turned into offsets and back, and errors for wrong input.

square_rings <- function() {
  # feature 1: unit square; feature 2: the square east of it, with a hole
  list(x = c(0, 1, 1, 0, 1, 2, 2, 1, 1.4, 1.6, 1.6, 1.4),
       y = c(0, 0, 1, 1, 0, 0, 1, 1, 0.4, 0.4, 0.6, 0.6),
       ring_start = c(0, 4, 8, 12), ring_feature = c(1, 2, 2))
}

test_that("each object refuses the objects of the other kinds with a clear error", {
  objects <- list(
    point = point_index(1, 1),
    polygon = polygon_index(square_rings(), cell = 0.5),
    counts = counts_store(),
    seen = seen_set()
  )
  calls <- list(
    point = function(x) within_distance(x, 1, 1, dist = 10),
    polygon = function(x) locate_polygon(x, 1, 1),
    counts = function(x) counts_add(x, "a", 1),
    seen = function(x) seen_mark(x, "a")
  )
  what <- c(point = "a point index made by point_index()",
            polygon = "a polygon index made by polygon_index()",
            counts = "a counts store made by counts_store()",
            seen = "a seen set made by seen_set()")
  for (kind in names(calls)) {
    for (other in setdiff(names(objects), kind)) {
      e <- condition_of(calls[[kind]](objects[[other]]))
      expect_s3_class(e, "vantrel_error")
      expect_match(conditionMessage(e), what[[kind]], fixed = TRUE)
    }
    # the bare handle of the right kind is refused too: the class is the check
    e <- condition_of(calls[[kind]](objects[[kind]]$handle))
    expect_match(conditionMessage(e), "not a bare external pointer", fixed = TRUE)
    expect_match(conditionMessage(condition_of(calls[[kind]](NULL))), "not NULL", fixed = TRUE)
  }
  e <- condition_of(nearest_point(objects$counts, 1, 1))
  expect_identical(conditionMessage(e),
                   "`index` must be a point index made by point_index(), not a counts store")
  expect_identical(conditionCall(e), quote(nearest_point(objects$counts, 1, 1)))
})

test_that("print says what an object holds", {
  store <- counts_store(cap = 3)
  counts_add(store, c("a", "a", "b"), key = c(1, 2, 1), lon = 1:3, lat = 0)
  seen <- seen_set()
  seen_mark(seen, c("x", "y", "x"))
  cases <- list(
    list(point_index(c(1, 2, NA), 0), "<point index of 3 reference points>"),
    list(polygon_index(square_rings(), cell = 0.5, names = c("west", "east")),
         "<polygon index of 2 features, 12 edges, 0.5-degree cells over [0, 2] x [0, 1]>"),
    list(store, paste("<counts store of 3 records in 2 groups and 3 (group, key)",
                      "combinations; up to 3 coordinate pairs kept per group>")),
    list(seen, "<seen set of 2 record fingerprints>"),
    list(key_hash(1:8), "<fingerprints of 8 records>")
  )
  for (case in cases) {
    out <- capture.output(res <- print(case[[1]]))
    expect_identical(out[1], case[[2]])
    expect_identical(res, case[[1]])
  }
  expect_match(capture.output(print(cases[[2]][[1]]))[2], "features: west, east")
})

test_that("objects restored from a file print as not valid and fail when used", {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(list(point_index(1, 1), polygon_index(square_rings(), cell = 0.5),
               counts_store(), seen_set()), path)
  back <- readRDS(path)
  for (x in back) expect_match(capture.output(print(x)), "not valid", all = FALSE)
  msg <- "external pointer is not valid"
  expect_error(within_distance(back[[1]], 1, 1, 10), msg, fixed = TRUE)
  expect_error(near_border(back[[2]], 1, 1, 10), msg, fixed = TRUE)
  expect_error(counts_table(back[[3]]), msg, fixed = TRUE)
  expect_error(seen_mark(back[[4]], "a"), msg, fixed = TRUE)
})

test_that("coordinates are recycled and coerced, and bad ones refused", {
  expect_identical(valid_coords(c(0, 200, NA), 10), c(TRUE, FALSE, FALSE))
  expect_identical(valid_coords(0L, c(10L, 100L)), c(TRUE, FALSE))
  expect_identical(geodesic_dist(0, 0, c(0, 1), 0), cpp_geodesic_m(c(0, 0), c(0, 0), c(0, 1), c(0, 0)))
  expect_identical(valid_coords(numeric(), 1), logical())
  expect_identical(valid_coords(NA, NA), FALSE)
  idx <- point_index(c(0, 10), c(0, 10))
  expect_identical(nearest_point(idx, c(1, 9), c(1, 9))$index, c(1L, 2L))

  cases <- list(
    list(quote(valid_coords("1", 2)), "`lon` must be a numeric vector, not a character vector"),
    list(quote(valid_coords(1, factor("a"))), "`lat` must be a numeric vector, not a factor"),
    list(quote(valid_coords(1:3, 1:2)),
         "`lon` (length 3), `lat` (length 2) must have the same length, or length 1"),
    list(quote(valid_coords(numeric(), 1:2)),
         "`lon` (length 0), `lat` (length 2) must have the same length, or length 1"),
    list(quote(geodesic_dist(1, list(1), 1, 1)), "`lat1` must be a numeric vector, not a list"),
    list(quote(within_distance(idx, 1, 1, dist = c(1, 2))),
         "`dist` must be a single number, not a numeric vector of length 2"),
    list(quote(within_distance(idx, 1, 1, dist = 1, threads = "4")),
         "`threads` must be a single number, not a character vector"),
    list(quote(lag_cov(1:5, max_lag = -1)), "`max_lag` must be a whole number at least 0, not -1"),
    list(quote(window_outlier_counts(1:5, window = 1.5)),
         "`window` must be a whole number at least 0, not 1.5"),
    list(quote(counts_store(cap = NA)), "`cap` must be a single number, not a logical vector"),
    list(quote(cell_dist(1, 1, weighted = NA)), "`weighted` must be TRUE or FALSE")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "vantrel_error")
    expect_identical(conditionMessage(e), case[[2]])
    expect_identical(conditionCall(e), case[[1]])
  }
})

test_that("threads are clamped in R and never change a result", {
  set.seed(3)
  lon <- runif(3000, -20, 20)
  lat <- runif(3000, -20, 20)
  g <- sample(letters[1:5], 3000, TRUE)
  idx <- point_index(lon[1:500], lat[1:500])
  ref <- list(within_distance(idx, lon, lat, 50000, threads = 1),
              outlier_dist(lon, lat, g, threads = 1),
              cell_dist(lon, lat, count = 2, group = g, weighted = TRUE, threads = 1))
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
  # reference: sort by group by hand (stable), call the routine, scatter back
  ord <- order(match(g, unique(g[!is.na(g)])), seq_len(n), na.last = NA)
  sizes <- as.vector(table(factor(g[ord], unique(g[!is.na(g)]))))
  start <- c(0L, cumsum(sizes))
  od <- cpp_outlier_dist(lon[ord], lat[ord], start, 2L, 50L)
  want <- data.frame(mean = rep(NaN, n), min = rep(Inf, n))
  want$mean[ord] <- od$mean
  want$min[ord] <- od$min
  expect_identical(outlier_dist(lon, lat, group = g), want)

  w <- runif(n, 0, 5)
  cd <- cpp_cell_dist(lon[ord], lat[ord], w[ord], start, TRUE, 1.5, 2L)
  got <- cell_dist(lon, lat, count = w, group = factor(g), weighted = TRUE, self_dist = 1.5)
  expect_identical(got$mean[ord], cd$mean)
  expect_identical(got$min[ord], cd$min)
  expect_true(all(is.nan(got$mean[is.na(g)])))

  # no group is one group; a length-1 group is recycled
  expect_identical(outlier_dist(lon, lat), outlier_dist(lon, lat, group = "all"))
  expect_identical(outlier_dist(lon, lat)$min[1:3],
                   cpp_outlier_dist(lon, lat, c(0L, n), 1L, 0L)$min[1:3])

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

test_that("the exact outlier test names a group that is too large", {
  n <- 100000
  e <- condition_of(outlier_dist(numeric(n), 0, group = rep(c("small", "huge"), c(1, n - 1))))
  expect_null(e)
  e <- condition_of(outlier_dist(numeric(n), 0, group = "huge"))
  expect_match(conditionMessage(e), "group 'huge' has 100,000 points", fixed = TRUE)
})

test_that("polygon features come back as ids or names, NA for none", {
  idx <- polygon_index(square_rings(), cell = 0.25, names = c("west", "east"))
  lon <- c(0.5, 1.2, 1.5, 3, NA)
  expect_identical(locate_polygon(idx, lon, 0.5), c(1L, 2L, NA, NA, NA))
  expect_identical(locate_polygon(idx, lon, 0.5, value = "name"),
                   c("west", "east", NA, NA, NA))
  expect_identical(near_border(idx, c(0.5, 0.999), 0.5, dist = 1000), c(FALSE, TRUE))
  info <- polygon_info(idx)
  expect_identical(info[c("cell", "n_edges", "n_features")],
                   list(cell = 0.25, n_edges = 12, n_features = 2L))

  no_names <- polygon_index(square_rings(), cell = 0.5)
  expect_error(locate_polygon(no_names, 0.5, 0.5, value = "name"), "no feature names")
  expect_error(polygon_index(square_rings(), names = "one"),
               "one name per feature (2), not 1", fixed = TRUE)
  bad <- square_rings()
  bad$ring_start <- c(0, 4, 20, 12)
  expect_error(polygon_index(bad), "must rise from 0 to at most 12")
  expect_error(polygon_index(data.frame(x = 1)), "must be an sf or sfc object")
  expect_error(polygon_index(square_rings(), cell = 0), "positive number of degrees")
})

test_that("sf polygons and maps are accepted", {
  skip_if_not_installed("sf")
  skip_if_not_installed("spData")
  world <- polygon_index(spData::world, names = "name_long")
  expect_identical(locate_polygon(world, c(2.35, 13.4, -30), c(48.86, 52.52, 40), value = "name"),
                   c("France", "Germany", NA))
  skip_if_not_installed("maps")
  m <- maps::map("world", regions = c("France", "Italy"), fill = TRUE, plot = FALSE)
  both <- polygon_index(m)
  expect_identical(is.na(locate_polygon(both, c(2.35, 12.5, -30), c(48.86, 41.9, 40))),
                   c(FALSE, FALSE, TRUE))
})

test_that("counts keep group names, hash string keys and survive a file", {
  store <- counts_store(cap = 2)
  new <- counts_add(store, group = factor(c("b", "a", "b")), key = c("k1", "k2", "k1"),
                    lon = c(1, 2, 3), lat = 0)
  expect_identical(new, c(TRUE, TRUE, FALSE))
  tab <- counts_table(store)
  expect_identical(tab$group, c("b", "a"))
  expect_identical(tab$key, hash_strings(c("k1", "k2")))
  expect_identical(tab$count, c(2, 1))
  expect_identical(counts_groups(store), data.frame(group = c("b", "a"), points = c(2L, 1L)))
  expect_identical(counts_add(store, "a", key = 5), TRUE)

  path <- tempfile(fileext = ".vtc")
  on.exit(unlink(path))
  expect_identical(counts_save(store, path), path)
  back <- counts_load(path)
  expect_s3_class(back, "vantrel_counts_store")
  expect_identical(counts_table(back, keys = c("k1", "k2")), counts_table(store))
  expect_identical(back$cap, 2L)

  cases <- list(
    list(quote(counts_add(store, NA_character_, 1)), "`group` must not be missing"),
    list(quote(counts_add(store, "a", -1)), "`key` must hold whole numbers from 0 to 2147483647"),
    list(quote(counts_add(store, "a", NA)), "`key` must not be missing"),
    list(quote(counts_add(store, "a", 1, lon = 1)), "give both `lon` and `lat`, or neither"),
    list(quote(counts_add(store, c("a", "b"), 1:3)),
         "`group` (length 2), `key` (length 3) must have the same length, or length 1"),
    list(quote(counts_save(store, c("a", "b"))), "`path` must be a single file path")
  )
  for (case in cases) expect_identical(conditionMessage(condition_of(eval(case[[1]]))), case[[2]])
  expect_identical(counts_table(store), counts_table(back, keys = c("k1", "k2")))
})

test_that("key fingerprints take factors by label, dates by value, and mark duplicates", {
  a <- data.frame(sp = factor(c("x", "y"), levels = c("x", "y")), d = as.Date(c("2020-01-01", "2021-01-01")))
  b <- data.frame(sp = factor(c("y", "x"), levels = c("y", "x")), d = as.Date(c("2021-01-01", "2020-01-01")))
  expect_identical(as.data.frame(unclass(key_hash(a))), as.data.frame(unclass(key_hash(b[2:1, ]))))
  expect_identical(unclass(key_hash(a))$h1, cpp_key_hash(list(c("x", "y"), as.double(a$d)))$h1)
  expect_identical(key_hash(a$sp, a$d), key_hash(a))
  expect_identical(key_hash(list(a$sp, a$d)), key_hash(a))

  seen <- seen_set()
  expect_identical(seen_mark(seen, a), c(FALSE, FALSE))
  expect_identical(seen_mark(seen, key_hash(b)), c(TRUE, TRUE))
  expect_identical(seen_mark(seen, data.frame(sp = c("x", "x"), d = a$d[c(1, 1)])), c(TRUE, TRUE))
  expect_identical(cpp_seen_size(seen$handle), 2)

  expect_identical(hash_strings(c("", "abc", NA)), c(18652613L, 440920331L, NA))
  latin <- iconv("\u00e9", "UTF-8", "latin1")
  expect_identical(hash_strings(latin), hash_strings("\u00e9"))
  expect_identical(hash_strings(latin, utf8 = FALSE), 1812687940L)

  expect_error(key_hash(), "at least one key column")
  expect_error(key_hash(1:2, 1:3), "one length, not 2, 3")
  expect_error(key_hash(list(1, list(2))), "key column 2 must be numeric")
  expect_error(hash_strings(1), "must be a character vector, not a numeric vector")
})

test_that("series helpers check their arguments in R", {
  expect_identical(lag_cov(c(1, 2, 3, 4, 5), 1), 5 / 3)
  expect_identical(window_outlier_counts(c(1, 1, 1, 1, 10), window = 4), c(0L, 0L, 0L, 0L, 1L))
  expect_identical(spatiotemporal_mean(c(0, 1), 0, c(0, 10), planar = TRUE), c(1, 1))
  t <- as.POSIXct(c("2020-01-01", "2020-01-02"), tz = "UTC")
  expect_identical(spatiotemporal_mean(c(0, 1), 0, t),
                   cpp_spatiotemporal_mean(c(0, 1), c(0, 0), as.double(t), FALSE))
})
