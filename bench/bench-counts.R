# The counts store: cpp_counts_add of 1,000,000 records over 1,000 groups and
# 100,000 keys (a fresh store each time, cap 100), against the same counting
# with data.table on all its threads and with base table(); then save and
# load of that store against saveRDS/readRDS of its cpp_counts_table list.
set.seed(1)
n <- 1e6
names <- sprintf("Genus%03d species%03d", 1:1000, 1:1000)
group <- names[sample.int(1000, n, TRUE)]
key <- sample.int(100000L, n, TRUE) - 1L
lon <- runif(n, -180, 180)
lat <- runif(n, -90, 90)
workload <- "1e6 records, 1e3 groups, 1e5 keys"

add_pairs <- time_it({
  h <- ns$cpp_counts_new(100L)
  ns$cpp_counts_add(h, group, key, lon, lat)
}, reps = 5)
add_counts <- time_it({
  h <- ns$cpp_counts_new(100L)
  ns$cpp_counts_add(h, group, key, numeric(), numeric())
}, reps = 5)

if (has("data.table")) {
  data.table::setDTthreads(0)
  dt_threads <- data.table::getDTthreads()
  dt <- data.table::setDT(list(group = group, key = key))
  dt_time <- time_it(dt[, .N, by = .(group, key)], reps = 5)
  note <- sprintf("data.table on %d threads", dt_threads)
  bench_row("cpp_counts_add", paste(workload, "+ pairs"), add_pairs,
            "data.table dt[, .N, by = .(group, key)]", dt_time, note = note)
  bench_row("cpp_counts_add", paste(workload, "no pairs"), add_counts,
            "data.table dt[, .N, by = .(group, key)]", dt_time, note = note)
}
m <- 1e5  # base table() is timed on a tenth and scaled (it grows faster than n)
table_time <- time_it(table(paste(group[1:m], key[1:m])), reps = 1) * n / m
bench_row("cpp_counts_add", paste(workload, "+ pairs"), add_pairs,
          "base table(paste(group, key))", table_time, note = "peer timed on 1e5 records, scaled")

h <- ns$cpp_counts_new(100L)
invisible(ns$cpp_counts_add(h, group, key, lon, lat))
tab <- ns$cpp_counts_table(h)
entries <- sprintf("store of %.2g entries", length(tab$key))
list_time <- time_it(ns$cpp_counts_table(h), reps = 5)
shuffled <- sample(length(tab$key))
tab_group <- tab$group[shuffled]
tab_key <- tab$key[shuffled]
bench_row("cpp_counts_table", entries, list_time, "order() of the shuffled key columns",
          time_it(order(tab_group, tab_key), reps = 3), note = "ours also copies the store")

counts_file <- tempfile(fileext = ".counts")
rds_file <- tempfile(fileext = ".rds")
save_time <- time_it(ns$cpp_counts_save(h, counts_file), reps = 5)
load_time <- time_it(ns$cpp_counts_load(counts_file), reps = 5)
size <- sprintf("%s, %.0f MB", entries, file.size(counts_file) / 1e6)
bench_row("cpp_counts_save", size, save_time, "saveRDS(table list)",
          time_it(saveRDS(tab, rds_file), reps = 3), note = "gzip, the default")
bench_row("cpp_counts_load", size, load_time, "readRDS(table list)",
          time_it(readRDS(rds_file), reps = 5), note = "gzip, the default")
bench_row("cpp_counts_save", size, save_time, "saveRDS(table list, compress = FALSE)",
          time_it(saveRDS(tab, rds_file, compress = FALSE), reps = 3))
bench_row("cpp_counts_load", size, load_time, "readRDS(table list), uncompressed",
          time_it(readRDS(rds_file), reps = 5))
unlink(c(counts_file, rds_file))
