# Thread invariance of the parallel routines, on inputs that span many chunks
# of their schedule, so that several threads really share the work. The
# routines' own test files do this for cpp_point_within (5 chunks of 1024),
# cpp_polygon_near (8 chunks of 256), cpp_outlier_dist (10 groups, groups of
# up to 500 points split into rows) and cpp_cell_dist (32 chunks of 16);
# cpp_polygon_locate's own checks fit in one chunk of 4096, so it is here.
# Thread requests: 1, 2 and the machine's maximum, plus 0, -1, NA (one
# thread) and a request above the maximum (clamped).

thread_requests <- function() c(thread_counts(), 0L, -1L, NA_integer_, 4096L)

expect_thread_invariant <- function(run) {
  one <- run(1L)
  for (t in thread_requests()) expect_identical(run(t), one, info = paste("threads =", t))
  invisible(one)
}

test_that("cpp_polygon_locate is identical for every thread count (chunks of 4096)", {
  # two features, one with a hole, on a coarse grid
  x <- c(0, 40, 40, 0, 0, 10, 20, 20, 10, 10, 60, 90, 75, 60)
  y <- c(0, 0, 30, 30, 0, 10, 10, 20, 20, 10, -20, -20, 10, -20)
  h <- cpp_polygon_index(x, y, c(0L, 5L, 10L, 14L), c(1L, 1L, 2L), 2.5, c(-10, 100, -30, 40))
  set.seed(3)
  n <- 4096 * 6 + 5
  lon <- runif(n, -15, 105)
  lat <- runif(n, -35, 45)
  lon[1:3] <- c(NA, NaN, -Inf)
  located <- expect_thread_invariant(function(t) cpp_polygon_locate(h, lon, lat, t))
  expect_true(all(c(0L, 1L, 2L) %in% located))
})

test_that("a forked child runs its parallel loops on one thread, after the parent's team", {
  skip_on_os("windows")
  skip_under_valgrind()
  skip_if(cpp_max_threads() < 2L, "one thread only: no team to lose in a fork")
  out <- callr::r(function(libs) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(Vantrel))
    set.seed(1)
    lon <- runif(3000, -10, 10)
    lat <- runif(3000, -10, 10)
    run <- function(t) Vantrel:::cpp_outlier_dist(lon, lat, c(0L, 1500L, 3000L), t, 1000L)
    parent <- run(2L)  # the parent's thread team now exists
    child <- parallel::mclapply(1:2, function(i)
      list(result = run(2L), max = max_threads(), default = default_threads()),
      mc.cores = 2)
    list(one = run(1L), parent = parent, child = child, parent_max = max_threads())
  }, args = list(.libPaths()), timeout = if (under_sanitizer()) 120 else 30)
  expect_identical(out$parent, out$one)
  for (child in out$child) {
    expect_identical(child$result, out$one)
    expect_identical(child$max, 1L)
    expect_identical(child$default, 1L)
  }
  expect_gte(out$parent_max, 2L)  # the parent keeps its team
})

test_that("default_threads() is at most the processors the process may use", {
  skip_under_valgrind()
  check <- function(libs) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(Vantrel))
    set.seed(2)
    lon <- runif(2000, -10, 10)
    lat <- runif(2000, -10, 10)
    list(default = default_threads(), max = max_threads(),
         cores = parallelly::availableCores(),
         same = identical(outlier_dist(lon, lat, group = rep(1:4, each = 500)),
                          outlier_dist(lon, lat, group = rep(1:4, each = 500), threads = 1)),
         option = { options(Vantrel.threads = 3L); default_threads() })
  }
  # the runtime alone would start 2000 threads
  out <- callr::r(check, args = list(.libPaths()), env = c(callr::rcmd_safe_env(),
                                                           OMP_NUM_THREADS = "2000"))
  expect_identical(out$max, 2000L)
  expect_lte(out$default, out$cores)
  expect_lte(out$default, parallel::detectCores())
  expect_gte(out$default, 1L)
  expect_true(out$same)
  expect_identical(out$option, 3L)

  # two processors by affinity: the first two this process may use
  skip_if(!nzchar(Sys.which("taskset")), "no taskset")
  status <- readLines("/proc/self/status")
  allowed <- sub("^Cpus_allowed_list:\\s*", "", grep("^Cpus_allowed_list:", status, value = TRUE))
  cpus <- unlist(lapply(strsplit(allowed, ",")[[1]], function(r) {
    b <- as.integer(strsplit(r, "-")[[1]])
    seq(b[1], b[length(b)])
  }))
  skip_if(length(cpus) < 2L, "fewer than two processors")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf("check <- %s", paste(deparse(check), collapse = "\n")),
               sprintf("out <- check(%s)", paste(deparse(.libPaths()), collapse = "")),
               "cat(out$default, out$max, out$same, '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  said <- system2("taskset", c("-c", paste(cpus[1:2], collapse = ","), rscript, script),
                  stdout = TRUE, env = "OMP_NUM_THREADS=2000")
  expect_identical(strsplit(trimws(tail(said, 1)), " ")[[1]], c("2", "2000", "TRUE"))
})
