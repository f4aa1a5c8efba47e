# Shared benchmark helpers, sourced by bench/run.R before every bench-*.R file.
# Each file adds rows with bench_row(); run.R prints them as one table.

.bench <- new.env()
.bench$rows <- list()
bench_src <- normalizePath(file.path("src"), mustWork = TRUE)
ns <- asNamespace("Vantrel")

# Median elapsed seconds of `reps` evaluations of `expr` (after one warm-up
# unless warmup = FALSE).
time_it <- function(expr, reps = 3, warmup = TRUE) {
  f <- eval(call("function", NULL, substitute(expr)), parent.frame())
  if (warmup) f()
  times <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, numeric(1))
  stats::median(times)
}

# One row of the table. ratio = peer time / our time (above 1: we are faster).
bench_row <- function(routine, workload, ours, peer = NA_character_, peer_time = NA_real_,
                      threads = 1L, note = "") {
  .bench$rows[[length(.bench$rows) + 1]] <- data.frame(
    routine = routine, workload = workload, ours_s = ours, peer = peer,
    peer_s = peer_time, ratio = peer_time / ours, threads = as.integer(threads),
    note = note, stringsAsFactors = FALSE)
  invisible(NULL)
}

# Compiles bench/cpp/<file> with Rcpp::sourceCpp, R's own compiler flags (the
# package's), OpenMP, and the package sources on the include path; its
# exported functions land in `env`.
bench_cpp <- function(file, env = parent.frame()) {
  old <- Sys.getenv("PKG_CPPFLAGS")
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", bench_src))
  on.exit(Sys.setenv(PKG_CPPFLAGS = old))
  Rcpp::sourceCpp(file.path("bench", "cpp", file), env = env, rebuild = TRUE,
                  showOutput = FALSE, verbose = FALSE)
}

has <- function(pkg) requireNamespace(pkg, quietly = TRUE)
