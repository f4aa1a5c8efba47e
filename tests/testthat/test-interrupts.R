# Long calls stop at an interrupt. Each case is a call that runs for minutes
# on one core and for tens of seconds on 15: a child R session starts it,
# gets SIGINT shortly after, must answer with R's interrupt within a few
# seconds, and must then work as before.

# Calls of the child; `marker` is created just before the long .Call starts.
long_calls <- list(
  spatiotemporal_mean = function(marker) {
    set.seed(1)
    n <- 2e4
    x <- runif(n, -180, 180); y <- runif(n, -90, 90); time <- runif(n, 0, 365)
    file.create(marker)
    cpp_spatiotemporal_mean(x, y, time, FALSE)
  },
  outlier_dist_one_thread = function(marker) {
    set.seed(2)
    n <- 6e4
    lon <- runif(n, -180, 180); lat <- runif(n, -90, 90)
    file.create(marker)
    cpp_outlier_dist(lon, lat, c(0L, n), 1L, 1e5L)
  },
  outlier_dist_big_group = function(marker) {
    set.seed(3)
    n <- 99999L
    lon <- runif(n, -180, 180); lat <- runif(n, -90, 90)
    file.create(marker)
    cpp_outlier_dist(lon, lat, c(0L, n), cpp_max_threads(), 2L)
  },
  outlier_dist_small_groups = function(marker) {
    # groups just below the R default big_group, one group per task
    set.seed(4)
    n <- 1999L * 2500L
    lon <- runif(n, -180, 180); lat <- runif(n, -90, 90)
    file.create(marker)
    cpp_outlier_dist(lon, lat, seq(0L, n, by = 1999L), cpp_max_threads(), 2000L)
  },
  cell_dist = function(marker) {
    set.seed(5)
    n <- 2e5
    cx <- runif(n, -180, 180); cy <- runif(n, -90, 90)
    file.create(marker)
    cpp_cell_dist(cx, cy, rep(1, n), c(0L, n), FALSE, 0, cpp_max_threads())
  },
  lag_cov = function(marker) {
    set.seed(6)
    x <- rnorm(1e6)
    file.create(marker)
    cpp_lag_cov(x, 20000L)
  },
  window_outlier_counts = function(marker) {
    set.seed(7)
    x <- rnorm(2e6)
    file.create(marker)
    cpp_window_outlier_counts(x, 10000L, 1.5)
  }
)

test_that("long calls stop within seconds of an interrupt and leave the session usable", {
  skip_under_valgrind()
  skip_on_os("windows")
  limit_s <- if (under_sanitizer()) 15 else 5
  rs <- callr::r_session$new()
  on.exit(rs$kill(), add = TRUE)
  rs$run(function(libs) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(Vantrel))
  }, list(.libPaths()))
  for (name in names(long_calls)) {
    marker <- tempfile("vtl-started")
    rs$call(long_calls[[name]], list(marker), package = "Vantrel")
    waited <- 0
    while (!file.exists(marker) && waited < 60) {
      Sys.sleep(0.05)
      waited <- waited + 0.05
    }
    expect_true(file.exists(marker), info = name)
    Sys.sleep(0.3)  # well inside the .Call
    sent <- Sys.time()
    rs$interrupt()
    state <- rs$poll_process(limit_s * 1000)
    took <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    if (!identical(state, "ready")) {
      fail(sprintf("%s: no answer %.0f s after the interrupt", name, took))
      break  # the session is still busy with the call
    }
    out <- rs$read()
    expect_s3_class(out$error$parent, "interrupt")
    expect_null(out$result)
    expect_lt(took, limit_s)
    unlink(marker)
    # the next calls work, the package's included
    expect_identical(rs$run(function() 1 + 1), 2, info = name)
    expect_identical(rs$run(function() Vantrel:::cpp_spatiotemporal_mean(c(0, 1), c(0, 0),
                                                                          c(0, 10), TRUE)),
                     c(1, 1), info = name)
    expect_identical(rs$run(function() Vantrel:::cpp_outlier_dist(c(0, 1, 0), c(0, 0, 0),
                                                                   c(0L, 3L), 2L, 2L)$min),
                     rs$run(function() Vantrel:::cpp_outlier_dist(c(0, 1, 0), c(0, 0, 0),
                                                                   c(0L, 3L), 1L, 2L)$min),
                     info = name)
  }
})
