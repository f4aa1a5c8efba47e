# The package on the workers of screen_file(): loaded from the calling
# session's library without R_LIBS, checked for its version, and a failed run
# waits for every worker before its files go.

skip_if(under_sanitizer() || under_valgrind(), "worker processes do not run the sanitized build")

write_download <- function(x, path = tempfile(fileext = ".csv")) {
  data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
  path
}

flags_of <- function(path) {
  d <- data.table::fread(path, sep = "\t", quote = "", na.strings = "", showProgress = FALSE,
                         colClasses = "character")
  cols <- grep("^flag_|^flagged$", names(d), value = TRUE)
  out <- lapply(d[, cols, with = FALSE], as.logical)
  data.frame(gbifID = d$gbifID, out)
}

# Workers started with every library of this session but the one Vantrel
# is in (R CMD check, for one, keeps future and the rest in libraries of
# its own).
without_lib_env <- function(code) {
  own <- normalizePath(dirname(getNamespaceInfo("Vantrel", "path")))
  others <- .libPaths()[normalizePath(.libPaths()) != own]
  old <- Sys.getenv(c("R_LIBS", "R_LIBS_USER", "R_LIBS_SITE"), unset = NA)
  Sys.setenv(R_LIBS = paste(others, collapse = .Platform$path.sep),
             R_LIBS_USER = tempfile("no-user-lib-"), R_LIBS_SITE = tempfile("no-site-lib-"))
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  }, add = TRUE)
  code
}

with_plan <- function(strategy, code) {
  old <- future::plan(strategy)
  on.exit(future::plan(old), add = TRUE)
  code
}

records <- local({
  x <- simulate_records(6000, seed = 21)
  x$fault <- NULL
  x
})

test_that("workers find the package where the session loaded it, without R_LIBS", {
  path <- write_download(records)
  ref <- tempfile(fileext = ".tsv")
  suppressMessages(screen_file(path, ref, chunk_size = 1500, progress = FALSE))
  plans <- list(multisession = quote(future::tweak(future::multisession, workers = 2)),
                cluster = quote(future::tweak(future::cluster, workers = rep("localhost", 2))))
  for (nm in names(plans)) {
    without_lib_env(with_plan(eval(plans[[nm]]), {
      out <- tempfile(fileext = ".tsv")
      suppressMessages(screen_file(path, out, chunk_size = 1500, progress = FALSE))
      expect_identical(flags_of(out), flags_of(ref), label = nm)
      got <- suppressMessages(screen_records(records, species_workers = TRUE, progress = FALSE))
    }))
    want <- suppressMessages(screen_records(records, progress = FALSE))
    expect_identical(got$flag_outlier, want$flag_outlier, label = nm)
  }
})

test_that("a worker without the package or with another version is an error naming its host", {
  host <- Sys.info()[["nodename"]]
  run_on_worker <- function(session) {
    ns <- asNamespace("Vantrel")
    f <- ns$worker_future("species_shard", list(), list(call = quote(screen_file("in.csv", "o"))),
                          session = utils::modifyList(ns$package_origin(), session))
    tryCatch(future::value(f), error = function(e) e)
  }
  lib <- dirname(getNamespaceInfo("Vantrel", "path"))
  version <- as.character(utils::packageVersion("Vantrel"))
  cases <- list(
    list(session = list(lib = tempfile("empty-lib-")),
         message = c(host, "cannot load Vantrel", version)),
    list(session = list(version = "0.0.0.9"),
         message = c(host, sprintf("runs Vantrel %s from %s", version, lib), "Vantrel 0.0.0.9")))
  without_lib_env(with_plan(future::tweak(future::cluster, workers = "localhost"), {
    # (a worker of its own: no library of this session is passed on to it)
    theirs <- future::value(future::future(rownames(utils::installed.packages()),
                                           packages = character()))
    if ("Vantrel" %in% theirs) skip("the workers have a Vantrel of their own in a default library")
    for (case in cases) {
      e <- run_on_worker(case$session)
      expect_s3_class(e, "vantrel_worker_error")
      expect_identical(e$host, host)
      expect_identical(deparse(conditionCall(e)), "screen_file(\"in.csv\", \"o\")")
      for (m in case$message) expect_match(conditionMessage(e), m, fixed = TRUE)
    }
    # The same worker still serves the session's own version.
    expect_identical(run_on_worker(list()), list())
  }))
})

test_that("a run with one failing worker ends after every worker has, and leaves nothing", {
  # The first chunk has a line that does not fit the header and fails at
  # once; the other chunks take their time on the second worker.
  x <- simulate_records(60000, seed = 22)
  x$fault <- NULL
  path <- write_download(x)
  lines <- readLines(path)
  lines[50] <- paste(lines[50], "extra", sep = "\t")
  writeLines(lines, path)
  folder <- tempfile("run-")
  dir.create(folder)
  out <- file.path(folder, "flags.tsv")
  old_wd <- setwd(folder)
  on.exit(setwd(old_wd), add = TRUE)
  with_plan(future::tweak(future::multisession, workers = 2), {
    e <- tryCatch(suppressMessages(screen_file(path, out, chunk_size = 10000, progress = FALSE)),
                  error = function(e) e)
    expect_s3_class(e, "vantrel_input_error")
    expect_match(conditionMessage(e), "line 50\\.")
    # Every worker is idle as the error arrives: none writes into the
    # folder the run has just removed.
    expect_equal(future::nbrOfFreeWorkers(), 2)
    Sys.sleep(0.5)
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE, recursive = TRUE), character())
  })
})

test_that("the templates ask for the worker's CPUs, its memory and its time", {
  skip_if_not_installed("brew")
  render <- function(scheduler, resources) {
    template <- system.file("templates", paste0(scheduler, ".tmpl"), package = "Vantrel")
    env <- list2env(list(job.name = "job-1", log.file = "/shared/run/log-1",
                         uri = "/shared/run/j1.rds", resources = resources))
    out <- tempfile()
    brew::brew(template, output = out, envir = env)
    lines <- readLines(out)
    lines[!grepl("^##|^$", lines)]
  }
  cases <- list(
    list("slurm", list(), c("#SBATCH --cpus-per-task=4", "#SBATCH --mem-per-cpu=512M",
                            "#SBATCH --time=60", "#SBATCH --ntasks=1")),
    list("slurm", list(ncpus = 8, memory = 1024, walltime = 7200, partition = "short",
                       account = "bio"),
         c("#SBATCH --cpus-per-task=8", "#SBATCH --mem-per-cpu=1024M", "#SBATCH --time=120",
           "#SBATCH --partition=short", "#SBATCH --account=bio")),
    list("slurm", list(walltime = 30), "#SBATCH --time=1"),
    list("sge", list(), c("#$ -pe smp 4", "#$ -l h_vmem=512M", "#$ -l h_rt=3600")),
    list("sge", list(ncpus = 2, pe = "threads", queue = "long"),
         c("#$ -pe threads 2", "#$ -q long")),
    list("torque", list(), c("#PBS -l nodes=1:ppn=4", "#PBS -l mem=2048mb",
                             "#PBS -l walltime=3600")),
    list("torque", list(ncpus = 2, memory = 1000, queue = "batch"),
         c("#PBS -l nodes=1:ppn=2", "#PBS -l mem=2000mb", "#PBS -q batch")))
  logs <- c(slurm = "#SBATCH --output=/shared/run/log-1", sge = "#$ -o /shared/run/log-1",
            torque = "#PBS -o /shared/run/log-1")
  for (case in cases) {
    lines <- render(case[[1]], case[[2]])
    for (w in c(case[[3]], logs[[case[[1]]]])) expect_true(w %in% lines, label = w)
    expect_identical(lines[length(lines)],
                     "Rscript -e 'batchtools::doJobCollection(\"/shared/run/j1.rds\")'")
    expect_false(any(grepl("NULL|<%|%>", lines)), label = case[[1]])
  }
})

test_that("Slurm plans submit without future.batchtools' second of sleep, unless they set their own", {
  skip_if_not_installed("future.batchtools")
  quick <- asNamespace("Vantrel")$quick_submission
  template <- system.file("templates", "slurm.tmpl", package = "Vantrel")
  slurm <- future::tweak(future.batchtools::batchtools_slurm, template = template, workers = 3)
  old <- future::plan(slurm)
  on.exit(future::plan(old), add = TRUE)
  restore <- asNamespace("Vantrel")$restore_submission
  before <- future::plan("list")
  user <- Sys.getenv("USER", NA)
  on.exit(if (is.na(user)) Sys.unsetenv("USER") else Sys.setenv(USER = user), add = TRUE)
  for (u in c("someone", "", NA)) {
    if (is.na(u)) Sys.unsetenv("USER") else Sys.setenv(USER = u)
    saved <- quick()
    expect_identical(formals(future::plan("next"))$scheduler.latency, 0.1)
    expect_identical(formals(future::plan("next"))$workers, 3)
    # squeue --user=$USER must name someone
    expect_identical(Sys.getenv("USER"), if (!is.na(u) && nzchar(u)) u else Sys.info()[["effective_user"]])
    restore(saved)
    expect_identical(future::plan("list"), before)
    expect_identical(Sys.getenv("USER", NA), u)
  }
  own <- suppressWarnings(future::tweak(future.batchtools::batchtools_slurm, template = template,
                                        scheduler.latency = 2))
  future::plan(own)
  restore(quick())
  expect_identical(formals(future::plan("next"))$scheduler.latency, 2)
  future::plan(future::multisession, workers = 2)
  expect_null(quick())
})
