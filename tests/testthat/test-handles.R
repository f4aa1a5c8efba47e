# Object handles: what they are, the two tests, kinds, revival and finalizers.

make_handles <- function() list(
  point = cpp_point_index(c(10, 11), c(20, 21)),
  polygon = cpp_polygon_index(c(0, 1, 1, 0), c(0, 0, 1, 1), c(0L, 4L), 1L, 0.5,
                              c(0, 1, 0, 1)),
  seen = cpp_seen_new(),
  counts = cpp_counts_new(2L)
)

# One use of each kind's object; every call touches the object.
use <- list(
  point = function(h) cpp_point_nearest(h, 10, 20),
  polygon = function(h) cpp_polygon_info(h),
  seen = function(h) cpp_seen_mark(h, 1L, 2L, 3L, 4L),
  counts = function(h) cpp_counts_table(h)
)

test_that("a handle is a bare external pointer", {
  for (h in make_handles()) {
    expect_identical(typeof(h), "externalptr")
    expect_null(attributes(h))
  }
})

test_that("the type test names R's type of a non-handle", {
  for (arg in list(NULL, 1.5, list(1), "a")) {
    for (kind in names(use)) {
      e <- condition_of(use[[kind]](arg))
      expect_identical(conditionMessage(e),
                       sprintf("Expecting an external pointer: [type=%s].", typeof(arg)))
      expect_s3_class(e, "Rcpp::not_compatible")
    }
  }
})

test_that("a handle of another kind is refused, never read as the wrong kind", {
  handles <- make_handles()
  for (kind in names(use)) {
    for (other in setdiff(names(handles), kind)) {
      e <- condition_of(use[[kind]](handles[[other]]))
      expect_s3_class(e, "Rcpp::not_compatible")
      expect_match(conditionMessage(e), "^handle does not hold ", info = paste(kind, other))
    }
  }
  # a foreign external pointer (a registered routine's address) is refused too
  foreign <- getNativeSymbolInfo("_Vantrel_cpp_valid_coords", "Vantrel")$address
  for (kind in names(use))
    expect_match(conditionMessage(condition_of(use[[kind]](foreign))), "^handle does not hold ")
})

test_that("handles revived from a file are not valid, and say so only when used", {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(make_handles(), path)
  revived <- readRDS(path)
  for (kind in names(use)) {
    e <- condition_of(use[[kind]](revived[[kind]]))
    expect_identical(conditionMessage(e), "external pointer is not valid")
    expect_s3_class(e, "Rcpp::exception")
  }
  # nothing to do: no use of the object, no error
  expect_identical(cpp_point_nearest(revived$point, NA_real_, 1),
                   list(index = NA_integer_, distance = NA_real_))
  expect_identical(cpp_point_within(revived$point, numeric(), numeric(), 1, 1L), logical())
  expect_identical(cpp_seen_mark(revived$seen, integer(), integer(), integer(), integer()),
                   logical())
})

test_that("two variables holding one handle share its object", {
  a <- cpp_seen_new()
  b <- a
  expect_false(cpp_seen_mark(a, 1L, 2L, 3L, 4L))
  expect_true(cpp_seen_mark(b, 1L, 2L, 3L, 4L))
  s <- cpp_counts_new(0L)
  t <- s
  cpp_counts_add(s, "g", 7L, numeric(), numeric())
  expect_identical(cpp_counts_table(t), list(group = 1L, key = 7L, count = 1))
})

test_that("a dead counts handle neither creates nor truncates the target file", {
  path <- tempfile()
  on.exit(unlink(c(path, rds)))
  writeBin(as.raw(1:5), path)
  rds <- tempfile(fileext = ".rds")
  saveRDS(cpp_counts_new(1L), rds)
  e <- condition_of(cpp_counts_save(readRDS(rds), path))
  expect_identical(conditionMessage(e), "external pointer is not valid")
  expect_identical(readBin(path, "raw", 10), as.raw(1:5))
  e <- condition_of(cpp_counts_save(cpp_seen_new(), path))
  expect_match(conditionMessage(e), "^handle does not hold a counts store")
  expect_identical(readBin(path, "raw", 10), as.raw(1:5))
})

test_that("collecting dropped handles frees each object once", {
  # A double free or a use after free shows under the sanitizer and valgrind runs.
  for (i in 1:3) make_handles()
  gc(); gc()
  h <- make_handles()
  expect_identical(cpp_polygon_info(h$polygon)$n_edges, 4)
})
