# Where screen_file() writes: a work folder and a partial output, both under
# names of their own in the output's folder (the same file system, so the
# final rename is atomic), removed when the run ends however it ends. A run
# killed outright leaves them behind; the next run on the same output, on
# the same machine, removes those of processes that no longer exist.

# Checks `out` before any work: its folder exists, it is not the input and,
# unless `overwrite`, it does not exist yet. A Parquet output is a folder.
check_output <- function(out, path, overwrite, call) {
  if (!is.character(out) || length(out) != 1L || is.na(out) || !nzchar(out))
    abort(sprintf("`out` must be a file path (a string), not %s", describe(out)), call)
  dir <- dirname(out)
  if (!dir.exists(dir)) abort(sprintf("`out`: the folder %s does not exist", dir), call)
  if (output_format(out) == "parquet") {
    if (!requireNamespace("nanoparquet", quietly = TRUE))
      abort("`out`: a .parquet output needs the nanoparquet package; install it, or write .tsv",
            call)
  } else if (dir.exists(out)) {
    abort(sprintf("`out`: %s is a folder; give a file path", out), call)
  }
  if (file.exists(out) && normalizePath(out) == normalizePath(path))
    abort("`out` must not be the input file", call)
  if (file.exists(out) && !overwrite) output_exists(out, call)
  normalizePath(out, mustWork = FALSE)
}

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
# aside first and removed after.
install_output <- function(partial, out, overwrite, call) {
  # An output that appeared while the run went on is not replaced either.
  if (file.exists(out) && !overwrite) output_exists(out, call)
  old <- NULL
  if (dir.exists(out) || (dir.exists(partial) && file.exists(out))) {
    old <- paste0(partial, ".old")
    if (!file.rename(out, old)) abort(sprintf("`out`: could not replace %s", out), call)
  }
  if (!file.rename(partial, out)) {
    if (!is.null(old)) file.rename(old, out)
    abort(sprintf("`out`: could not rename the finished output to %s", out), call)
  }
  if (!is.null(old)) unlink(old, recursive = TRUE, force = TRUE)
}

# host-pid-random: tempfile() names are random without touching the
# caller's random number stream.
run_tag <- function() sprintf("%s-%d-%s", host_tag(), Sys.getpid(), basename(tempfile("")))

host_tag <- function() gsub("[^A-Za-z0-9]", "", Sys.info()[["nodename"]])

work_prefix <- function(out) paste0(".", basename(out), ".vantrel-")
partial_prefix <- function(out) paste0(".", basename(out), ".part-")

# Leftovers of runs on `out` killed on this machine: their process is gone.
remove_stale <- function(out, dirs) {
  host <- host_tag()
  for (dir in unique(dirs)) {
    # Matched as text: the output's name is the user's and may hold any character.
    names <- list.files(dir, all.files = TRUE, full.names = TRUE, no.. = TRUE)
    for (prefix in c(work_prefix(out), partial_prefix(out))) {
      for (f in names[startsWith(basename(names), prefix)]) {
        parts <- strsplit(substring(basename(f), nchar(prefix) + 1L), "-", fixed = TRUE)[[1]]
        if (length(parts) != 3L || parts[1] != host) next
        pid <- suppressWarnings(as.integer(parts[2]))
        if (is.na(pid) || pid == Sys.getpid() || process_alive(pid)) next
        unlink(f, recursive = TRUE, force = TRUE)
      }
    }
  }
}

process_alive <- function(pid) {
  if (file.exists("/proc/self")) return(file.exists(file.path("/proc", pid)))
  isTRUE(tools::pskill(pid, 0L))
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
