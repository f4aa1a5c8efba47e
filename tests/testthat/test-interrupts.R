# Long calls stop at an interrupt. Each case is a call that runs for well
# over 10 s (the threaded ones for minutes on one core and for tens of
# seconds on 15): a child R session starts it, gets SIGINT shortly after,
# must answer with R's interrupt within a few seconds, and must then work as
# before. The calls that add records keep those before the interrupt.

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
  },
  # The sequential loops, each sized to run well over 10 s on one core.
  point_index = function(marker) {
    set.seed(8)
    n <- 1.2e7
    lon <- runif(n, -180, 180); lat <- runif(n, -90, 90)
    file.create(marker)
    cpp_point_index(lon, lat)
  },
  point_nearest = function(marker) {
    # every reference point is as near to the pole: each query scans them all
    m <- 1e4
    kd <- cpp_point_index(seq(-180, 180, length.out = m + 1)[-1], rep(60, m))
    n <- 4e5
    file.create(marker)
    cpp_point_nearest(kd, rep(0, n), rep(90, n))
  },
  geodesic_m = function(marker) {
    # nearly antipodal pairs: none converges, each takes 200 iterations
    set.seed(9)
    n <- 1.2e6
    lon <- runif(n, -180, 180); lat <- runif(n, -0.5, 0.5)
    file.create(marker)
    cpp_geodesic_m(lon, lat, lon + 179.8, -lat)
  },
  polygon_index = function(marker) {
    # nested rectangles, the outermost with the largest id: each row of the
    # parity scan toggles every feature in and out of a sorted set
    f <- 4e4
    rows <- 150
    w <- (1:f) / 100
    x <- as.vector(rbind(-w, w, w, -w))
    y <- rep(c(0, 0, rows, rows), f)
    file.create(marker)
    cpp_polygon_index(x, y, as.integer(seq(0, 4 * f, by = 4)), 1:f, 1,
                      c(-f / 100 - 1, f / 100 + 1, 0, rows))
  },
  seen_mark = function(marker) {
    # Fingerprints that all hash alike, so each record scans the run before
    # it: lo = j and hi = j * 0x9e3779b97f4a7c15 mod 2^64 (the set's hash is
    # hi XOR lo * that), for the j whose product lies below 2^62, as hi must.
    # The product is taken in 16-bit limbs, exact in doubles.
    n <- 2e5
    j <- seq_len(5 * n)
    p <- outer(j, c(0x7c15, 0x7f4a, 0x79b9, 0x9e37))  # the factor's limbs, lowest first
    for (i in 1:3) {
      p[, i + 1] <- p[, i + 1] + p[, i] %/% 65536
      p[, i] <- p[, i] %% 65536
    }
    p[, 4] <- p[, 4] %% 65536
    j <- which(p[, 4] < 16384)[seq_len(n)]
    p <- p[j, ]
    keys <- list(h1 = as.integer(p[, 4] * 131072 + p[, 3] * 2 + p[, 2] %/% 32768),
                 h2 = as.integer((p[, 2] %% 32768) * 65536 + p[, 1]),
                 h3 = integer(n), h4 = as.integer(j))
    assign("kept", list(set = cpp_seen_new(), keys = keys), envir = globalenv())
    file.create(marker)
    cpp_seen_mark(kept$set, keys$h1, keys$h2, keys$h3, keys$h4)
  },
  key_hash = function(marker) {
    # long text, hashed row by row (R itself stops a translation from Latin-1)
    text <- rep(strrep("a", 20000), 1.2e6)
    file.create(marker)
    cpp_key_hash(list(text))
  },
  counts_add = function(marker) {
    # one group keeping every pair: each record compares with all kept
    n <- 2e5
    store <- cpp_counts_new(n)
    assign("kept", list(store = store), envir = globalenv())
    file.create(marker)
    cpp_counts_add(store, rep("g", n), seq_len(n) - 1L, seq_len(n) / 1024, rep(0, n))
  }
)

# After an interrupt, the records before the one under way are applied and no
# later one is. Each check runs in the child and returns TRUE.
kept_records <- list(
  seen_mark = function() {
    k <- Vantrel:::cpp_seen_size(kept$set)
    h <- kept$keys
    again <- function(i) Vantrel:::cpp_seen_mark(kept$set, h$h1[i], h$h2[i], h$h3[i], h$h4[i])
    first <- seq_len(min(k, 2000))
    k > 0 && k < length(h$h1) && all(again(first)) && !any(again(k + 1:10)) &&
      Vantrel:::cpp_seen_size(kept$set) == k + 10
  },
  counts_add = function() {
    info <- Vantrel:::cpp_counts_info(kept$store)
    k <- info$records
    tab <- Vantrel:::cpp_counts_table(kept$store)
    k > 0 && k < 2e5 && info$entries == k && info$groups == 1 &&
      identical(tab$key, seq_len(k) - 1L) && all(tab$count == 1) &&
      Vantrel:::cpp_counts_groups(kept$store)$points == k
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
    if (!is.null(kept_records[[name]]))
      expect_true(rs$run(kept_records[[name]]), info = name)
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
