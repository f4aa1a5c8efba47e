# Reading a compressed download whole, as screen_file()'s first pass does:
# R's own decoder alone (gzfile()/unz(), which return short data from a
# damaged stream without a word) against the reader screen_file() uses, which
# also tests the download to its end with the tool of its format (gzip -t,
# bzip2 -t, xz -t, unzip -t) in a process of its own while it reads; and,
# where the archive package is installed, libarchive's reader (a candidate
# that was not taken: it reads a gzip stream with a flipped byte as sound).
#
# The download (2e6 records, about 210 MB of text) is generated once under
# out/ with its compressed copies; VANTREL_BENCH_CHECK_RECORDS sets its size.

n_check <- as.numeric(Sys.getenv("VANTREL_BENCH_CHECK_RECORDS", "2e6"))
check_dir <- normalizePath(file.path("out", "bench-check"), mustWork = FALSE)
dir.create(check_dir, recursive = TRUE, showWarnings = FALSE)
plain <- file.path(check_dir, sprintf("records-%s.tsv", format(n_check, scientific = FALSE)))
if (!file.exists(plain)) {
  message("generating ", plain, " (once)")
  x <- simulate_records(n_check, seed = 14)
  x$fault <- NULL
  data.table::fwrite(x, plain, sep = "\t", quote = FALSE, na = "")
  rm(x)
}
kinds <- list(gzip = c("gzip", ".gz"), bzip2 = c("bzip2", ".bz2"), xz = c("xz", ".xz"),
              zip = c("zip", ".zip"))
for (k in names(kinds)) {
  to <- paste0(plain, kinds[[k]][2])
  if (file.exists(to)) next
  if (k == "zip") {
    old <- setwd(check_dir)
    utils::zip(basename(to), basename(plain), flags = "-q")
    setwd(old)
  } else {
    system2(kinds[[k]][1], c("-k", "-f", plain))
  }
}

ns <- asNamespace("Vantrel")
drain <- function(con) {
  if (!isOpen(con)) open(con, "rb")
  on.exit(close(con))
  n <- 0
  repeat {
    b <- readBin(con, "raw", 4194304L)
    if (!length(b)) return(n)
    n <- n + length(b)
  }
}
# What screen_file() does before its chunks are written: the download's
# lines, block by block, and its test.
checked_read <- function(path) {
  call <- quote(screen_file())
  src <- ns$open_download(path, call)
  on.exit(close(src$con))
  r <- ns$line_reader(src$con)
  n <- 0
  while (!is.null(b <- ns$reader_next(r))) n <- n + length(b)
  ns$finish_download_check(src$check, call)
  n
}
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
load_avg <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
size_mb <- file.size(plain) / 1e6
for (k in names(kinds)) {
  path <- paste0(plain, kinds[[k]][2])
  member <- basename(plain)
  unchecked <- function() drain(if (k == "zip") unz(path, member, "rb") else gzfile(path, "rb"))
  before <- load_avg()
  ours <- stats::median(replicate(3, elapsed(checked_read(path))))
  peer <- stats::median(replicate(3, elapsed(unchecked())))
  tool <- ns$download_tools[[k]]
  alone <- elapsed(system2(tool[1], c(tool[-1], path, if (k == "zip") member)))
  lib <- if (requireNamespace("archive", quietly = TRUE)) {
    con <- if (k == "zip") archive::archive_read(path, member, mode = "r")
           else archive::file_read(path, mode = "r")
    sprintf("; archive (libarchive) %.2f s", elapsed(drain(con)))
  } else ""
  bench_row("screen_file read pass, download tested", sprintf("%s, %.0f MB of text", k, size_mb),
            ours, "R connection, untested", peer, threads = 1L,
            note = sprintf("%s alone %.2f s (its own process, beside the read)%s; load %.1f/%.1f",
                           paste(tool, collapse = " "), alone, lib, before, load_avg()))
}
