#' Worker threads
#'
#' `max_threads()` is the parallel runtime's largest team of worker threads,
#' as OpenMP's `omp_get_max_threads()` gives it, which follows
#' `OMP_NUM_THREADS`. A `threads` argument above it is cut to it; one below 1
#' runs a single thread.
#' `OMP_THREAD_LIMIT` does not lower `max_threads()`: the runtime applies it
#' when a team starts, which then has at most that many threads, whatever was
#' asked for (with `OMP_NUM_THREADS=6` and `OMP_THREAD_LIMIT=2`,
#' `max_threads()` is 6 and every team has at most 2 threads).
#'
#' `default_threads()` is the default of every `threads` argument:
#' `getOption("Vantrel.threads")` when that is set, otherwise the smaller of
#' `max_threads()` and the number of processors this process may use, as
#' [parallelly::availableCores()] counts them (it respects the CPU affinity,
#' cgroups limits, `options(mc.cores)`, the core limit of `R CMD check` and
#' job schedulers such as Slurm). The count is taken once per R process, and
#' again when `mc.cores` changes.
#'
#' An explicit `threads` above the processors available (or an
#' `OMP_NUM_THREADS` above them) is the caller's choice: the team then has
#' that many threads, up to `max_threads()` (and `OMP_THREAD_LIMIT`), and
#' starting them can fail where memory or the number of processes is limited.
#'
#' Results never depend on the number of threads.
#'
#' @section Forked processes:
#' In a process made by fork (`parallel::mclapply()`, a `"FORK"` cluster,
#' `future::plan("multicore")`), `max_threads()` is 1 and every parallel loop
#' runs on one thread, whatever `threads` asks for, as data.table does: the
#' threads of the parallel runtime do not survive fork, and a team started in
#' the child would wait for them for ever. Run threaded calls in the parent,
#' or in worker processes started afresh (`future::plan("multisession")`,
#' `parallel::makePSOCKcluster()`).
#'
#' @return A single integer, at least 1; `default_threads()` returns the
#'   option `Vantrel.threads` as it is set, when it is.
#' @seealso The `threads` argument of [within_distance()], [locate_polygon()],
#'   [near_border()], [outlier_dist()] and [cell_dist()].
#' @examples
#' max_threads()
#' default_threads()
#' @name threads
NULL

#' @rdname threads
#' @export
max_threads <- function() cpp_max_threads()

#' @rdname threads
#' @export
default_threads <- function() {
  opt <- getOption("Vantrel.threads")
  if (!is.null(opt)) return(opt)
  min(cpp_max_threads(), available_cores())
}

# parallelly::availableCores() reads the affinity mask, cgroups files and
# scheduler variables (a few milliseconds): cached per process and mc.cores.
core_cache <- new.env(parent = emptyenv())

available_cores <- function() {
  key <- paste(Sys.getpid(), format(getOption("mc.cores")), Sys.getenv("MC_CORES"))
  if (!identical(core_cache$key, key)) {
    core_cache$cores <- max(1L, as.integer(parallelly::availableCores()), na.rm = TRUE)
    core_cache$key <- key
  }
  core_cache$cores
}
