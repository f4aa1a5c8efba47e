# The passes of screen_file() that run on future workers. Each takes one
# item (a chunk or a shard) and the run's `job`: plain data only (the plan
# with its reference, paths in the shared work folder, small tables), never
# a native object. The reference's indexes are built in each worker process
# on first use and kept there (reference_index()).

chunk_path <- function(dir, i, what) {
  file.path(dir, sprintf("chunk-%06d.%s", i, what))
}
shard_path <- function(dir, k) file.path(dir, sprintf("shard-%05d.flags", k))

# Threads of one process: `threads` when the user gave it, else the default
# of the process, which counts the cores it may use (one on a multisession
# worker, as future sets it).
worker_threads <- function(threads) if (is.null(threads)) default_threads() else threads

check_work_dir <- function(job) {
  if (!dir.exists(job$dir))
    abort(sprintf(paste("a worker on %s cannot see the work folder %s: the folder of `out`",
                        "(or `work_dir`) must be on a file system that every worker shares"),
                  Sys.info()[["nodename"]], job$dir), job$call)
}

tick_progress <- function(job, what) if (!is.null(job$progress)) job$progress(message = what)

# ------------------------------------------------ pass 1: chunk records --

# Reads the mapped columns of chunk i as text; any line fread cannot fit to
# the header is an error naming its line in the input. Text that is not
# valid UTF-8 is kept as the download's bytes, as fread reads it by default,
# so that it is compared as screen_records() compares it.
read_chunk <- function(job, i, threads) {
  file <- chunk_path(job$dir, i, "txt")
  first <- job$first_line[i]
  fail <- function(msg)
    abort(sprintf("`path`: %s: %s", job$input, input_lines(msg, first)), job$call,
          "vantrel_input_error")
  check_first_fields(file, length(job$names), fail)
  # A warning is kept and fread left to finish: jumping out of it from a
  # warning leaves its state for the next call to clean up.
  warned <- character()
  d <- tryCatch(withCallingHandlers(
    data.table::fread(file, sep = "\t", quote = "", header = TRUE, skip = 0, fill = FALSE,
                      na.strings = "", encoding = "UTF-8", blank.lines.skip = TRUE,
                      select = list(character = job$pos), showProgress = FALSE,
                      nThread = threads, data.table = TRUE),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) fail(conditionMessage(e)))
  if (length(warned)) fail(warned[1])
  for (j in seq_along(d)) {
    v <- d[[j]]
    bad <- !validUTF8(v)
    if (any(bad)) {
      enc <- Encoding(v)
      enc[bad] <- "unknown"
      Encoding(v) <- enc
      data.table::set(d, j = j, value = v)
    }
  }
  data.table::setnames(d, job$names[job$pos])
  d
}

# fread takes the number of fields of the first record for every line, and
# guesses where the header has a field more or fewer: the first record's
# fields are counted here, as the header's were.
check_first_fields <- function(file, fields, fail) {
  con <- file(file, "rb")
  on.exit(close(con))
  readLines(con, n = 1L, warn = FALSE)
  at <- 2  # in the chunk file, as fread counts; fail() tells the input's line
  repeat {
    line <- readLines(con, n = 1L, warn = FALSE)
    if (!length(line)) return(invisible())
    line <- sub("\r$", "", line, useBytes = TRUE)
    if (nzchar(line)) break
    at <- at + 1
  }
  got <- length(field_split(line))
  if (got != fields)
    fail(sprintf(paste("line %.0f has %d fields where the header has %d (a tab at the end of",
                       "the header or of the lines?)"), at, got, fields))
}

# fread's line numbers count in the chunk file (line 1 its header): the
# same lines in the input, whose first data line of this chunk is `first`.
input_lines <- function(msg, first) {
  m <- gregexpr("line [0-9]+", msg)[[1]]
  if (m[1] < 0) return(msg)
  found <- regmatches(msg, list(m))[[1]]
  at <- as.numeric(sub("line ", "", found)) + first - 2
  regmatches(msg, list(m)) <- list(sprintf("line %.0f", at))
  msg
}

# Shard of each record: a stable hash of its species. Records without one
# (or without a species column) are never tested per species: they go by
# their fingerprint when shards mark duplicates (so that copies meet in one
# shard), else by their line.
shard_of <- function(species, n, n_shards, first, fingerprints = NULL) {
  sid <- if (is.null(species)) rep(NA_real_, n) else hash_strings(species) %% n_shards
  none <- which(is.na(sid))
  sid[none] <- if (is.null(fingerprints)) (first + none) %% n_shards
               else fingerprints$h1[none] %% n_shards
  # Records lacking a key field have no fingerprint: never copies.
  left <- none[is.na(sid[none])]
  sid[left] <- (first + left) %% n_shards
  as.integer(sid) + 1L
}

# Pass 1 on a worker: the per-record tests of one chunk, its fingerprints
# for the duplicate test, its share of the summaries, and its records cut
# into pieces by shard for pass 2.
file_screen_chunk <- function(i, job) {
  started <- proc.time()[["elapsed"]]
  check_work_dir(job)
  threads <- worker_threads(job$threads)
  plan <- job$plan
  d <- read_chunk(job, i, threads)
  rec <- screen_prepare(d, plan, job$call)
  if (isTRUE(job$reasons)) {
    # The rows that name the records in the reasons, and the ids that name
    # the first copy of a duplicate.
    rec$row <- chunk_record_key(i, rec$n)
    save_object(record_ids(d), chunk_path(job$dir, i, "ids"), job$call)
  }
  rm(d)
  unknown <- attr(rec, "unknown_countries")
  flags <- screen_run_records(rec, plan, threads)
  meta <- list(n = rec$n, code = pack_flags(flags, plan$run, rec$n))
  fingerprints <- screen_fingerprints(rec, plan)
  if (!is.null(fingerprints) && !job$shard_duplicates)
    save_object(fingerprints, chunk_path(job$dir, i, "fp"), job$call)
  write_summary(screen_summary(rec, plan, threads), chunk_path(job$dir, i, "summary"), job$call)
  pieces <- NULL
  if (job$shards) {
    rec <- shard_fields(rec)
    if (!job$shard_duplicates) fingerprints <- NULL
    sid <- shard_of(rec$species, rec$n, job$n_shards, job$first_line[i], fingerprints)
    meta$shard <- sid
    pieces <- write_pieces(rec, fingerprints, sid, chunk_path(job$dir, i, "pieces"), job$call)
  }
  save_object(meta, chunk_path(job$dir, i, "meta"), job$call)
  tick_progress(job, sprintf("chunk %d screened", i))
  list(n = rec$n, pieces = pieces, seconds = proc.time()[["elapsed"]] - started,
       unknown_countries = utils::head(unknown, 1000L), unknown_capped = length(unknown) > 1000L)
}

# The records of each shard (with their fingerprints, when the shards mark
# duplicates), serialised one after another into one file; returns, for the
# shards the chunk has records of only, the shard, its records, the byte
# offset and the length.
write_pieces <- function(rec, fingerprints, sid, file, call) {
  o <- order(sid, method = "radix")
  runs <- split(o, sid[o])
  shard <- as.integer(names(runs))
  count <- as.double(lengths(runs))
  bytes <- numeric(length(runs))
  out <- open_checked(file, call)
  on.exit(if (!is.null(out$con)) close(out$con))
  for (j in seq_along(runs)) {
    r <- runs[[j]]
    piece <- list(rec = records_subset(rec, r),
                  fingerprints = if (!is.null(fingerprints)) fingerprints[r, , drop = FALSE])
    b <- serialize(piece, NULL, xdr = FALSE)
    write_checked(out, b)
    bytes[j] <- length(b)
  }
  close_checked(out)
  list(shard = shard, count = count, offset = cumsum(bytes) - bytes, bytes = bytes)
}

# ------------------------------------------------ pass 2: shard records --

# Pass 2 on a worker: the records of one shard (every record of its
# species, in input order) from the pieces of every chunk; the per-species
# tests, the tests decided from the merged summary and, when the key holds
# the species, the duplicates: every copy of a record is in its shard, in
# input order, so one seen set per shard marks what one over the file would.
file_screen_shard <- function(item, job) {
  started <- proc.time()[["elapsed"]]
  check_work_dir(job)
  threads <- worker_threads(job$threads)
  plan <- job$plan
  pieces <- vector("list", length(item$chunks))
  for (j in seq_along(item$chunks)) {
    file <- chunk_path(job$dir, item$chunks[j], "pieces")
    pieces[[j]] <- unserialize(read_part(file, item$offset[j], item$bytes[j], "raw", job$call))
  }
  rec <- records_bind(lapply(pieces, `[[`, "rec"))
  flags <- c(screen_run_species(rec, plan, threads),
             screen_run_decided(rec, job$decision, plan, threads))
  if (job$shard_duplicates) {
    fingerprints <- do.call(rbind, lapply(pieces, `[[`, "fingerprints"))
    flags <- c(flags, screen_mark_duplicates(fingerprints, rec$n, plan))
  }
  if (isTRUE(job$reasons) && "outlier" %in% plan$run)
    shard_outlier_reasons(rec, flags, job$first_record, shard_reasons_path(job$dir, item$shard),
                          job$call)
  rm(pieces)
  write_file_bytes(writeBin(pack_flags(flags, plan$run, rec$n), raw()),
                   shard_path(job$dir, item$shard), job$call)
  tick_progress(job, sprintf("shard %d screened", item$shard))
  list(n = rec$n, seconds = proc.time()[["elapsed"]] - started)
}

# ----------------------------------------------------- pass 3: output --

# Pass 3 on a worker: the flags of every record of chunk i gathered from the
# passes before, written after its lines (in input order, as they were) to
# the chunk's piece of the output.
file_write_chunk <- function(item, job) {
  started <- proc.time()[["elapsed"]]
  check_work_dir(job)
  i <- item$chunk
  plan <- job$plan
  meta <- readRDS(chunk_path(job$dir, i, "meta"))
  code <- meta$code
  dup <- chunk_path(job$dir, i, "dup")
  if (file.exists(dup)) {
    marked <- readRDS(dup)
    if (length(marked) != meta$n)
      stop(sprintf("internal: chunk %d has %.0f records and %.0f duplicate flags", i, meta$n,
                   length(marked)))
    code <- code + marked
  }
  if (job$shards && meta$n) {
    o <- order(meta$shard, method = "radix")
    parts <- unlist(lapply(seq_along(item$shards), function(j) {
      read_part(shard_path(job$dir, item$shards[j]), 8 * item$start[j], item$count[j],
                "double", job$call)
    }))
    if (length(parts) != meta$n)
      stop(sprintf("internal: chunk %d has %.0f records and %.0f shard flags", i, meta$n,
                   length(parts)))
    code[o] <- code[o] + parts
  }
  flags <- unpack_flags(code, plan$run)
  flagged <- any_true(flags, meta$n)
  cols <- c(flags, list(flagged))
  names(cols) <- c(plan$flag_columns, "flagged")
  threads <- worker_threads(job$threads)
  written <- if (job$format == "parquet") {
    write_flagged_table(job, i, cols, threads)
  } else {
    write_flagged_lines(chunk_path(job$dir, i, "txt"), cols, chunk_path(job$dir, i, "out"),
                        job$format == "gzip", threads, job$call)
  }
  if (written != meta$n)
    stop(sprintf("internal: chunk %d has %.0f lines and %.0f records", i, written, meta$n))
  if (isTRUE(job$reasons)) write_chunk_reasons(job, i, flags, threads)
  if (isTRUE(job$report)) write_report_chunk(job, i, flags, meta$n, threads)
  unlink(chunk_path(job$dir, i, c("txt", "meta", "fp", "dup", "pieces", "summary", "ids",
                                  "origin", "outliers")))
  tick_progress(job, sprintf("chunk %d written", i))
  list(n = meta$n, flagged = sum(flagged),
       true = vapply(flags, function(v) sum(v, na.rm = TRUE), 0),
       na = vapply(flags, function(v) sum(is.na(v)), 0),
       seconds = proc.time()[["elapsed"]] - started)
}

# The report part of chunk i: its records with their flags, as a result of
# their own whose positions count in the whole input.
write_report_chunk <- function(job, i, flags, n, threads) {
  read <- job
  read$pos <- job$report_pos
  x <- read_chunk(read, i, threads)
  names(flags) <- job$plan$run
  res <- screen_result(x, flags, job$plan, job$call, job$report_decision)
  part <- result_report_part(res, job$first_record[i] + seq_len(n), job$call, whole = FALSE)
  save_object(part, chunk_path(job$dir, i, "report"), job$call)
}

# `n` values of `what` ("raw" or "double") at byte `offset` of `file`; fewer
# on disk is a damaged work folder, never a shorter vector.
read_part <- function(file, offset, n, what, call) {
  con <- file(file, "rb")
  on.exit(close(con))
  seek(con, offset)
  v <- readBin(con, what, n)
  if (length(v) != n)
    abort(sprintf("the work file %s holds %.0f of the %.0f values written to it", file,
                  length(v), n), call, "vantrel_write_error")
  v
}

# The lines of `file` after its header (blank ones left out, as fread leaves
# them out) with the flag columns appended, tab-separated, to `out`, read
# back to check its lines. fread with sep = "\n" reads whole lines as
# readLines() does, faster. Returns the number of lines written.
write_flagged_lines <- function(file, cols, out, gzip, threads = 1L, call = NULL) {
  lines <- data.table::fread(file, sep = "\n", header = FALSE, colClasses = "character",
                             quote = "", strip.white = FALSE, na.strings = NULL, skip = 0,
                             blank.lines.skip = FALSE, showProgress = FALSE,
                             nThread = threads)[[1]][-1]
  lines <- lines[nzchar(lines)]
  if (length(lines) != length(cols[[1]])) return(length(lines))
  if (!length(lines)) {
    write_file_bytes(raw(), out, call)
    return(0L)
  }
  checked(data.table::fwrite(c(list(lines), cols), out, sep = "\t", quote = FALSE,
                             col.names = FALSE, na = "", logical01 = FALSE,
                             compress = if (gzip) "gzip" else "none", showProgress = FALSE,
                             nThread = threads), out, call)
  on_disk <- count_lines(out, gzip, call)
  if (on_disk != length(lines))
    write_failure(out, sprintf("%.0f of %.0f lines reached the disk", on_disk, length(lines)),
                  call)
  length(lines)
}

# Parquet: chunk i read whole, every column as text (as read, blanks kept),
# with the flag columns, as one part file in the output folder.
write_flagged_table <- function(job, i, cols, threads) {
  d <- data.table::fread(chunk_path(job$dir, i, "txt"), sep = "\t", quote = "", header = TRUE,
                         skip = 0, fill = FALSE, colClasses = "character", na.strings = "",
                         strip.white = FALSE, encoding = "UTF-8", blank.lines.skip = TRUE,
                         showProgress = FALSE, nThread = threads)
  if (nrow(d) != length(cols[[1]])) return(nrow(d))
  # An unnamed column keeps fread's name for it (V1, V2, ...).
  data.table::setnames(d, ifelse(nzchar(job$names), job$names, names(d)))
  for (nm in names(cols)) data.table::set(d, j = nm, value = cols[[nm]])
  write_parquet_part(d, job$partial, i, job$call)
  nrow(d)
}

write_parquet_part <- function(d, dir, i, call) {
  file <- file.path(dir, parquet_part_name(i))
  checked(nanoparquet::write_parquet(as.data.frame(d), file), file, call)
  check_parquet_part(file, nrow(d), call)
}

parquet_part_name <- function(i) sprintf("part-%06d.parquet", i)
