# Record keys: cpp_key_hash + cpp_seen_mark against base::duplicated() and
# data.table's duplicated() (on one thread and on its default threads), on two
# tables; cpp_seen_mark against the bare probing loop it is built on; key
# hashing throughput against bare MurmurHash64A.

set.seed(2024)
n <- 1e6
per_row <- function(t) sprintf("%.0f ns/row", t * 1e9 / n)

# `uniq` without its repeated rows, topped up to n rows by repeats of its
# rows, shuffled.
with_repeats <- function(uniq) {
  uniq <- uniq[!duplicated(uniq), ]
  d <- uniq[c(seq_len(nrow(uniq)), sample.int(nrow(uniq), n - nrow(uniq), TRUE)), ]
  d <- d[sample.int(n), ]
  rownames(d) <- NULL
  d
}
u <- n * 0.9
# Species names as a real download has them: a few thousand, each repeated.
names5k <- paste(sprintf("Genus%03d", sample.int(800L, 5000L, TRUE)),
                 sprintf("epithet%04d", seq_len(5000L)))
tables <- list(
  list(label = "1e6 rows: 5,000 species, int, 2 dbl; 10% dup",
       data = with_repeats(data.frame(
         species = sample(names5k, u, TRUE), year = sample(1950:2024, u, TRUE),
         lon = round(runif(u, -180, 180), 4), lat = round(runif(u, -90, 90), 4),
         stringsAsFactors = FALSE))),
  list(label = "1e6 rows: chr (~1e6 distinct), int, 2 dbl; 10% dup",
       data = with_repeats(data.frame(
         species = sprintf("Genus_%05d species_%s", sample.int(20000L, u, TRUE),
                           sample(c(letters, LETTERS), u, TRUE)),
         year = sample(1950:2024, u, TRUE),
         lon = round(runif(u, -180, 180), 5), lat = round(runif(u, -90, 90), 5),
         stringsAsFactors = FALSE))))

ours_dup <- function(d) {
  h <- ns$cpp_key_hash(d)
  ns$cpp_seen_mark(ns$cpp_seen_new(), h$h1, h$h2, h$h3, h$h4)
}

for (tab in tables) {
  df <- tab$data
  base_flags <- duplicated(df)
  stopifnot(identical(ours_dup(df), base_flags))
  t_ours <- time_it(ours_dup(df), reps = 5)
  t_hash <- time_it(ns$cpp_key_hash(df), reps = 5)
  h <- ns$cpp_key_hash(df)
  t_mark <- time_it(ns$cpp_seen_mark(ns$cpp_seen_new(), h$h1, h$h2, h$h3, h$h4), reps = 5)
  split <- sprintf("%s; cpp_key_hash %s, cpp_seen_mark %s", per_row(t_ours), per_row(t_hash),
                   per_row(t_mark))
  if (has("data.table")) {
    dt <- data.table::as.data.table(df)
    data.table::setDTthreads()  # its default, whatever an earlier file set
    dt_threads <- data.table::getDTthreads()
    stopifnot(identical(duplicated(dt), base_flags))
    t_dt <- time_it(duplicated(dt), reps = 5)
    data.table::setDTthreads(1)
    t_dt1 <- time_it(duplicated(dt), reps = 3)
    data.table::setDTthreads()
    bench_row("cpp_key_hash+cpp_seen_mark", tab$label, t_ours, "data.table duplicated", t_dt1,
              1L, sprintf("data.table on 1 thread, %s", per_row(t_dt1)))
    bench_row("cpp_key_hash+cpp_seen_mark", tab$label, t_ours, "data.table duplicated", t_dt,
              1L, sprintf("data.table on %d threads (its default), %s; ours %s", dt_threads,
                          per_row(t_dt), split))
  }
  t_base <- time_it(duplicated(df), reps = 1, warmup = FALSE)
  bench_row("cpp_key_hash+cpp_seen_mark", tab$label, t_ours, "base::duplicated", t_base, 1L,
            per_row(t_base))
}

# Marking alone, against the same probing as a bare loop over a plain array
# of the same fingerprints (bench/cpp/keys_seen_loop.cpp).
loop <- new.env()
bench_cpp("keys_seen_loop.cpp", env = loop)
any_value <- function() sample.int(.Machine$integer.max, n, TRUE)
h <- list(h1 = any_value(), h2 = any_value(), h3 = any_value(), h4 = any_value())
bare <- loop$bare_loop_new(h$h1, h$h2, h$h3, h$h4)
ahead <- 16L  # as in SeenSet::mark_each()
fresh <- ns$cpp_seen_mark(ns$cpp_seen_new(), h$h1, h$h2, h$h3, h$h4)
stopifnot(loop$bare_loop_fresh(bare, ahead) == sum(fresh),
          loop$bare_loop_again(bare, ahead) == n)
t_fresh <- time_it(ns$cpp_seen_mark(ns$cpp_seen_new(), h$h1, h$h2, h$h3, h$h4), reps = 5)
full <- ns$cpp_seen_new()
invisible(ns$cpp_seen_mark(full, h$h1, h$h2, h$h3, h$h4))
t_full <- time_it(ns$cpp_seen_mark(full, h$h1, h$h2, h$h3, h$h4), reps = 5)
t_bare_fresh <- time_it(loop$bare_loop_fresh(bare, ahead), reps = 5)
t_bare_full <- time_it(loop$bare_loop_again(bare, ahead), reps = 5)
bench_row("cpp_seen_mark", "1e6 random fingerprints, fresh set", t_fresh,
          "bare loop, table made at its final size", t_bare_fresh, 1L,
          sprintf("ours %s (grows from 16 slots), bare %s", per_row(t_fresh), per_row(t_bare_fresh)))
bench_row("cpp_seen_mark", "1e6 random fingerprints, set holding them all", t_full,
          "bare loop, same table", t_bare_full, 1L,
          sprintf("ours %s, bare %s", per_row(t_full), per_row(t_bare_full)))

# Hashing throughput over the encoded keys, against bare loops over the same bytes.
df <- tables[[2]]$data
workload <- tables[[2]]$label
t_hash <- time_it(ns$cpp_key_hash(df), reps = 5)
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
