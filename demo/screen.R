# The main job: screens a realistic set of species occurrence records with
# screen_records() and reports what each test caught.
#
# The records come from simulate_records(): species ranges around real towns
# (maps::world.cities), stated countries from the reference's Natural Earth
# polygons, Darwin Core column names as in a GBIF download, and a known share
# of the classic faults injected and labelled. The run writes to the output
# folder:
#   screen-records.csv  one row per record, its injected fault, one column per flag
#   screen-faults.csv   per test: injected faults caught and missed, false alarms
#   screen-crosstab.csv number of records of each fault raising each flag
#   screen-counts.csv   records per species and data set from the counts store
#   screen-map.png      map of the records coloured by their first flag
#   screen-report.html  the report to read in a browser, offline: the counts per
#                       test, data set and species, examples with their reasons
#                       and a map of the flagged records (screen_report())
#   counts.vtc          the counts store, saved after each batch
#
# Usage: Rscript demo/screen.R [--n 100000] [--seed 1] [--out out] [--threads N]
#        make demo            (100,000 records)
#        make demo ARGS="--n 1000000"
suppressPackageStartupMessages(library(Vantrel))

# ---------------------------------------------------------------- options --
parse_args <- function(args) {
  opts <- list(n = 100000, seed = 1, out = "out", threads = max_threads())
  i <- 1L
  while (i <= length(args)) {
    key <- sub("^--", "", args[i])
    if (!key %in% names(opts) || i == length(args))
      stop("usage: screen.R [--n 100000] [--seed 1] [--out out] [--threads N]", call. = FALSE)
    opts[[key]] <- if (key == "out") args[i + 1L] else as.numeric(args[i + 1L])
    i <- i + 2L
  }
  if (!is.finite(opts$n) || opts$n < 1000) stop("--n must be at least 1000", call. = FALSE)
  opts$n <- as.integer(opts$n)
  opts
}
opts <- parse_args(commandArgs(trailingOnly = TRUE))
options(Vantrel.threads = opts$threads)
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)

step <- function(label, expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  cat(sprintf("  %-58s %8.2f s\n", label, proc.time()[["elapsed"]] - t0))
  invisible(value)
}
write_table <- function(x, file) {
  path <- file.path(opts$out, file)
  # na = "": GBIF's convention, which keeps Namibia's code "NA" a code.
  if (requireNamespace("data.table", quietly = TRUE)) data.table::fwrite(x, path, na = "")
  else utils::write.csv(x, path, row.names = FALSE, na = "")
}
cat(sprintf("Vantrel screening run: %s records, %d threads, seed %g\n",
            format(opts$n, big.mark = ","), opts$threads, opts$seed))

# ---------------------------------------------------------- record set ----
records <- step("simulate_records(): species ranges, labelled faults",
                simulate_records(opts$n, seed = opts$seed))
institutions <- attr(records, "institutions")
cat(sprintf("  %s records of %s species, %.1f %% with an injected fault\n",
            format(nrow(records), big.mark = ","),
            format(length(unique(records$species)), big.mark = ","),
            100 * mean(records$fault != "none")))
step("reference_data(): Natural Earth countries, capitals, centroids",
     reference <- reference_data())

# ------------------------------------------------------------- screening --
cat("Screening\n")
res <- step("screen_records(): every test, one call",
            screen_records(records, institutions = institutions, progress = FALSE))
print(res)

# The same download in two batches: one seen set finds the copies across them.
half <- seq_len(nrow(records)) <= nrow(records) / 2
batch_dup <- step("screen_records() in two batches, one seen set: duplicates", {
  seen <- seen_set()
  b1 <- screen_records(records[half, ], tests = "duplicate", seen = seen, progress = FALSE)
  b2 <- screen_records(records[!half, ], tests = "duplicate", seen = seen, progress = FALSE)
  c(b1$flag_duplicate, b2$flag_duplicate)
})
stopifnot(identical(batch_dup, res$flag_duplicate))
cat(sprintf("  batch 2 repeats %s records of batch 1 or of itself: the same flags as one call\n",
            format(sum(batch_dup[!half]), big.mark = ",")))

# Records per species and data set, kept across sessions in a counts store.
store_file <- file.path(opts$out, "counts.vtc")
counts <- step("counts store: batch 1, save, load, batch 2, save", {
  store <- counts_store(cap = 50)
  ok <- valid_coords(records$decimalLongitude, records$decimalLatitude)
  b1 <- half & ok
  counts_add(store, records$species[b1], key = records$datasetKey[b1],
             lon = records$decimalLongitude[b1], lat = records$decimalLatitude[b1])
  counts_save(store, store_file)
  rm(store); invisible(gc())
  store <- counts_load(store_file)          # the second session starts here
  b2 <- !half & ok
  new2 <- counts_add(store, records$species[b2], key = records$datasetKey[b2],
                     lon = records$decimalLongitude[b2], lat = records$decimalLatitude[b2])
  counts_save(store, store_file)
  # the file keeps the data sets' hashes; the loaded store is told their texts
  datasets <- unique(records$datasetKey)
  stopifnot(identical(counts_table(counts_load(store_file), keys = datasets),
                      counts_table(store, keys = datasets)))
  list(table = counts_table(store, keys = datasets), new_in_batch2 = sum(new2))
})

# --------------------------------------------------------------- report ----
cat("Report\n")
options(width = max(getOption("width"), 132))
tests <- grep("^flag_", names(res), value = TRUE)
first <- rep("clean", nrow(res))
for (t in rev(tests)) first[res[[t]] %in% TRUE] <- sub("^flag_", "", t)
step("write screen-records.csv and screen-counts.csv", {
  write_table(cbind(as.data.frame(res), first_flag = first), "screen-records.csv")
  write_table(counts$table, "screen-counts.csv")
})

fault_tab <- summary(res, fault = records$fault)
fault_tab <- data.frame(test = fault_tab$test, targets = fault_tab$test,
                        injected = fault_tab$injected, caught = fault_tab$caught,
                        caught_pct = fault_tab$caught_pct,
                        missed = fault_tab$injected - fault_tab$caught,
                        other_faults = fault_tab$other_faults,
                        false_alarms = fault_tab$false_alarms,
                        false_alarm_pct = fault_tab$false_alarm_pct)
write_table(fault_tab, "screen-faults.csv")

faults <- c("none", screening_tests())
flag_m <- as.matrix(as.data.frame(res)[tests]) %in% TRUE
dim(flag_m) <- c(nrow(res), length(tests))
cross <- t(vapply(faults, function(f) colSums(flag_m[records$fault == f, , drop = FALSE]),
                  numeric(length(tests))))
colnames(cross) <- sub("^flag_", "", tests)
cross <- cbind(records = as.vector(table(factor(records$fault, faults))), cross,
               any_flag = vapply(faults, function(f) sum(res$flagged[records$fault == f]), 0))
write_table(data.frame(fault = faults, cross, row.names = NULL), "screen-crosstab.csv")

cat(sprintf(paste0("\nInjected faults against flags (caught / missed of the fault a test targets;\n",
                   "other_faults: records of another fault it also flagged; false_alarms: of the %s clean records)\n\n"),
            format(sum(records$fault == "none"), big.mark = ",")))
print(fault_tab, row.names = FALSE)
cat("\nRecords of each fault (rows) raising each flag (columns)\n\n")
short <- cross
colnames(short) <- c("records", substr(colnames(cross)[-c(1, ncol(cross))], 1, 5), "any")
print(short)
cat(sprintf("\nCounts store: %d species, %d (species, data set) pairs, %d pairs new in batch 2; saved to %s\n",
            length(unique(counts$table$group)), nrow(counts$table), counts$new_in_batch2,
            store_file))

# ------------------------------------------------------------------ map ----
step("draw screen-map.png", {
  grDevices::png(file.path(opts$out, "screen-map.png"), width = 2400, height = 1120, res = 150,
                 type = if (capabilities("cairo")) "cairo" else "Xlib")
  plot(res, main = sprintf("Vantrel screening of %s records: each record coloured by the first flag it raised",
                           format(nrow(res), big.mark = ",")))
  grDevices::dev.off()
})
step("write screen-report.html", screen_report(res, file.path(opts$out, "screen-report.html")))
cat(sprintf("\nOutput in %s/ (open screen-report.html in a browser)\n", opts$out))
