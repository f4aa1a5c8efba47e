# The counts store (cpp_counts_new/add/groups/table/info) and the counts file
# (cpp_counts_save/load): also saves that fail or are killed part-way, and
# memory that runs out part-way through a batch.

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

  # record keys that no store makes are kept and listed as their signed halves
  h <- cpp_counts_load(write_bytes(counts_file_bytes(
    groups = list(list(name = "g")),
    entries = list(c(0, 2^32 - 1, 1), c(0, 2^31, 2), c(0, 3, NaN)))))
  expect_identical(cpp_counts_table(h),
                   list(group = c(1L, 1L, 1L), key = c(3L, NA, -1L), count = c(NaN, 2, 1)))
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
              "counts-huge-entries.bin", "counts-undefined-group.bin")
  paths <- vapply(broken, fixture, character(1), USE.NAMES = FALSE)
  # counts of groups the file does not define: past the last group, the
  # all-ones key, no groups at all, and an id that a repeated name does not make
  undefined <- list(
    counts_file_bytes(groups = list(list(name = "a"), list(name = "b")),
                      entries = list(c(0, 1, 1), c(2, 1, 1))),
    counts_file_bytes(groups = list(list(name = "a")), entries = list(c(2^32 - 1, 2^32 - 1, 1))),
    counts_file_bytes(entries = list(c(0, 3, 1))),
    counts_file_bytes(groups = list(list(name = "a"), list(name = "b"), list(name = "a")),
                      entries = list(c(1, 3, 1), c(2, 3, 1))))
  paths <- c(paths, vapply(undefined, write_bytes, character(1)))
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

test_that("a save replaces the file only when complete, keeping links and modes", {
  skip_on_os("windows")
  dir <- tempfile("save")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  target <- file.path(dir, "c.bin")
  a <- cpp_counts_new(1L)
  cpp_counts_add(a, "a", 1L, 1, 2)
  b <- cpp_counts_new(2L)
  cpp_counts_add(b, c("b", "c"), 1:2, 1:2, 3:4)
  cpp_counts_save(a, target)
  expect_identical(folder_files(dir), "c.bin")
  Sys.chmod(target, "0640", use_umask = FALSE)
  cpp_counts_save(b, target)
  expect_identical(read_bytes(target), saved_bytes(b))
  expect_identical(format(file.mode(target)), "640")
  # a link stays a link and the file it names is replaced, also through a
  # chain of relative links, or made when it is not there yet
  file.symlink("c.bin", file.path(dir, "link1"))
  file.symlink("link1", file.path(dir, "link2"))
  cpp_counts_save(a, file.path(dir, "link2"))
  expect_identical(Sys.readlink(file.path(dir, c("link1", "link2"))), c("c.bin", "link1"))
  expect_identical(read_bytes(target), saved_bytes(a))
  expect_identical(format(file.mode(target)), "640")
  file.symlink(file.path(dir, "new.bin"), file.path(dir, "dangling"))
  cpp_counts_save(b, file.path(dir, "dangling"))
  expect_identical(Sys.readlink(file.path(dir, "dangling")), file.path(dir, "new.bin"))
  expect_identical(read_bytes(file.path(dir, "new.bin")), saved_bytes(b))
  expect_identical(folder_files(dir), c("c.bin", "dangling", "link1", "link2", "new.bin"))
  # a file the caller may not write stays as it is (root may write any)
  if (!identical(Sys.info()[["effective_user"]], "root")) {
    Sys.chmod(target, "0444", use_umask = FALSE)
    expect_identical(conditionMessage(condition_of(cpp_counts_save(b, target))),
                     paste0("cannot write ", target))
    expect_identical(read_bytes(target), saved_bytes(a))
  }
})

test_that("a save that fails part-way (a full disk) leaves the old file as it was", {
  skip_on_os(c("windows", "mac", "solaris"))
  old <- cpp_counts_new(1L)
  cpp_counts_add(old, "small", 7L, 1, 2)
  old_bytes <- saved_bytes(old)
  entries <- 40000  # a file of 640 kB, more than either room below
  checked <- 0
  # a small tmpfs, where root may mount one
  dir <- tempfile("full")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  if (identical(Sys.info()[["effective_user"]], "root") &&
      identical(suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=256k", "tmpfs", dir),
                                         stdout = FALSE, stderr = FALSE)), 0L)) {
    on.exit(system2("umount", dir), add = TRUE, after = FALSE)
    target <- file.path(dir, "c.bin")
    cpp_counts_save(old, target)
    e <- condition_of(cpp_counts_save(big_store(entries), target))
    expect_identical(conditionMessage(e), paste0("could not write ", target))
    expect_identical(read_bytes(target), old_bytes)
    expect_identical(counts_listing(cpp_counts_load(target)), counts_listing(old))
    expect_identical(folder_files(dir), "c.bin")
    checked <- checked + 1
  }
  # anywhere: a limit on the size of files, whose signal is ignored, makes
  # the writes fail as a full disk does
  if (nzchar(Sys.which("prlimit"))) {
    target <- file.path(tempfile("limit"), "c.bin")
    dir.create(dirname(target))
    on.exit(unlink(dirname(target), recursive = TRUE), add = TRUE)
    cpp_counts_save(old, target)
    status <- run_with_file_limit(bquote({
      h <- Vantrel:::cpp_counts_new(1L)
      Vantrel:::cpp_counts_add(h, rep("g", .(entries)), seq_len(.(entries)), numeric(), numeric())
      writeLines(tryCatch({
        Vantrel:::cpp_counts_save(h, .(target))
        "saved"
      }, error = conditionMessage))
    }), fsize = 65536, ignore_signal = TRUE)
    expect_identical(as.integer(status), 0L)
    expect_identical(attr(status, "output"), paste0("could not write ", target))
    expect_identical(read_bytes(target), old_bytes)
    expect_identical(folder_files(dirname(target)), "c.bin")
    checked <- checked + 1
  }
  if (checked == 0) skip("needs root (mount) or prlimit")
})

test_that("a save killed part-way leaves the old file whole and at most its temporary file", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("callr")
  old <- cpp_counts_new(1L)
  cpp_counts_add(old, "small", 7L, 1, 2)
  old_bytes <- saved_bytes(old)
  dir <- tempfile("killed")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  target <- file.path(dir, "c.bin")
  leftovers <- function() setdiff(folder_files(dir), "c.bin")
  temp_name <- "^c\\.bin\\.tmp-[a-z0-9]{6}$"

  # killed by the kernel when the file reaches 64 kB: always in mid-write
  if (nzchar(Sys.which("prlimit"))) {
    cpp_counts_save(old, target)
    status <- run_with_file_limit(bquote({
      h <- Vantrel:::cpp_counts_new(1L)
      Vantrel:::cpp_counts_add(h, rep("g", 40000), seq_len(40000), numeric(), numeric())
      Vantrel:::cpp_counts_save(h, .(target))
      writeLines("saved")
    }), fsize = 65536, ignore_signal = FALSE)
    expect_false(identical(as.integer(status), 0L))
    expect_identical(read_bytes(target), old_bytes)
    left <- leftovers()
    expect_length(left, 1)
    expect_match(left, temp_name)
    expect_identical(file.size(file.path(dir, left)), 65536)
    unlink(file.path(dir, left))
  }

  # killed from outside while it saves over and over
  cpp_counts_save(old, target)
  marker <- file.path(tempdir(), "vtl-saving")
  unlink(marker)
  proc <- callr::r_bg(function(libs, target, marker) {
    .libPaths(libs)
    ns <- asNamespace("Vantrel")
    h <- ns$cpp_counts_new(1L)
    ns$cpp_counts_add(h, rep("g", 1e6), seq_len(1e6), numeric(), numeric())
    file.create(marker)
    repeat ns$cpp_counts_save(h, target)
  }, args = list(.libPaths(), target, marker))
  waited <- 0
  while (!file.exists(marker) && proc$is_alive() && waited < 60) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(proc$is_alive())
  Sys.sleep(0.3)
  proc$kill()
  unlink(marker)
  info <- cpp_counts_info(cpp_counts_load(target))  # never half-written
  expect_true(info$entries %in% c(1, 1e6))
  left <- leftovers()  # none when the kill came between two saves
  expect_lte(length(left), 1)
  if (length(left)) expect_match(left, temp_name)
})

test_that("a record that runs out of memory leaves every earlier record fully added", {
  skip_without_memory_limits()
  res <- in_memory_limited_child(function(limit) {
    ns <- asNamespace("Vantrel")
    listing <- function(h) list(ns$cpp_counts_groups(h), ns$cpp_counts_table(h))
    add <- function(h, b, i) ns$cpp_counts_add(h, b$group[i], b$key[i], b$lon[i], b$lat[i])
    # 2^21 - 3 entries: three more fill the count map; the fourth makes it
    # grow by 128 MB
    filled <- function() {
      h <- ns$cpp_counts_new(4L)
      n <- 2^21 - 3
      ns$cpp_counts_add(h, rep("a", n), seq_len(n) + 10L, numeric(), numeric())
      h
    }
    # a group of 2^21 pairs from a file, which the next new pair grows by 64 MB
    many_pairs <- function() {
      f <- tempfile()
      con <- file(f, "wb")
      i64 <- function(x) writeBin(c(as.integer(x), 0L), con, size = 4, endian = "little")
      writeBin(charToRaw("VTLNT001"), con)
      i64(2^30)  # cap
      i64(1)     # G
      i64(1)     # L
      writeBin(charToRaw("p"), con)
      i64(2^21)  # P
      writeBin(as.vector(rbind(as.double(seq_len(2^21)), 0)), con, size = 8, endian = "little")
      i64(0)
      close(con)
      ns$cpp_counts_load(f)
    }
    cases <- list(
      # the fourth record needs a new count entry
      old_group = list(make = filled, batch = list(group = c("a", "b", "a", "a", "c"), key = 1:5,
                                                   lon = 1:5, lat = c(0, 0, 0, 0, 0))),
      # the fourth record starts a group
      new_group = list(make = filled, batch = list(group = c("a", "b", "a", "d", "a"), key = 1:5,
                                                   lon = 1:5, lat = c(0, 0, 0, 0, 0))),
      # the fourth record brings a new pair
      new_pair = list(make = many_pairs, batch = list(group = c("p", "q", "p", "p", "q"), key = 1:5,
                                                      lon = c(1, 5, 2, -1, 6), lat = c(0, 0, 0, 0, 0)))
    )
    lapply(cases, function(case) {
      h <- case$make()
      gc()
      limit("as", 40 * 2^20)
      e <- tryCatch(add(h, case$batch, 1:5), error = identity)
      limit("as")
      ref <- case$make()
      ref_new <- add(ref, case$batch, 1:3)
      out <- list(class = class(e), same = identical(listing(h), listing(ref)))
      # the rest goes in as if nothing had happened
      out$rest <- identical(add(h, case$batch, 4:5), add(ref, case$batch, 4:5)) &&
        identical(listing(h), listing(ref))
      out$groups <- ns$cpp_counts_groups(h)$name
      rm(h, ref)
      gc()
      out
    })
  },
  # big blocks always from mmap, so the address-space limit applies to them
  env = c(MALLOC_ARENA_MAX = "1", MALLOC_MMAP_THRESHOLD_ = "131072",
          MALLOC_TRIM_THRESHOLD_ = "131072"))
  for (case in names(res)) {
    expect_identical(res[[case]]$class, c("std::bad_alloc", "C++Error", "error", "condition"),
                     info = case)
    expect_true(res[[case]]$same, info = case)
    expect_true(res[[case]]$rest, info = case)
  }
  expect_identical(res$old_group$groups, c("a", "b", "c"))
  expect_identical(res$new_group$groups, c("a", "b", "d"))
})

test_that("cpp_counts_info sums a store up; print() of a store or seen set lists nothing", {
  h <- cpp_counts_new(3L)
  expect_identical(cpp_counts_info(h), list(cap = 3, groups = 0, entries = 0, records = 0))
  cpp_counts_add(h, c("a", "b", "a", "a"), c(1L, 1L, 1L, 2L), numeric(), numeric())
  expect_identical(cpp_counts_info(h), list(cap = 3, groups = 2, entries = 3, records = 4))
  # as read: a repeated name is one group, the cap is its lower half, signed
  loaded <- cpp_counts_load(write_bytes(counts_file_bytes(
    cap = 2^32 - 1, groups = list(list(name = "a"), list(name = "a")),
    entries = list(c(0, 1, 2.5), c(0, 2, 1)))))
  expect_identical(cpp_counts_info(loaded), list(cap = -1, groups = 1, entries = 2, records = 3.5))

  seen <- seen_set()
  expect_identical(seen_mark(seen, c("x", "y", "x")), c(FALSE, FALSE, TRUE))
  expect_identical(cpp_seen_size(seen$handle), 2)
  expect_identical(cpp_seen_size(cpp_seen_new()), 0)

  # the summary comes from the counts: the table is neither built nor sorted
  store <- counts_store(cap = 3)
  counts_add(store, c("a", "a", "b", "a"), key = c(1, 2, 1, 1), lon = 1:4, lat = 0)
  ns <- asNamespace("Vantrel")
  for (f in c("cpp_counts_table", "cpp_counts_groups"))
    suppressMessages(trace(f, quote(stop("the table was listed")), where = ns, print = FALSE))
  on.exit(for (f in c("cpp_counts_table", "cpp_counts_groups")) suppressMessages(untrace(f, where = ns)))
  expect_identical(capture.output(print(store)),
                   paste("<counts store of 4 records in 2 groups and 3 (group, key) combinations;",
                         "up to 3 coordinate pairs kept per group>"))
  expect_identical(capture.output(print(seen)), "<seen set of 2 record fingerprints>")
})
