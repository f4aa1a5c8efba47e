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

# The row of each record of the run: its number in the input.
chunk_rows <- function(first_line, i, n) first_line[i] - 2 + seq_len(n)

# For the duplicates of each chunk (`copies`: their positions in it): the
# row and id of the first record of their key in the run, NA where the run
# holds none before them (a copy of an earlier batch). Saved per chunk.
file_duplicate_origins <- function(dir, copies, first_line, call) {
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
      first_row[new] <- chunk_rows(first_line, i, length(k))[at[new]]
      first_id[new] <- ids[at[new]]
    }
  }
  for (i in seq_along(copies)) {
    pos <- copies[[i]]
    if (!length(pos)) next
    at <- match(keys(readRDS(chunk_path(dir, i, "fp"))[pos, , drop = FALSE]), wanted)
    row <- chunk_rows(first_line, i, max(pos))[pos]
    origin <- first_row[at]
    own <- origin == row
    save_object(list(pos = pos, row = ifelse(own, NA_real_, origin),
                     id = ifelse(own, NA_character_, first_id[at])),
                chunk_path(dir, i, "origin"), call)
  }
}

# The outlier reasons of a shard's records (their rows and reasons), saved
# by the shard: every record of their species is there.
shard_outlier_reasons <- function(rec, flags, file, call) {
  at <- which(flags$outlier %in% TRUE)
  save_object(data.frame(row = rec$row[at], reason = outlier_text(rec, at, rec$row),
                         stringsAsFactors = FALSE), file, call)
}

shard_reasons_path <- function(dir, k) file.path(dir, sprintf("shard-%05d.why", k))

# The shards' outlier reasons, regrouped by chunk.
file_outlier_reasons <- function(dir, n_shards, first_line, n_records, call) {
  files <- shard_reasons_path(dir, seq_len(n_shards))
  all <- do.call(rbind, lapply(files[file.exists(files)], readRDS))
  last_row <- first_line - 2 + n_records
  chunk <- findInterval(all$row, c(0, last_row), left.open = TRUE)
  for (i in seq_along(first_line)) {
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
  first <- job$first_line[i] - 1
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
    given$outlier <- o$reason[match(chunk_rows(job$first_line, i, n)[hits$outlier], o$row)]
  }
  why <- reasons_of(d, hits, plan, job$decision, threads, job$call, given, first_row = first)
  why <- data.frame(row = why$row, line = why$row + 1L, why[c("id", "test", "reason")])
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
