# The passes of screen_file() (and the per-species test of screen_records()
# on workers) as futures: how many, on which package, and that every one of
# them has ended before the run's files go.

#' Workers, jobs, shards and threads of screen_file()
#'
#' [screen_file()] (and [screen_records()] with `species_workers = TRUE`)
#' runs its passes on the workers of the user's [future::plan()]. This page
#' is the one place that says how many futures a pass makes, how many shards
#' a run has, how many threads each worker runs, and what a worker must have
#' installed.
#'
#' @section Workers, jobs and shards:
#' Let `W` be [future::nbrOfWorkers()]: the workers of a `multisession` or
#' `cluster` plan, or, on a future.batchtools plan, its `workers` argument,
#' which should be the number of jobs that can run at once on the cluster
#' (future.batchtools' default is 100). A plan without a bound counts as 64.
#'
#' * On workers that live on (`multisession`, `cluster`), a pass makes at
#'   most `4 * W` futures, each a group of items (chunks or shards) of about
#'   equal size, so that a worker that is free takes the next group.
#' * On a batchtools plan each future is a batch job, a fresh R process with
#'   a fixed cost (submission, allocation, start and the reference indexes
#'   built once per job: several seconds). A pass makes at most `W` jobs,
#'   one group each, and no more jobs than it has items: jobs per pass never
#'   exceed the jobs that can run at once, so a pass costs one round of
#'   jobs.
#' * Shards: about one per `chunk_size` records, and at least two per
#'   worker (`2 * W`) where the records allow shards of 10,000; a shard holds
#'   whole species and bounds the memory of the process that screens it.
#'   `shards =` sets the count.
#'
#' * Each pass on a batchtools plan costs a fixed round of jobs before its
#'   work: measured on a 3-node Slurm test cluster, about 2 s for 3 jobs
#'   that only load the package (see the README's benchmarks). On Slurm,
#'   future.batchtools' pause after each submission (`scheduler.latency`, 1
#'   s) is cut to 0.1 s unless the plan sets its own, since Slurm lists a job
#'   as soon as it is submitted.
#'
#' The flags do not depend on any of these counts.
#'
#' @section Threads of a worker:
#' Each process runs `threads` threads when `threads =` is given to
#' [screen_file()] (the calling process and every worker alike); otherwise
#' each takes [default_threads()] where it runs: the option
#' `Vantrel.threads` when it is set in that process, else the cores it may
#' use as [parallelly::availableCores()] counts them. Hence a Slurm job takes
#' `SLURM_CPUS_PER_TASK` (the `ncpus` resource of the shipped template), a
#' `multisession` worker one thread (future sets it so), and a `cluster`
#' worker over SSH the cores of its host, or `Vantrel.threads` set there
#' (e.g. `parallelly::makeClusterPSOCK(hosts, rscript_startup =
#' quote(options(Vantrel.threads = 8)))`) when several workers share a host.
#'
#' @section The package on the workers:
#' Each future first loads Vantrel from the library folder the calling
#' session loaded it from, when the worker sees that folder (a library on a
#' shared file system needs neither `R_LIBS` nor `rscript_libs`), else from
#' the worker's own library paths, and checks that it is the calling
#' session's version before any work. A worker without the package, or with
#' another version, ends the run with an error of class
#' `vantrel_worker_error` naming the worker's host
#' (`Sys.info()[["nodename"]]`), both versions and both library folders.
#'
#' @section Registry and leftovers:
#' On a batchtools plan, the jobs' registries (their scripts, results and
#' logs) live inside the run's work folder, which every node sees (the
#' folder of `out`, or `work_dir`); they go with it at the end of the run,
#' failed or not, unless the option `future.cache.path` is set, which then
#' decides where they are. A failed run waits for every future it made to
#' end before it removes its files, so that no worker still writes there;
#' on a batchtools plan it cancels the jobs still queued or running first.
#'
#' @seealso [screen_file()], `vignette("screening")` for a complete Slurm
#'   session with the template shipped in `system.file("templates",
#'   "slurm.tmpl", package = "Vantrel")`.
#' @name screen_file_workers
#' @md
NULL

# About one shard per chunk of records, and at least two per worker where
# the records allow shards of 10,000.
shard_count <- function(records, chunk_size, workers) {
  if (!records) return(1L)
  k <- max(ceiling(records / chunk_size), min(2 * workers, ceiling(records / 10000)))
  as.integer(min(max(1, k), 100000))
}

# The workers of the user's plan; a plan without a bound counts as 64.
worker_count <- function() {
  w <- future::nbrOfWorkers()
  if (is.finite(w)) as.integer(w) else 64L
}

batch_plan <- function() inherits(future::plan("next"), "batchtools")

# The items (chunks or shards) on the workers of the user's plan, in groups:
# each future takes a group and runs its items one after another. On
# batchtools a future is a job (a fresh process): one group per worker.
# Elsewhere workers live on: about four groups per worker, so that a free
# worker takes the next group, and a few hundred chunks cost a few dozen
# futures (about 20 ms each to send from here) rather than one each. Groups
# are filled largest item first, each to the group holding the least work.
#
# Every future made is waited for before this returns, also when one fails
# or the caller is interrupted (batch jobs are cancelled first): the work
# folder is removed only when no worker writes there any more. value()
# alone would stop at the first failed future while the others still run.
#
# No random numbers are drawn; the routines only save and restore the RNG
# state (creating .Random.seed on a first call), which future's RNG check
# would report: hence seed = NULL.
file_map <- function(items, name, job, sizes = rep(1, length(items))) {
  if (!length(items)) return(list())
  workers <- worker_count()
  groups <- balanced_groups(sizes, min(length(items), if (batch_plan()) workers else 4L * workers))
  session <- package_origin()
  fs <- list()
  done <- FALSE
  old <- quick_submission()
  on.exit({
    if (!done) await_futures(fs)
    restore_submission(old)
  })
  for (g in seq_along(groups)) {
    fs[[g]] <- worker_future(name, items[groups[[g]]], job, sprintf("screen_file-%d", g),
                             session)
  }
  res <- future::value(fs)
  done <- TRUE
  out <- vector("list", length(items))
  for (g in seq_along(groups)) out[groups[[g]]] <- res[[g]]
  out
}

# Waits for each future to end, whatever it ended with. Batch jobs still
# queued or running are cancelled instead (the run has failed: their work
# would be thrown away); batchtools' killJobs() returns once the scheduler
# no longer lists them. A cancelled job's future would take minutes to read
# as ended.
await_futures <- function(fs) {
  for (f in fs) {
    if (inherits(f, "BatchtoolsFuture") && !isTRUE(tryCatch(future::resolved(f),
                                                            error = function(e) TRUE))) {
      killed <- tryCatch({
        suppressMessages(batchtools::killJobs(reg = f$config$reg))
        TRUE
      }, error = function(e) FALSE)
      if (killed) next
    }
    tryCatch(future::resolve(f, result = FALSE, stdout = FALSE, signal = FALSE),
             error = function(e) NULL)
  }
  invisible()
}

# Positions 1..n in `k` groups of about equal total size: the largest first,
# each to the group with the least so far (ties: the first such group), the
# largest group first; positions ascending within a group.
balanced_groups <- function(sizes, k) {
  load <- numeric(k)
  group <- integer(length(sizes))
  for (i in order(-sizes)) {
    g <- which.min(load)
    group[i] <- g
    load[g] <- load[g] + sizes[i]
  }
  groups <- split(seq_along(sizes), factor(group, levels = seq_len(k)))
  unname(groups[order(-load)][lengths(groups[order(-load)]) > 0])
}

# The future of one group: the package loaded and checked on the worker
# (worker_namespace()), then the pass `name` of its namespace on each item.
# Only plain data and a loader written in base R travel: a function of this
# namespace sent as it is would make the worker load the package while the
# future's data is read, before anything could check it or name the host.
worker_future <- function(name, group, job, label = NULL, session = package_origin()) {
  loader <- worker_namespace
  environment(loader) <- baseenv()
  future::future(quote({
    ns <- vantrel_load(session, call)
    lapply(group, ns[[pass]], job = job)
  }), substitute = FALSE, packages = character(), seed = NULL, label = label,
  globals = list(vantrel_load = loader, session = session, call = job$call, pass = name,
                 group = group, job = job))
}

# future.batchtools sleeps `scheduler.latency` (1 s by default) after each
# job it submits, and each future is a job: a pass of W jobs took W seconds
# to start. Slurm lists a job as soon as sbatch returns, so a tenth of that
# is enough there: the user's plan takes 0.1 s for the run, unless it sets
# its own. Returns what to restore (NULL: nothing changed).
quick_submission <- function() {
  plans <- future::plan("list")
  p <- plans[[1]]
  if (!inherits(p, "batchtools_slurm")) return(NULL)
  # batchtools finds running jobs with squeue --user=$USER: where USER is
  # unset (cron, containers) every job that outlives its first check would
  # read as expired.
  user <- Sys.getenv("USER", NA)
  if (is.na(user) || !nzchar(user)) Sys.setenv(USER = Sys.info()[["effective_user"]])
  quick <- NULL
  if (!"scheduler.latency" %in% names(formals(p))) {
    quick <- plans
    quick[[1]] <- suppressWarnings(future::tweak(p, scheduler.latency = 0.1))
    future::plan(quick)
  }
  list(plans = if (!is.null(quick)) plans, user = user)
}

restore_submission <- function(old) {
  if (is.null(old)) return(invisible())
  if (!is.null(old$plans)) future::plan(old$plans)
  if (is.na(old$user)) Sys.unsetenv("USER") else Sys.setenv(USER = old$user)
  invisible()
}

# The library folder and version of the package as this session loaded it.
package_origin <- function() {
  path <- getNamespaceInfo("Vantrel", "path")
  list(lib = dirname(path), version = getNamespaceVersion("Vantrel")[["version"]])
}

# On a worker: the namespace of the session's library folder when this
# host sees it, else of its own library paths; another version, or none, is
# an error naming the host. Written with base R alone: it runs before the
# package is there.
worker_namespace <- function(session, call) {
  host <- Sys.info()[["nodename"]]
  fail <- function(what) {
    stop(structure(class = c("vantrel_worker_error", "vantrel_error", "error", "condition"),
                   list(message = sprintf(paste("the worker on %s %s; the calling session runs",
                                                "Vantrel %s from %s: install that version on",
                                                "the worker, or put the library folder on a",
                                                "file system it shares"),
                                          host, what, session$version, session$lib),
                        call = call, host = host)))
  }
  shared <- file.exists(file.path(session$lib, "Vantrel", "DESCRIPTION"))
  lib <- c(if (shared) session$lib, .libPaths())
  ns <- tryCatch(loadNamespace("Vantrel", lib.loc = lib), error = function(e) e)
  if (inherits(ns, "error"))
    fail(sprintf("cannot load Vantrel from %s (%s)", paste(lib, collapse = ", "),
                 conditionMessage(ns)))
  got <- getNamespaceVersion(ns)[["version"]]
  where <- dirname(getNamespaceInfo(ns, "path"))
  if (!identical(got, session$version))
    fail(sprintf("runs Vantrel %s from %s", got, where))
  ns
}

# On a batchtools plan the jobs' registries go under `dir` (shared, and
# removed with the run's files) unless the user set future.cache.path; a
# failed job's registry is not kept either (future.delete), since `dir` goes.
# Returns the options to restore.
registry_options <- function(dir) {
  if (!batch_plan() || !is.null(getOption("future.cache.path"))) return(list())
  options(future.cache.path = file.path(dir, "futures"), future.delete = TRUE)
}
