# Where screen_file() writes: a work folder and a partial output, both under
# names of their own in the output's folder (the same file system, so the
# final rename is atomic), removed when the run ends however it ends. A run
# killed outright leaves them behind; the next run on the same output, on
# the same machine, removes those of processes that no longer exist.

# Checks `out` before any work: a file name in a folder that takes files,
# named for what is written, not the input and, unless `overwrite`, not
# there yet. A Parquet output is a folder.
check_output <- function(out, path, overwrite, call) {
  if (!is.character(out) || length(out) != 1L || is.na(out) || !nzchar(out))
    abort(sprintf("`out` must be a file path (a string), not %s", describe(out)), call)
  if (grepl("[/\\\\]$", out))
    abort(sprintf("`out` (%s) ends in a slash: give the output's file name, e.g. %s", out,
                  file.path(sub("[/\\\\]+$", "", out), "flags.tsv")), call)
  dir <- dirname(out)
  if (!dir.exists(dir)) abort(sprintf("`out`: the folder %s does not exist", dir), call)
  if (file.access(dir, 2L) != 0L)
    abort(sprintf("`out`: the folder %s cannot take files (no permission to write there)", dir),
          call)
  ext <- tolower(sub(".*\\.", "", basename(out)))
  if (grepl(".", basename(out), fixed = TRUE) && ext %in% unwritten_extensions)
    abort(sprintf(paste("`out`: %s would not be what its name says: screen_file() writes text,",
                        "gzip-compressed text (.gz) or Parquet (.parquet); name it .tsv, .tsv.gz",
                        "or .parquet"), out), call)
  if (output_format(out) == "parquet") {
    if (!requireNamespace("nanoparquet", quietly = TRUE))
      abort("`out`: a .parquet output needs the nanoparquet package; install it, or write .tsv",
            call)
  } else if (dir.exists(out)) {
    abort(sprintf("`out`: %s is a folder; give a file path", out), call)
  }
  if (file.exists(out) && normalizePath(out) == normalizePath(path))
    abort("`out` must not be the input file", call)
  out <- normalizePath(out, mustWork = FALSE)
  restore_replaced(out)
  if (file.exists(out) && !overwrite) output_exists(out, call)
  out
}

# Compressed formats whose name an output could have but that are not written.
unwritten_extensions <- c("bz2", "bzip2", "xz", "lzma", "zip", "zst", "7z", "lz4", "br", "tgz",
                          "tar", "z")

output_exists <- function(out, call) {
  stop(structure(class = c("vantrel_output_exists", "vantrel_error", "error", "condition"),
                 list(message = sprintf(paste("`out`: %s exists; screen_file() never appends",
                                              "to an output: remove it or pass overwrite = TRUE"),
                                        out),
                      call = call, path = out)))
}

# The output format from the name: "x.tsv.gz" is gzip-compressed text,
# "x.parquet" a folder of Parquet files (one per chunk), anything else text.
output_format <- function(out) {
  if (grepl("\\.parquet$", out, ignore.case = TRUE)) "parquet"
  else if (grepl("\\.gz$", out, ignore.case = TRUE)) "gzip"
  else "text"
}

# The finished output (a file, or the folder of a Parquet output) renamed to
# `out`. A folder cannot replace another in one rename: the old one is moved
# aside first, to a hidden name that says it was the output, and removed
# after. A run killed between the two renames leaves no `out`; the next run
# on it finds the hidden old one and puts it back (restore_replaced()).
install_output <- function(partial, out, overwrite, call) {
  # An output that appeared while the run went on is not replaced either.
  if (file.exists(out) && !overwrite) output_exists(out, call)
  old <- NULL
  if (dir.exists(out) || (dir.exists(partial) && file.exists(out))) {
    old <- paste0(partial, replaced_suffix)
    if (!file.rename(out, old)) abort(sprintf("`out`: could not replace %s", out), call)
  }
  if (!file.rename(partial, out)) {
    if (!is.null(old)) file.rename(old, out)
    abort(sprintf("`out`: could not rename the finished output to %s", out), call)
  }
  if (!is.null(old)) unlink(old, recursive = TRUE, force = TRUE)
}

replaced_suffix <- ".old"

# An output moved aside by a run killed before it put the new one in place:
# back to `out`, when `out` is missing.
restore_replaced <- function(out) {
  if (file.exists(out)) return(invisible())
  prefix <- partial_prefix(out)
  names <- list.files(dirname(out), all.files = TRUE, full.names = TRUE, no.. = TRUE)
  old <- names[startsWith(basename(names), prefix) & endsWith(names, replaced_suffix)]
  old <- old[vapply(old, function(f) !run_alive(substring(basename(f), nchar(prefix) + 1L)), NA)]
  if (length(old)) file.rename(old[which.max(file.mtime(old))], out)
  invisible()
}

# host-pid-random: tempfile() names are random without touching the
# caller's random number stream.
run_tag <- function() sprintf("%s-%d-%s", host_tag(), Sys.getpid(), basename(tempfile("")))

host_tag <- function() gsub("[^A-Za-z0-9]", "", Sys.info()[["nodename"]])

work_prefix <- function(out) paste0(".", basename(out), ".vantrel-")
partial_prefix <- function(out) paste0(".", basename(out), ".part-")

# Leftovers of runs on `out` killed on this machine: their process is gone.
remove_stale <- function(out, dirs) {
  for (dir in unique(dirs)) {
    # Matched as text: the output's name is the user's and may hold any character.
    names <- list.files(dir, all.files = TRUE, full.names = TRUE, no.. = TRUE)
    for (prefix in c(work_prefix(out), partial_prefix(out))) {
      for (f in names[startsWith(basename(names), prefix)]) {
        if (!run_alive(substring(basename(f), nchar(prefix) + 1L)))
          unlink(f, recursive = TRUE, force = TRUE)
      }
    }
  }
}

# Whether the run of a tag (host-pid-random) may still be going: it is of
# another machine, or its process lives.
run_alive <- function(tag) {
  parts <- strsplit(tag, "-", fixed = TRUE)[[1]]
  if (length(parts) != 3L || parts[1] != host_tag()) return(TRUE)
  pid <- suppressWarnings(as.integer(parts[2]))
  is.na(pid) || pid == Sys.getpid() || process_alive(pid)
}

process_alive <- function(pid) {
  if (file.exists("/proc/self")) return(file.exists(file.path("/proc", pid)))
  isTRUE(tools::pskill(pid, 0L))
}

# -------------------------------------------------------- checked writes --

# R's connections report a failed write (a full disk, a quota) as a warning,
# or not at all when the buffer is only written at close: every file of a
# run is written through these, its warnings are errors, and its size on
# disk is checked against the bytes given.

open_checked <- function(path, call) {
  out <- new.env(parent = emptyenv())
  out$path <- path
  out$call <- call
  out$bytes <- 0
  out$con <- checked(file(path, "wb"), path, call)
  out
}

write_checked <- function(out, bytes) {
  checked(writeBin(bytes, out$con), out$path, out$call)
  out$bytes <- out$bytes + length(bytes)
  invisible()
}

close_checked <- function(out, call = out$call) {
  con <- out$con
  out$con <- NULL
  checked(close(con), out$path, call)
  check_size(out$path, out$bytes, call)
}

write_file_bytes <- function(bytes, path, call) {
  out <- open_checked(path, call)
  on.exit(if (!is.null(out$con)) close(out$con))
  write_checked(out, bytes)
  close_checked(out)
}

# An R object as a file that readRDS() reads.
save_object <- function(x, path, call) write_file_bytes(serialize(x, NULL, xdr = FALSE), path, call)

# `expr` writing `path`: a warning or an error of it is a write error. A
# warning is kept and `expr` left to finish, so that a connection it closes
# is closed.
checked <- function(expr, path, call) {
  warned <- NULL
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (is.null(warned)) warned <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) {
    if (inherits(e, "vantrel_error")) stop(e)
    write_failure(path, conditionMessage(e), call)
  })
  if (!is.null(warned)) write_failure(path, warned, call)
  value
}

check_size <- function(path, bytes, call) {
  size <- file.size(path)
  if (is.na(size) || size != bytes)
    write_failure(path, sprintf("%.0f of %.0f bytes reached the disk", size, bytes), call)
  invisible()
}

# The cause, where the system tells it: a folder with (almost) no space left.
write_failure <- function(path, detail, call) {
  msg <- if (isTRUE(space_left_kb(dirname(path)) < 1024))
    sprintf("no space left on device writing %s", path)
  else sprintf("could not write %s (%s)", path, detail)
  abort(msg, call, "vantrel_write_error")
}

space_left_kb <- function(dir) {
  if (!nzchar(Sys.which("df"))) return(NA_real_)
  res <- tryCatch(processx::run("df", c("-Pk", dir), error_on_status = FALSE),
                  error = function(e) NULL)
  if (is.null(res) || res$status != 0) return(NA_real_)
  fields <- strsplit(trimws(strsplit(res$stdout, "\n")[[1]][2]), "[[:space:]]+")[[1]]
  suppressWarnings(as.numeric(fields[4]))
}

# The lines of a written piece of text output (gzip-compressed or not),
# counted by reading it back.
count_lines <- function(path, gzip, call) {
  con <- if (gzip) gzfile(path, "rb") else file(path, "rb")
  on.exit(close(con))
  n <- 0
  repeat {
    b <- checked(readBin(con, "raw", 4194304L), path, call)
    if (!length(b)) break
    n <- n + length(grepRaw(newline, b, fixed = TRUE, all = TRUE))
  }
  n
}

# A Parquet file is whole when it starts and ends with its magic bytes and
# its footer counts the rows given.
check_parquet_part <- function(path, rows, call) {
  size <- file.size(path)
  magic <- charToRaw("PAR1")
  ok <- !is.na(size) && size >= 12
  if (ok) {
    con <- file(path, "rb")
    head <- readBin(con, "raw", 4L)
    seek(con, size - 4)
    tail <- readBin(con, "raw", 4L)
    close(con)
    ok <- identical(head, magic) && identical(tail, magic)
  }
  got <- if (ok) tryCatch(nanoparquet::read_parquet_info(path)$num_rows, error = function(e) NA)
  if (!ok || !identical(as.numeric(got), as.numeric(rows)))
    write_failure(path, if (!ok) "no Parquet magic bytes at its ends"
                        else sprintf("%s rows in its footer, not %.0f", format(got), rows), call)
  invisible()
}

# ------------------------------------------------------------ flag codes --

# The flags of a record travel between the passes as one double: test j of
# the plan (pipeline order) in base-4 digit j, 0 = FALSE, 1 = TRUE, 2 = NA.
# Exact up to 26 tests; each pass fills its own digits and the digits add.
pack_flags <- function(flags, run, n) {
  code <- numeric(n)
  for (t in names(flags)) {
    j <- match(t, run)
    d <- as.double(flags[[t]])
    d[is.na(d)] <- 2
    code <- code + d * 4^(j - 1L)
  }
  code
}

unpack_flags <- function(code, run) {
  out <- lapply(seq_along(run), function(j) {
    d <- (code %/% 4^(j - 1L)) %% 4
    v <- d == 1
    v[d == 2] <- NA
    v
  })
  names(out) <- run
  out
}
