# Helpers for the robustness checks: a child R process that runs a list of
# calls one after another under a watchdog, so that a crash, a hang or a
# runaway allocation is pinned on the call that caused it.

under_sanitizer <- function() nzchar(Sys.getenv("VANTREL_SANITIZER"))
under_valgrind <- function() nzchar(Sys.getenv("VANTREL_VALGRIND"))

# Checks that need child processes gain nothing under valgrind, which does
# not follow the children; some run their calls in the test process instead.
skip_under_valgrind <- function() {
  if (under_valgrind()) skip("child processes run without valgrind")
}

# Fixtures and handles of every kind, built in the child before its calls run.
# `dir` is the child's scratch folder (also its working directory).
child_fixtures <- quote({
  lon <- c(0, 10, -170.5, 179.9)
  lat <- c(0, 20, 80, -45)
  try_make <- function(code) tryCatch(code, error = function(e) NULL)
  kd <- try_make(cpp_point_index(lon, lat))
  poly <- try_make(cpp_polygon_index(c(0, 10, 10, 0, 0, 2, 4, 4, 2, 2),
                                     c(0, 0, 10, 10, 0, 2, 2, 4, 4, 2),
                                     c(0L, 5L, 10L), c(1L, 1L), 1, c(-180, 180, -90, 90)))
  counts <- try_make(cpp_counts_new(3L))
  try_make(cpp_counts_add(counts, c("a", "b", "a", "a"), c(1L, 2L, 1L, 3L), lon, lat))
  seen <- try_make(cpp_seen_new())
  keys <- try_make(cpp_key_hash(list(c(1, 2, 1, NA), c("x", "y", "x", NA), c(1L, 2L, 1L, 4L))))
  if (is.null(keys)) keys <- list(h1 = 1:4, h2 = 2:5, h3 = 3:6, h4 = 4:7)
  try_make(cpp_seen_mark(seen, keys$h1, keys$h2, keys$h3, keys$h4))
  counts_file <- file.path(dir, "store.vtl")
  try_make(cpp_counts_save(counts, counts_file))
  revive <- function(h) {
    f <- tempfile(tmpdir = dir)
    saveRDS(h, f)
    readRDS(f)
  }
  revived_kd <- revive(kd)
  revived_poly <- revive(poly)
  revived_counts <- revive(counts)
  revived_seen <- revive(seen)
  # a live external pointer that no routine of this package made
  foreign <- getNativeSymbolInfo("_Vantrel_cpp_valid_coords", "Vantrel")$address
  null_pointer <- revive(foreign)
})

# A valid call of every registered routine. Symbols name the fixtures of
# child_fixtures (helper-reliability.R).
valid_calls <- list(
  cpp_valid_coords = alist(lon, lat),
  cpp_point_index = alist(lon, lat),
  cpp_point_within = alist(kd, lon, lat, 1e6, 2L),
  cpp_point_nearest = alist(kd, lon, lat),
  cpp_geodesic_m = alist(lon, lat, rev(lon), rev(lat)),
  cpp_polygon_index = alist(c(0, 10, 10, 0, 0), c(0, 0, 10, 10, 0), c(0L, 5L), 1L, 1,
                            c(-180, 180, -90, 90)),
  cpp_polygon_locate = alist(poly, lon, lat, 2L),
  cpp_polygon_near = alist(poly, lon, lat, 1e5, 2L),
  cpp_max_threads = alist(),
  cpp_polygon_info = alist(poly),
  cpp_counts_new = alist(5L),
  cpp_counts_add = alist(counts, c("a", "c", "c", "d"), c(1L, 2L, 2L, 0L), lon, lat),
  cpp_counts_groups = alist(counts),
  cpp_counts_table = alist(counts),
  cpp_counts_save = alist(counts, file.path(dir, "saved.vtl")),
  cpp_counts_load = alist(counts_file),
  cpp_hash_strings = alist(c("a", "bb", NA, "")),
  cpp_key_hash = alist(list(c(1, 2, NaN), c("a", NA, "c"), c(TRUE, FALSE, NA))),
  cpp_seen_new = alist(),
  cpp_seen_mark = alist(seen, keys$h1, keys$h2, keys$h3, keys$h4),
  cpp_outlier_dist = alist(lon, lat, c(0L, 1L, 4L), 2L, 2L),
  cpp_cell_dist = alist(lon, lat, c(1, 2, 0, 3), c(0L, 2L, 4L), TRUE, 1.3, 2L),
  cpp_lag_cov = alist(c(1, 2, 3, 4, 5, 6), 3L),
  cpp_window_outlier_counts = alist(c(1, 1, 1, 1, 10, NA, 3), 3L, 1.5),
  cpp_spatiotemporal_mean = alist(lon, lat, c(1, 5, 2, 9), FALSE),
  cpp_counts_info = alist(counts),
  cpp_seen_size = alist(seen)
)

handle_routines <- c("cpp_point_within", "cpp_point_nearest", "cpp_polygon_locate",
                     "cpp_polygon_near", "cpp_polygon_info", "cpp_counts_add",
                     "cpp_counts_groups", "cpp_counts_table", "cpp_counts_save",
                     "cpp_seen_mark", "cpp_counts_info", "cpp_seen_size")
handle_kind_of <- c(cpp_point_within = "kd", cpp_point_nearest = "kd",
                    cpp_polygon_locate = "poly", cpp_polygon_near = "poly",
                    cpp_polygon_info = "poly", cpp_counts_add = "counts",
                    cpp_counts_groups = "counts", cpp_counts_table = "counts",
                    cpp_counts_save = "counts", cpp_seen_mark = "seen",
                    cpp_counts_info = "counts", cpp_seen_size = "seen")

# Runs `calls` (a list of language objects) in a child R process, in an
# environment prepared by `fixtures`, and returns one outcome per call: a list
# of `status` ("value", "error", "crash", "hang", "memory") and `text` (the
# error message, or what the child printed before it died). After a crash,
# hang or runaway allocation the remaining calls go on in a new child.
# `torture`: run each call under gctorture(TRUE). `keep_values`: attach the
# values (handles shown as "<handle>") as attribute "values", when the child
# got through all calls.
run_calls <- function(calls, fixtures = child_fixtures,
                      timeout = if (under_sanitizer()) 120 else 30,
                      rss_limit_mb = 6144, torture = FALSE, keep_values = FALSE) {
  child <- function(calls, fixtures, first, progress, dir, libs, torture, keep_values) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(Vantrel))
    mem.maxVSize(4096)  # a huge R result fails as an R error, not the machine
    env <- new.env(parent = asNamespace("Vantrel"))
    env$dir <- dir
    eval(fixtures, env)
    note <- function(...) cat(..., "\n", sep = "\t", file = progress, append = TRUE)
    # handles differ from run to run; values are compared without them
    strip <- function(v) {
      if (typeof(v) == "externalptr") return("<handle>")
      if (is.list(v)) v[] <- lapply(v, strip)
      v
    }
    values <- list()
    note("ready")
    for (i in seq(first, length.out = length(calls) - first + 1)) {
      note("start", i)
      out <- tryCatch(
        withCallingHandlers({
          # collect at every allocation, so an unprotected object is reused at once
          gctorture(torture)
          value <- eval(calls[[i]], env)
          gctorture(FALSE)
          if (keep_values) values[i] <- list(strip(value))
          "value"
        }, warning = function(w) invokeRestart("muffleWarning")),
        error = function(e) {
          gctorture(FALSE)
          paste("error", gsub("[\t\n]", " ", conditionMessage(e)), sep = "\t")
        })
      note("done", i, out)
    }
    if (keep_values) saveRDS(values, file.path(dir, "values.rds"))
    invisible(NULL)
  }
  outcomes <- vector("list", length(calls))
  first <- 1L
  while (first <= length(calls)) {
    dir <- tempfile("vtl-child")
    dir.create(dir)
    progress <- file.path(dir, "progress")
    file.create(progress)
    proc <- callr::r_bg(child, args = list(calls, fixtures, first, progress, dir,
                                           .libPaths(), torture, keep_values),
                        wd = dir, stdout = file.path(dir, "output"), stderr = "2>&1",
                        supervise = TRUE)
    seen_lines <- 0L
    current <- NA_integer_
    last_change <- Sys.time()
    ended <- NULL
    repeat {
      proc$wait(50)
      alive <- proc$is_alive()  # before reading, so nothing written before the end is missed
      lines <- complete_lines(progress)
      if (length(lines) > seen_lines) {
        for (line in lines[(seen_lines + 1):length(lines)]) {
          f <- strsplit(line, "\t", fixed = TRUE)[[1]]
          if (f[1] == "start") current <- as.integer(f[2])
          if (f[1] == "done" && length(f) >= 3) {
            outcomes[[as.integer(f[2])]] <- list(status = f[3],
                                                 text = if (length(f) > 3) f[4] else "")
            current <- NA_integer_
          }
        }
        seen_lines <- length(lines)
        last_change <- Sys.time()
      }
      if (!alive) break
      if (difftime(Sys.time(), last_change, units = "secs") > timeout) {
        ended <- "hang"
        break
      }
      rss <- tryCatch(proc$get_memory_info()[["rss"]], error = function(e) 0)
      if (rss > rss_limit_mb * 2^20) {
        ended <- "memory"
        break
      }
    }
    if (proc$is_alive()) proc$kill()
    proc$wait(2000)
    said <- summary_of(readLines(file.path(dir, "output"), warn = FALSE))
    if (keep_values && file.exists(file.path(dir, "values.rds")))
      attr(outcomes, "values") <- readRDS(file.path(dir, "values.rds"))
    unlink(dir, recursive = TRUE)
    if (!length(lines) || !identical(lines[1], "ready\t")) {
      stop("the child died while building its fixtures:\n", said)
    }
    if (is.na(current)) {
      done <- which(!vapply(outcomes, is.null, logical(1)))
      if (length(done) && max(done) == length(calls)) {
        status <- proc$get_exit_status()
        # a crash after the last call (a finalizer at the final collection, say)
        if (is.null(ended) && !identical(status, 0L))
          attr(outcomes, "exit") <- sprintf("child exited with status %s:\n%s", status, said)
        break
      }
      current <- if (length(done)) max(done) + 1L else first
    }
    outcomes[[current]] <- list(status = if (is.null(ended)) "crash" else ended, text = said)
    first <- current + 1L
  }
  outcomes
}

# The lines of a file that the child has finished writing (a line still being
# written has no newline yet).
complete_lines <- function(path) {
  size <- file.size(path)
  if (is.na(size) || size == 0) return(character(0))
  text <- readChar(path, size, useBytes = TRUE)
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  if (!endsWith(text, "\n")) lines <- head(lines, -1)
  lines
}

# The same as run_calls, in this process: for valgrind, which does not follow
# child processes. A crash here ends the whole run.
run_calls_here <- function(calls, fixtures = child_fixtures) {
  env <- new.env(parent = asNamespace("Vantrel"))
  env$dir <- tempfile("vtl-here")
  dir.create(env$dir)
  on.exit(unlink(env$dir, recursive = TRUE))
  eval(fixtures, env)
  lapply(calls, function(call) tryCatch(
    withCallingHandlers({ eval(call, env); list(status = "value", text = "") },
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) list(status = "error", text = conditionMessage(e))))
}

# The head and tail of what a dead child printed, lines cut short.
summary_of <- function(lines) {
  if (length(lines) > 12) lines <- c(head(lines, 8), "...", tail(lines, 3))
  paste(substr(lines, 1, 240), collapse = "\n")
}

# A call to `routine` with the given argument list (values or symbols).
make_call <- function(routine, args) as.call(c(list(as.name(routine)), args))

# One line per outcome that is neither a value nor an error.
broken <- function(calls, outcomes) {
  bad <- vapply(outcomes, function(o) !o$status %in% c("value", "error"), logical(1))
  c(vapply(which(bad), function(i)
    sprintf("%s -> %s\n%s", deparse_call(calls[[i]]), outcomes[[i]]$status,
            outcomes[[i]]$text), character(1)),
    attr(outcomes, "exit"))
}

# Every call returned or raised an R error; otherwise name each that did not.
expect_no_breakage <- function(calls, outcomes) {
  bad <- broken(calls, outcomes)
  expect(length(bad) == 0,
         sprintf("%d of %d calls did not end normally:\n%s", length(bad), length(calls),
                 paste(bad, collapse = "\n\n")))
}

deparse_call <- function(call) paste(deparse(call, width.cutoff = 200L), collapse = "")

# Bad values for the argument sweeps (test-sweep.R for the routines,
# test-interface-checks.R for the exported functions).
sweep_values <- list(
  "NULL" = NULL, character = "x", list = list(1, "a"), "length 0" = numeric(0),
  "length 2" = c(1, 2), "NA" = NA, "NaN" = NaN, "Inf" = Inf, "-1" = -1,
  "large" = 2147483647, "huge" = 1e300, "tiny" = 5e-324
)

# Atomic bad values are also tried at the length of the argument they replace,
# so that length checks pass and the value reaches the function's own code.
recycled_values <- sweep_values[c("character", "NA", "NaN", "Inf", "-1", "large", "huge",
                                  "tiny")]

is_literal_scalar <- function(arg) !is.language(arg) && length(arg) == 1

# Memory-limit tests: a child process caps its own memory with prlimit, so
# that the next allocation of a call fails, then lifts the cap. Skipped where
# prlimit is missing and under a preloaded runtime (sanitizers and valgrind
# reserve address space of their own, or abort instead of failing).
skip_without_memory_limits <- function() {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("callr")
  skip_if(!nzchar(Sys.which("prlimit")), "needs prlimit")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "runs only without a preloaded runtime")
}

# Runs `code(limit)` in a child R process with the package loaded and returns
# its value. limit(kind, margin) caps the child's address space ("as",
# against VmSize) or its data segment ("data", against VmData) at their
# current size plus `margin` bytes, and returns whether the cap was set;
# limit(kind) lifts the cap. `env`: further environment variables.
in_memory_limited_child <- function(code, env = character()) {
  limit <- function(kind = c("as", "data"), margin = NULL) {
    kind <- match.arg(kind)
    value <- if (is.null(margin)) "unlimited" else {
      field <- c(as = "^VmSize:", data = "^VmData:")[[kind]]
      line <- grep(field, readLines("/proc/self/status"), value = TRUE)
      format(as.numeric(gsub("[^0-9]", "", line)) * 1024 + margin, scientific = FALSE)
    }
    # the soft limit only: the hard one stays, so that the cap can be lifted
    system2("prlimit", c(paste0("--pid=", Sys.getpid()), sprintf("--%s=%s:", kind, value))) == 0
  }
  environment(limit) <- globalenv()
  callr::r(function(code, limit, libs) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(Vantrel))
    code(limit)
  }, args = list(code = code, limit = limit, libs = .libPaths()),
  env = c(callr::rcmd_safe_env(), env))
}
