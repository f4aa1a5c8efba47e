# The reasons file of screen_file(): the reasons of screen_reasons(), worked
# out on the workers chunk by chunk for the flagged records, with what lies
# beyond a chunk brought to it: the first copy of each duplicate (found here,
# where the records meet in input order) and the nearest other record of
# each outlier (found in its species' shard).

reason_columns <- c("row", "line", "id", "test", "reason")

# `reasons` checked as `out` is: a CSV file name, not the input nor `out`.
check_reasons_file <- function(reasons, path, out, overwrite, call) {
  if (!is.character(reasons) || length(reasons) != 1L || is.na(reasons) || !nzchar(reasons))
    abort(sprintf("`reasons` must be a file path (a string), not %s", describe(reasons)), call)
  if (output_format(reasons) == "parquet")
    abort(sprintf("`reasons`: %s would not be what its name says: the reasons are CSV text; name it .csv or .csv.gz",
                  reasons), call)
  reasons <- tryCatch(check_output(reasons, path, overwrite, call), error = function(e) {
    e$message <- sub("^`out`", "`reasons`", conditionMessage(e))
    stop(e)
  })
  if (identical(reasons, out)) abort("`reasons` must not be `out`", call)
  reasons
}

# A record's row is its number among the input's records, blank lines not
# counted. The chunks are counted in parallel, so in pass 1 a record is named
# by its chunk and its place in it (chunk_record_key()); its row comes once
# every chunk is counted (`first_record`: the records before each chunk).
chunk_record_key <- function(i, n) i * 2^31 + seq_len(n)
record_row_of_key <- function(key, first_record) first_record[key %/% 2^31] + key %% 2^31

# The line of the input that holds each of the n records of chunk i: the
# chunk's lines less its blank ones, read only when it has some.
chunk_record_lines <- function(job, i, n) {
  lines <- job$first_line[i] - 1 + seq_len(job$chunk_lines[i])
  if (job$chunk_lines[i] == n) return(lines)
  text <- readLines(chunk_path(job$dir, i, "txt"), warn = FALSE)[-1L]
  lines <- lines[nzchar(text)]
  if (length(lines) != n)
    abort(sprintf(paste("`reasons`: lines %.0f to %.0f of %s hold %.0f records but %.0f lines",
                        "that are not blank, so the reasons cannot name their lines"),
                  job$first_line[i], job$first_line[i] + job$chunk_lines[i] - 1, job$input, n,
                  length(lines)), job$call)
  lines
}

# For the duplicates of each chunk (`copies`: their positions in it): the
# row and id of the first record of their key in the run, NA where the run
# holds none before them (a copy of an earlier batch). Saved per chunk.
file_duplicate_origins <- function(dir, copies, first_record, call) {
  keys <- function(fp) paste(fp$h1, fp$h2, fp$h3, fp$h4)
  wanted <- character()
  for (i in seq_along(copies)) {
    if (!length(copies[[i]])) next
    wanted <- union(wanted, keys(readRDS(chunk_path(dir, i, "fp"))[copies[[i]], , drop = FALSE]))
  }
  first_row <- rep(NA_real_, length(wanted))
  first_id <- rep(NA_character_, length(wanted))
  for (i in seq_along(copies)) {
    if (!length(wanted) || !anyNA(first_row)) break
    fp <- chunk_path(dir, i, "fp")
    if (!file.exists(fp)) next
    k <- keys(readRDS(fp))
    at <- match(wanted, k)
    new <- which(is.na(first_row) & !is.na(at))
    if (length(new)) {
      ids <- readRDS(chunk_path(dir, i, "ids"))
      first_row[new] <- first_record[i] + at[new]
      first_id[new] <- ids[at[new]]
    }
  }
  for (i in seq_along(copies)) {
    pos <- copies[[i]]
    if (!length(pos)) next
    at <- match(keys(readRDS(chunk_path(dir, i, "fp"))[pos, , drop = FALSE]), wanted)
    row <- first_record[i] + pos
    origin <- first_row[at]
    own <- origin == row
    save_object(list(pos = pos, row = ifelse(own, NA_real_, origin),
                     id = ifelse(own, NA_character_, first_id[at])),
                chunk_path(dir, i, "origin"), call)
  }
}

# The outlier reasons of a shard's records (their rows and reasons), saved
# by the shard: every record of their species is there.
shard_outlier_reasons <- function(rec, flags, first_record, file, call) {
  at <- which(flags$outlier %in% TRUE)
  row <- record_row_of_key(rec$row, first_record)
  save_object(data.frame(row = row[at], reason = outlier_text(rec, at, row),
                         stringsAsFactors = FALSE), file, call)
}

shard_reasons_path <- function(dir, k) file.path(dir, sprintf("shard-%05d.why", k))

# The shards' outlier reasons, regrouped by chunk.
file_outlier_reasons <- function(dir, n_shards, first_record, n_records, call) {
  files <- shard_reasons_path(dir, seq_len(n_shards))
  all <- do.call(rbind, lapply(files[file.exists(files)], readRDS))
  chunk <- findInterval(all$row, c(0, first_record + n_records), left.open = TRUE)
  for (i in seq_along(first_record)) {
    mine <- all[chunk == i, , drop = FALSE]
    save_object(mine[order(mine$row), , drop = FALSE], chunk_path(dir, i, "outliers"), call)
  }
  unlink(files)
}

# Pass 3 on a worker, with `reasons`: the reasons of chunk i's flags (a
# list of logical columns, in plan order) as CSV lines, checked as the
# output's pieces are.
write_chunk_reasons <- function(job, i, flags, threads) {
  plan <- job$plan
  d <- read_chunk(job, i, threads)
  n <- nrow(d)
  hits <- lapply(flags, function(v) which(v %in% TRUE))
  names(hits) <- plan$run
  given <- list()
  if (length(hits$duplicate)) {
    o <- readRDS(chunk_path(job$dir, i, "origin"))
    o <- lapply(o, `[`, match(hits$duplicate, o$pos))
    given$duplicate <- duplicate_text(o$row, o$id[!is.na(o$row)],
                                      intersect(id_columns, names(d))[1])
  }
  if (length(hits$outlier)) {
    o <- readRDS(chunk_path(job$dir, i, "outliers"))
    given$outlier <- o$reason[match(job$first_record[i] + hits$outlier, o$row)]
  }
  why <- reasons_of(d, hits, plan, job$decision, threads, job$call, given,
                    first_row = job$first_record[i] + 1)
  line <- chunk_record_lines(job, i, n)[why$row - job$first_record[i]]
  why <- data.frame(row = why$row, line = line, why[c("id", "test", "reason")])
  file <- chunk_path(job$dir, i, "why")
  gzip <- grepl("\\.gz$", job$reasons_name, ignore.case = TRUE)
  if (!nrow(why)) return(write_file_bytes(raw(), file, job$call))
  checked(data.table::fwrite(why, file, sep = ",", col.names = FALSE, na = "",
                             compress = if (gzip) "gzip" else "none", showProgress = FALSE,
                             nThread = threads), file, job$call)
  if (count_lines(file, gzip, job$call) != nrow(why))
    write_failure(file, "the reasons did not reach the disk", job$call)
  invisible()
}
