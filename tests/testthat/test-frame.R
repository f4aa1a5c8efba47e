# The call frame: conversions, their order, and the conditions R sees.

own_classes <- c("Rcpp::exception", "C++Error", "error", "condition")
type_classes <- c("Rcpp::not_compatible", "C++Error", "error", "condition")

test_that("a routine's own error is a classed condition naming the calling function", {
  f <- function(x) .Call(`_Vantrel_cpp_valid_coords`, x, 1:2)
  e <- condition_of(f(1))
  expect_identical(class(e), own_classes)
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(e), "lon and lat differ in length")
  expect_identical(conditionCall(e), quote(f(1)))
  expect_null(e$cppstack)

  e <- condition_of(cpp_geodesic_m(1, 1, 1, 1:2))
  expect_identical(conditionCall(e), quote(cpp_geodesic_m(1, 1, 1, 1:2)))
  expect_identical(conditionMessage(e), "coordinate vectors differ in length")
})

test_that("the wrapper's call is reported and printed with the message", {
  e <- condition_of(Vantrel:::cpp_valid_coords(1, 1:2))
  expect_identical(conditionCall(e), quote(Vantrel:::cpp_valid_coords(1, 1:2)))
  out <- tryCatch(stop(e), error = function(e) conditionMessage(e))
  expect_identical(out, "lon and lat differ in length")
})

test_that("conversion failures carry Rcpp's messages and class", {
  cases <- list(
    list(quote(cpp_valid_coords("a", 1)),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(cpp_valid_coords(list(1), 1)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(cpp_lag_cov(1, c(2L, 4L))), "Expecting a single value: [extent=2]."),
    list(quote(cpp_lag_cov(1, NULL)), "Expecting a single value: [extent=0]."),
    list(quote(cpp_lag_cov(1, "a")),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(cpp_counts_load(1)),
         "Expecting a single string value: [type=double; extent=1]."),
    list(quote(cpp_counts_load(c("a", "b"))),
         "Expecting a single string value: [type=character; extent=2]."),
    list(quote(cpp_hash_strings(list("a"))), "Not compatible with STRSXP: [type=list].")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_identical(class(e), type_classes, info = deparse(case[[1]]))
    expect_null(e$cppstack)
  }
})

test_that("arguments are converted from the last to the first", {
  e <- condition_of(cpp_valid_coords("a", list(1)))
  expect_identical(conditionMessage(e),
                   "Not compatible with requested type: [type=list; target=double].")
  e <- condition_of(cpp_geodesic_m("a", 1, 1, list()))
  expect_match(conditionMessage(e), "type=list", fixed = TRUE)
  # a bad scalar after a bad vector: the scalar (later argument) is named
  e <- condition_of(cpp_window_outlier_counts("a", 1L, c(1, 2)))
  expect_identical(conditionMessage(e), "Expecting a single value: [extent=2].")
})

test_that("accepted conversions: integer, logical and NA", {
  expect_identical(cpp_valid_coords(c(1L, 200L), c(TRUE, NA)), c(TRUE, FALSE))
})

test_that("an R error inside a conversion continues unchanged", {
  as.list.vtl_boom <- function(x, ...) stop("boom from as.list")
  registerS3method("as.list", "vtl_boom", as.list.vtl_boom)
  e <- condition_of(cpp_key_hash(structure(1, class = "vtl_boom")))
  expect_identical(conditionMessage(e), "boom from as.list")
  expect_false(inherits(e, "C++Error"))
})

test_that("only registered routines are reachable", {
  expect_error(.Call("_Vantrel_cpp_nothing_here"), "not in load table")
  expect_error(.Call("cpp_valid_coords", 1, 1), "not in load table")
  routines <- getDLLRegisteredRoutines("Vantrel")$.Call
  expect_length(routines, 32)
  expect_identical(names(routines)[1:3],
                   c("_Vantrel_cpp_valid_coords", "_Vantrel_cpp_point_index",
                     "_Vantrel_cpp_point_within"))
  expect_identical(names(routines)[26:27], c("_Vantrel_cpp_counts_info", "_Vantrel_cpp_seen_size"))
  expect_identical(names(routines)[30:32], c("_Vantrel_cpp_polygon_nearest_edge",
                                             "_Vantrel_cpp_polygon_nearest_edge_each",
                                             "_Vantrel_cpp_point_nearest_other"))
})

test_that("cpp_max_threads is one integer, the OpenMP maximum", {
  m <- cpp_max_threads()
  expect_gte(m, 1L)
  omp <- Sys.getenv("OMP_NUM_THREADS")
  if (nzchar(omp)) expect_identical(m, min(as.integer(omp), 1048576L))
  skip_if_not_installed("callr")
  skip_under_valgrind()
  # the runtime's setting decides it
  max_in <- function(n) callr::r(function(libs) {
    .libPaths(libs)
    asNamespace("Vantrel")$cpp_max_threads()
  }, args = list(libs = .libPaths()), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = n))
  expect_identical(max_in("3"), 3L)
  expect_identical(max_in("5"), 5L)
})

test_that("the random-number state is untouched by a call", {
  set.seed(42)
  before <- .Random.seed
  cpp_valid_coords(1, 1)
  condition_of(cpp_valid_coords(1, 1:2))
  expect_identical(.Random.seed, before)
})
