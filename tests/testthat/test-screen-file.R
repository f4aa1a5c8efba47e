# screen_file(): a download screened in chunks and shards on future workers
# gives the flags of screen_records() on the whole file in memory, writes
# every line back as it was, and never leaves a partial output under its name.

read_tsv <- function(path) {
  data.table::fread(path, sep = "\t", quote = "", na.strings = "", colClasses = "character",
                    encoding = "UTF-8", showProgress = FALSE)
}

write_tsv <- function(x, path) {
  data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
  path
}

flag_table <- function(x) {
  cols <- grep("^flag_|^flagged$", names(x), value = TRUE)
  out <- lapply(cols, function(f) as.logical(x[[f]]))
  names(out) <- cols
  as.data.frame(out)
}

screen_quietly <- function(...) suppressMessages(screen_file(..., progress = FALSE))

# One generated download per test file, and its in-memory screening.
big <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      x <- simulate_records(200000, seed = 11)
      path <- write_tsv(x[setdiff(names(x), "fault")], tempfile(fileext = ".csv"))
      inst <- attr(x, "institutions")
      ref <- suppressMessages(screen_records(read_tsv(path), institutions = inst,
                                             progress = FALSE))
      cache <<- list(path = path, institutions = inst, flags = flag_table(ref))
    }
    cache
  }
})

with_plan <- function(strategy, code) {
  old <- future::plan(strategy)
  on.exit(future::plan(old), add = TRUE)
  code
}

test_that("every plan gives the flags of screen_records() on the whole file", {
  if (under_valgrind()) skip("200,000 records take too long under valgrind")
  b <- big()
  workers <- min(4L, parallelly::availableCores())
  plans <- list(sequential = quote(future::sequential))
  if (!under_sanitizer() && !under_valgrind()) {
    plans$multisession <- bquote(future::tweak(future::multisession, workers = .(workers)))
    plans$cluster <- quote(future::tweak(future::cluster, workers = rep("localhost", 2)))
    if (requireNamespace("future.batchtools", quietly = TRUE))
      plans$batchtools <- quote(future.batchtools::batchtools_local)
  }
  # Workers started afresh find this package where this process does.
  old_libs <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(Sys.setenv(R_LIBS = old_libs), add = TRUE)
  old_wd <- setwd(tempdir())  # batchtools keeps its registry under the working folder
  on.exit(setwd(old_wd), add = TRUE)
  for (nm in names(plans)) {
    out <- tempfile(fileext = ".tsv")
    res <- with_plan(eval(plans[[nm]]),
                     screen_quietly(b$path, out, chunk_size = 50000, shards = 3,
                                    institutions = b$institutions))
    expect_identical(flag_table(read_tsv(out)), b$flags, label = nm)
    expect_equal(attr(res, "chunks"), 4)
    expect_identical(attr(res, "records"), 200000)
    expect_equal(attr(res, "flagged"), sum(b$flags$flagged))
    expect_equal(res$flagged, unname(colSums(b$flags[paste0("flag_", res$test)], na.rm = TRUE)))
  }
})

test_that("chunk sizes, shard counts and keys do not change a flag; lines are written back as they were", {
  x <- simulate_records(3000, seed = 5)
  x$fault <- NULL
  # GBIF text quirks: Namibia's code, an empty species, quotes and spaces kept verbatim
  x$countryCode[1:3] <- "NA"
  x$decimalLongitude[1:3] <- 17.08
  x$decimalLatitude[1:3] <- -22.56
  x$species[4:5] <- ""
  x$datasetKey[6] <- "say \"hi\"  "
  # late copies of records without a species: duplicates across chunks and shards
  x <- rbind(x, x[c(4, 5, 4), ])
  path <- write_tsv(x, tempfile(fileext = ".csv"))
  input_lines <- readLines(path)
  for (key in list(NULL, c("decimalLongitude", "decimalLatitude"))) {
    ref <- flag_table(suppressMessages(screen_records(read_tsv(path), key = key,
                                                      progress = FALSE)))
    expect_false(ref$flag_country[1])
    # without a species no copy under the default key; by place, copies
    expect_identical(ref$flag_duplicate[3001:3003], if (is.null(key)) rep(NA, 3) else rep(TRUE, 3))
    for (case in list(c(3003, 1), c(1000, 3), c(333, 7), c(64, 40))) {
      out <- tempfile(fileext = ".tsv")
      screen_quietly(path, out, chunk_size = case[1], shards = case[2], key = key)
      expect_identical(flag_table(read_tsv(out)), ref,
                       label = paste(c(key, case), collapse = "/"))
      lines <- readLines(out)
      added <- length(grep("^flag", strsplit(lines[1], "\t")[[1]]))
      expect_identical(sub(sprintf("(\t(TRUE|FALSE|)){%d}$", added), "", lines[-1]),
                       input_lines[-1], label = "lines written back")
      expect_true(startsWith(lines[1], paste0(input_lines[1], "\tflag_invalid\t")))
    }
  }
})

test_that("gzip and zip downloads read as the plain file; a .gz output is gzip", {
  x <- simulate_records(2000, seed = 6)
  x$fault <- NULL
  dir <- tempfile()
  dir.create(dir)
  plain <- write_tsv(x, file.path(dir, "0001-occ.csv"))
  gz <- file.path(dir, "0001-occ.csv.gz")
  con <- gzfile(gz, "wb")
  writeLines(readLines(plain), con)
  close(con)
  zipped <- file.path(dir, "0001.zip")
  dwca <- file.path(dir, "dwca.zip")
  two <- file.path(dir, "two.zip")
  file.copy(plain, file.path(dir, "occurrence.txt"))
  writeLines("<archive/>", file.path(dir, "meta.xml"))
  old <- setwd(dir)
  on.exit(setwd(old))
  utils::zip(zipped, "0001-occ.csv", flags = "-q")
  utils::zip(dwca, c("occurrence.txt", "meta.xml"), flags = "-q")
  utils::zip(two, c("0001-occ.csv", "meta.xml"), flags = "-q")
  setwd(old)
  want <- tempfile(fileext = ".tsv")
  screen_quietly(plain, want, chunk_size = 700)
  for (input in c(gz, zipped, dwca)) {
    out <- tempfile(fileext = ".tsv")
    screen_quietly(input, out, chunk_size = 700)
    expect_identical(readLines(out), readLines(want), label = basename(input))
  }
  out_gz <- tempfile(fileext = ".tsv.gz")
  screen_quietly(zipped, out_gz, chunk_size = 700)
  expect_identical(readBin(out_gz, "raw", 2L), as.raw(c(0x1f, 0x8b)))
  con <- gzfile(out_gz)
  expect_identical(readLines(con), readLines(want))
  close(con)
  e <- condition_of(screen_quietly(two, tempfile()))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "holds 0001-occ.csv, meta.xml")
})

test_that("an existing output is refused or replaced, never appended to", {
  x <- simulate_records(1000, seed = 7)
  path <- write_tsv(x, tempfile(fileext = ".csv"))
  out <- tempfile(fileext = ".tsv")
  screen_quietly(path, out, tests = c("invalid", "duplicate"))
  first <- readLines(out)
  e <- condition_of(screen_quietly(path, out, tests = "invalid"))
  expect_s3_class(e, "vantrel_output_exists")
  expect_s3_class(e, "vantrel_error")
  expect_identical(e$call[[1]], quote(screen_file))
  expect_identical(readLines(out), first)
  # a failed run leaves the old output as it was
  broken <- tempfile(fileext = ".csv")
  writeLines(c(readLines(path), "1\t2"), broken)
  expect_s3_class(condition_of(screen_quietly(broken, out, overwrite = TRUE)), "vantrel_error")
  expect_identical(readLines(out), first)
  screen_quietly(path, out, tests = "invalid", overwrite = TRUE)
  second <- readLines(out)
  expect_length(second, 1001L)
  expect_match(second[1], "\tflag_invalid\tflagged$")
  # nothing of the runs is left beside the output
  expect_identical(list.files(dirname(out), pattern = basename(out), all.files = TRUE),
                   basename(out))
})

test_that("bad arguments and bad files are errors in the user's call", {
  x <- simulate_records(1000, seed = 8)
  path <- write_tsv(x, tempfile(fileext = ".csv"))
  lines <- readLines(path)
  short <- tempfile(fileext = ".csv")
  writeLines(c(lines[1:500], sub("\t[^\t]*$", "", lines[501]), lines[502:1001]), short)
  comma <- tempfile(fileext = ".csv")
  data.table::fwrite(x, comma)
  header_only <- tempfile(fileext = ".csv")
  writeLines(lines[1], header_only)
  renamed <- tempfile(fileext = ".csv")
  writeLines(c(sub("decimalLongitude", "longitude", lines[1]), lines[-1]), renamed)
  empty <- tempfile()
  file.create(empty)
  cases <- list(
    list(quote(screen_file(path, file.path(tempdir(), "no", "such", "out.tsv"))), "does not exist"),
    list(quote(screen_file(path, path, overwrite = TRUE)), "must not be the input"),
    list(quote(screen_file(file.path(tempdir(), "missing.csv"), tempfile())), "is not a file"),
    list(quote(screen_file(path, tempfile(), chunk_size = 0)), "chunk_size"),
    list(quote(screen_file(path, tempfile(), shards = "a")), "shards"),
    list(quote(screen_file(path, tempfile(), seen = list())), "seen"),
    list(quote(screen_file(path, tempfile(), capital_dist = 5)), "did you mean"),
    list(quote(screen_file(short, tempfile(), chunk_size = 200)), "line 501"),
    list(quote(screen_file(comma, tempfile())), "not a tab-separated header"),
    list(quote(screen_file(renamed, tempfile())), "did you mean longitude"),
    list(quote(screen_file(empty, tempfile())), "is empty"))
  for (case in cases) {
    e <- condition_of(suppressMessages(eval(case[[1]])))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), case[[2]], label = deparse(case[[1]]))
    expect_identical(e$call[[1]], quote(screen_file))
  }
  out <- tempfile(fileext = ".tsv")
  res <- screen_quietly(header_only, out)
  expect_identical(attr(res, "records"), 0)
  expect_length(readLines(out), 1L)
  # a failed run leaves nothing behind
  expect_length(list.files(tempdir(), pattern = "\\.vantrel-|\\.part-", all.files = TRUE), 0L)
  # a worker that cannot see the work folder says so
  e <- condition_of(asNamespace("Vantrel")$file_screen_chunk(
    1L, list(dir = file.path(tempdir(), "not-shared"), call = quote(screen_file(path, out)))))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "cannot see the work folder .* shares")
})

test_that("one seen set finds duplicates across downloads; tests and thresholds pass through", {
  x <- simulate_records(2000, seed = 9)
  x$fault <- NULL
  a <- write_tsv(x[1:1000, ], tempfile(fileext = ".csv"))
  b <- write_tsv(x[1001:2000, ], tempfile(fileext = ".csv"))
  seen <- seen_set()
  screen_quietly(a, tempfile(), seen = seen, tests = "duplicate")
  out <- tempfile()
  screen_quietly(b, out, seen = seen, tests = c("duplicate", "capital"), capital_dist_m = 50000,
                 chunk_size = 300)
  whole <- suppressMessages(screen_records(x, tests = "duplicate", progress = FALSE))
  got <- flag_table(read_tsv(out))
  expect_named(got, c("flag_capital", "flag_duplicate", "flagged"))
  expect_identical(got$flag_duplicate, whole$flag_duplicate[1001:2000])
  # records sharing a coordinate are counted within the call: this file's
  alone <- suppressMessages(screen_records(x[1001:2000, ], tests = "capital",
                                           capital_dist_m = 50000, progress = FALSE))
  expect_identical(got$flag_capital, alone$flag_capital)
})

test_that("progress is signalled per chunk and shard", {
  x <- simulate_records(1000, seed = 10)
  path <- write_tsv(x, tempfile(fileext = ".csv"))
  steps <- character()
  old <- options(progressr.enable = TRUE)  # off by default outside interactive sessions
  on.exit(options(old))
  withCallingHandlers(
    suppressMessages(screen_file(path, tempfile(), chunk_size = 250, shards = 3)),
    progression = function(p) steps <<- c(steps, p$message))
  expect_setequal(grep("chunk|shard", steps, value = TRUE),
                  c(sprintf("chunk %d read", 1:4), sprintf("chunk %d screened", 1:4),
                    sprintf("shard %d screened", 1:3), sprintf("chunk %d written", 1:4)))
})

test_that("an interrupted run leaves no output under its name; the next run clears its leftovers", {
  skip_under_valgrind()
  b <- big()
  dir <- tempfile()
  dir.create(dir)
  out <- file.path(dir, "flags.tsv")
  proc <- callr::r_bg(function(path, out, libs) {
    .libPaths(libs)
    suppressMessages(Vantrel::screen_file(path, out, chunk_size = 20000, progress = FALSE))
  }, args = list(b$path, out, .libPaths()))
  on.exit(proc$kill(), add = TRUE)
  # kill it once it has written screened chunks
  deadline <- Sys.time() + 60
  while (proc$is_alive() && Sys.time() < deadline &&
         !length(list.files(dir, pattern = "\\.meta$", recursive = TRUE, all.files = TRUE)))
    Sys.sleep(0.05)
  expect_true(proc$is_alive())
  proc$kill()
  proc$wait(5000)
  expect_false(file.exists(out))
  left <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_true(length(left) > 0)
  expect_true(all(startsWith(left, ".flags.tsv.")))
  res <- screen_quietly(b$path, out, chunk_size = 50000, tests = "invalid")
  expect_identical(attr(res, "records"), 200000)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "flags.tsv")
})

test_that("leftovers are found by the output's name as text, whatever it holds", {
  x <- simulate_records(1000, seed = 4)
  path <- write_tsv(x[setdiff(names(x), "fault")], tempfile(fileext = ".csv"))
  dir <- tempfile()
  dir.create(dir)
  pid_max <- as.integer(readLines("/proc/sys/kernel/pid_max"))
  for (name in c("flags [1].tsv", "flags (1)+.tsv")) {
    out <- file.path(dir, name)
    dead <- file.path(dir, sprintf(".%s.vantrel-%s-%d-abc", name, Vantrel:::host_tag(),
                                   pid_max + 1L))
    dir.create(dead)
    screen_quietly(path, out, tests = "invalid")
    expect_true(file.exists(out))
    expect_false(dir.exists(dead))
  }
})

test_that("screen_records() with per-species tests on future workers matches one process", {
  if (under_sanitizer() || under_valgrind()) skip("child processes")
  x <- simulate_records(20000, seed = 12)
  want <- screen_records(x, progress = FALSE)
  old_libs <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(Sys.setenv(R_LIBS = old_libs), add = TRUE)
  got <- with_plan(future::tweak(future::multisession, workers = 2),
                   screen_records(x, progress = FALSE, species_workers = TRUE))
  expect_identical(flag_table(got), flag_table(want))
})

test_that("the download is cut into chunks of whole lines, whatever the block size", {
  ns <- asNamespace("Vantrel")
  set.seed(3)
  body <- vapply(sample(0:40, 500, TRUE), function(k) paste(rep("x", k), collapse = ""), "")
  for (case in list(list(block = 7L, chunk = 1, last = "\n"), list(block = 64L, chunk = 33, last = ""),
                    list(block = 4096L, chunk = 1000, last = "\n"), list(block = 1L, chunk = 499, last = ""))) {
    path <- tempfile()
    writeBin(charToRaw(paste0("\ufeffa\tb\r\n", paste(body, collapse = "\n"), case$last)), path)
    con <- file(path, "rb")
    r <- ns$line_reader(con, block = case$block)
    h <- ns$reader_header(r, path, quote(f()))
    dir <- tempfile()
    dir.create(dir)
    lines <- ns$copy_chunks(r, h$bytes, case$chunk, function(i) file.path(dir, sprintf("%04d", i)))
    close(con)
    expect_identical(h$names, c("a", "b"))
    expect_identical(lines, as.numeric(diff(unique(c(seq(0, 500, by = case$chunk), 500)))))
    files <- lapply(list.files(dir, full.names = TRUE), readLines)
    expect_true(all(vapply(files, `[`, "", 1L) == "a\tb"))
    expect_identical(unlist(lapply(files, `[`, -1L)), body,
                     label = paste("block", case$block, "chunk", case$chunk))
  }
})

test_that("a .parquet output is a folder of parts holding the text columns and the flags", {
  skip_if_not_installed("nanoparquet")
  x <- simulate_records(2000, seed = 13)
  x$fault <- NULL
  x$countryCode[1] <- "NA"
  path <- write_tsv(x, tempfile(fileext = ".csv"))
  ref <- flag_table(suppressMessages(screen_records(read_tsv(path), progress = FALSE)))
  out <- file.path(tempfile(), "flags.parquet")
  dir.create(dirname(out))
  for (overwrite in c(FALSE, TRUE)) {
    res <- screen_quietly(path, out, chunk_size = 700, overwrite = overwrite)
    parts <- list.files(out, full.names = TRUE)
    expect_identical(basename(parts), sprintf("part-%06d.parquet", 1:3))
    got <- do.call(rbind, lapply(parts, nanoparquet::read_parquet))
    expect_identical(flag_table(got), ref)
    expect_identical(as.data.frame(got[names(x)]), as.data.frame(read_tsv(path)))
  }
  expect_s3_class(condition_of(screen_quietly(path, out)), "vantrel_output_exists")
  expect_identical(list.files(dirname(out), all.files = TRUE, no.. = TRUE), "flags.parquet")
})

test_that("work is grouped into futures of about equal size", {
  groups <- asNamespace("Vantrel")$balanced_groups
  set.seed(4)
  for (case in list(list(s = c(5, 1, 1, 1, 1, 1), k = 2L), list(s = rep(1, 10), k = 4L),
                    list(s = rexp(200), k = 16L), list(s = c(3, 2), k = 5L))) {
    g <- groups(case$s, case$k)
    expect_identical(sort(unlist(g)), seq_along(case$s))
    load <- vapply(g, function(i) sum(case$s[i]), 0)
    expect_lte(max(load) - min(load), max(case$s))
    expect_false(is.unsorted(-load))
  }
})
