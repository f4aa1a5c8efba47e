#' Record counts kept across sessions
#'
#' A counts store keeps, per group (for example a species) and key (for example
#' a data set), how many records were added, and per group a sample of up to
#' `cap` distinct coordinate pairs. It grows with every [counts_add()], can be
#' listed with [counts_groups()] and [counts_table()], and saved to a file with
#' [counts_save()] to be read back, also in another R session, with
#' [counts_load()].
#'
#' @param cap Largest number of distinct coordinate pairs kept per group.
#' @return A counts store: an object of class `vantrel_counts_store`.
#' @examples
#' store <- counts_store(cap = 10)
#' counts_add(store, group = c("Parus major", "Parus major", "Sitta europaea"),
#'            key = c("survey-a", "survey-a", "survey-b"),
#'            lon = c(10.1, 10.2, 11), lat = c(50, 50.1, 49))
#' store
#' counts_table(store)
#' path <- tempfile(fileext = ".vtc")
#' counts_save(store, path)
#' identical(counts_table(counts_load(path)), counts_table(store))
#' @export
counts_store <- function(cap = 100L) {
  call <- sys.call()
  cap <- scalar_int(cap, "cap", call, lo = 0L)
  structure(list(handle = native(cpp_counts_new(cap), call, "make the counts store"), cap = cap),
            class = "vantrel_counts_store")
}

#' Add records to a counts store
#'
#' @param store A counts store made by [counts_store()] or [counts_load()].
#' @param group Group of each record: a character vector or factor (missing
#'   values, `NA` or an empty string, are an error); recycled.
#' @param key Key of each record: whole numbers from 0 to 2147483647, or a
#'   character vector or factor, whose strings are turned into such numbers by
#'   [hash_strings()] (two strings may, rarely, share a number); recycled.
#' @param lon,lat Optional coordinates of each record, for the group's sample of
#'   distinct coordinate pairs; recycled.
#' @return Invisibly, a logical vector with one element per record: `TRUE`
#'   when its (group, key) combination was not in the store before it.
#' @details Records are added in order; if a record fails (a missing group or
#'   key), the records before it stay added.
#' @examples
#' store <- counts_store()
#' new <- counts_add(store, group = "a", key = c(1, 1, 2))
#' new
#' @export
counts_add <- function(store, group, key, lon = NULL, lat = NULL) {
  call <- sys.call()
  handle <- check_object(store, "vantrel_counts_store", "store", "counts_store", call)
  group <- group_strings(group, call)
  key <- counts_key(key, call)
  if (is.null(lon) != is.null(lat)) abort("give both `lon` and `lat`, or neither", call)
  if (is.null(lon)) {
    args <- recycle(list(group = group, key = key), call)
    lon <- lat <- double()
  } else {
    args <- recycle(list(group = group, key = key, lon = as_numeric_arg(lon, "lon", call),
                         lat = as_numeric_arg(lat, "lat", call)), call)
    lon <- args$lon
    lat <- args$lat
  }
  missing <- missing_group(args$group)
  if (any(missing)) {
    row <- which(missing)[1]
    abort(sprintf("`group` must not be missing: row %d is %s", row,
                  if (is.na(args$group[row])) "NA" else "an empty string"), call)
  }
  invisible(native(cpp_counts_add(handle, args$group, args$key, lon, lat), call,
                   "add the records to the counts store"))
}

group_strings <- function(group, call) {
  if (is.factor(group)) return(as.character(group))
  if (is.character(group)) return(group)
  if (is.numeric(group) || is.logical(group)) return(as.character(group))
  abort(sprintf("`group` must be a character vector or factor, not %s", describe(group)), call)
}

counts_key <- function(key, call) {
  if (is.factor(key)) key <- as.character(key)
  if (is.atomic(key) && anyNA(key))
    abort(sprintf("`key` must not be missing: row %d is NA", which(is.na(key))[1]), call)
  if (is.character(key)) return(native(cpp_hash_strings(enc2utf8(key)), call, "hash the keys"))
  if (!is.numeric(key)) abort(sprintf("`key` must be whole numbers or strings, not %s",
                                      describe(key)), call)
  if (any(key < 0 | key > .Machine$integer.max | key != round(key)))
    abort("`key` must hold whole numbers from 0 to 2147483647", call)
  as.integer(key)
}

#' List the groups or the counts of a counts store
#'
#' @param store A counts store made by [counts_store()] or [counts_load()].
#' @return `counts_groups()`: a data frame with one row per group, in order of
#'   first appearance: `group` (name) and `points` (distinct coordinate pairs
#'   kept). `counts_table()`: a data frame with one row per (group, key)
#'   combination, ordered by group (first appearance) and key: `group`, `key`
#'   and `count` (records added).
#' @examples
#' store <- counts_store()
#' counts_add(store, c("b", "a", "b"), key = c(2, 1, 2), lon = 1:3, lat = 0)
#' counts_groups(store)
#' counts_table(store)
#' @export
counts_groups <- function(store) {
  call <- sys.call()
  handle <- check_object(store, "vantrel_counts_store", "store", "counts_store", call)
  res <- native(cpp_counts_groups(handle), call, "list the counts store")
  data.frame(group = res$name, points = res$points, stringsAsFactors = FALSE)
}

#' @rdname counts_groups
#' @export
counts_table <- function(store) {
  call <- sys.call()
  handle <- check_object(store, "vantrel_counts_store", "store", "counts_store", call)
  names <- native(cpp_counts_groups(handle), call, "list the counts store")$name
  res <- native(cpp_counts_table(handle), call, "list the counts store")
  data.frame(group = names[res$group], key = res$key, count = res$count,
             stringsAsFactors = FALSE)
}

#' Save a counts store to a file, or load one
#'
#' The counts file holds the whole store (capacity, groups with their
#' coordinate samples, counts) in a fixed binary layout that any Vantrel
#' session on any platform reads back.
#'
#' @param store A counts store made by [counts_store()] or [counts_load()].
#' @param path File path. `counts_save()` replaces an existing file.
#' @return `counts_save()`: `path`, invisibly. `counts_load()`: a new counts
#'   store holding the file's contents.
#' @examples
#' store <- counts_store(cap = 5)
#' counts_add(store, "a", key = 7, lon = 1.5, lat = -2)
#' path <- counts_save(store, tempfile(fileext = ".vtc"))
#' counts_load(path)
#' @export
counts_save <- function(store, path) {
  call <- sys.call()
  handle <- check_object(store, "vantrel_counts_store", "store", "counts_store", call)
  native(cpp_counts_save(handle, path_arg(path, call)), call,
         paste("write counts file", path), path = path.expand(path))
  invisible(path)
}

#' @rdname counts_save
#' @export
counts_load <- function(path) {
  call <- sys.call()
  path <- path_arg(path, call)
  handle <- native(cpp_counts_load(path), call, paste("read counts file", path), path = path)
  structure(list(handle = handle, cap = file_cap(path)), class = "vantrel_counts_store")
}

path_arg <- function(path, call) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    abort("`path` must be a single file path", call)
  path.expand(path)
}

# The capacity field of a counts file: bytes 9 to 16, little-endian.
file_cap <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  words <- readBin(con, "integer", n = 4L, size = 4L, endian = "little")
  if (length(words) == 4L) words[3] else NA_integer_
}

#' @export
print.vantrel_counts_store <- function(x, ...) {
  if (!handle_is_valid(x$handle)) {
    cat("<counts store; not valid (restored from a file); use counts_save() and counts_load()>\n")
    return(invisible(x))
  }
  groups <- cpp_counts_groups(x$handle)
  tab <- cpp_counts_table(x$handle)
  cat(sprintf("<counts store of %s records in %s groups and %s (group, key) combinations; up to %s coordinate pairs kept per group>\n",
              format_count(sum(tab$count)), format_count(length(groups$name)),
              format_count(length(tab$count)), format_count(x$cap)))
  invisible(x)
}
