# R/counts.R: counts stores from R: group names, string keys, files, and the
# records refused before any is added.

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
  expect_identical(counts_table(back), counts_table(store))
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
  expect_identical(counts_table(store), counts_table(back))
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
