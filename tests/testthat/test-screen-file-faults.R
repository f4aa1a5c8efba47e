# screen_file() on damaged downloads, full disks and failed runs: the run is
# whole, or it is a classed error that leaves the old output and the
# caller's seen set as they were.

faults_download <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      x <- simulate_records(1000, seed = 21)
      x$fault <- NULL
      dir <- tempfile("faults")
      dir.create(dir)
      path <- file.path(dir, "occ.tsv")
      data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
      cache <<- list(dir = dir, path = path, lines = readLines(path))
    }
    cache
  }
})

quiet_screen <- function(...) suppressMessages(screen_file(..., progress = FALSE))

flags_of <- function(out) {
  d <- data.table::fread(out, sep = "\t", quote = "", na.strings = "", colClasses = "character",
                         showProgress = FALSE)
  d[, grep("^flag", names(d)), with = FALSE]
}

write_raw <- function(bytes, name) {
  path <- file.path(faults_download()$dir, name)
  writeBin(bytes, path)
  path
}

file_bytes <- function(path) readBin(path, "raw", file.size(path))

flip <- function(b, at) {
  b[at] <- as.raw(bitwXor(as.integer(b[at]), 0x10L))
  b
}

compressed <- function(tool, ext) {
  d <- faults_download()
  to <- file.path(d$dir, paste0("occ.tsv.", ext))
  if (!file.exists(to)) system2(tool, c("-k", "-f", d$path))
  file_bytes(to)
}

test_that("damaged and oddly shaped downloads give their classed error or their exact result", {
  d <- faults_download()
  want <- tempfile(fileext = ".tsv")
  quiet_screen(d$path, want, chunk_size = 300)
  want_lines <- readLines(want)
  gz <- compressed("gzip", "gz")
  bz <- compressed("bzip2", "bz2")
  xz <- compressed("xz", "xz")
  old <- setwd(d$dir)
  utils::zip("occ.zip", "occ.tsv", flags = "-q0")  # stored: a flipped byte reaches the text
  setwd(old)
  zip <- file_bytes(file.path(d$dir, "occ.zip"))
  body_at <- grepRaw(charToRaw("gbifID"), zip, fixed = TRUE) + 5000L
  damaged <- list(
    list("cut.gz", gz[seq_len(length(gz) - 6L)], "truncated gzip stream"),
    list("half.gz", gz[seq_len(length(gz) %/% 2L)], "truncated gzip stream"),
    list("flip.gz", flip(gz, length(gz) %/% 2L), "(bad CRC in the|damaged) gzip stream"),
    list("trailer.gz", flip(gz, length(gz) - 6L), "bad CRC in the gzip stream"),
    list("half.bz2", bz[seq_len(length(bz) %/% 2L)], "truncated bzip2 stream"),
    list("flip.bz2", flip(bz, length(bz) %/% 2L), "(bad CRC in the|damaged) bzip2 stream"),
    list("half.xz", xz[seq_len(length(xz) %/% 2L)], "truncated xz stream"),
    list("flip.xz", flip(xz, length(xz) %/% 2L), "(bad CRC in the|damaged) xz stream"),
    list("flip.zip", flip(zip, body_at), "bad CRC in occ.tsv"))
  for (case in damaged) {
    path <- write_raw(case[[2]], case[[1]])
    out <- file.path(tempfile(), "flags.tsv")
    dir.create(dirname(out))
    e <- condition_of(quiet_screen(path, out, chunk_size = 300))
    expect_s3_class(e, "vantrel_input_error")
    expect_match(conditionMessage(e), paste0(case[[1]], " is damaged: ", case[[3]]),
                 label = case[[1]])
    expect_identical(e$call[[1]], quote(screen_file))
    expect_identical(list.files(dirname(out), all.files = TRUE, no.. = TRUE), character())
  }
  body <- d$lines
  shaped <- list(
    list("cr.tsv", paste0(body, "\r", collapse = ""), want_lines),
    list("crlf.tsv", paste0(body, "\r\n", collapse = ""), want_lines),
    list("spaces.tsv", paste0(c(body[1:400], "   ", " \r", body[401:1001]), "\n", collapse = ""),
         want_lines),
    list("tabs.tsv", paste0(body, "\t\n", collapse = ""),
         c(sub("\tflag_invalid", "\t\tflag_invalid", want_lines[1]),
           sub("^((?:[^\t]*\t){7})", "\\1\t", want_lines[-1], perl = TRUE))))
  for (case in shaped) {
    path <- write_raw(charToRaw(case[[2]]), case[[1]])
    out <- tempfile(fileext = ".tsv")
    quiet_screen(path, out, chunk_size = 300)
    expect_identical(readLines(out), case[[3]], label = case[[1]])
  }
  refused <- list(
    list("tab-head.tsv", c(paste0(body[1], "\t"), body[-1]),
         "line 2 has 7 fields where the header has 8"),
    list("tab-lines.tsv", c(body[1:601], paste0(body[602:1001], "\t")),
         "line 602 has 8 fields where the header has 7"),
    list("tab-some.tsv", c(body[1:700], paste0(body[701:1001], "\t")), "line 701"),
    list("nul.tsv", c(body[1:800], "\x01NUL", body[801:1001]), "line 801 .* holds a NUL byte"))
  for (case in refused) {
    bytes <- charToRaw(paste0(case[[2]], "\n", collapse = ""))
    bytes[bytes == as.raw(1L)] <- as.raw(0L)
    path <- write_raw(bytes, case[[1]])
    e <- condition_of(quiet_screen(path, tempfile(fileext = ".tsv"), chunk_size = 300))
    expect_s3_class(e, "vantrel_input_error")
    expect_match(conditionMessage(e), case[[3]], label = case[[1]])
  }
  # a Latin-1 byte: read as the download's bytes, written back unchanged, as
  # screen_records() flags the table fread reads
  latin <- body
  latin[51] <- sub("\t", "\t\xe9", latin[51], useBytes = TRUE)
  latin[52] <- sub("^((?:[^\t]*\t){2})", "\\1Sp\xe9cies ", latin[52], useBytes = TRUE, perl = TRUE)
  path <- write_raw(charToRaw(paste0(latin, "\n", collapse = "")), "latin1.tsv")
  out <- tempfile(fileext = ".tsv")
  quiet_screen(path, out, chunk_size = 30)
  got <- readLines(out)
  for (i in 51:52)
    expect_identical(charToRaw(got[i])[seq_len(nchar(latin[i], "bytes"))], charToRaw(latin[i]))
  x <- data.table::fread(path, sep = "\t", quote = "", na.strings = "", showProgress = FALSE)
  ref <- suppressMessages(screen_records(x, progress = FALSE))
  expect_identical(as.data.frame(lapply(flags_of(out), as.logical)),
                   as.data.frame(ref)[grep("^flag", names(ref))])
})

test_that("a path that is not a regular file is refused before anything is read", {
  skip_on_os("windows")
  fifo <- file.path(tempfile(), "fifo")
  dir.create(dirname(fifo))
  skip_if(system2("mkfifo", fifo) != 0, "no mkfifo")
  e <- condition_of(quiet_screen(fifo, tempfile(fileext = ".tsv")))
  expect_s3_class(e, "vantrel_input_error")
  expect_match(conditionMessage(e), "is a named pipe \\(FIFO\\)")
})

test_that("arguments are checked in the user's terms before the work", {
  d <- faults_download()
  ro <- file.path(tempfile(), "ro")
  dir.create(ro, recursive = TRUE)
  cases <- list(
    list(quote(screen_file(d$path, paste0(tempdir(), "/"))), "ends in a slash"),
    list(quote(screen_file(d$path, tempfile(fileext = ".tsv.bz2"))), "would not be what its name says"),
    list(quote(screen_file(d$path, tempfile(fileext = ".zip"))), "would not be what its name says"),
    list(quote(screen_file(d$path, tempfile(), tests = character(0))), "`tests` is empty"),
    list(quote(screen_file(d$path, tempfile(), spike_window_days = Inf)),
         "`spike_window_days` must be a whole number above 0"),
    list(quote(screen_file(d$path, tempfile(), date_min_year = 1e9)), "`date_min_year` must be"),
    list(quote(screen_file(d$path, tempfile(), outlier_cell_deg = 0)), "`outlier_cell_deg` must be a number above 0"),
    list(quote(screen_file(d$path, tempfile(), capital_dist_m = NaN)), "`capital_dist_m` must be"))
  for (case in cases) {
    e <- condition_of(suppressMessages(eval(case[[1]])))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), case[[2]], label = deparse(case[[1]]))
    expect_identical(e$call[[1]], quote(screen_file))
  }
  # every threshold a test takes has a declared range
  ns <- asNamespace("Vantrel")
  expect_setequal(names(ns$threshold_ranges), names(ns$test_thresholds()))
  # a folder that cannot take files, named as the output's folder
  if (Sys.info()[["effective_user"]] != "root") {
    Sys.chmod(ro, "0555")
    e <- condition_of(quiet_screen(d$path, file.path(ro, "flags.tsv")))
    expect_match(conditionMessage(e), "cannot take files")
  }
  # no species column: the outlier test is skipped with screen_records()'s message
  x <- data.table::fread(d$path, sep = "\t", quote = "", na.strings = "", showProgress = FALSE)
  x$species <- NULL
  no_species <- tempfile(fileext = ".tsv")
  data.table::fwrite(x, no_species, sep = "\t", quote = FALSE, na = "")
  file_msg <- tryCatch(screen_file(no_species, tempfile(fileext = ".tsv"), progress = FALSE),
                       vantrel_skipped_tests = function(m) conditionMessage(m))
  records_msg <- tryCatch(screen_records(x, progress = FALSE),
                          vantrel_skipped_tests = function(m) conditionMessage(m))
  expect_identical(file_msg, records_msg)
  expect_match(file_msg, "outlier")
})

test_that("key columns give one fingerprint for one record, whatever type a reader made of them", {
  ns <- asNamespace("Vantrel")
  expect_identical(ns$format_number(c(3L, 3, 4e15 + 2, 0.1, 1 / 3, -0, NA, 2^60)),
                   c("3", "3", "4000000000000002", "0.1", "0.3333333333333333", "0", NA,
                     "1.152921504606847e+18"))
  set.seed(21)
  v <- c(runif(200, -180, 180), rnorm(200) * 10^sample(-8:8, 200, TRUE))
  expect_identical(as.double(ns$format_number(v)), v)
  text <- c("2019-05-01T10:30:00+02:00", "2019-05-01T08:30:00Z", "2019-05-01 08:30:00",
            "2019-05-01T08:30:00.250", "2019-05-01T08:30:00.25-00:00", "2019-05-01", "2019", NA)
  expect_identical(ns$instants_of_text(text),
                   c(rep("2019-05-01T08:30:00", 3), rep("2019-05-01T08:30:00.25", 2),
                     "2019-05-01", "2019", NA))
  posix <- as.POSIXct(c("2019-05-01 08:30:00", "2019-05-01 08:30:00.25"), tz = "UTC")
  expect_identical(ns$format_instant(posix), c("2019-05-01T08:30:00", "2019-05-01T08:30:00.25"))
  # ids beyond 15 digits and dates with offsets or fractions: screen_file()
  # and screen_records() on what fread reads agree
  x <- simulate_records(1000, seed = 22)
  x$fault <- NULL
  x$gbifID <- sprintf("%.0f", 4e15 + 2 * (seq_len(1000) %% 10))
  x$eventDate <- rep(c("2019-05-01T10:30:00+02:00", "2019-05-01T08:30:00Z",
                       "2019-05-01T08:30:00.5Z", "2019-06-01T08:30:00Z"), 250)
  path <- tempfile(fileext = ".tsv")
  data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
  read <- data.table::fread(path, sep = "\t", quote = "", na.strings = "", showProgress = FALSE)
  expect_true(inherits(read$eventDate, "POSIXct"))
  for (key in list(NULL, "gbifID")) {
    ref <- suppressMessages(screen_records(read, key = key, tests = "duplicate", progress = FALSE))
    out <- tempfile(fileext = ".tsv")
    quiet_screen(path, out, key = key, tests = "duplicate", chunk_size = 300)
    expect_identical(as.logical(flags_of(out)$flag_duplicate), ref$flag_duplicate)
  }
  expect_identical(sum(ref$flag_duplicate), 990L)
})

test_that("the seen set's look-up and merge match a brute-force set", {
  set.seed(23)
  fp <- function(n) data.frame(h1 = sample(0:50, n, TRUE), h2 = sample(0:3, n, TRUE), h3 = rep(7L, n),
                               h4 = sample(0:2, n, TRUE))
  key <- function(f) do.call(paste, f)
  for (n in c(0L, 1L, 40L, 3000L)) {
    a <- fp(n)
    b <- fp(2000L)
    s <- seen_set()
    t <- seen_set()
    cpp_seen_mark(s$handle, a$h1, a$h2, a$h3, a$h4)
    cpp_seen_mark(t$handle, b$h1, b$h2, b$h3, b$h4)
    q <- fp(500L)
    expect_identical(cpp_seen_contains(s$handle, q$h1, q$h2, q$h3, q$h4), key(q) %in% key(a))
    expect_identical(cpp_seen_size(s$handle), as.double(length(unique(key(a)))))
    cpp_seen_merge(s$handle, t$handle)
    union <- unique(c(key(a), key(b)))
    expect_identical(cpp_seen_size(s$handle), as.double(length(union)))
    expect_identical(cpp_seen_contains(s$handle, q$h1, q$h2, q$h3, q$h4), key(q) %in% union)
    expect_identical(cpp_seen_size(t$handle), as.double(length(unique(key(b)))))
  }
})

# The function `name` of the package, for the duration of the calling test,
# runs `before()` first, until the function returned is called: a fault at a
# chosen stage of a run.
inject_before <- function(name, before) {
  ns <- asNamespace("Vantrel")
  original <- get(name, envir = ns)
  replace <- function(value) {
    unlockBinding(name, ns)
    assign(name, value, envir = ns)
    lockBinding(name, ns)
  }
  replace(function(...) {
    before()
    original(...)
  })
  function() replace(original)
}

test_that("a run failed half-way leaves the seen set as it was: a retry flags what a first run does", {
  x <- simulate_records(2000, seed = 24)
  x$fault <- NULL
  # the tables as screen_file() and a reader of the file see them
  path_a <- tempfile(fileext = ".tsv")
  path <- tempfile(fileext = ".tsv")
  data.table::fwrite(x[1:1000, ], path_a, sep = "\t", quote = FALSE, na = "")
  data.table::fwrite(x[c(1001:2000, 1:50), ], path, sep = "\t", quote = FALSE, na = "")
  read <- function(p) data.table::fread(p, sep = "\t", quote = "", na.strings = "",
                                        showProgress = FALSE)
  a <- read(path_a)
  b <- read(path)
  first <- function(seen) {
    screen_records(a, tests = "duplicate", seen = seen, progress = FALSE)
    seen
  }
  fresh <- first(seen_set())
  want <- screen_records(b, tests = "duplicate", seen = fresh, progress = FALSE)$flag_duplicate
  key <- function(d) paste(d$species, d$decimalLongitude, d$decimalLatitude, d$eventDate)
  expect_identical(want, key(b) %in% key(a) | duplicated(key(b)))
  # screen_records(): the result's columns clash only after the marking
  seen <- first(seen_set())
  size <- cpp_seen_size(seen$handle)
  clash <- b
  clash$flagged <- TRUE
  expect_s3_class(condition_of(screen_records(clash, tests = "duplicate", seen = seen,
                                              progress = FALSE)), "vantrel_error")
  expect_identical(cpp_seen_size(seen$handle), size)
  expect_identical(screen_records(b, tests = "duplicate", seen = seen,
                                  progress = FALSE)$flag_duplicate, want)
  # screen_file(): the writing pass fails after the calling process marked
  seen <- first(seen_set())
  local({
    restore <- inject_before("file_write_chunk", function() stop("a worker was lost"))
    on.exit(restore())
    expect_error(quiet_screen(path, tempfile(fileext = ".tsv"), tests = "duplicate",
                              seen = seen, chunk_size = 300), "a worker was lost")
  })
  expect_identical(cpp_seen_size(seen$handle), size)
  out <- tempfile(fileext = ".tsv")
  quiet_screen(path, out, tests = "duplicate", seen = seen, chunk_size = 300)
  expect_identical(as.logical(flags_of(out)$flag_duplicate), want)
  expect_identical(cpp_seen_size(seen$handle), cpp_seen_size(fresh$handle))
})

test_that("a full disk at any stage is a classed error that keeps the old output", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.info()[["effective_user"]] != "root", "mounts a small tmpfs: needs root")
  skip_if(under_valgrind() || under_sanitizer(), "file system faults, not memory ones")
  d <- faults_download()
  mnt <- tempfile("full")
  dir.create(mnt)
  skip_if(system2("mount", c("-t", "tmpfs", "-o", "size=4m", "tmpfs", mnt)) != 0, "mount failed")
  on.exit(system2("umount", mnt), add = TRUE)
  filler <- file.path(mnt, "filler")
  fill <- function() system2("dd", c("if=/dev/zero", paste0("of=", filler), "bs=64k"),
                             stdout = FALSE, stderr = FALSE)
  stages <- list(c("copy_chunks", "tsv"), c("file_screen_chunk", "tsv"),
                 c("file_screen_shard", "tsv"), c("file_write_chunk", "tsv"),
                 c("join_output", "tsv"), c("join_output", "tsv.gz"))
  if (requireNamespace("nanoparquet", quietly = TRUE))
    stages <- c(stages, list(c("file_write_chunk", "parquet")))
  for (stage in stages) {
    out <- file.path(mnt, paste0("flags.", stage[2]))
    quiet_screen(d$path, out, chunk_size = 300, tests = c("invalid", "outlier"))
    before <- if (stage[2] == "parquet") lapply(list.files(out, full.names = TRUE), file_bytes)
              else file_bytes(out)
    local({
      restore <- inject_before(stage[1], fill)
      on.exit(restore())
      e <- condition_of(quiet_screen(d$path, out, chunk_size = 300, overwrite = TRUE))
      expect_s3_class(e, "vantrel_write_error")
      expect_match(conditionMessage(e), paste0("no space left on device writing ", mnt),
                   label = paste(stage, collapse = " "))
    })
    after <- if (stage[2] == "parquet") lapply(list.files(out, full.names = TRUE), file_bytes)
             else file_bytes(out)
    expect_identical(after, before, label = paste(stage, collapse = " "))
    unlink(filler)
    unlink(out, recursive = TRUE)
    expect_identical(list.files(mnt, all.files = TRUE, no.. = TRUE), character())
  }
})

test_that("a Parquet output moved aside by a killed run is put back by the next run", {
  skip_if_not_installed("nanoparquet")
  d <- faults_download()
  dir <- tempfile("replace")
  dir.create(dir)
  out <- file.path(dir, "flags.parquet")
  quiet_screen(d$path, out, chunk_size = 300, tests = "invalid")
  before <- lapply(list.files(out, full.names = TRUE), file_bytes)
  # killed between the two renames: the old output hidden, no `out`
  ns <- asNamespace("Vantrel")
  pid_max <- as.integer(readLines("/proc/sys/kernel/pid_max"))
  hidden <- file.path(dir, sprintf("%s%s-%d-abc%s", ns$partial_prefix(out), ns$host_tag(),
                                   pid_max + 1L, ns$replaced_suffix))
  file.rename(out, hidden)
  dir.create(file.path(dir, sprintf("%s%s-%d-abc", ns$partial_prefix(out), ns$host_tag(),
                                    pid_max + 1L)))
  e <- condition_of(quiet_screen(d$path, out, chunk_size = 300, tests = "invalid"))
  expect_s3_class(e, "vantrel_output_exists")
  expect_identical(lapply(list.files(out, full.names = TRUE), file_bytes), before)
  expect_false(file.exists(hidden))
  quiet_screen(d$path, out, chunk_size = 300, tests = "invalid", overwrite = TRUE)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "flags.parquet")
})

# 1,000 chunks and 20,000 shards: per-chunk, per-shard tables of the pairs
# would take about 1 GB; the pairs that hold records are 6,000 at most.
test_that("the calling process's memory does not grow with chunks x shards", {
  skip_without_memory_limits()
  skip_if(under_valgrind() || under_sanitizer(), "memory limits")
  d <- faults_download()
  x <- simulate_records(6000, seed = 25)
  x$fault <- NULL
  path <- tempfile(fileext = ".tsv")
  data.table::fwrite(x, path, sep = "\t", quote = FALSE, na = "")
  res <- in_memory_limited_child(function(limit) {
    path <- Sys.getenv("VANTREL_TEST_DOWNLOAD")
    out <- tempfile(fileext = ".tsv")
    # the first run builds what a run keeps (reference indexes, code)
    suppressMessages(screen_file(path, out, chunk_size = 6000, tests = c("invalid", "outlier"),
                                 progress = FALSE))
    gc()
    capped <- limit("as", 400 * 2^20)
    r <- tryCatch(suppressMessages(screen_file(path, out, chunk_size = 6, shards = 20000,
                                               overwrite = TRUE,
                                               tests = c("invalid", "outlier"),
                                               progress = FALSE)),
                  error = function(e) conditionMessage(e))
    limit("as")
    list(capped = capped, records = if (is.character(r)) r else attr(r, "records"),
         shards = if (is.character(r)) NA else attr(r, "shards"))
  }, env = c(VANTREL_TEST_DOWNLOAD = path))
  expect_true(res$capped)
  expect_identical(res$records, 6000)
  expect_identical(res$shards, 20000L)
})
