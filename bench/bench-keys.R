# Record keys: cpp_key_hash + cpp_seen_mark against base::duplicated() and
# data.table's duplicated(); key hashing throughput against bare MurmurHash64A.

set.seed(2024)
n <- 1e6
u <- n * 0.9
uniq <- data.frame(
  species = sprintf("Genus_%05d species_%s", sample.int(20000L, u, TRUE),
                    sample(c(letters, LETTERS), u, TRUE)),
  year = sample(1950:2024, u, TRUE),
  lon = round(runif(u, -180, 180), 5),
  lat = round(runif(u, -90, 90), 5),
  stringsAsFactors = FALSE)
uniq <- uniq[!duplicated(uniq), ]
df <- uniq[c(seq_len(nrow(uniq)), sample.int(nrow(uniq), n - nrow(uniq), TRUE)), ]
df <- df[sample.int(n), ]
rownames(df) <- NULL
workload <- "1e6 rows: chr, int, 2 dbl; 10% dup"

ours_dup <- function(d) {
  h <- ns$cpp_key_hash(d)
  ns$cpp_seen_mark(ns$cpp_seen_new(), h$h1, h$h2, h$h3, h$h4)
}
base_flags <- duplicated(df)
stopifnot(identical(ours_dup(df), base_flags), sum(base_flags) == n - nrow(uniq))

t_ours <- time_it(ours_dup(df), reps = 5)
t_base <- time_it(duplicated(df), reps = 1, warmup = FALSE)
bench_row("cpp_key_hash+cpp_seen_mark", workload, t_ours, "base::duplicated", t_base, 1L)

if (has("data.table")) {
  dt <- data.table::as.data.table(df)
  old <- data.table::setDTthreads(0)
  dt_threads <- data.table::getDTthreads()
  stopifnot(identical(duplicated(dt), base_flags))
  t_dt <- time_it(duplicated(dt), reps = 5)
  data.table::setDTthreads(old)
  bench_row("cpp_key_hash+cpp_seen_mark", workload, t_ours, "data.table duplicated", t_dt,
            1L, sprintf("data.table on %d threads", dt_threads))
}

# The two halves separately.
t_hash <- time_it(ns$cpp_key_hash(df), reps = 5)
h <- ns$cpp_key_hash(df)
t_mark <- time_it(ns$cpp_seen_mark(ns$cpp_seen_new(), h$h1, h$h2, h$h3, h$h4), reps = 5)
bench_row("cpp_seen_mark", "1e6 fingerprints, 10% dup, fresh set", t_mark)

# Hashing throughput over the encoded keys, against bare loops over the same bytes.
ref <- new.env()
bench_cpp("keys_murmur.cpp", env = ref)
enc <- ref$encode_rows(df)
mb <- length(enc[[1]]) / 1e6
t_two <- time_it(ref$murmur_two_passes(enc[[1]], enc[[2]]), reps = 5)
t_fused <- time_it(ref$murmur_fused(enc[[1]], enc[[2]]), reps = 5)
rate <- function(t) sprintf("%.0f MB/s", mb / t)
bench_row("cpp_key_hash", sprintf("%s (%.1f MB encoded)", workload, mb), t_hash,
          "bare MurmurHash64A, 2 seeds", t_two, 1L,
          sprintf("ours %s, bare %s", rate(t_hash), rate(t_two)))
bench_row("murmur64a_pair loop", sprintf("same %.1f MB", mb), t_fused,
          "bare MurmurHash64A, 2 seeds", t_two, 1L,
          sprintf("fused %s", rate(t_fused)))

# Strings held in Latin-1 are translated by R one by one; the same text in UTF-8 is not.
utf8 <- paste0("r\u00e9colte_", sample.int(n))
latin1 <- iconv(utf8, "UTF-8", "latin1")
stopifnot(identical(ns$cpp_key_hash(list(latin1)), ns$cpp_key_hash(list(utf8))))
t_latin1 <- time_it(ns$cpp_key_hash(list(latin1)), reps = 3)
t_utf8 <- time_it(ns$cpp_key_hash(list(utf8)), reps = 3)
bench_row("cpp_key_hash", "1e6 distinct Latin-1 strings", t_latin1, "same text in UTF-8", t_utf8,
          1L, "cost of R's translation to UTF-8")
