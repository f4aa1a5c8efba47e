# Record keys: cpp_key_hash, cpp_hash_strings, cpp_seen_new, cpp_seen_mark.

fingerprint_of <- function(...) unlist(cpp_key_hash(list(...)))

test_that("key fingerprints: the published reference values", {
  expect_identical(cpp_key_hash(list("abc")),
                   list(h1 = 302092849L, h2 = 1052505717L, h3 = 2119514062L, h4 = 1224595787L))
  one <- list(h1 = 318709845L, h2 = 1385994551L, h3 = 274217050L, h4 = 910017207L)
  expect_identical(cpp_key_hash(list(1L)), one)
  expect_identical(cpp_key_hash(list(TRUE)), one)
  expect_identical(cpp_key_hash(list(1L, "abc")),
                   list(h1 = 1179847830L, h2 = 442354749L, h3 = 445178207L, h4 = 1811737883L))
  expect_false(identical(cpp_key_hash(list("abc", 1L)), cpp_key_hash(list(1L, "abc"))))
})

test_that("string hashes: the published reference values", {
  e_utf8 <- "\u00e9"
  e_latin1 <- iconv(e_utf8, "UTF-8", "latin1")
  expect_identical(Encoding(e_latin1), "latin1")
  expect_identical(cpp_hash_strings(c("", "abc", NA, e_utf8, e_latin1)),
                   c(18652613L, 440920331L, NA, 513665217L, 1812687940L))
  expect_identical(cpp_hash_strings(character()), integer())
})

test_that("encodings that must and must not collide", {
  e_utf8 <- "\u00e9t\u00e9"
  cases <- list(
    list("integer 1 and TRUE", list(1L), list(TRUE), TRUE),
    list("integer NA and logical NA", list(NA_integer_), list(NA), TRUE),
    list("factor and its codes", list(factor("b", levels = c("a", "b"))), list(2L), TRUE),
    list("0.0 and -0.0", list(0), list(-0), TRUE),
    list("UTF-8 and Latin-1 text", list(e_utf8), list(iconv(e_utf8, "UTF-8", "latin1")), TRUE),
    list("integer 1 and double 1", list(1L), list(1), FALSE),
    list("double NA and NaN", list(NA_real_), list(NaN), FALSE),
    list("NA string and \"NA\"", list(NA_character_), list("NA"), FALSE),
    list("Inf and -Inf", list(Inf), list(-Inf), FALSE),
    list("integer NA and 0", list(NA_integer_), list(0L), FALSE),
    list("split between columns", list("ab", "c"), list("a", "bc"), FALSE),
    list("empty string and NA string", list(""), list(NA_character_), FALSE),
    list("one column or two", list("a"), list("a", ""), FALSE)
  )
  for (case in cases) {
    same <- identical(do.call(fingerprint_of, case[[2]]), do.call(fingerprint_of, case[[3]]))
    expect_identical(same, case[[4]], info = case[[1]])
  }
})

test_that("key fingerprints agree with an independent reference on random rows", {
  set.seed(42)
  n <- 60
  pool <- c("", "a", "abcdefg", "abcdefgh", "\u00e9l\u00e9phant", "\u4e2d\u6587",
            strrep("x", 29), NA)
  columns <- list(
    s = sample(pool, n, TRUE),
    i = sample(c(-5L, 0L, 7L, .Machine$integer.max, -.Machine$integer.max, NA), n, TRUE),
    d = sample(c(1.5, -0, 0, NA, NaN, Inf, -Inf, pi, 1e-300, -2^60), n, TRUE),
    l = sample(c(TRUE, FALSE, NA), n, TRUE),
    t = vapply(sample(0:20, n, TRUE), function(k) strrep("\u00fc", k), "")
  )
  columns$t[1:20] <- iconv(columns$t[1:20], "UTF-8", "latin1")
  ours <- cpp_key_hash(columns)
  expect_identical(ours, ref_key_hash(columns))
  # every length of encoding from 0 to 7 tail bytes on top of the blocks
  for (k in 0:17) {
    col <- list(strrep("k", k))
    expect_identical(cpp_key_hash(col), ref_key_hash(col), info = k)
  }
  h <- unlist(ours)
  expect_true(all(!is.na(h) & h >= 0L))
})

test_that("string hashes agree with an independent reference", {
  set.seed(3)
  x <- c(vapply(1:40, function(i) intToUtf8(sample(c(32:126, 200:260), sample(0:15, 1))), ""),
         NA, iconv("caf\u00e9 cr\u00e8me", "UTF-8", "latin1"))
  expect_identical(cpp_hash_strings(x), vapply(x, ref_fnv1a31, 1L, USE.NAMES = FALSE))
})

test_that("key columns: accepted shapes", {
  df <- data.frame(a = c("x", "y"), b = 1:2, stringsAsFactors = FALSE)
  expect_identical(cpp_key_hash(df), cpp_key_hash(list(c("x", "y"), 1:2)))
  # a non-list is turned into a list of its elements first
  expect_identical(cpp_key_hash(c(1L, 2L)), cpp_key_hash(list(1L, 2L)))
  # ALTREP sequences and deferred strings are read like ordinary vectors
  expect_identical(cpp_key_hash(list(1:5, as.character(1:5))),
                   cpp_key_hash(list(c(1L, 2L, 3L, 4L, 5L), c("1", "2", "3", "4", "5"))))
  empty <- list(h1 = integer(), h2 = integer(), h3 = integer(), h4 = integer())
  expect_identical(cpp_key_hash(list(integer(), character())), empty)
  expect_identical(cpp_key_hash(list(complex(), list(), NULL)), empty)
})

test_that("key columns: messages, in order", {
  cases <- list(
    list(quote(cpp_key_hash(list())), "no key columns"),
    list(quote(cpp_key_hash(list(1:3, 1:2))), "key columns differ in length"),
    list(quote(cpp_key_hash(list(1:2, letters[1:2], 1))), "key columns differ in length"),
    # the length check comes before any type check
    list(quote(cpp_key_hash(list(1i, 1:2))), "key columns differ in length"),
    list(quote(cpp_key_hash(list(1:2, list(1, 2)))),
         "key columns must be numeric, integer, logical or character"),
    list(quote(cpp_key_hash(list(as.raw(1), 1L))),
         "key columns must be numeric, integer, logical or character")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_s3_class(e, "Rcpp::exception")
  }
  # R refuses to translate "bytes" strings; that R error comes through intact
  b <- "\u00e9"
  Encoding(b) <- "bytes"
  expect_error(cpp_key_hash(list(b)), "bytes")
})

test_that("a long column of Latin-1 strings hashes as its UTF-8 twin", {
  utf8 <- paste0("r\u00e9colte_", seq_len(20000))
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_true(all(Encoding(latin1) == "latin1"))
  expect_identical(cpp_key_hash(list(latin1)), cpp_key_hash(list(utf8)))
})

test_that("seen set: within and across batches", {
  s <- cpp_seen_new()
  expect_identical(typeof(s), "externalptr")
  expect_identical(cpp_seen_mark(s, c(1L, 1L), c(2L, 2L), c(3L, 3L), c(4L, 4L)), c(FALSE, TRUE))
  # differing in any one value is another record
  expect_identical(cpp_seen_mark(s, c(9L, 1L, 1L, 1L), c(2L, 9L, 2L, 2L), c(3L, 3L, 9L, 3L),
                                 c(4L, 4L, 4L, 9L)), rep(FALSE, 4))
  expect_identical(cpp_seen_mark(s, 1L, 2L, 3L, 4L), TRUE)
  t <- cpp_seen_new()
  expect_identical(cpp_seen_mark(t, 1L, 2L, 3L, 4L), FALSE)   # sets are independent
  expect_identical(cpp_seen_mark(t, integer(), integer(), integer(), integer()), logical())
  h <- cpp_key_hash(list(1:1000))
  expect_identical(mark_all(t, h), rep(FALSE, 1000))
  expect_identical(mark_all(t, h), rep(TRUE, 1000))
  # values are taken as 32-bit patterns: doubles are converted, NA is a value
  expect_identical(cpp_seen_mark(t, c(NA, NA), c(5, 5), c(-1L, -1L), c(0L, 0L)), c(FALSE, TRUE))
})

test_that("seen set: many batches agree with duplicated() on their concatenation", {
  set.seed(11)
  s <- cpp_seen_new()
  all <- NULL
  for (b in 1:6) {
    n <- sample(c(0, 1, 5000, 40000), 1)
    # few distinct values per column so that repeats are frequent
    batch <- data.frame(h1 = sample.int(40L, n, TRUE), h2 = sample.int(30L, n, TRUE),
                        h3 = sample(c(0L, 2147483647L), n, TRUE), h4 = sample.int(20L, n, TRUE))
    seen <- mark_all(s, batch)
    all <- rbind(all, batch)
    expect_identical(seen, tail(duplicated(all), n), info = b)
  }
})

test_that("seen set: repeats just before and after each growth, within one call", {
  # The table grows as its (2^k + 1)th fingerprint arrives, k >= 3 (a large
  # batch skips some k). In these streams every such k below 15 is met by
  # repeats of the newest, the first and random earlier fingerprints on both
  # sides, close enough to share the look-ahead of the loop. Random values,
  # one column counting, and values that differ only in their high bits.
  set.seed(23)
  m <- 2^15
  any_value <- function() sample.int(.Machine$integer.max, m, TRUE)
  families <- list(
    random = data.frame(h1 = any_value(), h2 = any_value(), h3 = any_value(), h4 = any_value()),
    counting = data.frame(h1 = 7L, h2 = 7L, h3 = 7L, h4 = seq_len(m)),
    high_bits = data.frame(h1 = (seq_len(m) - 1L) * 65536L, h2 = 0L, h3 = 0L, h4 = 0L))
  edges <- 2^(3:14)
  stream <- as.list(seq_len(m))
  for (j in edges) {
    stream[[j]] <- c(j, j, 1, j - 1, sample.int(j, 3))
    stream[[j + 1]] <- c(j + 1, j + 1, j, 1, sample.int(j + 1, 3))
  }
  stream <- unlist(stream)
  for (name in names(families)) {
    rows <- families[[name]][stream, ]
    s <- cpp_seen_new()
    expect_identical(mark_all(s, rows), duplicated(rows), info = name)
    # every fingerprint survived the growths; new ones are still new
    expect_identical(mark_all(s, families[[name]]), rep(TRUE, m), info = name)
    expect_identical(cpp_seen_mark(s, c(-1L, -1L), c(-1L, -1L), c(-1L, -1L), 0:1), c(FALSE, FALSE),
                     info = name)
  }
})

test_that("seen set: a short h2, h3 or h4 is refused and adds nothing", {
  s <- cpp_seen_new()
  cases <- list(
    list(quote(cpp_seen_mark(s, 1:3, 1:2, 1:3, 1:3)), "h2 is shorter than h1"),
    list(quote(cpp_seen_mark(s, 1:3, 1:3, integer(), 1:3)), "h3 is shorter than h1"),
    list(quote(cpp_seen_mark(s, 1:3, 1:3, 1:3, 1L)), "h4 is shorter than h1")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_s3_class(e, "Rcpp::exception")
  }
  expect_identical(cpp_seen_mark(s, 1:3, 1:3, 1:3, 1:3), rep(FALSE, 3))
  # longer vectors are read up to the length of h1 only
  expect_identical(cpp_seen_mark(s, 4L, 4:5, 4:6, 4:7), FALSE)
  expect_identical(cpp_seen_mark(s, 5L, 5L, 5L, 5L), FALSE)
})

# The seen set's handle checks are in test-handles.R.

test_that("duplicate rows of world.cities are flagged as duplicated() flags them", {
  skip_if_not_installed("maps")
  wc <- get(utils::data("world.cities", package = "maps", envir = environment()))
  set.seed(5)
  wc <- wc[c(seq_len(nrow(wc)), sample.int(nrow(wc), 3000, TRUE)), ]
  wc <- wc[sample.int(nrow(wc)), ]
  rownames(wc) <- NULL
  for (keys in list(names(wc), c("name", "country.etc"), c("country.etc", "capital"), "lat")) {
    tab <- wc[keys]
    expect_identical(mark_all(cpp_seen_new(), cpp_key_hash(tab)), duplicated(tab),
                     info = paste(keys, collapse = ","))
  }
  # the same, in three batches into one set
  s <- cpp_seen_new()
  parts <- split(seq_len(nrow(wc)), cut(seq_len(nrow(wc)), 3))
  flags <- unlist(lapply(parts, function(i) mark_all(s, cpp_key_hash(wc[i, ]))), use.names = FALSE)
  expect_identical(flags, duplicated(wc))
})
