# screen_file() on a generated 10,000,000-record download: wall time and
# peak memory (VmHWM of the calling process and of every worker) on
# plan(sequential) and plan(multisession) with 2, 4, 8 and all cores; and
# screen_records() on 1,000,000 records with its per-species tests on
# future workers against one process.
#
# Each run is a fresh R process, so that peak memory is that run's. The
# download is generated once under out/ (not in the repository) and kept.
# VANTREL_BENCH_FILE_RECORDS (default 1e7) sets its size and
# VANTREL_BENCH_FILE_RUNS picks runs by name (e.g. "sequential-1,multisession-4").
# The machine may be shared: each row notes the load average before and after.

n_file <- as.numeric(Sys.getenv("VANTREL_BENCH_FILE_RECORDS", "1e7"))
out_dir <- normalizePath(file.path("out"), mustWork = FALSE)
dir.create(out_dir, showWarnings = FALSE)
data_file <- file.path(out_dir, sprintf("bench-records-%s.tsv", formatC(n_file, format = "d", big.mark = "")))
inst_file <- sub("\\.tsv$", "-institutions.rds", data_file)
lib <- .libPaths()

run_child <- function(code, ...) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(lib), collapse = "")),
               "suppressPackageStartupMessages(library(Vantrel))",
               "args <- commandArgs(TRUE)",
               deparse(code)), script)
  on.exit(unlink(script))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(script, ...),
                                  stdout = TRUE, stderr = TRUE))
  res <- grep("^RESULT ", out, value = TRUE)
  if (!length(res)) stop("benchmark child failed:\n", paste(utils::tail(out, 20), collapse = "\n"))
  fields <- strsplit(sub("^RESULT ", "", res[length(res)]), " ", fixed = TRUE)[[1]]
  stats::setNames(as.list(sub("^[^=]*=", "", fields)), sub("=.*$", "", fields))
}

load_avg <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}

if (!file.exists(data_file)) {
  message("generating ", data_file, " (once)")
  run_child(quote({
    x <- simulate_records(as.numeric(args[1]), seed = 13)
    saveRDS(attr(x, "institutions"), args[3])
    x$fault <- NULL
    data.table::fwrite(x, args[2], sep = "\t", quote = FALSE, na = "")
    cat("RESULT done=1\n")
  }), format(n_file, scientific = FALSE), data_file, inst_file)
}
size_gb <- file.size(data_file) / 1e9

# One run of screen_file() in a fresh process: args workers (0 = sequential),
# threads ("" = the default). Peak memory from /proc/<pid>/status (VmHWM).
file_run <- quote({
  workers <- as.integer(args[3])
  threads <- if (args[4] != "default") as.integer(args[4]) else NULL
  chunk_size <- as.numeric(args[5])
  hwm <- function(pid) {
    s <- readLines(sprintf("/proc/%d/status", pid))
    as.numeric(gsub("\\D", "", grep("^VmHWM", s, value = TRUE))) / 1024
  }
  if (workers > 0) future::plan(future::multisession, workers = workers) else
    future::plan(future::sequential)
  pids <- if (workers > 0) unique(unlist(future.apply::future_lapply(
    seq_len(4 * workers), function(i) { Sys.sleep(0.05); Sys.getpid() }))) else integer()
  out <- tempfile(tmpdir = dirname(args[1]), fileext = ".tsv")
  t0 <- proc.time()[["elapsed"]]
  res <- screen_file(args[1], out, institutions = readRDS(args[2]), threads = threads,
                     chunk_size = chunk_size, progress = FALSE)
  wall <- proc.time()[["elapsed"]] - t0
  w <- vapply(pids, hwm, 0)
  unlink(out)
  p <- attr(res, "pass_seconds")
  cat(sprintf("RESULT wall=%.2f main_mb=%.0f worker_mb=%.0f all_mb=%.0f chunks=%d shards=%d workers_seen=%d passes=%s\n",
              wall, hwm(Sys.getpid()), if (length(w)) max(w) else 0, hwm(Sys.getpid()) + sum(w),
              attr(res, "chunks"), attr(res, "shards"), length(pids),
              paste(sprintf("%s:%.1f", names(p), unlist(p)), collapse = ",")))
})

all_cores <- parallelly::availableCores()
# workers, threads (NA: the default), chunk_size
runs <- list(`sequential-1` = c(0, 1, 1e5), `sequential-all` = c(0, NA, 1e5))
for (w in unique(c(2L, 4L, 8L, all_cores))) if (w <= all_cores)
  runs[[sprintf("multisession-%d", w)]] <- c(w, NA, 1e5)
# Many small chunks: the calling process's bookkeeping must not grow with
# chunks x shards (target: under 1 GB at 1e7 records).
runs[[sprintf("multisession-%d-chunk1000", min(8L, all_cores))]] <- c(min(8L, all_cores), NA, 1000)
pick <- Sys.getenv("VANTREL_BENCH_FILE_RUNS")
if (nzchar(pick)) runs <- runs[intersect(names(runs), strsplit(pick, ",")[[1]])]

workload <- sprintf("%.0e records, GBIF simple CSV (%.2f GB)", n_file, size_gb)
results <- list()
for (nm in names(runs)) {
  message("screen_file ", nm)
  # The previous run's output is written back to disk now, not during this run.
  if (nzchar(Sys.which("sync"))) system2("sync")
  before <- load_avg()
  r <- run_child(file_run, data_file, inst_file, runs[[nm]][1],
                 if (is.na(runs[[nm]][2])) "default" else runs[[nm]][2],
                 format(runs[[nm]][3], scientific = FALSE))
  r$load <- sprintf("load %.1f/%.1f", before, load_avg())
  results[[nm]] <- r
}

base <- results[["sequential-1"]]
for (nm in names(results)) {
  r <- results[[nm]]
  workers <- as.integer(runs[[nm]][1])
  wall <- as.numeric(r$wall)
  mem <- sprintf("peak RSS main %s MB, worker max %s MB, all processes %s MB", r$main_mb,
                 r$worker_mb, r$all_mb)
  shape <- sprintf("chunk_size %s: %s chunks, %s shards; passes %s",
                   format(runs[[nm]][3], big.mark = ",", scientific = FALSE), r$chunks, r$shards,
                   r$passes)
  if (workers == 0) {
    bench_row("screen_file", workload, wall, threads = if (is.na(runs[[nm]][2])) all_cores else 1L,
              note = sprintf("plan(sequential); %s; %s; %s", mem, shape, r$load))
  } else {
    speedup <- if (is.null(base)) NA_real_ else as.numeric(base$wall) / wall
    bench_row(if (runs[[nm]][3] == 1e5) "screen_file" else "screen_file, small chunks", workload,
              wall, "plan(sequential), 1 thread",
              if (is.null(base)) NA_real_ else as.numeric(base$wall), threads = workers,
              note = sprintf(paste("plan(multisession, workers = %d), 1 thread each; speed-up",
                                   "%.2f = %.2f x workers (target >= 0.6 up to 8);%s %s; %s; %s"),
                             workers, speedup, speedup / workers,
                             if (workers == all_cores) sprintf(" target wall < 240 s on 15 cores;") else "",
                             mem, shape, r$load))
  }
}

# screen_records() on 1e6 records: the per-species tests on future workers
# (multisession, all cores) against one process.
if (!nzchar(pick) || grepl("records", pick)) {
  message("screen_records, per-species tests on workers")
  rec_run <- quote({
    x <- data.table::fread(args[1], nrows = 1e6, sep = "\t", quote = "", na.strings = "",
                           colClasses = "character", showProgress = FALSE)
    n <- nrow(x)
    inst <- readRDS(args[2])
    ns <- asNamespace("Vantrel")
    workers <- as.integer(args[3])
    # The steps of screen_records(), with the per-species tests in this
    # process or on the workers.
    pipeline <- function(species) {
      settings <- ns$screen_settings(institutions = inst)
      plan <- ns$screen_plan(settings, names(x), quote(screen_records(x)))
      rec <- ns$screen_prepare(x, plan, quote(screen_records(x)))
      t_sp0 <- proc.time()[["elapsed"]]
      sp <- species(rec, plan)
      t_sp <- proc.time()[["elapsed"]] - t_sp0
      flags <- c(ns$screen_run_records(rec, plan, ns$default_threads()),
                 ns$screen_run_duplicate(rec, plan), sp)
      decision <- ns$screen_decide(ns$screen_summary(rec, plan), plan)
      flags <- c(flags, ns$screen_run_decided(rec, decision, plan))
      list(flags = flags, species_s = t_sp)
    }
    t0 <- proc.time()[["elapsed"]]
    one <- pipeline(function(rec, plan) ns$screen_run_species(rec, plan, ns$default_threads()))
    t_one <- proc.time()[["elapsed"]] - t0
    future::plan(future::multisession, workers = workers)
    invisible(future.apply::future_lapply(seq_len(workers), function(i) library(Vantrel)))
    t0 <- proc.time()[["elapsed"]]
    many <- pipeline(function(rec, plan) ns$run_species_on_workers(rec, plan))
    t_many <- proc.time()[["elapsed"]] - t0
    same <- identical(one$flags$outlier, many$flags$outlier)
    cat(sprintf("RESULT n=%d one=%.2f many=%.2f one_species=%.2f many_species=%.2f same=%s\n",
                n, t_one, t_many, one$species_s, many$species_s, same))
  })
  before <- load_avg()
  r <- run_child(rec_run, data_file, inst_file, all_cores)
  load <- sprintf("load %.1f/%.1f", before, load_avg())
  bench_row("screen_records, outlier on workers",
            sprintf("%.0e records, every test", as.numeric(r$n)), as.numeric(r$many),
            "screen_records, one process", as.numeric(r$one), threads = all_cores,
            note = sprintf(paste("plan(multisession, workers = %d); per-species tests %s s on",
                                 "workers against %s s on %d threads in one process;",
                                 "identical flags %s; %s"),
                           all_cores, r$many_species, r$one_species, all_cores, r$same, load))
}
