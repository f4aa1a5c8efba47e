# screen_file() on the cluster of tools/cluster/cluster.sh: the same records
# under plan(sequential), Slurm jobs (the shipped template) and SSH workers
# give the same flags by record id; a worker that cannot load the package,
# one that cannot see the work folder and a cancelled job each end the run
# with their error and leave nothing behind. Prints "N passed, N failed".
lib <- Sys.getenv("VANTREL_LIB")
.libPaths(c(lib, .libPaths()))   # this process only: no worker inherits it
suppressPackageStartupMessages(library(Vantrel))
root <- Sys.getenv("VANTREL_CLUSTER_ROOT")
ssh_config <- Sys.getenv("VANTREL_CLUSTER_SSH")
hosts <- strsplit(Sys.getenv("VANTREL_CLUSTER_HOSTS"), " ")[[1]]
holders <- local({
  h <- strsplit(strsplit(Sys.getenv("VANTREL_CLUSTER_HOLDERS"), " ")[[1]], ":")
  stats::setNames(vapply(h, `[`, "", 2), vapply(h, `[`, "", 1))
})
records <- as.numeric(Sys.getenv("VANTREL_CLUSTER_RECORDS", "1e5"))
started <- proc.time()[["elapsed"]]

passed <- 0L
failed <- 0L
check <- function(ok, what) {
  ok <- isTRUE(ok)
  cat(sprintf("%s %s\n", if (ok) "ok  " else "FAIL", what))
  if (ok) passed <<- passed + 1L else failed <<- failed + 1L
}

x <- simulate_records(records, seed = 31)
institutions <- attr(x, "institutions")
x$fault <- NULL
path <- file.path(root, "records.tsv")
data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
rm(x)
expected_files <- "records.tsv"

flags_by_id <- function(out) {
  d <- data.table::fread(out, sep = "\t", quote = "", na.strings = "", colClasses = "character",
                         showProgress = FALSE)
  d <- as.data.frame(d)[order(d$gbifID, method = "radix"), , drop = FALSE]
  d <- d[c("gbifID", grep("^flag", names(d), value = TRUE))]
  rownames(d) <- NULL
  d
}

# What a run may leave: only its output beside the download; nothing in
# the repository (batchtools registries, Slurm logs).
leftovers <- function() {
  c(setdiff(list.files(root, all.files = TRUE, no.. = TRUE), expected_files),
    list.files(".", pattern = "^slurm-.*\\.out$"),
    if (dir.exists(".future")) ".future",
    list.files(".", pattern = "^\\.vantrel-futures-", all.files = TRUE))
}

with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  code
}

run <- function(label, strategy, ...) {
  out <- file.path(root, sprintf("flags-%s.tsv", label))
  t0 <- proc.time()[["elapsed"]]
  res <- with_plan(strategy, suppressMessages(screen_file(path, out, institutions = institutions,
                                                          progress = FALSE)), ...)
  expected_files <<- c(expected_files, basename(out))
  cat(sprintf("  %s: %.1f s (passes %s)\n", label, proc.time()[["elapsed"]] - t0,
              paste(sprintf("%s %.1f", names(attr(res, "pass_seconds")),
                            attr(res, "pass_seconds")), collapse = ", ")))
  left <- leftovers()
  check(!length(left), sprintf("%s: no leftovers%s", label,
                               if (length(left)) paste(":", paste(left, collapse = ", ")) else ""))
  out
}

# Expects the run to fail with `class` and a message matching `pattern`.
run_failing <- function(label, strategy, class, pattern, ...) {
  out <- file.path(root, sprintf("failed-%s.tsv", label))
  e <- tryCatch(with_plan(strategy, suppressMessages(screen_file(
    path, out, institutions = institutions, progress = FALSE)), ...), error = function(e) e)
  check(inherits(e, class) && grepl(pattern, conditionMessage(e)),
        sprintf("%s: %s matching \"%s\" (got %s: %s)", label, class, pattern,
                class(e)[1], if (inherits(e, "condition")) conditionMessage(e) else "no error"))
  left <- leftovers()
  check(!length(left), sprintf("%s: no leftovers%s", label,
                               if (length(left)) paste(":", paste(left, collapse = ", ")) else ""))
  invisible(e)
}

ssh_cluster <- function(hosts) {
  parallelly::makeClusterPSOCK(hosts, rshopts = c("-F", ssh_config), rscript = "Rscript",
                               homogeneous = FALSE, verbose = FALSE)
}

# A tmpfs over `folder` in the mount namespace of one host: that host no
# longer sees what is there; the others and this process still do.
hide_on <- function(host, folder) {
  system2("nsenter", c("-t", holders[[host]], "-m", "--", "mount", "-t", "tmpfs", "-o",
                       "size=1m", "tmpfs", shQuote(folder)))
}
unhide_on <- function(host, folder) {
  system2("nsenter", c("-t", holders[[host]], "-m", "--", "umount", shQuote(folder)))
}

template <- system.file("templates", "slurm.tmpl", package = "Vantrel")
slurm <- future::tweak(future.batchtools::batchtools_slurm, template = template, workers = 3,
                       resources = list(ncpus = 4, memory = 512, walltime = 600))

ref <- run("sequential", future::sequential)
ref_flags <- flags_by_id(ref)

out <- run("slurm", slurm)
check(identical(flags_by_id(out), ref_flags), "slurm: flags identical by record id")
check(identical(unname(tools::md5sum(out)), unname(tools::md5sum(ref))), "slurm: output identical")

# screen_records() with its per-species test on Slurm jobs.
some <- data.table::fread(path, sep = "\t", quote = "", na.strings = "", colClasses = "character",
                          nrows = 20000, showProgress = FALSE)
want <- suppressMessages(screen_records(some, institutions = institutions, progress = FALSE))
got <- with_plan(slurm, suppressMessages(screen_records(some, institutions = institutions,
                                                        species_workers = TRUE,
                                                        progress = FALSE)))
check(identical(got$flag_outlier, want$flag_outlier) && sum(want$flag_outlier, na.rm = TRUE) > 0,
      "slurm: screen_records(species_workers = TRUE) flags the outliers of one process")
left <- leftovers()
check(!length(left), paste("slurm screen_records: no leftovers", paste(left, collapse = ", ")))

# A Slurm job runs the threads of its CPUs.
# (this future's own registry in a folder of its own)
old <- options(future.cache.path = file.path(tempdir(), "threads-check"), future.delete = TRUE)
threads <- with_plan(slurm, future::value(future::future({
  loadNamespace("Vantrel", lib.loc = lib)
  c(getExportedValue("Vantrel", "default_threads")(), Sys.info()[["nodename"]])
}, globals = list(lib = lib), packages = character())))
options(old)
unlink(file.path(tempdir(), "threads-check"), recursive = TRUE)
check(threads[1] == "4" && threads[2] %in% hosts,
      sprintf("slurm: a job on %s runs %s threads", threads[2], threads[1]))

cl <- ssh_cluster(hosts)
where <- unlist(parallel::clusterEvalQ(cl, Sys.info()[["nodename"]]))
check(identical(sort(where), hosts), "ssh: one worker on each host")
out <- run("ssh", future::cluster, workers = cl)
check(identical(flags_by_id(out), ref_flags), "ssh: flags identical by record id")
check(identical(unname(tools::md5sum(out)), unname(tools::md5sum(ref))), "ssh: output identical")
parallel::stopCluster(cl)

# node3 without the package: its library folder is hidden there, and it
# has none of its own.
hide_on("node3", lib)
cl <- ssh_cluster(hosts)
e <- run_failing("ssh-no-package", future::cluster, "vantrel_worker_error",
                 "worker on node3 cannot load Vantrel", workers = cl)
parallel::stopCluster(cl)
unhide_on("node3", lib)

# node1 does not see the work folder.
hide_on("node1", root)
cl <- ssh_cluster(hosts)
run_failing("ssh-no-work-folder", future::cluster, "vantrel_error",
            "a worker on node1 cannot see the work folder", workers = cl)
parallel::stopCluster(cl)
unhide_on("node1", root)

# One Slurm job fails (a line of its chunk does not fit the header) while
# the others still screen theirs: the run ends with that error once no job
# of it is left on the cluster, and leaves nothing.
bad <- file.path(root, "bad-line.tsv")
lines <- readLines(path)
lines[100] <- paste(lines[100], "extra", sep = "\t")
writeLines(lines, bad)
rm(lines)
expected_files <- c(expected_files, basename(bad))
e <- tryCatch(with_plan(slurm, suppressMessages(screen_file(
  bad, file.path(root, "failed-bad-line.tsv"), chunk_size = 30000, institutions = institutions,
  progress = FALSE))), error = function(e) e)
queued <- system2("squeue", c("-h", "-o", "%i"), stdout = TRUE)
check(inherits(e, "vantrel_input_error") && grepl("line 100\\.", conditionMessage(e)),
      sprintf("slurm: a failing job ends the run (%s)", substr(conditionMessage(e), 1, 120)))
check(!length(queued), sprintf("slurm: no job left when the failed run returns (%s)",
                               paste(queued, collapse = " ")))
left <- leftovers()
check(!length(left), paste("slurm failed job: no leftovers", paste(left, collapse = ", ")))

# A job cancelled while it runs ends the run with its expiry.
bg <- callr::r_bg(function(lib, path, out, institutions, template) {
  .libPaths(c(lib, .libPaths()))
  future::plan(future.batchtools::batchtools_slurm, template = template, workers = 3,
               resources = list(ncpus = 4, memory = 512, walltime = 600))
  tryCatch({
    Vantrel::screen_file(path, out, institutions = institutions, progress = FALSE)
    "finished"
  }, error = function(e) paste(class(e)[1], conditionMessage(e)))
}, list(lib = lib, path = path, out = file.path(root, "cancelled.tsv"),
        institutions = institutions, template = template))
job <- character()
for (i in 1:300) {
  job <- system2("squeue", c("-h", "-t", "RUNNING", "-o", "%i"), stdout = TRUE)
  if (length(job) || !bg$is_alive()) break
  Sys.sleep(0.2)
}
if (length(job)) system2("scancel", job[1])
bg$wait(120000)
got <- if (bg$is_alive()) "still running" else bg$get_result()
check(grepl("expired", got, ignore.case = TRUE), sprintf("slurm: a cancelled job ends the run (%s)",
                                                        substr(got, 1, 200)))
left <- leftovers()
check(!length(left), paste("slurm cancelled: no leftovers", paste(left, collapse = ", ")))

cat(sprintf("cluster test: %.0f records, %.0f s\n", records, proc.time()[["elapsed"]] - started))
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed) 1 else 0)
