#' Screen a GBIF download larger than memory
#'
#' Screens the records of a GBIF simple CSV download (tab-separated text, one
#' record a line, as GBIF ships it: plain, gzip- or zip-compressed) with the
#' tests of [screen_records()], reading it in chunks so that memory stays
#' bounded whatever the size of the file, and writes every record with its
#' flag columns to `out`. The work is spread over the workers of the
#' [future][future::plan] framework: [future::plan()] chooses them (one
#' process by default, `multisession` for the cores of one machine, `cluster`
#' for a set of machines, `future.batchtools` for a Slurm, SGE or PBS
#' cluster). The flags are exactly those of [screen_records()] on the whole
#' file read into memory, for any plan, chunk size and number of shards.
#'
#' @param path The download: a GBIF simple CSV file (tab-separated with a
#'   header line, no quoting), or the same compressed with gzip (`.gz`), bzip2
#'   or xz, or GBIF's zip archive (its only file, or `occurrence.txt` of a
#'   Darwin Core archive, is read without unpacking it to disk). It must be a
#'   file: a pipe or a device is refused. A compressed download is tested to
#'   its end (each member's CRC-32 and length) by the `gzip`, `bzip2`, `xz`
#'   or `unzip` program while it is read; a damaged or cut-short download is
#'   an error of class `vantrel_input_error` naming the file and the fault,
#'   and nothing is written.
#' @param out The output file: tab-separated text with the input's columns
#'   (each line as it was) and the columns `flag_<test>` (`TRUE`, `FALSE`,
#'   or empty where a test could not be applied) and `flagged`, records in
#'   input order. A name ending in `.gz` is written gzip-compressed. A name
#'   ending in `.parquet` is a folder of Parquet files, `part-000001.parquet`
#'   and on, one per chunk in input order (the input's columns as text, the
#'   flags logical), written with the nanoparquet package; read it with
#'   `arrow::open_dataset()`, DuckDB, or `nanoparquet::read_parquet()` part by
#'   part. Other compressed names (`.bz2`, `.xz`, `.zip`, ...) are refused,
#'   since the output would not be what its name says.
#' @param reasons A file for the reasons of every flag raised, as
#'   [screen_reasons()] gives them (CSV, written gzip-compressed for a name
#'   ending in `.gz`): the columns `row` (the record's number in the input,
#'   blank lines not counted: its row in the table read whole), `line` (its
#'   line in the input, the header being line 1), `id`, `test` and `reason`.
#'   Worked out chunk by
#'   chunk on the workers for the flagged records only, and written and
#'   checked as `out` is, under a temporary name until the run succeeds: a
#'   failed run leaves no reasons file. `NULL` (the default) writes none. An
#'   existing file is replaced only with `overwrite`.
#' @param chunk_size Records read and screened at a time by one process: the
#'   memory of a process grows with it (about 1 GB per million records with
#'   every test; see Details).
#' @param overwrite Replace an existing `out`. Without it an existing `out`
#'   is an error (class `vantrel_output_exists`) and nothing is written: a
#'   run never appends to an earlier output.
#' @param species,lon,lat,country,date,dataset,uncertainty,basis,issue,year,month,day,key,tests,reference,institutions,seen,...
#'   As for [screen_records()]: the column mapping (Darwin Core names by
#'   default), the tests, the reference data, a [seen_set()] for duplicates
#'   across calls (it stays in the calling process, and takes the records of
#'   the run only once the output is in place: a failed run leaves it as it
#'   was, so that a retry flags what a first run would) and the thresholds.
#' @param shards Number of shards that the records are partitioned into by
#'   species for the per-species and per-data-set tests; by default about one
#'   per `chunk_size` records and at least two per worker. Each shard is
#'   screened whole by one process, so the largest bounds its memory.
#' @param work_dir Folder for the temporary files of the run (about the size
#'   of the uncompressed input, removed as the run proceeds and at its end);
#'   by default the folder of `out`. Every worker must see it at the same
#'   path.
#' @param threads Threads of each process (the calling one and every worker).
#'   By default each process takes [default_threads()] within the cores it
#'   may use: one per multisession worker, as future sets it; a Slurm job its
#'   CPUs per task ([screen_file_workers] says how workers, jobs, shards and
#'   threads are chosen, and what a worker must have installed).
#' @param progress Report progress through the progressr package: the steps
#'   of the calling process and of the workers (a chunk read, screened or
#'   written, a shard screened). Shown in interactive sessions with
#'   progressr's handlers (see [progressr::handlers()]).
#' @param report A file to write the HTML report of the run to, the page of
#'   [screen_report()]: the counts per test, data set and species over every
#'   record, and a sample of at most 10,000 flagged records for the map and
#'   the examples. Made from counts and a bounded sample kept per chunk, never
#'   from the download held in memory. Written under a temporary name and
#'   renamed once the output is in place: a failed run leaves no report. An
#'   existing report is replaced only with `overwrite`.
#' @return A summary of the run, invisibly when printed: a data frame with
#'   one row per test that ran (`test`, `flagged`, `passed`, `not_tested`,
#'   `share_pct`), of class `c("vantrel_screen_file",
#'   "summary.vantrel_screen", "data.frame")`, with the attributes `records`,
#'   `flagged` (records with any flag), `out`, `chunks`, `shards`,
#'   `seconds`, `skipped` (tests skipped and why) and `decision` (the data
#'   sets found gridded and the placeholder days, as [screen_records()] keeps
#'   them).
#'
#' @details
#' The run takes three passes over the records. First the calling process
#' copies the download into chunk files of `chunk_size` lines, and the
#' workers screen each chunk with the tests that need only the record
#' (invalid, zero, equal, swapped, capital, centroid, institution, sea,
#' country, uncertainty, basis, gbif, date), count what the per-data-set
#' tests need (coordinates on grids per data set, records per data set, day
#' and 0.1-degree cell) and cut the chunk's records into shards by a stable
#' hash of the species ([hash_strings()]). The calling process then decides
#' from the added-up counts which data sets are rounded and which days are
#' placeholders (it reads the cells again for the spike days only). Second,
#' the workers screen each shard whole:
#' the per-species outlier test sees every record of its species, rounded and
#' date_spike apply the decisions, and duplicates are marked with one seen
#' set per shard: with the default key, which holds the species, every copy
#' of a record is in its shard, in input order, so this marks what one seen
#' set over the file would (records without a species are sharded by their
#' key). With a key without the species, or a `seen` set given, the calling
#' process marks the duplicates instead, chunk after chunk in input order.
#' Third, the workers write the flags
#' after each chunk's lines, and the calling process joins the pieces in
#' input order into a temporary file in the folder of `out`, renamed to
#' `out` only when complete: an interrupted run never leaves a truncated
#' output under that name, and its temporary files go with it (a run killed
#' outright leaves them, hidden, for the next run on the same output to
#' remove).
#'
#' Memory is bounded by the chunk size and the largest shard, not the file.
#' A shard holds whole species, so a download dominated by one species has
#' one large shard. The calling process keeps, for each chunk, only the
#' shards it has records of (never a table of every chunk and shard), so
#' that many small chunks cost it little. A seen set (a `seen` given, or a
#' key without the species) grows in the calling process by about 50 bytes
#' per distinct record.
#'
#' @section A run is whole, or it is an error:
#' Every file a run writes (chunks, pieces, shard flags, output pieces,
#' Parquet parts) is checked for write errors and for its size on disk, and
#' each piece of the output is read back and its lines (or, for Parquet, its
#' magic bytes and rows) counted against the records screened before the
#' output takes its name. A full disk, in the folder of `out` or in
#' `work_dir`, is an error of class `vantrel_write_error` ("no space left on
#' device writing <path>") that keeps the old output. A Parquet output (a
#' folder) is replaced in two renames; a run killed between them leaves the
#' old output under a hidden name beside it, which the next run on `out`
#' puts back.
#'
#' @section What crosses between processes:
#' Only plain data travels to the workers: the settings and the reference
#' data (a few MB), paths in the work folder and small tables; the workers
#' read their chunks and shards from the work folder and write their flags
#' there. Native objects (indexes, seen sets, counts stores) never travel:
#' each worker process builds the reference's indexes from the reference
#' data once, on first use, and keeps them; a seen set is made where it is
#' used (a shard's on its worker; a `seen` given stays in the calling
#' process). The work folder (by default the folder of `out`) must
#' therefore be on a file system every worker sees at the same path, as a
#' cluster's shared home or scratch space is.
#'
#' @section Reading the download:
#' Each chunk is read with `data.table::fread()` as GBIF writes the file:
#' tab-separated, no quoting, every mapped column as text, and only empty
#' fields missing (`na.strings = ""`), so that countryCode `NA` stays
#' Namibia. Lines may end in LF, CRLF or CR alone. The header and the lines
#' are split by one rule: a tab at the end of every line is an empty last
#' column (written back as it was), and a line whose fields do not fit the
#' header is an error naming its line. Blank lines and lines of spaces are
#' skipped. Text that is not valid UTF-8 is kept as the download's bytes,
#' compared as [screen_records()] compares what `data.table::fread()` reads,
#' and written back unchanged; a NUL byte is an error naming its line.
#'
#' @seealso [screen_records()] for records in memory; [future::plan()],
#'   `vignette("screening")` for worked examples on one machine, a set of
#'   machines and a Slurm cluster.
#' @examples
#' records <- simulate_records(5000, seed = 1)
#' path <- tempfile(fileext = ".csv")
#' data.table::fwrite(records, path, sep = "\t", quote = FALSE)
#' out <- tempfile(fileext = ".tsv")
#' res <- screen_file(path, out, chunk_size = 2000, progress = FALSE)
#' res
#' head(data.table::fread(out, sep = "\t", quote = "", na.strings = ""))
#'
#' # on the cores of this machine:
#' # future::plan(future::multisession)
#' # screen_file(path, out, overwrite = TRUE)
#' @export
#' @md
screen_file <- function(path, out, chunk_size = 100000, overwrite = FALSE,
                        species = "species", lon = "decimalLongitude",
                        lat = "decimalLatitude", country = "countryCode",
                        date = "eventDate", dataset = "datasetKey",
                        uncertainty = "coordinateUncertaintyInMeters",
                        basis = "basisOfRecord", issue = "issue", year = "year",
                        month = "month", day = "day", key = NULL,
                        tests = screening_tests(), reference = reference_data(),
                        institutions = NULL, seen = NULL, ..., reasons = NULL,
                        shards = NULL, work_dir = NULL, threads = NULL, progress = TRUE,
                        report = NULL) {
  call <- sys.call()
  started <- proc.time()[["elapsed"]]
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    abort(sprintf("`path` must be a file path (a string), not %s", describe(path)), call)
  if (!file.exists(path) || dir.exists(path))
    abort(sprintf("`path`: %s is not a file", path), call)
  path <- normalizePath(path)
  chunk_size <- scalar_int(chunk_size, "chunk_size", call, lo = 1L)
  overwrite <- scalar_flag(overwrite, "overwrite", call)
  progress <- scalar_flag(progress, "progress", call)
  if (!is.null(threads)) threads <- threads_arg(threads, call)
  if (!is.null(shards)) shards <- scalar_int(shards, "shards", call, lo = 1L, hi = 100000L)
  if (!is.null(seen)) check_object(seen, "vantrel_seen_set", "seen", "seen_set", call)
  settings <- screen_settings(species = species, lon = lon, lat = lat, country = country,
                              date = date, dataset = dataset, uncertainty = uncertainty,
                              basis = basis, issue = issue, year = year, month = month,
                              day = day, key = key,
                              tests = if (missing(tests)) NULL else tests,
                              reference = reference, institutions = institutions, ...,
                              explicit = explicit_columns(environment()), call = call)
  out <- check_output(out, path, overwrite, call)
  if (!is.null(reasons)) reasons <- check_reasons_file(reasons, path, out, overwrite, call)
  work_arg <- if (is.null(work_dir)) "the folder of `out`" else "`work_dir`"
  if (is.null(work_dir)) work_dir <- dirname(out)
  if (!is.character(work_dir) || length(work_dir) != 1L || is.na(work_dir) || !dir.exists(work_dir))
    abort(sprintf("`work_dir` must be an existing folder, not %s",
                  if (is.character(work_dir) && length(work_dir) == 1L) work_dir else describe(work_dir)),
          call)
  work_dir <- normalizePath(work_dir)
  remove_stale(out, c(dirname(out), work_dir))
  if (!is.null(reasons)) remove_stale(reasons, dirname(reasons))
  if (!is.null(report)) report <- check_file_report(report, out, path, reasons, overwrite, call)

  tag <- run_tag()
  dir <- file.path(work_dir, paste0(work_prefix(out), tag))
  partial <- file.path(dirname(out), paste0(partial_prefix(out), tag))
  report_partial <- if (!is.null(report))
    file.path(dirname(report), paste0(partial_prefix(report), tag))
  on.exit(unlink(c(dir, partial, report_partial), recursive = TRUE, force = TRUE), add = TRUE)
  # Both folders are tried before the work: each must take files.
  if (!dir.create(dir, showWarnings = FALSE))
    abort(sprintf("%s: cannot create the run's work folder in %s", work_arg, work_dir), call)
  made <- if (output_format(out) == "parquet") dir.create(partial, showWarnings = FALSE)
          else file.create(partial, showWarnings = FALSE)
  if (!made) abort(sprintf("`out`: cannot create files in the folder %s", dirname(out)), call)
  why <- NULL
  if (!is.null(reasons)) {
    why <- list(out = reasons,
                partial = file.path(dirname(reasons), paste0(partial_prefix(reasons), tag)))
    on.exit(unlink(why$partial, force = TRUE), add = TRUE)
    if (!file.create(why$partial, showWarnings = FALSE))
      abort(sprintf("`reasons`: cannot create files in the folder %s", dirname(reasons)), call)
  }
  restore <- registry_options(dir)
  on.exit(options(restore), add = TRUE)

  run <- function() {
    screen_file_run(path, out, partial, dir, settings, chunk_size, shards, seen,
                    threads, overwrite, progress, call, why,
                    report = if (!is.null(report)) list(file = report, partial = report_partial))
  }
  # progressr shows what the user's handlers show; in an interactive session
  # without global handlers, its default bar shows the run.
  show <- progress && interactive() && !isTRUE(progressr::handlers(global = NA))
  res <- if (show) progressr::with_progress(run()) else run()
  attr(res, "seconds") <- proc.time()[["elapsed"]] - started
  res
}

screen_file_run <- function(path, out, partial, dir, settings, chunk_size, shards, seen,
                            threads, overwrite, progress, call, why = NULL, report = NULL) {
  src <- open_download(path, call)
  on.exit({
    close(src$con)
    stop_download_check(src$check)
  })
  damaged <- function(msg) {
    finish_download_check(src$check, call)
    download_damaged(path, msg, call)
  }
  reader <- line_reader(src$con, fail = damaged)
  # A damaged stream may also read as no text or as another file: the
  # download's test speaks first.
  read_whole <- function(expr) tryCatch(expr, error = function(e) {
    finish_download_check(src$check, call)
    stop(e)
  })
  header <- read_whole(reader_header(reader, path, call))
  names <- header$names
  # A damaged header may lack the columns: the test speaks first there too.
  plan <- read_whole(screen_plan(settings, names, call))
  added <- c(plan$flag_columns, "flagged")
  clash <- intersect(added, names)
  if (length(clash))
    abort(sprintf("`path` already has the column%s %s that the output adds (is it an output of screen_file()?)",
                  if (length(clash) > 1L) "s" else "", paste(clash, collapse = ", ")), call)
  need <- unique(c(unlist(plan$columns, use.names = FALSE), plan$key_reads,
                   if (!is.null(why)) intersect(id_columns, names)[1]))
  need <- need[!is.na(need)]
  pos <- sort(match(need, names))

  clock <- pass_clock()
  # Pass 0, here: the download into chunk files, while its test runs.
  p_read <- if (progress) progressr::progressor(steps = estimate_chunks(path, src, reader, chunk_size))
  lines <- read_whole(copy_chunks(reader, header$bytes, chunk_size,
                                  function(i) chunk_path(dir, i, "txt"),
                                  if (progress) function(i) p_read(message = sprintf("chunk %d read", i)),
                                  call, path))
  finish_download_check(src$check, call)
  if (!is.null(src$size) && reader$bytes != src$size)
    download_damaged(path, sprintf("%s holds %.0f bytes, not the %.0f its archive lists",
                                   src$member, reader$bytes, src$size), call)
  n_chunks <- length(lines)
  clock("read")
  n_shards <- if (is.null(shards)) shard_count(sum(lines), chunk_size, worker_count()) else shards
  # Duplicates are marked in the shards when every copy of a record is in
  # the shard of its species: the key holds the species, and no seen set of
  # earlier calls is given. Else here, through one seen set.
  # The reasons name the first copy of a duplicate: marked here, where the
  # records meet in input order.
  shard_duplicates <- "duplicate" %in% plan$run && is.null(seen) && is.null(why) &&
    !is.null(plan$columns$species) && plan$columns$species %in% plan$key
  by_shard <- any(test_kind(plan$run) %in% c("species", "summary")) || shard_duplicates
  p <- if (progress) progressr::progressor(steps = 2 * n_chunks + if (by_shard) n_shards else 0)
  job <- list(dir = dir, input = path, call = call, plan = plan, names = names, pos = pos,
              first_line = 2 + c(0, cumsum(lines))[seq_len(n_chunks)], chunk_lines = lines,
              n_shards = n_shards,
              shards = by_shard, shard_duplicates = shard_duplicates, threads = threads,
              format = output_format(out), partial = partial, reasons = !is.null(why),
              reasons_name = if (!is.null(why)) why$out,
              progress = if (progress) p, report = !is.null(report),
              report_pos = sort(unique(c(pos, which(names %in% intersect(id_columns, names)[1])))))

  # Pass 1, on the workers: the per-record tests, by chunk.
  res1 <- file_map(seq_len(n_chunks), "file_screen_chunk", job)
  unknown <- unique(unlist(lapply(res1, `[[`, "unknown_countries")))
  tell_unknown_countries(unknown, plan$columns$country, call,
                         capped = any(vapply(res1, function(r) isTRUE(r$unknown_capped), NA)))
  decision <- if (n_chunks) screen_decide_files(chunk_path(dir, seq_len(n_chunks), "summary"), plan)
  clock("chunks")
  # The report counts records from 1 in input order, whatever the chunks.
  job$first_record <- c(0, cumsum(vapply(res1, `[[`, 0, "n")))[seq_len(n_chunks)]
  # The passes after this one use no reference data but the gazetteer
  # tests' (shard pass) and the reasons (of the records, or of the report's
  # sample): do not send it again when none needs it.
  if (!length(gazetteer_tests(plan)) && is.null(why) && is.null(report))
    job$plan$reference <- NULL

  # Here: duplicates, in input order through one seen set, the caller's
  # changed only once the output is in place.
  stage <- seen_stage(seen)
  if ("duplicate" %in% plan$run && !shard_duplicates) {
    copies <- list()
    for (i in seq_len(n_chunks)) {
      fp <- chunk_path(dir, i, "fp")
      n <- res1[[i]]$n
      dup <- screen_mark_duplicates(if (file.exists(fp)) readRDS(fp), n, plan, stage)
      save_object(pack_flags(dup, plan$run, n), chunk_path(dir, i, "dup"), call)
      if (!is.null(why)) copies[[i]] <- which(dup$duplicate %in% TRUE)
    }
    if (!is.null(why)) file_duplicate_origins(dir, copies, job$first_record, call)
    clock("duplicates")
  }

  # Pass 2, on the workers: per species and per data set, by shard.
  busy <- function(r) sum(vapply(r, `[[`, 0, "seconds"))
  busy1 <- busy(res1)
  chunk_records <- vapply(res1, `[[`, 0, "n")
  pieces <- piece_table(lapply(res1, `[[`, "pieces"))
  rm(res1)
  if (by_shard && n_chunks) {
    rows <- split(seq_len(nrow(pieces)), pieces$shard)
    items <- lapply(rows, function(r)
      list(shard = pieces$shard[r[1]], chunks = pieces$chunk[r], offset = pieces$offset[r],
           bytes = pieces$bytes[r]))
    job$decision <- decision
    res2 <- file_map(unname(items), "file_screen_shard", job,
                     sizes = vapply(rows, function(r) sum(pieces$count[r]), 0, USE.NAMES = FALSE))
    rm(items, rows)
    if (!is.null(why) && "outlier" %in% plan$run)
      file_outlier_reasons(dir, n_shards, job$first_record, chunk_records, call)
    clock("shards")
  }

  # Pass 3, on the workers: the flags after each chunk's lines; joined here.
  rows <- split(seq_len(nrow(pieces)), factor(pieces$chunk, levels = seq_len(n_chunks)))
  items <- lapply(seq_len(n_chunks), function(i) {
    r <- rows[[i]]
    list(chunk = i, shards = pieces$shard[r], start = pieces$start[r], count = pieces$count[r])
  })
  rm(rows, pieces)
  job$report_decision <- if (!is.null(report)) decision
  if (is.null(why)) job$decision <- NULL else job$decision <- decision
  res3 <- file_map(items, "file_write_chunk", job)
  rm(items)
  clock("write")
  records <- vapply(res3, `[[`, 0, "n")
  if (job$format == "parquet") {
    if (!n_chunks) write_parquet_part(empty_table(names, added), partial, 0L, call)
    check_parquet_output(partial, records, call)
  } else {
    join_output(partial, c(names, added), vapply(seq_len(n_chunks), function(i)
      chunk_path(dir, i, "out"), ""), job$format == "gzip", call)
  }
  if (!is.null(report))
    write_report_page(merged_report_part(dir, n_chunks, plan, call), report$partial, plan, NULL,
                      call)
  if (!is.null(why)) {
    join_output(why$partial, reason_columns, vapply(seq_len(n_chunks), function(i)
      chunk_path(dir, i, "why"), ""), output_format(why$out) == "gzip", call, sep = ",")
    install_output(why$partial, why$out, overwrite, call)
  }
  tryCatch(install_output(partial, out, overwrite, call), error = function(e) {
    # No reasons without their output.
    if (!is.null(why)) unlink(why$out)
    stop(e)
  })
  if (!is.null(report) && !file.rename(report$partial, report$file))
    abort(sprintf("`report`: could not rename the finished page to %s", report$file), call)
  stage_commit(stage, call)
  clock("join")
  res <- run_summary(res3, plan, out, n_chunks, n_shards, decision)
  attr(res, "pass_seconds") <- clock()
  attr(res, "worker_seconds") <- c(chunks = busy1,
                                   shards = if (by_shard && n_chunks) busy(res2) else 0,
                                   write = busy(res3))
  res
}

# The pieces of every chunk, one row per chunk and shard it has records of
# (chunks x shards at most, but only the pairs that hold records), in shard
# order and within a shard in chunk order: `start` is where the chunk's
# records begin among the shard's.
piece_table <- function(pieces) {
  n <- vapply(pieces, function(p) length(p$shard), 0L)
  tab <- data.frame(chunk = rep.int(seq_along(pieces), n),
                    shard = as.integer(unlist(lapply(pieces, `[[`, "shard"))),
                    count = as.double(unlist(lapply(pieces, `[[`, "count"))),
                    offset = as.double(unlist(lapply(pieces, `[[`, "offset"))),
                    bytes = as.double(unlist(lapply(pieces, `[[`, "bytes"))))
  tab <- tab[order(tab$shard, tab$chunk, method = "radix"), , drop = FALSE]
  before <- cumsum(tab$count) - tab$count
  first <- !duplicated(tab$shard)
  tab$start <- before - before[first][cumsum(first)]
  rownames(tab) <- NULL
  tab
}

# The report's page: a file path of its own (not the input, `out` nor
# `reasons`), not there yet unless `overwrite`.
check_file_report <- function(report, out, path, reasons, overwrite, call) {
  report <- check_report_file(report, "report", call)
  if (identical(report, out) || (file.exists(report) && identical(normalizePath(report),
                                                                   normalizePath(path))))
    abort("`report` must be a file of its own, neither `path` nor `out`", call)
  if (identical(report, reasons)) abort("`report` must not be `reasons`", call)
  if (file.exists(report) && !overwrite)
    stop(structure(class = c("vantrel_output_exists", "vantrel_error", "error", "condition"),
                   list(message = sprintf("`report`: %s exists; remove it or pass overwrite = TRUE",
                                          report),
                        call = call, path = report)))
  remove_stale(report, dirname(report))
  report
}

# The report parts of the chunks, merged chunk after chunk: the caller holds
# two parts at a time, never the records.
merged_report_part <- function(dir, n_chunks, plan, call) {
  part <- NULL
  for (i in seq_len(n_chunks)) {
    file <- chunk_path(dir, i, "report")
    part <- merge_report_parts(part, readRDS(file))
    unlink(file)
  }
  if (is.null(part)) {
    none <- lapply(plan$run, function(t) logical())
    names(none) <- plan$run
    fields <- data.frame(id = character(), species = character(), dataset = character(),
                         country = character(), date = character(), lon = numeric(),
                         lat = numeric(), stringsAsFactors = FALSE)
    part <- report_part(fields, none, integer(), function(pos) NULL)
  }
  part
}

# Each part of a Parquet output, checked whole before it takes the output's
# name: one per chunk, each with the chunk's records.
check_parquet_output <- function(partial, records, call) {
  want <- if (length(records)) parquet_part_name(seq_along(records)) else parquet_part_name(0L)
  got <- sort(list.files(partial))
  if (!identical(got, want))
    write_failure(file.path(partial, setdiff(want, got)[1]), "a part is missing", call)
  if (!length(records)) records <- 0
  for (j in seq_along(want)) check_parquet_part(file.path(partial, want[j]), records[j], call)
}

# Seconds spent in each pass: clock("name") closes a pass, clock() lists them.
pass_clock <- function() {
  last <- proc.time()[["elapsed"]]
  times <- c()
  function(name = NULL) {
    if (is.null(name)) return(times)
    now <- proc.time()[["elapsed"]]
    times[[name]] <<- now - last
    last <<- now
    invisible()
  }
}

# Roughly the chunks of the download, for the progress of the first pass.
estimate_chunks <- function(path, src, reader, chunk_size) {
  seen <- length(grepRaw(newline, reader$pending, fixed = TRUE, all = TRUE))
  avg <- if (seen > 0) length(reader$pending) / seen else 1024
  size <- if (!is.null(src$member)) {
    files <- utils::unzip(path, list = TRUE)
    files$Length[files$Name == src$member][1]
  } else {
    magic <- readBin(path, "raw", 2L)
    file.size(path) * if (identical(magic, as.raw(c(0x1f, 0x8b)))) 6 else 1
  }
  max(1L, as.integer(ceiling(size / avg / chunk_size)))
}

# No records: one Parquet part with the columns and no rows.
empty_table <- function(names, added) {
  cols <- c(lapply(names, function(n) character()), lapply(added, function(n) logical()))
  names(cols) <- c(names, added)
  as.data.frame(cols, check.names = FALSE, stringsAsFactors = FALSE)
}

# The output: its header line, then every chunk's piece in input order
# (gzip members add up to one gzip stream). Each piece was read back after it
# was written; the output is checked to hold every byte of them.
join_output <- function(partial, columns, pieces, gzip, call, sep = "\t") {
  head_line <- enc2utf8(paste(columns, collapse = sep))
  con <- checked(if (gzip) gzfile(partial, "wb") else file(partial, "wb"), partial, call)
  checked({
    writeLines(head_line, con, useBytes = TRUE)
    close(con)
  }, partial, call)
  if (gzip && count_lines(partial, TRUE, call) != 1)
    write_failure(partial, "the header did not reach the disk", call)
  if (!gzip) check_size(partial, nchar(head_line, type = "bytes") + 1, call)
  size <- file.size(partial)
  for (piece in pieces) {
    add <- file.size(piece)
    if (is.na(add)) abort(sprintf("`out`: a piece of the output is missing (%s)", piece), call)
    if (!checked(file.append(partial, piece), partial, call))
      write_failure(partial, sprintf("could not append %s", basename(piece)), call)
    size <- size + add
    check_size(partial, size, call)
    unlink(piece)
  }
}

run_summary <- function(res, plan, out, n_chunks, n_shards, decision) {
  n <- sum(vapply(res, `[[`, 0, "n"))
  add <- function(what) {
    v <- rep(0, length(plan$run))
    for (r in res) v <- v + r[[what]]
    v
  }
  true <- add("true")
  na <- add("na")
  tab <- data.frame(test = plan$run, flagged = true, passed = n - true - na,
                    not_tested = na, row.names = NULL)
  tab$share_pct <- if (n) round(100 * tab$flagged / n, 2) else NA_real_
  attr(tab, "records") <- n
  attr(tab, "flagged") <- sum(vapply(res, `[[`, 0, "flagged"))
  attr(tab, "out") <- out
  attr(tab, "chunks") <- n_chunks
  attr(tab, "shards") <- n_shards
  attr(tab, "skipped") <- plan$skipped
  attr(tab, "decision") <- decision
  class(tab) <- c("vantrel_screen_file", "summary.vantrel_screen", "data.frame")
  tab
}

#' @export
print.vantrel_screen_file <- function(x, ...) {
  cat(sprintf("<screen_file: %s records in %d chunk%s and %d shard%s, %.1f s -> %s>\n",
              format_count(attr(x, "records")), attr(x, "chunks"),
              if (attr(x, "chunks") == 1L) "" else "s", attr(x, "shards"),
              if (attr(x, "shards") == 1L) "" else "s",
              if (is.null(attr(x, "seconds"))) NA_real_ else attr(x, "seconds"), attr(x, "out")))
  NextMethod()
  print_skipped(attr(x, "skipped"))
  invisible(x)
}
