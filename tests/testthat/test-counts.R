# The counts store (cpp_counts_new/add/groups/table) and the counts file
# (cpp_counts_save/load).

own_classes <- c("Rcpp::exception", "C++Error", "error", "condition")
empty_groups <- list(name = character(), points = integer())
empty_table <- list(group = integer(), key = integer(), count = numeric())

test_that("a new store is an untagged handle that lists nothing; cap must be non-negative", {
  h <- cpp_counts_new(3L)
  expect_identical(typeof(h), "externalptr")
  expect_null(attributes(h))
  expect_identical(cpp_counts_groups(h), empty_groups)
  expect_identical(cpp_counts_table(h), empty_table)
  expect_identical(cpp_counts_add(h, character(), integer(), numeric(), numeric()), logical())
  expect_identical(cpp_counts_table(h), empty_table)
  expect_silent(cpp_counts_new(0L))
  for (cap in list(-1L, NA_integer_)) {
    e <- condition_of(cpp_counts_new(cap))
    expect_identical(conditionMessage(e), "cap must be non-negative")
    expect_identical(class(e), own_classes)
  }
})

test_that("records are counted per group and key, groups numbered by first appearance", {
  h <- cpp_counts_new(5L)
  expect_identical(cpp_counts_add(h, c("b", "a", "b", "b", ""), c(3L, 0L, 3L, 1L, 0L),
                                  numeric(), numeric()),
                   c(TRUE, TRUE, FALSE, TRUE, TRUE))
  expect_identical(cpp_counts_add(h, c("a", "c"), c(0L, 2147483647L), numeric(), numeric()),
                   c(FALSE, TRUE))
  expect_identical(cpp_counts_groups(h),
                   list(name = c("b", "a", "", "c"), points = c(0L, 0L, 0L, 0L)))
  expect_identical(cpp_counts_table(h),
                   list(group = c(1L, 1L, 2L, 3L, 4L), key = c(1L, 3L, 0L, 0L, 2147483647L),
                        count = c(1, 2, 2, 1, 1)))
})

test_that("batches over many blocks match a plain R reference", {
  set.seed(42)
  n <- 9000  # several blocks of records
  group <- sample(c(sprintf("Species %02d", 1:40), "", "a\u00e9"), n, replace = TRUE)
  group[1:300] <- "Species 07"  # a long run of one string
  key <- sample(0:150, n, replace = TRUE)
  values <- c(0, -0, 1.5, NA, NaN, -180, 90)
  lon <- sample(values, n, replace = TRUE)
  lat <- sample(values, n, replace = TRUE)
  ref <- counts_reference(group, key, lon, lat, cap = 4)

  h <- cpp_counts_new(4L)
  cuts <- c(0, 1, 4096, 4097, 8500, n)  # batches of 1, 4095, 1, 4403 and 500 records
  is_new <- unlist(lapply(seq_along(cuts)[-1], function(b) {
    i <- (cuts[b - 1] + 1):cuts[b]
    cpp_counts_add(h, group[i], key[i], lon[i], lat[i])
  }))
  expect_identical(is_new, ref$is_new)
  expect_identical(cpp_counts_groups(h), ref$groups)
  expect_identical(cpp_counts_table(h), ref$table)

  # One call gives the same store.
  h1 <- cpp_counts_new(4L)
  expect_identical(cpp_counts_add(h1, group, key, lon, lat), ref$is_new)
  expect_identical(counts_listing(h1), counts_listing(h))
})

test_that("the pair sample keeps at most cap distinct pairs under IEEE equality", {
  h <- cpp_counts_new(4L)
  cpp_counts_add(h, rep("g", 6), 1:6, c(0, -0, NaN, NaN, NA, 1), c(5, 5, 1, 1, 1, 1))
  # (0, 5) and (-0, 5) are one pair; NaN and NA never match, so each is kept
  expect_identical(cpp_counts_groups(h)$points, 4L)
  cpp_counts_add(h, "g", 7L, 9, 9)  # full: nothing changes any more
  expect_identical(cpp_counts_groups(h)$points, 4L)
  expect_identical(sum(cpp_counts_table(h)$count), 7)

  h0 <- cpp_counts_new(0L)
  cpp_counts_add(h0, c("a", "b", "a"), c(1L, 1L, 1L), c(1, 2, 3), c(1, 2, 3))
  expect_identical(cpp_counts_groups(h0), list(name = c("a", "b"), points = c(0L, 0L)))
  expect_identical(cpp_counts_table(h0)$count, c(2, 1))

  # Empty lon: records are counted only, whatever lat holds.
  he <- cpp_counts_new(3L)
  expect_identical(cpp_counts_add(he, c("a", "a"), c(1L, 1L), numeric(), 1:7), c(TRUE, FALSE))
  expect_identical(cpp_counts_groups(he)$points, 0L)
})

test_that("group names are the strings' bytes, not their encodings", {
  utf8 <- "\u00e9"                    # c3 a9, marked UTF-8
  unmarked <- utf8
  Encoding(unmarked) <- "bytes"       # the same bytes in another string object
  latin1 <- iconv(utf8, "UTF-8", "latin1")  # e9
  h <- cpp_counts_new(1L)
  expect_identical(cpp_counts_add(h, c(utf8, unmarked, utf8, latin1, unmarked), rep(1L, 5),
                                  numeric(), numeric()),
                   c(TRUE, FALSE, FALSE, TRUE, FALSE))
  names <- cpp_counts_groups(h)$name
  expect_identical(lapply(names, charToRaw), list(as.raw(c(0xc3, 0xa9)), as.raw(0xe9)))
  expect_identical(cpp_counts_table(h)$count, c(4, 1))
})

test_that("argument checks come first, in order; a bad record keeps the earlier ones", {
  h <- cpp_counts_new(2L)
  cases <- list(
    list(quote(cpp_counts_add(h, c("a", "b"), 1L, 1, 1:3)), "group and key differ in length"),
    list(quote(cpp_counts_add(h, "a", 1L, c(1, 2), 1)), "lon and lat must match group in length"),
    list(quote(cpp_counts_add(h, "a", 1L, 1, numeric())), "lon and lat must match group in length"),
    list(quote(cpp_counts_add(h, NA_character_, 1L, 1, 1)), "groups and keys must not be missing"),
    list(quote(cpp_counts_add(h, "a", NA_integer_, 1, 1)), "groups and keys must not be missing"),
    list(quote(cpp_counts_add(h, "a", -1L, 1, 1)), "groups and keys must not be missing")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_identical(class(e), own_classes, info = deparse(case[[1]]))
  }
  expect_identical(counts_listing(h), list(groups = empty_groups, table = empty_table))

  expect_error(cpp_counts_add(h, c("x", "y", "x", "z"), c(0L, 5L, 0L, -1L), 1:4, 1:4),
               "groups and keys must not be missing", fixed = TRUE)
  expect_identical(cpp_counts_groups(h), list(name = c("x", "y"), points = c(2L, 1L)))
  expect_identical(cpp_counts_table(h), list(group = 1:2, key = c(0L, 5L), count = c(2, 1)))

  # A failure deep in a call, first in its block or not.
  for (bad in c(4097, 5000)) {
    hb <- cpp_counts_new(1L)
    group <- sprintf("g%d", seq_len(6000) %% 7)
    group[bad] <- NA
    expect_error(cpp_counts_add(hb, group, seq_len(6000), numeric(), numeric()),
                 "groups and keys must not be missing", fixed = TRUE)
    tab <- cpp_counts_table(hb)
    expect_identical(sort(tab$key), seq_len(bad - 1))
    expect_identical(cpp_counts_groups(hb)$name, sprintf("g%d", c(1:6, 0)))
  }
})

# The handle checks of the counts routines are in test-handles.R.

test_that("dropped stores, made or loaded, are freed once by the collector", {
  # a double free or a use after free shows under the sanitizer and valgrind runs
  f <- tempfile()
  h <- cpp_counts_new(2L)
  cpp_counts_add(h, c("a", "b"), 1:2, 1:2, 1:2)
  cpp_counts_save(h, f)
  for (i in 1:3) {
    cpp_counts_add(cpp_counts_new(1L), "x", 1L, 1, 1)
    cpp_counts_load(f)
  }
  gc(); gc()
  expect_identical(cpp_counts_groups(cpp_counts_load(f)), cpp_counts_groups(h))
})

test_that("the counts file has the documented bytes", {
  h <- cpp_counts_new(2L)
  cpp_counts_add(h, c("ab", "ab", "ab"), c(7L, 7L, 7L), c(1.5, 1.5, 1.5), c(-2, -2, -2))
  f <- tempfile()
  expect_null(cpp_counts_save(h, f))
  expect_identical(file.size(f), 82)
  expect_identical(read_bytes(f), read_bytes(fixture("counts-worked-example.bin")))
  expect_identical(read_bytes(f), counts_file_bytes(
    cap = 2, groups = list(list(name = "ab", pairs = c(1.5, -2))), entries = list(c(0, 7, 3))))

  cpp_counts_save(cpp_counts_new(5L), f)
  expect_identical(read_bytes(f), counts_file_bytes(cap = 5))
  expect_identical(file.size(f), 32)
  # a cap read from a file goes back sign-extended
  cpp_counts_save(cpp_counts_load(write_bytes(counts_file_bytes(cap = 2^32 - 1))), f)
  expect_identical(read_bytes(f)[9:16], as.raw(rep(0xff, 8)))
})

test_that("save and load round trip, also across processes and block ends", {
  set.seed(7)
  n <- 20000
  group <- c(strrep("long name ", 10000), sprintf("s%03d", sample(300, n - 1, TRUE)))
  key <- sample(0:5000, n, TRUE)
  lon <- c(runif(n - 2), NaN, NA)
  lat <- round(runif(n), 1)
  h <- cpp_counts_new(6L)
  cpp_counts_add(h, group, key, lon, lat)
  f <- tempfile(fileext = ".counts")
  cpp_counts_save(h, f)
  back <- cpp_counts_load(f)
  expect_identical(counts_listing(back), counts_listing(h))
  # the same further records give the same answers and stores (cap, pairs, counts)
  more <- sample(length(group), 3000)
  expect_identical(cpp_counts_add(back, group[more], key[more] + 1L, lon[more] + 1, lat[more]),
                   cpp_counts_add(h, group[more], key[more] + 1L, lon[more] + 1, lat[more]))
  expect_identical(counts_listing(back), counts_listing(h))

  listing <- in_child(function(path) {
    h <- Vantrel:::cpp_counts_load(path)
    list(groups = Vantrel:::cpp_counts_groups(h), table = Vantrel:::cpp_counts_table(h))
  }, path = f)
  expect_identical(listing, counts_listing(cpp_counts_load(f)))
  # the path's bytes reach the file system unchanged
  g <- file.path(tempdir(), "z\u00e4hlung.bin")
  cpp_counts_save(h, g)
  expect_identical(counts_listing(cpp_counts_load(g)), counts_listing(h))
})

test_that("open and write failures name the path", {
  missing_dir <- file.path(tempdir(), "no-such-dir", "c.bin")
  e <- condition_of(cpp_counts_save(cpp_counts_new(1L), missing_dir))
  expect_identical(conditionMessage(e), paste0("cannot write ", missing_dir))
  expect_identical(class(e), own_classes)
  e <- condition_of(cpp_counts_load(missing_dir))
  expect_identical(conditionMessage(e), paste0("cannot read ", missing_dir))
  expect_identical(class(e), own_classes)
  skip_if_not(file.exists("/dev/full"))
  expect_identical(conditionMessage(condition_of(cpp_counts_save(cpp_counts_new(1L), "/dev/full"))),
                   "could not write /dev/full")
})

test_that("odd but readable files load as documented", {
  # trailing bytes are ignored
  expect_identical(counts_listing(cpp_counts_load(fixture("counts-trailing-bytes.bin"))),
                   counts_listing(cpp_counts_load(fixture("counts-worked-example.bin"))))
  # a group in two records is one group with both records' pairs, cap and
  # equality not applied; later additions respect the file's cap
  h <- cpp_counts_load(fixture("counts-duplicate-group.bin"))
  expect_identical(cpp_counts_groups(h), list(name = c("a", "b"), points = c(3L, 1L)))
  cpp_counts_add(h, c("b", "c"), 1:2, c(7, 7), c(7, 7))
  expect_identical(cpp_counts_groups(h)$points, c(3L, 1L, 1L))
  # of a repeated count key the first count stays
  expect_identical(cpp_counts_table(cpp_counts_load(fixture("counts-duplicate-key.bin"))),
                   list(group = c(1L, 1L), key = c(5L, 6L), count = c(2, 1)))

  # cap: the lower 32 bits as a signed integer; G <= 0 and P <= 0 mean none
  pairs_kept <- function(bytes) {
    h <- cpp_counts_load(write_bytes(bytes))
    cpp_counts_add(h, rep("new", 9), 1:9, 1:9, 1:9)
    cpp_counts_groups(h)$points[cpp_counts_groups(h)$name == "new"]
  }
  expect_identical(pairs_kept(counts_file_bytes(cap = 2^32 + 5)), 5L)
  expect_identical(pairs_kept(counts_file_bytes(cap = 2^32 - 1)), 0L)
  expect_identical(pairs_kept(counts_file_bytes(cap = -7, G = -3)), 0L)
  h <- cpp_counts_load(write_bytes(counts_file_bytes(
    cap = 1, groups = list(list(name = "p", P = -4), list(name = "q", P = 0)))))
  expect_identical(cpp_counts_groups(h), list(name = c("p", "q"), points = c(0L, 0L)))

  # count keys that no store makes are kept and listed as their halves
  h <- cpp_counts_load(write_bytes(counts_file_bytes(
    entries = list(c(2^32 - 1, 2^32 - 1, 1), c(5, 2^31, 2), c(0, 3, NaN)))))
  expect_identical(cpp_counts_table(h),
                   list(group = c(1L, 6L, 0L), key = c(3L, NA, -1L), count = c(NaN, 2, 1)))
  f <- tempfile()
  cpp_counts_save(h, f)
  expect_identical(cpp_counts_table(cpp_counts_load(f)), cpp_counts_table(h))

  # keys crafted to share one probe run under a fixed hash load in full
  h <- cpp_counts_load(fixture("counts-colliding-keys.bin"))
  tab <- cpp_counts_table(h)
  expect_identical(length(unique(tab$key)), 2000L)
  expect_identical(tab$count, rep(1, 2000))
  cpp_counts_save(h, f)
  expect_identical(cpp_counts_table(cpp_counts_load(f)), tab)

  # a name R cannot hold loads and saves, but is not listed
  nul <- counts_file_bytes(groups = list(list(name = as.raw(c(0x61, 0x00, 0x62)))))
  h <- cpp_counts_load(write_bytes(nul))
  expect_identical(conditionMessage(condition_of(cpp_counts_groups(h))),
                   "a group name holds a nul byte")
  cpp_counts_save(h, f)
  expect_identical(read_bytes(f), nul)
})

test_that("broken and hostile files fail with the path and leave no store", {
  broken <- c("counts-short.bin", "counts-wrong-magic.bin", "counts-no-entry-count.bin",
              "counts-truncated.bin", "counts-negative-length.bin",
              "counts-negative-entries.bin", "counts-huge-length.bin", "counts-huge-pairs.bin",
              "counts-huge-entries.bin")
  paths <- vapply(broken, fixture, character(1), USE.NAMES = FALSE)
  # every byte of the magic counts; a file may end in any field
  good <- read_bytes(fixture("counts-worked-example.bin"))
  for (i in 1:8) paths <- c(paths, write_bytes(replace(good, i, as.raw(0x20))))
  for (cut in c(0, 1, 7, 15, 23, 33, 41, 57, 65, 81)) paths <- c(paths, write_bytes(good[seq_len(cut)]))
  paths <- c(paths, tempdir())  # a directory opens on some systems but never reads

  # in a child process, so that a crash fails the test instead of the run
  messages <- in_child(function(paths) {
    vapply(paths, function(p) tryCatch({
      Vantrel:::cpp_counts_load(p)
      "loaded"
    }, error = conditionMessage), character(1), USE.NAMES = FALSE)
  }, paths = paths)
  files <- paths[-length(paths)]
  expect_identical(messages[-length(paths)], paste0("could not read ", files))
  expect_true(messages[length(paths)] %in% paste0(c("could not read ", "cannot read "), tempdir()))
  e <- condition_of(cpp_counts_load(fixture("counts-huge-entries.bin")))
  expect_identical(class(e), own_classes)
})
