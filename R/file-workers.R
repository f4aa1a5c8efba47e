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
# the header is an error naming its line in the input.
read_chunk <- function(job, i, threads) {
  file <- chunk_path(job$dir, i, "txt")
  first <- job$first_line[i]
  fail <- function(msg)
    abort(sprintf("`path`: %s: %s", job$input, input_lines(msg, first)), job$call)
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
  data.table::setnames(d, job$names[job$pos])
  d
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
# are never tested per species: they go by their fingerprint when shards
# mark duplicates (so that copies meet in one shard), else by their line.
shard_of <- function(species, n_shards, first, fingerprints = NULL) {
  sid <- hash_strings(species) %% n_shards
  none <- which(is.na(sid))
  sid[none] <- if (is.null(fingerprints)) (first + none) %% n_shards
               else fingerprints$h1[none] %% n_shards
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
  rec <- screen_prepare(read_chunk(job, i, threads), plan, job$call)
  flags <- screen_run_records(rec, plan, threads)
  meta <- list(n = rec$n, code = pack_flags(flags, plan$run, rec$n))
  fingerprints <- screen_fingerprints(rec, plan)
  if (!is.null(fingerprints) && !job$shard_duplicates)
    saveRDS(fingerprints, chunk_path(job$dir, i, "fp"), compress = FALSE)
  saveRDS(screen_summary(rec, plan, threads), chunk_path(job$dir, i, "summary"), compress = FALSE)
  pieces <- NULL
  if (job$shards) {
    # The shard pass reads neither the key columns nor the stated country.
    rec$key <- NULL
    rec$country <- NULL
    if (!job$shard_duplicates) fingerprints <- NULL
    sid <- shard_of(rec$species, job$n_shards, job$first_line[i], fingerprints)
    meta$shard <- sid
    pieces <- write_pieces(rec, fingerprints, sid, job$n_shards,
                           chunk_path(job$dir, i, "pieces"))
  }
  saveRDS(meta, chunk_path(job$dir, i, "meta"), compress = FALSE)
  tick_progress(job, sprintf("chunk %d screened", i))
  list(n = rec$n, pieces = pieces, seconds = proc.time()[["elapsed"]] - started)
}

# The records of each shard (with their fingerprints, when the shards mark
# duplicates), serialised one after another into one file; returns per shard
# the records, the byte offset and the length.
write_pieces <- function(rec, fingerprints, sid, n_shards, file) {
  o <- order(sid, method = "radix")
  runs <- split(o, sid[o])
  count <- offset <- bytes <- numeric(n_shards)
  con <- file(file, "wb")
  on.exit(close(con))
  at <- 0
  for (k in names(runs)) {
    piece <- list(rec = records_subset(rec, runs[[k]]),
                  fingerprints = if (!is.null(fingerprints)) fingerprints[runs[[k]], , drop = FALSE])
    b <- serialize(piece, NULL, xdr = FALSE)
    writeBin(b, con)
    j <- as.integer(k)
    count[j] <- length(runs[[k]])
    offset[j] <- at
    bytes[j] <- length(b)
    at <- at + length(b)
  }
  list(count = count, offset = offset, bytes = bytes)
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
    con <- file(chunk_path(job$dir, item$chunks[j], "pieces"), "rb")
    seek(con, item$offset[j])
    pieces[[j]] <- unserialize(readBin(con, "raw", item$bytes[j]))
    close(con)
  }
  rec <- records_bind(lapply(pieces, `[[`, "rec"))
  flags <- c(screen_run_species(rec, plan, threads),
             screen_run_decided(rec, job$decision, plan, threads))
  if (job$shard_duplicates) {
    fingerprints <- do.call(rbind, lapply(pieces, `[[`, "fingerprints"))
    flags <- c(flags, screen_mark_duplicates(fingerprints, rec$n, plan, seen_set()))
  }
  rm(pieces)
  writeBin(pack_flags(flags, plan$run, rec$n), shard_path(job$dir, item$shard))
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
  if (file.exists(dup)) code <- code + readRDS(dup)
  if (job$shards && meta$n) {
    o <- order(meta$shard, method = "radix")
    parts <- lapply(seq_along(item$shards), function(j) {
      con <- file(shard_path(job$dir, item$shards[j]), "rb")
      on.exit(close(con))
      seek(con, 8 * item$start[j])
      readBin(con, "double", item$count[j])
    })
    code[o] <- code[o] + unlist(parts)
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
                        job$format == "gzip", threads)
  }
  if (written != meta$n)
    stop(sprintf("internal: chunk %d has %.0f lines and %.0f records", i, written, meta$n))
  unlink(chunk_path(job$dir, i, c("txt", "meta", "fp", "dup", "pieces", "summary")))
  tick_progress(job, sprintf("chunk %d written", i))
  list(n = meta$n, flagged = sum(flagged),
       true = vapply(flags, function(v) sum(v, na.rm = TRUE), 0),
       na = vapply(flags, function(v) sum(is.na(v)), 0),
       seconds = proc.time()[["elapsed"]] - started)
}

# The lines of `file` after its header (blank ones left out, as fread leaves
# them out) with the flag columns appended, tab-separated, to `out`. fread
# with sep = "\n" reads whole lines as readLines() does, faster. Returns the
# number of lines written.
write_flagged_lines <- function(file, cols, out, gzip, threads = 1L) {
  lines <- data.table::fread(file, sep = "\n", header = FALSE, colClasses = "character",
                             quote = "", strip.white = FALSE, na.strings = NULL, skip = 0,
                             blank.lines.skip = FALSE, showProgress = FALSE,
                             nThread = threads)[[1]][-1]
  lines <- lines[grepl("[^ \r]", lines)]
  if (length(lines) != length(cols[[1]])) return(length(lines))
  if (!length(lines)) {
    file.create(out)
    return(0L)
  }
  data.table::fwrite(c(list(lines), cols), out, sep = "\t", quote = FALSE, col.names = FALSE,
                     na = "", logical01 = FALSE, compress = if (gzip) "gzip" else "none",
                     showProgress = FALSE, nThread = threads)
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
  data.table::setnames(d, job$names)
  for (nm in names(cols)) data.table::set(d, j = nm, value = cols[[nm]])
  write_parquet_part(d, job$partial, i)
  nrow(d)
}

write_parquet_part <- function(d, dir, i) {
  nanoparquet::write_parquet(as.data.frame(d), file.path(dir, sprintf("part-%06d.parquet", i)))
}
