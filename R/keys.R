#' Fingerprints of record keys
#'
#' Gives every row of the key columns a 124-bit fingerprint, as four integer
#' columns `h1` to `h4`: rows whose values agree in every column get the same
#' fingerprint, and the values are stable across sessions and platforms. Feed
#' them to [seen_mark()] to find duplicate records, or compare them directly.
#'
#' @param ... The key columns: vectors of one length, or a single data frame
#'   or list of them. Numeric, integer, logical, character, factor (taken by
#'   its labels), `Date` and `POSIXct` columns are accepted.
#' @return A data frame of class `vantrel_fingerprint` with one row per record
#'   and the integer columns `h1`, `h2`, `h3`, `h4` (each from 0 to
#'   2147483647).
#' @details Values are compared exactly: an integer 1 and a double 1 differ,
#'   0 and -0 agree, `NA` and `NaN` differ. Strings are compared in UTF-8.
#' @examples
#' records <- data.frame(species = c("Parus major", "Parus major", "Parus major"),
#'                       lon = c(10.1, 10.1, 10.2), lat = c(50, 50, 50))
#' fp <- key_hash(records)
#' fp
#' duplicated(fp)
#' @export
key_hash <- function(...) fingerprints(list(...), sys.call())

# key_hash() in the call of the exported function that hashes the keys.
fingerprints <- function(cols, call) {
  if (length(cols) == 1L && is.list(cols[[1]])) cols <- as.list(cols[[1]])
  if (!length(cols)) abort("give at least one key column", call)
  cols <- lapply(seq_along(cols), function(i) key_column(cols[[i]], i, call))
  lens <- lengths(cols)
  if (any(lens != lens[1]))
    abort(sprintf("key columns must have one length, not %s",
                  paste(unique(lens), collapse = ", ")), call)
  fp <- native(cpp_key_hash(cols), call, "hash the key columns")
  structure(fp, class = c("vantrel_fingerprint", "data.frame"),
            row.names = .set_row_names(lens[1]))
}

key_column <- function(x, i, call) {
  if (is.factor(x)) return(as.character(x))
  if (inherits(x, "POSIXlt")) return(as.double(as.POSIXct(x)))
  if (inherits(x, c("Date", "POSIXct"))) return(as.double(unclass(x)))
  if (is.atomic(x) && typeof(x) %in% c("double", "integer", "logical", "character")) {
    attributes(x) <- NULL
    return(x)
  }
  abort(sprintf("key column %d must be numeric, integer, logical, character, factor or a date, not %s",
                i, describe(x)), call)
}

#' @export
print.vantrel_fingerprint <- function(x, ...) {
  cat(sprintf("<fingerprints of %s records>\n", format_count(nrow(x))))
  print(utils::head(as.data.frame(unclass(x), stringsAsFactors = FALSE)), ...)
  if (nrow(x) > 6L) cat("...\n")
  invisible(x)
}

#' Hash strings to integers
#'
#' The 32-bit FNV-1a hash of each string with its top bit cleared: a stable
#' integer from 0 to 2147483647, for use as a compact key (for example the
#' `key` of [counts_add()]).
#'
#' @param x A character vector or factor.
#' @param utf8 Hash the UTF-8 form of each string (the default), so that the
#'   same text gives the same number whatever its declared encoding. With
#'   `FALSE` the bytes are hashed as R holds them.
#' @return An integer vector of the length of `x`; `NA` for missing strings.
#' @examples
#' hash_strings(c("", "abc", NA))
#' @export
hash_strings <- function(x, utf8 = TRUE) {
  call <- sys.call()
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x)) abort(sprintf("`x` must be a character vector, not %s", describe(x)), call)
  if (scalar_flag(utf8, "utf8", call)) x <- enc2utf8(x)
  native(cpp_hash_strings(x), call, "hash the strings")
}

#' Find records seen before
#'
#' A seen set remembers the fingerprints of the records it has been shown, so
#' that records already met, in the same batch or an earlier one, can be
#' flagged. It lives as long as the R object (it is not saved to files).
#'
#' @return `seen_set()`: an empty seen set, an object of class
#'   `vantrel_seen_set`.
#' @examples
#' seen <- seen_set()
#' batch1 <- data.frame(id = c("a", "b", "a"))
#' batch2 <- data.frame(id = c("c", "b"))
#' seen_mark(seen, batch1)
#' seen_mark(seen, batch2)
#' seen
#' @export
seen_set <- function() {
  structure(list(handle = native(cpp_seen_new(), sys.call(), "make the seen set")),
            class = "vantrel_seen_set")
}

#' @rdname seen_set
#' @param set A seen set made by `seen_set()`.
#' @param keys The records' keys: fingerprints made by [key_hash()], or key
#'   columns (a data frame, a list or a single vector), which are hashed with
#'   [key_hash()].
#' @return `seen_mark()`: a logical vector with one element per record, `TRUE`
#'   when its fingerprint was already in the set (the second and later copies
#'   within one batch included). The new fingerprints are added.
#' @details `seen_mark()` adds the records in order. If it stops part-way,
#'   because memory runs out or the user interrupts it (Ctrl-C), it returns
#'   nothing, but the fingerprints of the records before the point where it
#'   stopped are in the set and none after it is: the set remains usable, its
#'   printed size counts them, and marking the batch again flags those
#'   records as seen.
#' @export
seen_mark <- function(set, keys) {
  call <- sys.call()
  handle <- check_object(set, "vantrel_seen_set", "set", "seen_set", call)
  if (!inherits(keys, "vantrel_fingerprint")) keys <- fingerprints(list(keys), call)
  native(cpp_seen_mark(handle, keys$h1, keys$h2, keys$h3, keys$h4), call,
         "mark the fingerprints in the seen set")
}

#' @export
print.vantrel_seen_set <- function(x, ...) {
  if (!handle_is_valid(x$handle)) {
    cat("<seen set; not valid (restored from a file); make a new one with seen_set()>\n")
    return(invisible(x))
  }
  size <- native(cpp_seen_size(x$handle), sys.call(), "describe the seen set")
  cat(sprintf("<seen set of %s record fingerprints>\n", format_count(size)))
  invisible(x)
}

# Whether each fingerprint is in `set`, which is not changed.
seen_contains <- function(set, keys, call) {
  native(cpp_seen_contains(set$handle, keys$h1, keys$h2, keys$h3, keys$h4), call,
         "look up the fingerprints in the seen set")
}

# Every fingerprint of `from` added to `set`: all of them, or none when it
# fails (memory) or is interrupted.
seen_merge <- function(set, from, call) {
  native(cpp_seen_merge(set$handle, from$handle), call, "add the run's records to the seen set")
  invisible(set)
}
