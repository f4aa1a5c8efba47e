# The one way errors leave the package (R/checks.R): every exported function
# raises class "vantrel_error" in the user's own call with a message in the
# user's terms; a failure inside a routine keeps the routine's condition as
# `parent`.

square <- list(x = c(0, 1, 1, 0), y = c(0, 0, 1, 1), ring_start = c(0, 4), ring_feature = 1)

test_that("argument checks name the argument, in the user's call", {
  idx <- point_index(c(0, 10), c(0, 10))
  cases <- list(
    list(quote(valid_coords("1", 2)), "`lon` must be a numeric vector, not a character vector"),
    list(quote(valid_coords(1, factor("a"))), "`lat` must be a numeric vector, not a factor"),
    list(quote(valid_coords(1:3, 1:2)),
         "`lon` (length 3), `lat` (length 2) must have the same length, or length 1"),
    list(quote(valid_coords(numeric(), 1:2)),
         "`lon` (length 0), `lat` (length 2) must have the same length, or length 1"),
    list(quote(geodesic_dist(1, list(1), 1, 1)), "`lat1` must be a numeric vector, not a list"),
    list(quote(within_distance(idx, 1, 1, dist_m = c(1, 2))),
         "`dist_m` must be a single number, not a numeric vector of length 2"),
    list(quote(within_distance(idx, 1, 1, dist_m = 1, threads = "4")),
         "`threads` must be a single number, not a character vector"),
    list(quote(lag_cov(1:5, max_lag = -1)), "`max_lag` must be a whole number at least 0, not -1"),
    list(quote(window_outlier_counts(1:5, window = 1.5)),
         "`window` must be a whole number at least 0, not 1.5"),
    list(quote(counts_store(cap = NA)), "`cap` must be a single number, not a logical vector"),
    list(quote(cell_dist(1, 1, weighted = NA)), "`weighted` must be TRUE or FALSE")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(class(e), c("vantrel_error", "error", "condition"))
    expect_identical(conditionMessage(e), case[[2]])
    expect_identical(conditionCall(e), case[[1]])
  }
})

test_that("every exported function raises its errors in the user's call and terms", {
  idx <- point_index(c(0, 10), c(0, 10))
  sq <- polygon_index(square, cell = 0.5)
  store <- counts_store()
  set <- seen_set()
  rds <- tempfile(fileext = ".rds")
  on.exit(unlink(rds))
  saveRDS(store, rds)
  dead <- readRDS(rds)
  no_dir <- file.path(tempfile(), "x.vtc")
  plain <- NULL
  # call, specific class (after "vantrel_error"), message, class of the parent
  cases <- list(
    list(quote(valid_coords(1, "1")), plain,
         "`lat` must be a numeric vector, not a character vector"),
    list(quote(geodesic_dist(1, 1, 1:2, 1:3)), plain,
         "`lon2` (length 2), `lat2` (length 3) must have the same length, or length 1"),
    list(quote(point_index(c(10, 20, 30), c(100, 120, 50))), plain,
         "2 of 3 reference points have a latitude beyond +-90 while every longitude lies within +-90: lon and lat look swapped"),
    list(quote(within_distance(idx, 1, 1, dist = 2)), plain,
         "give the distance in metres as `dist_m`, not `dist`"),
    list(quote(nearest_point(idx, 1:3, 1:2)), plain,
         "`lon` (length 3), `lat` (length 2) must have the same length, or length 1"),
    list(quote(polygon_rings(1)), plain,
         "`x` must be an sf, sfc or map object (of package maps), not a numeric vector"),
    # more cells than a table can hold (a grid the allocator could refuse
    # would abort a sanitizer run instead)
    list(quote(polygon_index(square, cell = 1e-10)), "vantrel_memory_error",
         "not enough memory to build the polygon index; its grid has 1e+20 cells of 1e-10 degrees: choose a larger `cell`",
         "std::length_error"),
    list(quote(locate_polygon(sq, 1, 1, value = "nm")), plain,
         "`value` must be \"id\" or \"name\""),
    list(quote(near_border(sq, 1, 1, d = 5)), plain,
         "give the distance in metres as `dist_m`, not `d`"),
    list(quote(nearest_border(idx, 1, 1)), plain,
         "`index` must be a polygon index made by polygon_index(), not a point index"),
    list(quote(nearest_border(sq, "1", 1)), plain,
         "`lon` must be a numeric vector, not a character vector"),
    list(quote(polygon_info(idx)), plain,
         "`index` must be a polygon index made by polygon_index(), not a point index"),
    list(quote(counts_store(cap = -1)), plain, "`cap` must be a whole number at least 0, not -1"),
    list(quote(counts_add(store, c("a", "", NA), 1)), plain,
         "`group` must not be missing: row 2 is an empty string"),
    list(quote(counts_groups(dead)), "vantrel_restored_object",
         "`store`, a counts store, was restored from a saved file and is no longer valid; keep counts across sessions with counts_save() and counts_load()"),
    list(quote(counts_table(1)), plain,
         "`store` must be a counts store made by counts_store(), not a numeric vector"),
    list(quote(counts_save(store, no_dir)), "vantrel_file_error",
         sprintf("could not write counts file %s (folder %s does not exist)", no_dir,
                 dirname(no_dir)), "Rcpp::exception"),
    list(quote(counts_load("/nonexistent")), "vantrel_file_error",
         "could not read counts file /nonexistent (no such file)", "Rcpp::exception"),
    list(quote(counts_load(rds)), "vantrel_file_error",
         sprintf("could not read counts file %s (it is not a counts file, or it is damaged or cut short)",
                 rds), "Rcpp::exception"),
    list(quote(key_hash()), plain, "give at least one key column"),
    list(quote(hash_strings(1)), plain, "`x` must be a character vector, not a numeric vector"),
    list(quote(hash_strings(1L)), plain, "`x` must be a character vector, not an integer vector"),
    list(quote(hash_strings(globalenv())), plain,
         "`x` must be a character vector, not an environment"),
    list(quote(seen_mark(set, list(1, list(2)))), plain,
         "key column 2 must be numeric, integer, logical, character, factor or a date, not a list"),
    list(quote(outlier_dist(1:3, 1:3, group = c("a", "b"))), plain,
         "`group` must have one value per point (3), not 2"),
    list(quote(cell_dist(1, 1, self_dist = 2)), plain,
         "give the distance in km as `self_dist_km`, not `self_dist`"),
    list(quote(lag_cov(1:3, max_lag = .Machine$integer.max)), plain,
         "`max_lag` must be at most the length of `x` (3), not 2,147,483,647"),
    list(quote(window_outlier_counts(1:5, window = NA)), plain,
         "`window` must be a single number, not a logical vector"),
    list(quote(spatiotemporal_mean(1, 1, "a")), plain,
         "`time` must be a numeric vector, not a character vector"),
    list(quote(screen_records(data.frame(a = 1))), plain,
         "`lon`: column decimalLongitude not found; columns: a"),
    list(quote(reference_data(capitals = 1)), plain,
         "`capitals` must be a data frame of points, an sf object or a two-column matrix, not a numeric vector"),
    list(quote(simulate_records(10)), plain, "`n` must be a whole number at least 1000, not 10"),
    list(quote(screen_reasons(1)), plain,
         "`x` must be a result of screen_records(), not a numeric vector"),
    list(quote(clean_records(1)), plain,
         "`x` must be a result of screen_records(), not a numeric vector"),
    list(quote(screen_file(1, "flags.tsv")), plain,
         "`path` must be a file path (a string), not a numeric vector"),
    list(quote(screen_report(1, "report.html")), plain,
         "`res` must be a result of screen_records(), not a numeric vector")
  )
  # seen_set(), max_threads(), default_threads(), screening_tests() and
  # gbif_geospatial_issues() take no argument
  tested <- vapply(cases, function(case) as.character(case[[1]][[1]]), "")
  expect_setequal(c(tested, "seen_set", "max_threads", "default_threads", "screening_tests",
                    "gbif_geospatial_issues"),
                  getNamespaceExports("Vantrel"))
  for (case in cases) {
    info <- deparse(case[[1]])
    e <- condition_of(eval(case[[1]]))
    expect_identical(class(e), c("vantrel_error", case[[2]], "error", "condition"), info = info)
    expect_identical(conditionCall(e), case[[1]], info = info)
    expect_identical(conditionMessage(e), case[[3]], info = info)
    parent <- if (length(case) > 3) c(case[[4]], "C++Error", "error", "condition") else "NULL"
    expect_identical(class(e$parent), parent, info = info)
  }
})

test_that("a routine's failure keeps the routine's condition and is told in the user's terms", {
  routine_error <- function(kind, message)
    structure(class = c(kind, "C++Error", "error", "condition"),
              list(message = message, call = quote(cpp_routine(handle)), cppstack = NULL))
  call <- quote(user_function(x))
  cases <- list(
    list(routine_error("Rcpp::exception", "ring vertices must be finite"), NULL,
         "could not do the work: ring vertices must be finite"),
    list(routine_error("std::bad_alloc", "std::bad_alloc"), "vantrel_memory_error",
         "not enough memory to do the work"),
    list(routine_error("std::length_error", "cannot create std::vector larger than max_size()"),
         "vantrel_memory_error", "not enough memory to do the work"),
    list(simpleError("cannot allocate vector of size 16.0 Gb"), "vantrel_memory_error",
         "not enough memory to do the work"),
    # a file message without a path to look at stays as the routine said it
    list(routine_error("Rcpp::exception", "cannot read /x"), NULL,
         "could not do the work: cannot read /x")
  )
  for (case in cases) {
    e <- condition_of(native(stop(case[[1]]), call, "do the work"))
    expect_identical(class(e), c("vantrel_error", case[[2]], "error", "condition"))
    expect_identical(conditionMessage(e), case[[3]])
    expect_identical(conditionCall(e), call)
    expect_identical(e$parent, case[[1]])
  }
  # our own errors, raised while the routine's arguments are evaluated, pass as they are
  ours <- condition_of(abort("`x` is wrong", quote(f(x))))
  expect_identical(condition_of(native(stop(ours), call, "do the work")), ours)
  expect_identical(native(1 + 1, call, "do the work"), 2)
  # an interrupt is no error: it passes untouched
  interrupt <- structure(class = c("interrupt", "condition"), list())
  got <- withCallingHandlers(
    tryCatch(native(signalCondition(interrupt), call, "do the work"),
             interrupt = function(i) "interrupted"),
    error = function(e) stop("the interrupt became an error"))
  expect_identical(got, "interrupted")
})

# Every argument of every exported function, replaced by each bad value: the
# call returns, or raises a vantrel_error whose call is the call made. Run in a
# child process (as the routine sweep is) so that a crash or a runaway
# allocation names its call.
exported_fixtures <- quote({
  lon <- c(0, 10, -170.5, 179.9)
  lat <- c(0, 20, 80, -45)
  pidx <- point_index(lon, lat)
  sq <- list(x = c(0, 10, 10, 0), y = c(0, 0, 10, 10), ring_start = c(0, 4), ring_feature = 1)
  gidx <- polygon_index(sq, cell = 1, names = "square")
  m <- structure(list(x = c(0, 4, 4, 0, NA, 1, 2, 2), y = c(0, 0, 4, 4, NA, 1, 1, 2),
                      names = c("land:outer", "land:lake")), class = "map")
  store <- counts_store(3)
  counts_add(store, c("a", "b"), 1:2, lon[1:2], lat[1:2])
  counts_file <- file.path(dir, "store.vtc")
  counts_save(store, counts_file)
  set <- seen_set()
  fp <- key_hash(data.frame(a = 1:4))
  probe <- function(call) {
    e <- tryCatch({ eval(call, parent.frame()); NULL }, error = identity)
    if (is.null(e)) return("value")
    if (!inherits(e, "vantrel_error"))
      stop(sprintf("not a vantrel_error but %s: %s", paste(class(e), collapse = "/"),
                   conditionMessage(e)))
    if (!identical(conditionCall(e), call))
      stop("raised in the call ", paste(deparse(conditionCall(e)), collapse = " "))
    "vantrel_error"
  }
})

exported_calls <- list(
  valid_coords = alist(lon, lat),
  geodesic_dist = alist(lon, lat, rev(lon), rev(lat)),
  point_index = alist(lon, lat),
  within_distance = alist(pidx, lon, lat, dist_m = 1e6, threads = 2),
  nearest_point = alist(pidx, lon, lat),
  polygon_rings = alist(m, name_col = NULL),
  polygon_index = alist(sq, cell = 1, extent = c(-180, 180, -90, 90), names = "square"),
  locate_polygon = alist(gidx, lon, lat, value = "name", threads = 2),
  near_border = alist(gidx, lon, lat, dist_m = 1e5, threads = 2),
  nearest_border = alist(gidx, lon, lat, threads = 2),
  polygon_info = alist(gidx),
  counts_store = alist(cap = 5),
  counts_add = alist(store, c("a", "c", "c", "d"), c(1, 2, 2, 0), lon, lat),
  counts_groups = alist(store),
  counts_table = alist(store, keys = c("a", "k1")),
  counts_save = alist(store, file.path(dir, "saved.vtc")),
  counts_load = alist(counts_file),
  key_hash = alist(c(1, 2, 3), c("a", "b", "c")),
  hash_strings = alist(c("a", "bb", NA), utf8 = TRUE),
  seen_mark = alist(set, fp),
  outlier_dist = alist(lon, lat, group = c("a", "a", "b", "b"), threads = 2, big_group = 2),
  cell_dist = alist(lon, lat, count = c(1, 2, 0, 3), group = c("a", "a", "b", "b"),
                    weighted = TRUE, self_dist_km = 1.3, threads = 2),
  lag_cov = alist(c(1, 2, 3, 4, 5, 6), max_lag = 3),
  window_outlier_counts = alist(c(1, 1, 1, 1, 10, NA, 3), window = 3, k = 1.5),
  spatiotemporal_mean = alist(lon, lat, c(1, 5, 2, 9), planar = FALSE,
                              group = c("a", "a", "b", "b"))
)

probe_call <- function(name, args) call("probe", call("quote", make_call(name, args)))

test_that("no bad argument of an exported function escapes as another error", {
  skip_under_valgrind()
  valid <- unname(Map(probe_call, names(exported_calls), exported_calls))
  calls <- list()
  for (name in names(exported_calls)) {
    args <- exported_calls[[name]]
    for (k in seq_along(args)) {
      for (v in names(sweep_values)) {
        bad <- args
        bad[k] <- list(sweep_values[[v]])
        calls[[length(calls) + 1]] <- probe_call(name, bad)
      }
      if (is_literal_scalar(args[[k]])) next
      for (v in names(recycled_values)) {
        bad <- args
        bad[[k]] <- call("rep_len", recycled_values[[v]], call("length", args[[k]]))
        calls[[length(calls) + 1]] <- probe_call(name, bad)
      }
    }
  }
  outcomes <- run_calls(c(valid, calls), fixtures = exported_fixtures)
  expect_no_breakage(c(valid, calls), outcomes)
  for (i in seq_along(valid))
    expect_identical(outcomes[[i]]$status, "value", info = deparse_call(valid[[i]]))
  escaped <- vapply(outcomes, function(o) o$status == "error", logical(1))
  expect(!any(escaped),
         paste(c("errors that are not a vantrel_error in the user's call:",
                 vapply(which(escaped), function(i)
                   paste(deparse_call(c(valid, calls)[[i]]), "->", outcomes[[i]]$text), "")),
               collapse = "\n"))
})
