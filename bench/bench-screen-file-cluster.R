# screen_file() on the cluster of tools/cluster/cluster.sh (make
# cluster-bench): 3 Slurm jobs x 4 CPUs (the shipped template) and 3 SSH hosts
# x 4 threads against plan(sequential) on 4 and on 12 threads, on generated
# downloads of VANTREL_BENCH_CLUSTER_RECORDS records (default "1e6,3e6"), and
# the fixed cost of one pass of 3 jobs that do nothing but load the package.
# The three nodes are namespaces of this one machine: they share its cores
# (and its load) with the calling process. Without the cluster (plain make
# bench) it adds no row.
if (!nzchar(Sys.getenv("VANTREL_CLUSTER_ROOT"))) {
  message("bench-screen-file-cluster: no cluster (run make cluster-bench); skipped")
} else local({
  root <- Sys.getenv("VANTREL_CLUSTER_ROOT")
  hosts <- strsplit(Sys.getenv("VANTREL_CLUSTER_HOSTS"), " ")[[1]]
  sizes <- as.numeric(strsplit(Sys.getenv("VANTREL_BENCH_CLUSTER_RECORDS", "1e6,3e6"), ",")[[1]])
  template <- system.file("templates", "slurm.tmpl", package = "Vantrel")
  slurm <- future::tweak(future.batchtools::batchtools_slurm, template = template,
                         workers = 3, resources = list(ncpus = 4, memory = 512, walltime = 3600))
  load <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

  # One pass of 3 jobs without work: submission, allocation, R and the
  # package started, the result read back.
  pass_cost <- function() {
    old <- future::plan(slurm)
    on.exit(future::plan(old))
    dir <- file.path(root, "empty-pass")
    opts <- options(future.cache.path = dir, future.delete = TRUE)
    on.exit({
      options(opts)
      unlink(dir, recursive = TRUE)
    }, add = TRUE)
    t0 <- proc.time()[["elapsed"]]
    quick <- ns$quick_submission()
    on.exit(ns$restore_submission(quick), add = TRUE)
    fs <- lapply(1:3, function(i) ns$worker_future("species_shard", list(), list(call = NULL)))
    future::value(fs)
    proc.time()[["elapsed"]] - t0
  }
  fixed <- stats::median(vapply(1:3, function(i) pass_cost(), 0))
  bench_row("screen_file, one pass of 3 Slurm jobs", "3 jobs that only load Vantrel", fixed,
            threads = 3L, note = sprintf("fixed cost of every pass on Slurm (3 passes a run); load %.1f",
                                         load()))

  ssh <- function() {
    parallelly::makeClusterPSOCK(hosts, rshopts = c("-F", Sys.getenv("VANTREL_CLUSTER_SSH")),
                                 rscript = "Rscript", homogeneous = FALSE, verbose = FALSE,
                                 rscript_startup = quote(options(Vantrel.threads = 4L)))
  }
  for (n in sizes) {
    x <- simulate_records(n, seed = 41)
    inst <- attr(x, "institutions")
    x$fault <- NULL
    path <- file.path(root, sprintf("bench-%.0f.tsv", n))
    data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
    rm(x)
    gc(FALSE)
    workload <- sprintf("%s simulated records", format(n, big.mark = ",", scientific = FALSE))
    one <- function(strategy, threads = NULL, ...) {
      old <- future::plan(strategy, ...)
      on.exit(future::plan(old))
      out <- file.path(root, "bench-out.tsv")
      before <- load()
      t0 <- proc.time()[["elapsed"]]
      res <- suppressMessages(screen_file(path, out, institutions = inst, threads = threads,
                                          overwrite = TRUE, progress = FALSE))
      wall <- proc.time()[["elapsed"]] - t0
      md5 <- unname(tools::md5sum(out))
      unlink(out)
      p <- attr(res, "pass_seconds")
      list(wall = wall, md5 = md5, load = sprintf("load %.1f/%.1f", before, load()),
           shape = sprintf("%d chunks, %d shards; passes %s", attr(res, "chunks"),
                           attr(res, "shards"),
                           paste(sprintf("%s %.1f", names(p), p), collapse = ", ")))
    }
    # The calling process builds the reference indexes once: not timed.
    invisible(suppressMessages(screen_records(simulate_records(1000, seed = 1), progress = FALSE)))
    seq4 <- one(future::sequential, threads = 4L)
    seq12 <- one(future::sequential, threads = 12L)
    sl <- one(slurm)
    cl <- ssh()
    sh <- one(future::cluster, workers = cl)
    parallel::stopCluster(cl)
    unlink(path)
    same <- identical(seq4$md5, seq12$md5) && identical(seq4$md5, sl$md5) &&
      identical(seq4$md5, sh$md5)
    bench_row("screen_file", workload, seq4$wall, threads = 4L,
              note = sprintf("plan(sequential), 4 threads; %s; %s", seq4$shape, seq4$load))
    bench_row("screen_file", workload, seq12$wall, "plan(sequential), 4 threads", seq4$wall,
              threads = 12L,
              note = sprintf("plan(sequential), 12 threads; %s; %s", seq12$shape, seq12$load))
    bench_row("screen_file", workload, sl$wall, "plan(sequential), 12 threads", seq12$wall,
              threads = 12L,
              note = sprintf(paste("3 Slurm jobs x 4 CPUs (shipped template); %.2f x sequential-12",
                                   "(target <= 1.5 at 1e6), %.2f x faster than sequential-4",
                                   "(target >= 2 at 1e7); outputs identical %s; %s; %s"),
                             sl$wall / seq12$wall, seq4$wall / sl$wall, same, sl$shape, sl$load))
    bench_row("screen_file", workload, sh$wall, "plan(sequential), 12 threads", seq12$wall,
              threads = 12L,
              note = sprintf(paste("plan(cluster), 3 SSH hosts x 4 threads (Vantrel.threads);",
                                   "%.2f x faster than sequential-4; %s; %s"),
                             seq4$wall / sh$wall, sh$shape, sh$load))
  }
})
