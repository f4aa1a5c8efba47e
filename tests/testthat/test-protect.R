# Protection check: every routine and every handle kind, on small inputs,
# under gctorture(TRUE). The collector then runs at every allocation, so an R
# object that a routine holds without protection is collected and reused at
# once; the results (or error messages) must equal those of a normal run.

torture_calls <- c(
  unname(Map(make_call, names(valid_calls), valid_calls)),
  list(
    # the error paths build their conditions under the collector too
    quote(cpp_valid_coords(1, 1:2)),
    quote(cpp_valid_coords("a", 1)),
    quote(cpp_lag_cov(1, c(2L, 4L))),
    quote(cpp_key_hash(list(1:2, 1:3))),
    quote(cpp_point_within(NULL, lon, lat, 1, 1L)),
    quote(cpp_point_nearest(revived_kd, lon, lat)),
    quote(cpp_polygon_info(revived_poly)),
    quote(cpp_counts_table(revived_counts)),
    quote(cpp_seen_mark(revived_seen, 1L, 2L, 3L, 4L)),
    quote(cpp_polygon_locate(kd, lon, lat, 1L)),
    quote(cpp_counts_groups(seen)),
    quote(cpp_seen_mark(counts, 1L, 2L, 3L, 4L)),
    quote(cpp_point_within(foreign, lon, lat, 1, 1L)),
    # handles made, used and collected within one call
    quote({
      h <- cpp_point_index(c(lon, 5), c(lat, 5))
      r <- list(cpp_point_nearest(h, lon, lat), cpp_point_within(h, lon, lat, 1e5, 2L))
      rm(h)
      gc()
      r
    }),
    quote({
      h <- cpp_polygon_index(c(0, 3, 3, 0), c(0, 0, 3, 3), c(0L, 4L), 2L, 0.5, c(-10, 10, -10, 10))
      r <- list(cpp_polygon_locate(h, c(1, 5), c(1, 5), 2L),
                cpp_polygon_near(h, c(1, 5), c(1, 5), 2e5, 2L), cpp_polygon_info(h))
      rm(h)
      gc()
      r
    }),
    quote({
      s <- cpp_counts_new(2L)
      f <- file.path(dir, "torture.vtl")
      r <- list(cpp_counts_add(s, c("g", "h", "g", "g"), c(4L, 5L, 4L, 6L), lon, lat),
                cpp_counts_add(s, "h", 5L, numeric(0), numeric(0)),
                cpp_counts_groups(s), cpp_counts_table(s))
      cpp_counts_save(s, f)
      l <- cpp_counts_load(f)
      r <- c(r, list(cpp_counts_groups(l), cpp_counts_table(l)))
      rm(s, l)
      gc()
      r
    }),
    quote({
      s <- cpp_seen_new()
      k <- cpp_key_hash(list(c("a", "b", "a"), c(1, 2, 1)))
      r <- list(k, cpp_seen_mark(s, k$h1, k$h2, k$h3, k$h4),
                cpp_seen_mark(s, k$h1, k$h2, k$h3, k$h4))
      rm(s)
      gc()
      r
    }),
    quote(cpp_outlier_dist(c(lon, lon), c(lat, lat), c(0L, 3L, 8L), 2L, 0L)),
    quote(cpp_cell_dist(lon, lat, c(1, 2, 0, 3), c(0L, 4L), FALSE, 0, 2L))
  )
)

test_that("every routine and handle kind runs clean under valgrind (small calls)", {
  skip_if_not(under_valgrind(), "runs under valgrind only")
  expect_no_breakage(torture_calls, run_calls_here(torture_calls))
})

test_that("results are the same with the collector running at every allocation", {
  skip_under_valgrind()
  plain <- run_calls(torture_calls, keep_values = TRUE)
  tortured <- run_calls(torture_calls, keep_values = TRUE, torture = TRUE)
  expect_no_breakage(torture_calls, plain)
  expect_no_breakage(torture_calls, tortured)
  for (i in seq_along(torture_calls)) {
    info <- deparse_call(torture_calls[[i]])
    expect_identical(tortured[[i]], plain[[i]], info = info)
    expect_identical(attr(tortured, "values")[i], attr(plain, "values")[i], info = info)
  }
})
