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

# Workers started with no library setting of this session: they see only
# the machine's default library paths.
without_lib_env <- function(code) {
  old <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), unset = NA)
  Sys.setenv(R_LIBS = "", R_LIBS_USER = tempfile("no-user-lib-"))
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
      # (multisession passes on this session's library paths; cluster does not)
      theirs <- future::value(future::future(rownames(utils::installed.packages()),
                                             packages = character()))
      if (nm == "cluster") expect_false("Vantrel" %in% theirs, label = "a worker's own Vantrel")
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

test_that("the Slurm template asks for the worker's CPUs, its memory and its time", {
  skip_if_not_installed("brew")
  template <- system.file("templates", "slurm.tmpl", package = "Vantrel")
  expect_true(nzchar(template))
  render <- function(resources) {
    env <- list2env(list(job.name = "job-1", log.file = "/shared/run/log-1", uri = "/shared/run/j1.rds",
                         resources = resources))
    out <- tempfile()
    brew::brew(template, output = out, envir = env)
    grep("^#SBATCH|^Rscript", readLines(out), value = TRUE)
  }
  cases <- list(
    list(resources = list(),
         want = c("--cpus-per-task=4", "--mem-per-cpu=512M", "--time=60")),
    list(resources = list(ncpus = 8, memory = 1024, walltime = 7200, partition = "short",
                          account = "bio"),
         want = c("--cpus-per-task=8", "--mem-per-cpu=1024M", "--time=120",
                  "--partition=short", "--account=bio")),
    list(resources = list(walltime = 30), want = "--time=1"))
  for (case in cases) {
    lines <- render(case$resources)
    for (w in c(case$want, "--output=/shared/run/log-1", "--job-name=job-1", "--ntasks=1"))
      expect_true(paste("#SBATCH", w) %in% lines, label = w)
    expect_identical(lines[length(lines)],
                     "Rscript -e 'batchtools::doJobCollection(\"/shared/run/j1.rds\")'")
    expect_false(any(grepl("NULL|<%", lines)))
  }
})

test_that("Slurm plans submit without future.batchtools' second of sleep, unless they set their own", {
  skip_if_not_installed("future.batchtools")
  quick <- asNamespace("Vantrel")$quick_submission
  template <- system.file("templates", "slurm.tmpl", package = "Vantrel")
  slurm <- future::tweak(future.batchtools::batchtools_slurm, template = template, workers = 3)
  old <- future::plan(slurm)
  on.exit(future::plan(old), add = TRUE)
  before <- future::plan("list")
  plans <- quick()
  expect_identical(formals(future::plan("next"))$scheduler.latency, 0.1)
  expect_identical(formals(future::plan("next"))$workers, 3)
  future::plan(plans)
  expect_identical(future::plan("list"), before)
  own <- suppressWarnings(future::tweak(future.batchtools::batchtools_slurm, template = template,
                                        scheduler.latency = 2))
  future::plan(own)
  expect_null(quick())
  expect_identical(formals(future::plan("next"))$scheduler.latency, 2)
  future::plan(future::multisession, workers = 2)
  expect_null(quick())
})
