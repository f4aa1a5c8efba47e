# The classed objects around handles (R/checks.R's check_object and the print
# methods of each family): each function takes only its own kind, print says
# what an object holds, and an object restored from a file says so.

square_rings <- function() {
  # feature 1: unit square; feature 2: the square east of it, with a hole
  list(x = c(0, 1, 1, 0, 1, 2, 2, 1, 1.4, 1.6, 1.6, 1.4),
       y = c(0, 0, 1, 1, 0, 0, 1, 1, 0.4, 0.4, 0.6, 0.6),
       ring_start = c(0, 4, 8, 12), ring_feature = c(1, 2, 2))
}

test_that("each object refuses the objects of the other kinds with a clear error", {
  objects <- list(
    point = point_index(1, 1),
    polygon = polygon_index(square_rings(), cell = 0.5),
    counts = counts_store(),
    seen = seen_set()
  )
  calls <- list(
    point = function(x) within_distance(x, 1, 1, dist_m = 10),
    polygon = function(x) locate_polygon(x, 1, 1),
    counts = function(x) counts_add(x, "a", 1),
    seen = function(x) seen_mark(x, "a")
  )
  what <- c(point = "a point index made by point_index()",
            polygon = "a polygon index made by polygon_index()",
            counts = "a counts store made by counts_store()",
            seen = "a seen set made by seen_set()")
  for (kind in names(calls)) {
    for (other in setdiff(names(objects), kind)) {
      e <- condition_of(calls[[kind]](objects[[other]]))
      expect_s3_class(e, "vantrel_error")
      expect_match(conditionMessage(e), what[[kind]], fixed = TRUE)
    }
    # the bare handle of the right kind is refused too: the class is the check
    e <- condition_of(calls[[kind]](objects[[kind]]$handle))
    expect_match(conditionMessage(e), "not a bare external pointer", fixed = TRUE)
    expect_match(conditionMessage(condition_of(calls[[kind]](NULL))), "not NULL", fixed = TRUE)
  }
  e <- condition_of(nearest_point(objects$counts, 1, 1))
  expect_identical(conditionMessage(e),
                   "`index` must be a point index made by point_index(), not a counts store")
  expect_identical(conditionCall(e), quote(nearest_point(objects$counts, 1, 1)))
})

test_that("print says what an object holds", {
  store <- counts_store(cap = 3)
  counts_add(store, c("a", "a", "b"), key = c(1, 2, 1), lon = 1:3, lat = 0)
  seen <- seen_set()
  seen_mark(seen, c("x", "y", "x"))
  cases <- list(
    list(point_index(c(1, 2, NA), 0), "<point index of 3 reference points>"),
    list(polygon_index(square_rings(), cell = 0.5, names = c("west", "east")),
         "<polygon index of 2 features, 12 edges, 0.5-degree cells over [0, 2] x [0, 1]>"),
    list(store, paste("<counts store of 3 records in 2 groups and 3 (group, key)",
                      "combinations; up to 3 coordinate pairs kept per group>")),
    list(seen, "<seen set of 2 record fingerprints>"),
    list(key_hash(1:8), "<fingerprints of 8 records>")
  )
  for (case in cases) {
    out <- capture.output(res <- print(case[[1]]))
    expect_identical(out[1], case[[2]])
    expect_identical(res, case[[1]])
  }
  expect_match(capture.output(print(cases[[2]][[1]]))[2], "features: west, east")
})

test_that("print of a store or seen set holding a handle of another kind raises our error", {
  store <- counts_store()
  seen <- seen_set()
  cases <- list(
    list(structure(list(handle = seen$handle), class = "vantrel_counts_store"),
         "could not describe the counts store"),
    list(structure(list(handle = store$handle), class = "vantrel_seen_set"),
         "could not describe the seen set"))
  for (case in cases) {
    e <- condition_of(capture.output(print(case[[1]])))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
  }
})

test_that("objects restored from a file print as not valid and say so when used", {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(list(point_index(1, 1), polygon_index(square_rings(), cell = 0.5),
               counts_store(), seen_set()), path)
  back <- readRDS(path)
  for (x in back) expect_match(capture.output(print(x)), "not valid", all = FALSE)
  restored <- function(arg, what, advice)
    sprintf("`%s`, %s, was restored from a saved file and is no longer valid; %s",
            arg, what, advice)
  point <- restored("index", "a point index", "rebuild it with point_index()")
  polygon <- restored("index", "a polygon index", "rebuild it with polygon_index()")
  counts <- restored("store", "a counts store",
                     "keep counts across sessions with counts_save() and counts_load()")
  seen <- restored("set", "a seen set",
                   "a seen set lasts one session: make a new one with seen_set()")
  cases <- list(
    list(quote(within_distance(back[[1]], 1, 1, 10)), point),
    # refused even when there is nothing to look up
    list(quote(nearest_point(back[[1]], numeric(), numeric())), point),
    list(quote(near_border(back[[2]], 1, 1, 10)), polygon),
    list(quote(locate_polygon(back[[2]], 1, 1)), polygon),
    list(quote(polygon_info(back[[2]])), polygon),
    list(quote(counts_table(back[[3]])), counts),
    list(quote(counts_groups(back[[3]])), counts),
    list(quote(counts_add(back[[3]], "a", 1)), counts),
    list(quote(counts_save(back[[3]], path)), counts),
    list(quote(seen_mark(back[[4]], "a")), seen)
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(class(e), c("vantrel_error", "vantrel_restored_object", "error",
                                 "condition"))
    expect_identical(conditionMessage(e), case[[2]])
    expect_identical(conditionCall(e), case[[1]])
  }
  # the refused save left its target as it was
  expect_identical(length(readRDS(path)), 4L)
})
