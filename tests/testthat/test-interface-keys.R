# R/keys.R: fingerprints of key columns, string hashes and seen sets from R.

test_that("key fingerprints take factors by label, dates by value, and mark duplicates", {
  a <- data.frame(sp = factor(c("x", "y"), levels = c("x", "y")), d = as.Date(c("2020-01-01", "2021-01-01")))
  b <- data.frame(sp = factor(c("y", "x"), levels = c("y", "x")), d = as.Date(c("2021-01-01", "2020-01-01")))
  expect_identical(as.data.frame(unclass(key_hash(a))), as.data.frame(unclass(key_hash(b[2:1, ]))))
  expect_identical(unclass(key_hash(a))$h1, cpp_key_hash(list(c("x", "y"), as.double(a$d)))$h1)
  expect_identical(key_hash(a$sp, a$d), key_hash(a))
  expect_identical(key_hash(list(a$sp, a$d)), key_hash(a))

  seen <- seen_set()
  expect_identical(seen_mark(seen, a), c(FALSE, FALSE))
  expect_identical(seen_mark(seen, key_hash(b)), c(TRUE, TRUE))
  expect_identical(seen_mark(seen, data.frame(sp = c("x", "x"), d = a$d[c(1, 1)])), c(TRUE, TRUE))
  expect_identical(capture.output(print(seen)), "<seen set of 2 record fingerprints>")

  expect_identical(hash_strings(c("", "abc", NA)), c(18652613L, 440920331L, NA))
  latin <- iconv("\u00e9", "UTF-8", "latin1")
  expect_identical(hash_strings(latin), hash_strings("\u00e9"))
  expect_identical(hash_strings(latin, utf8 = FALSE), 1812687940L)

  cases <- list(
    list(quote(key_hash()), "give at least one key column"),
    list(quote(key_hash(1:2, 1:3)), "key columns must have one length, not 2, 3"),
    list(quote(key_hash(list(1, list(2)))), paste(
      "key column 2 must be numeric, integer, logical, character, factor or a date, not a list")),
    list(quote(hash_strings(1)), "`x` must be a character vector, not a numeric vector"),
    # keys hashed on the way into a seen set are refused in the seen_mark() call
    list(quote(seen_mark(seen, list(1:2, 1:3))), "key columns must have one length, not 2, 3")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]])
    expect_identical(conditionCall(e), case[[1]])
  }
})

test_that("a seen set that fails part-way prints what it holds", {
  skip_without_memory_limits()
  res <- in_memory_limited_child(function(limit) {
    fp <- key_hash(seq_len(2^22))
    set <- seen_set()
    seen_mark(set, fp[1:10, ])
    gc()
    # room for the result, not for the set of all fingerprints
    limit("as", 40 * 2^20)
    failed <- inherits(tryCatch(seen_mark(set, fp), error = identity), "error")
    limit("as")
    printed <- capture.output(print(set))
    held <- sum(seen_mark(set, fp))  # TRUE for those the set holds
    list(failed = failed, printed = printed, held = held)
  }, env = c(MALLOC_ARENA_MAX = "1", MALLOC_MMAP_THRESHOLD_ = "131072",
             MALLOC_TRIM_THRESHOLD_ = "131072"))
  expect_true(res$failed)
  expect_identical(res$printed, sprintf("<seen set of %s record fingerprints>",
                                        formatC(res$held, format = "d", big.mark = ",")))
})
