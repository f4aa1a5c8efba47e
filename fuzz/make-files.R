# Writes the counts file fixtures of the tests and the fuzzer's seed corpus.
# Run from the repository root: Rscript fuzz/make-files.R
source(file.path("tests", "testthat", "helper-counts.R"))
fixtures <- file.path("tests", "testthat", "fixtures")
corpus <- file.path("fuzz", "corpus")

# cap 2, group "ab" with (1.5, -2), count 3 for key 7: the 82-byte example.
example <- counts_file_bytes(cap = 2, groups = list(list(name = "ab", pairs = c(1.5, -2))),
                             entries = list(c(0, 7, 3)))
stopifnot(length(example) == 82)
two_groups <- counts_file_bytes(
  cap = 3,
  groups = list(list(name = "Puma concolor", pairs = c(-70.1, -33.4, -70.2, -33.5)),
                list(name = "", pairs = numeric()),
                list(name = "Lynx lynx", pairs = c(NaN, 0, -0, 5))),
  entries = list(c(0, 0, 2), c(0, 123456, 1), c(2, 7, 4), c(1, 2147483647, 1)))

files <- list(
  "counts-worked-example.bin" = example,
  "counts-short.bin" = charToRaw("VTLNT"),
  "counts-wrong-magic.bin" = replace(example, 8, charToRaw("2")),
  "counts-no-entry-count.bin" = counts_file_bytes(cap = 1)[1:24],
  "counts-truncated.bin" = two_groups[seq_len(length(two_groups) - 5)],
  "counts-trailing-bytes.bin" = c(example, charToRaw("tail\n"), as.raw(0:7)),
  "counts-negative-length.bin" = counts_file_bytes(groups = list(list(name = "ab", L = -1))),
  "counts-negative-entries.bin" = counts_file_bytes(K = -1),
  "counts-huge-length.bin" = counts_file_bytes(groups = list(list(name = "ab", L = 2^62))),
  "counts-huge-pairs.bin" = counts_file_bytes(groups = list(list(name = "ab", P = 2^59))),
  "counts-huge-entries.bin" = counts_file_bytes(K = 2^59),
  "counts-duplicate-group.bin" = counts_file_bytes(
    cap = 1, groups = list(list(name = "a", pairs = c(1, 2)), list(name = "b", pairs = c(3, 4)),
                           list(name = "a", pairs = c(1, 2, 5, 6)))),
  "counts-duplicate-key.bin" = counts_file_bytes(
    entries = list(c(0, 5, 2), c(0, 6, 1), c(0, 5, 9)), groups = list(list(name = "g"))),
  # a count for group id 1 in a file that defines only group 0
  "counts-undefined-group.bin" = counts_file_bytes(
    groups = list(list(name = "a")), entries = list(c(0, 1, 1), c(1, 7, 2)))
)
for (f in names(files)) writeBin(files[[f]], file.path(fixtures, f))

seeds <- c(files, list(
  "two-groups.bin" = two_groups,
  "empty-store.bin" = counts_file_bytes(),
  "negative-counts.bin" = counts_file_bytes(cap = -7, G = -3, K = 0),
  "foreign-keys.bin" = counts_file_bytes(entries = list(c(2^32 - 1, 2^32 - 1, 1), c(5, 0, NaN))),
  # three records, two groups: id 2 is not defined
  "repeated-name-id.bin" = counts_file_bytes(
    groups = list(list(name = "a"), list(name = "b"), list(name = "a")),
    entries = list(c(1, 3, 1), c(2, 3, 1))),
  "high-keys.bin" = counts_file_bytes(
    groups = list(list(name = "g", pairs = c(1, 2))), entries = list(c(0, 2^32 - 1, 1), c(0, 2^31, 2)))
))
for (f in names(seeds)) writeBin(seeds[[f]], file.path(corpus, sub("^counts-", "", f)))
# counts-colliding-keys.bin (2000 keys) and fuzz/corpus/colliding-keys.bin (600
# keys) come from fuzz/make-colliding-keys.cpp:
#   make-colliding-keys 2000 tests/testthat/fixtures/counts-colliding-keys.bin
