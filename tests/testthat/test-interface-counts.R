# R/counts.R: counts stores from R: group names (in UTF-8), string keys and
# their texts, files (also a pipe), and the records refused before any is
# added.

test_that("counts keep group names, hash string keys and survive a file", {
  store <- counts_store(cap = 2)
  new <- counts_add(store, group = factor(c("b", "a", "b")), key = c("k1", "k2", "k1"),
                    lon = c(1, 2, 3), lat = 0)
  expect_identical(new, c(TRUE, TRUE, FALSE))
  tab <- counts_table(store)
  expect_identical(tab$group, c("b", "a"))
  expect_identical(tab$key, hash_strings(c("k1", "k2")))
  expect_identical(tab$count, c(2, 1))
  expect_identical(counts_groups(store), data.frame(group = c("b", "a"), points = c(2L, 1L)))
  expect_identical(counts_add(store, "a", key = 5), TRUE)

  path <- tempfile(fileext = ".vtc")
  on.exit(unlink(path))
  expect_identical(counts_save(store, path), path)
  back <- counts_load(path)
  expect_identical(capture.output(print(back)), capture.output(print(store)))
  expect_identical(counts_table(back, keys = c("k1", "k2")), counts_table(store))
  expect_identical(back$cap, 2L)

  cases <- list(
    list(quote(counts_add(store, NA_character_, 1)), "`group` must not be missing: row 1 is NA"),
    list(quote(counts_add(store, c("a", "b", ""), 1)),
         "`group` must not be missing: row 3 is an empty string"),
    list(quote(counts_add(store, factor(c("a", "")), 1)),
         "`group` must not be missing: row 2 is an empty string"),
    list(quote(counts_add(store, "a", -1)), "`key` must hold whole numbers from 0 to 2147483647"),
    list(quote(counts_add(store, "a", c(1, 2, NA))), "`key` must not be missing: row 3 is NA"),
    list(quote(counts_add(store, "a", 1, lon = 1)), "give both `lon` and `lat`, or neither"),
    list(quote(counts_add(store, c("a", "b"), 1:3)),
         "`group` (length 2), `key` (length 3) must have the same length, or length 1"),
    list(quote(counts_save(store, c("a", "b"))), "`path` must be a single file path")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]])
    expect_identical(conditionCall(e), case[[1]])
  }
  # none of the refused records was added
  expect_identical(counts_table(store), counts_table(back, keys = c("k1", "k2")))
})

test_that("counts files that cannot be written or read say why", {
  store <- counts_store()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  short <- file.path(dir, "short.vtc")
  counts_save(store, short)
  writeBin(readBin(short, "raw", 100)[1:10], short)
  cases <- list(
    list(quote(counts_save(store, dir)),
         sprintf("could not write counts file %s (it is a folder)", dir)),
    list(quote(counts_load(dir)), sprintf("could not read counts file %s (it is a folder)", dir)),
    list(quote(counts_load(file.path(dir, "none.vtc"))),
         sprintf("could not read counts file %s (no such file)", file.path(dir, "none.vtc"))),
    list(quote(counts_load(short)), sprintf(paste(
      "could not read counts file %s (it is not a counts file, or it is damaged or cut",
      "short)"), short))
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(class(e), c("vantrel_error", "vantrel_file_error", "error", "condition"))
    expect_identical(conditionMessage(e), case[[2]])
    expect_identical(conditionCall(e), case[[1]])
    # the routine's own words are kept
    expect_match(conditionMessage(e$parent), "^(could not|cannot) (read|write) ")
  }
})

test_that("counts_add() takes group names in UTF-8 and gives them back as text", {
  utf8 <- "Ab\u00e9"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  store <- counts_store()
  expect_identical(counts_add(store, c(utf8, latin1, latin1, "z"), key = 1), c(TRUE, FALSE, FALSE, TRUE))
  groups <- counts_groups(store)$group
  expect_identical(lapply(groups, charToRaw), list(charToRaw(utf8), charToRaw("z")))
  expect_identical(Encoding(groups), c("UTF-8", "unknown"))
  expect_identical(counts_table(store)$count, c(3, 1))
  expect_identical(Encoding(counts_table(store)$group[1]), "UTF-8")
  # a name written before in another encoding keeps its bytes
  h <- cpp_counts_load(write_bytes(counts_file_bytes(groups = list(list(name = as.raw(0xe9))))))
  old <- structure(list(handle = h, cap = 0L), class = "vantrel_counts_store")
  expect_identical(charToRaw(counts_groups(old)$group), as.raw(0xe9))
})

test_that("counts_table() gives the key texts back: remembered, or from candidates", {
  store <- counts_store()
  counts_add(store, c("sp1", "sp1", "sp2", "sp1"), key = c("ds-02", "ds-01", "ds-01", "ds-02"))
  counts_add(store, "sp2", key = factor("d\u00e9"))
  counts_add(store, "sp2", key = 7)
  keys <- hash_strings(c("ds-01", "ds-02", "d\u00e9"))
  expected <- data.frame(group = c("sp1", "sp1", "sp2", "sp2", "sp2"),
                         key = c(keys[1:2], 7L, keys[1], keys[3]),
                         count = c(1, 2, 1, 1, 1),
                         key_text = c("ds-01", "ds-02", NA, "ds-01", "d\u00e9"))
  expected <- expected[order(match(expected$group, c("sp1", "sp2")), expected$key), ]
  rownames(expected) <- NULL
  tab <- counts_table(store)
  expect_identical(tab, expected)

  # the file holds hashes only: byte for byte the file of a store given numbers
  plain <- counts_store()
  counts_add(plain, c("sp1", "sp1", "sp2", "sp1"), key = hash_strings(c("ds-02", "ds-01", "ds-01", "ds-02")))
  counts_add(plain, "sp2", key = keys[3])
  counts_add(plain, "sp2", key = 7)
  path <- counts_save(store, tempfile())
  expect_identical(read_bytes(path), read_bytes(counts_save(plain, tempfile())))
  # so a loaded store knows no texts until given candidates (NA, unknown or
  # Latin-1 ones among them)
  back <- counts_load(path)
  expect_identical(counts_table(back)$key_text, rep(NA_character_, 5))
  candidates <- c("ds-02", NA, "ds-99", iconv("d\u00e9", "UTF-8", "latin1"), "ds-01")
  expect_identical(counts_table(back, keys = candidates), tab)
  expect_identical(counts_table(plain, keys = factor(candidates)), tab)

  # two known texts of one hash: the first, with a warning
  clash <- counts_store()
  counts_add(clash, "g", key = c("ds-768140", "ds-398824"))
  w <- NULL
  got <- withCallingHandlers(counts_table(clash), warning = function(c) {
    w <<- c
    invokeRestart("muffleWarning")
  })
  expect_identical(got$key_text, "ds-768140")
  expect_s3_class(w, "vantrel_warning")
  expect_match(conditionMessage(w), "1 key stands for more than one text", fixed = TRUE)
  expect_identical(suppressWarnings(counts_table(clash, keys = "ds-398824"))$key_text, "ds-398824")

  e <- condition_of(counts_table(store, keys = 1:3))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "`keys` must be a character vector of key texts, not", fixed = TRUE)
})

test_that("counts_load() reads a pipe, opening it once", {
  skip_on_os(c("windows", "solaris"))
  skip_if_not_installed("callr")
  skip_if(!nzchar(Sys.which("mkfifo")) || !nzchar(Sys.which("timeout")), "needs mkfifo and timeout")
  store <- counts_store(cap = 3)
  counts_add(store, c("a", "b", "a"), key = c("k1", "k2", "k3"), lon = 1:3, lat = 0)
  f <- counts_save(store, tempfile())
  pipe <- tempfile()
  on.exit(unlink(c(f, pipe)))
  system2("mkfifo", pipe)
  system(sprintf("timeout 90 sh -c 'sleep 1; cat %s > %s' &", shQuote(f), shQuote(pipe)))
  res <- tryCatch(callr::r(function(libs, pipe) {
    .libPaths(libs)
    library(Vantrel)
    back <- counts_load(pipe)
    list(table = counts_table(back), cap = back$cap)
  }, args = list(libs = .libPaths(), pipe = pipe), timeout = if (under_sanitizer()) 60 else 15), error = identity)
  expect_false(inherits(res, "error"), info = conditionMessage(res))
  expect_identical(res$table, counts_table(counts_load(f)))
  expect_identical(res$cap, 3L)
})
