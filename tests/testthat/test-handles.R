# Object handles: what they are, the type and kind tests, revival, sharing
# and finalizers. The handle checks are made here, once, for every routine
# that takes a handle (test-sweep.R adds every kind on every routine, in a
# child process, for crashes); the subsystems' own files leave them out.

own_classes <- c("Rcpp::exception", "C++Error", "error", "condition")
type_classes <- c("Rcpp::not_compatible", "C++Error", "error", "condition")

make_handles <- function() list(
  point = cpp_point_index(c(10, 11), c(20, 21)),
  polygon = cpp_polygon_index(c(0, 1, 1, 0), c(0, 0, 1, 1), c(0L, 4L), 1L, 0.5,
                              c(0, 1, 0, 1)),
  seen = cpp_seen_new(),
  counts = cpp_counts_new(2L)
)

kind_name <- c(point = "a point index", polygon = "a polygon index", seen = "a seen set",
               counts = "a counts store")

# Every routine that takes a handle: its kind, a call that uses the object
# (`use`), a call with nothing to look up (`idle`, with its value) and a call
# that fails the routine's own check made before the validity test (`first`,
# one or more, with their messages).
handle_routines_table <- list(
  cpp_point_within = list(
    kind = "point", use = function(h) cpp_point_within(h, 10, 20, 1e5, 1L),
    idle = function(h) cpp_point_within(h, numeric(), numeric(), 1, 1L), idle_value = logical(),
    first = function(h) cpp_point_within(h, 1:3, 1:2, 1, 1L),
    first_message = "lon and lat differ in length"),
  cpp_point_nearest = list(
    kind = "point", use = function(h) cpp_point_nearest(h, 10, 20),
    # queries without a finite coordinate look nothing up
    idle = function(h) cpp_point_nearest(h, c(NA, 1), c(3, NaN)),
    idle_value = list(index = c(NA_integer_, NA), distance = c(NA_real_, NA)),
    first = function(h) cpp_point_nearest(h, 1:3, 1:2),
    first_message = "lon and lat differ in length"),
  cpp_polygon_locate = list(
    kind = "polygon", use = function(h) cpp_polygon_locate(h, 0.5, 0.5, 1L),
    idle = function(h) cpp_polygon_locate(h, numeric(0), numeric(0), 1L), idle_value = integer(0),
    first = function(h) cpp_polygon_locate(h, 1, 1:2, 1L),
    first_message = "lon and lat differ in length"),
  cpp_polygon_near = list(
    kind = "polygon", use = function(h) cpp_polygon_near(h, 0.5, 0.5, 1, 1L),
    idle = function(h) cpp_polygon_near(h, numeric(0), numeric(0), 1, 1L), idle_value = logical(0),
    first = function(h) cpp_polygon_near(h, 1, 1:2, 1, 1L),
    first_message = "lon and lat differ in length"),
  cpp_polygon_info = list(kind = "polygon", use = function(h) cpp_polygon_info(h)),
  cpp_counts_add = list(
    kind = "counts", use = function(h) cpp_counts_add(h, "a", 1L, 1, 1),
    idle = function(h) cpp_counts_add(h, character(), integer(), numeric(), numeric()),
    idle_value = logical(),
    first = list(function(h) cpp_counts_add(h, "a", 1:2, 1, 1),
                 function(h) cpp_counts_add(h, NA, 1L, 1, 1)),
    first_message = c("group and key differ in length", "groups and keys must not be missing")),
  cpp_counts_groups = list(kind = "counts", use = function(h) cpp_counts_groups(h)),
  cpp_counts_table = list(kind = "counts", use = function(h) cpp_counts_table(h)),
  cpp_counts_save = list(kind = "counts", use = function(h) cpp_counts_save(h, tempfile())),
  cpp_seen_mark = list(
    kind = "seen", use = function(h) cpp_seen_mark(h, 1L, 2L, 3L, 4L),
    idle = function(h) cpp_seen_mark(h, integer(), integer(), integer(), integer()),
    idle_value = logical(),
    first = function(h) cpp_seen_mark(h, 1:3, 1L, 1L, 1L), first_message = "h2 is shorter than h1"),
  cpp_counts_info = list(kind = "counts", use = function(h) cpp_counts_info(h)),
  cpp_seen_size = list(kind = "seen", use = function(h) cpp_seen_size(h))
)

test_that("the table names every routine that takes a handle", {
  expect_setequal(names(handle_routines_table), handle_routines)
})

test_that("a handle is a bare external pointer", {
  for (h in make_handles()) {
    expect_identical(typeof(h), "externalptr")
    expect_null(attributes(h))
  }
})

test_that("the type test names R's type of a non-handle, before any other check", {
  for (name in names(handle_routines_table)) {
    r <- handle_routines_table[[name]]
    for (arg in list(NULL, 1.5, list(1), "a")) {
      e <- condition_of(r$use(arg))
      expect_identical(conditionMessage(e),
                       sprintf("Expecting an external pointer: [type=%s].", typeof(arg)),
                       info = name)
      expect_identical(class(e), type_classes, info = name)
    }
    for (first in c(r$first))
      expect_identical(conditionMessage(condition_of(first(NULL))),
                       "Expecting an external pointer: [type=NULL].", info = name)
  }
})

test_that("a handle of another kind is refused, never read as the wrong kind", {
  handles <- make_handles()
  # a foreign external pointer (a registered routine's address) is refused too
  foreign <- getNativeSymbolInfo("_Vantrel_cpp_valid_coords", "Vantrel")$address
  for (name in names(handle_routines_table)) {
    r <- handle_routines_table[[name]]
    wanted <- kind_name[[r$kind]]
    for (other in setdiff(names(handles), r$kind)) {
      e <- condition_of(r$use(handles[[other]]))
      expect_identical(conditionMessage(e),
                       sprintf("handle does not hold %s: it holds %s", wanted, kind_name[[other]]),
                       info = paste(name, other))
      expect_identical(class(e), type_classes, info = paste(name, other))
    }
    e <- condition_of(r$use(foreign))
    expect_identical(conditionMessage(e), paste("handle does not hold", wanted), info = name)
    expect_identical(class(e), type_classes, info = name)
    expect_null(condition_of(r$use(handles[[r$kind]])), info = name)
    for (i in seq_along(c(r$first)))
      expect_identical(conditionMessage(condition_of(c(r$first)[[i]](handles[[r$kind]]))),
                       r$first_message[i], info = name)
  }
})

test_that("handles revived from a file are not valid, and say so only when used", {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  handles <- make_handles()
  saveRDS(handles, path)
  revived <- readRDS(path)
  for (name in names(handle_routines_table)) {
    r <- handle_routines_table[[name]]
    # revived, or a null pointer made in R: the same test
    for (dead in list(revived[[r$kind]], methods::new("externalptr"))) {
      e <- condition_of(r$use(dead))
      expect_identical(conditionMessage(e), "external pointer is not valid", info = name)
      expect_identical(class(e), own_classes, info = name)
      # nothing to look up: no error
      if (!is.null(r$idle)) expect_identical(r$idle(dead), r$idle_value, info = name)
      # the routine's own earlier checks still come first
      for (i in seq_along(c(r$first)))
        expect_identical(conditionMessage(condition_of(c(r$first)[[i]](dead))),
                         r$first_message[i], info = name)
    }
  }
  # a query with a finite coordinate looks up the tree, in any chunk
  expect_error(cpp_point_within(revived$point, NA, NA, 10, 1L), "external pointer is not valid",
               fixed = TRUE)
  many <- rep(NA_real_, 3000)
  expect_identical(cpp_point_nearest(revived$point, many, many)$index, rep(NA_integer_, 3000))
  many[2500] <- 1
  expect_error(cpp_point_nearest(revived$point, many, many), "external pointer is not valid",
               fixed = TRUE)
  # the original handles are unaffected
  expect_identical(cpp_point_nearest(handles$point, 10, 20)$index, 1L)
  expect_identical(cpp_polygon_info(handles$polygon)$n_edges, 4)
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

test_that("a dead or foreign counts handle neither creates nor truncates the target file", {
  path <- tempfile()
  rds <- tempfile(fileext = ".rds")
  on.exit(unlink(c(path, rds)))
  writeBin(as.raw(1:5), path)
  saveRDS(cpp_counts_new(1L), rds)
  e <- condition_of(cpp_counts_save(readRDS(rds), path))
  expect_identical(conditionMessage(e), "external pointer is not valid")
  expect_identical(readBin(path, "raw", 10), as.raw(1:5))
  seen <- cpp_seen_new()
  e <- condition_of(cpp_counts_save(seen, path))
  expect_identical(conditionMessage(e), "handle does not hold a counts store: it holds a seen set")
  expect_identical(readBin(path, "raw", 10), as.raw(1:5))
  # and the seen set it was handed is untouched
  expect_identical(cpp_seen_mark(seen, 1L, 1L, 1L, 1L), FALSE)
  missing <- tempfile()
  condition_of(cpp_counts_save(seen, missing))
  expect_false(file.exists(missing))
})

test_that("collecting dropped handles frees each object once", {
  # A double free or a use after free shows under the sanitizer and valgrind runs.
  for (i in 1:3) make_handles()
  for (k in 1:3) local({ s <- cpp_seen_new(); cpp_seen_mark(s, 1:100, 1:100, 1:100, 1:100) })
  gc(); gc()
  h <- make_handles()
  expect_identical(cpp_polygon_info(h$polygon)$n_edges, 4)
})
