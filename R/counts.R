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
#' # the file keeps the key texts' hashes: name the candidates to see them
#' identical(counts_table(counts_load(path), keys = c("survey-a", "survey-b")),
#'           counts_table(store))
#' @export
counts_store <- function(cap = 100L) {
  call <- sys.call()
  cap <- scalar_int(cap, "cap", call, lo = 0L)
  new_counts_store(native(cpp_counts_new(cap), call, "make the counts store"), cap)
}

# The store object: the handle, its cap, and the key texts given to
# counts_add() in this session (the counts file holds only their hashes).
new_counts_store <- function(handle, cap) {
  texts <- new.env(parent = emptyenv())
  texts$text <- character()
  structure(list(handle = handle, cap = cap, texts = texts), class = "vantrel_counts_store")
}

#' Add records to a counts store
#'
#' @param store A counts store made by [counts_store()] or [counts_load()].
#' @param group Group of each record: a character vector or factor (missing
#'   values, `NA` or an empty string, are an error); recycled.
#' @param key Key of each record: whole numbers from 0 to 2147483647, or a
#'   character vector or factor, whose strings are turned into such numbers by
#'   [hash_strings()] (two strings may, rarely, share a number); recycled. The
#'   store remembers such texts for the rest of the session, so that
#'   [counts_table()] can show them.
#' @param lon,lat Optional coordinates of each record, for the group's sample of
#'   distinct coordinate pairs; recycled.
#' @return Invisibly, a logical vector with one element per record: `TRUE`
#'   when its (group, key) combination was not in the store before it.
#' @details A missing group or key anywhere in the batch is an error before
#'   any record is added: the store stays as it was. Otherwise records are
#'   added in order, each one completely (its group, its count and its
#'   coordinate pair) or not at all: if the call stops part-way, because
#'   memory runs out or the user interrupts it (Ctrl-C), the records before
#'   the point where it stopped stay added and none after it is, as
#'   [counts_table()] then shows; the store remains usable. Group names are
#'   taken in UTF-8, so the same name in another encoding is the same group.
#' @examples
#' store <- counts_store()
#' new <- counts_add(store, group = "a", key = c(1, 1, 2))
#' new
#' @export
counts_add <- function(store, group, key, lon = NULL, lat = NULL) {
  call <- sys.call()
  handle <- check_object(store, "vantrel_counts_store", "store", "counts_store", call)
  group <- enc2utf8(group_strings(group, call))
  if (is.factor(key)) key <- as.character(key)
  texts <- if (is.character(key)) enc2utf8(key)
  key <- counts_key(texts %||% key, call)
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
  # Before the records: those added before a failing one keep their texts.
  if (length(texts)) remember_texts(store$texts, texts)
  invisible(native(cpp_counts_add(handle, args$group, args$key, lon, lat), call,
                   "add the records to the counts store"))
}

# Adds the texts not yet known, in order of first appearance.
remember_texts <- function(env, texts) {
  texts <- unique(texts)
  new <- texts[is.na(match(texts, env$text))]
  if (length(new)) env$text <- c(env$text, new)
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
#' @param keys Optional candidate texts of the keys (a character vector or
#'   factor), for example the names of all data sets: a key that is the hash
#'   of one of them is shown as that text.
#' @return `counts_groups()`: a data frame with one row per group, in order of
#'   first appearance: `group` (name) and `points` (distinct coordinate pairs
#'   kept). `counts_table()`: a data frame with one row per (group, key)
#'   combination, ordered by group (first appearance) and key: `group`, `key`
#'   (the number the key is stored as), `count` (records added) and
#'   `key_text`.
#' @details A key given to [counts_add()] as text is stored as its hash
#'   ([hash_strings()]). `key_text` gives the text back where it is known: from
#'   `keys`, or from the texts this store object was given by [counts_add()]
#'   in this session (the counts file keeps only the hashes, so a store read
#'   by [counts_load()] knows none until it is given more). Keys given as
#'   numbers, and keys whose text is not known, have `NA` as `key_text`. When
#'   two known texts share a hash, `key_text` shows the first (from `keys`
#'   before the remembered ones) and a warning names them.
#' @examples
#' store <- counts_store()
#' counts_add(store, c("b", "a", "b"), key = c("ds-02", "ds-01", "ds-02"), lon = 1:3, lat = 0)
#' counts_groups(store)
#' counts_table(store)
#' # after a save and a load the texts are gone; give the candidates
#' path <- counts_save(store, tempfile(fileext = ".vtc"))
#' counts_table(counts_load(path), keys = c("ds-01", "ds-02", "ds-03"))
#' @export
counts_groups <- function(store) {
  call <- sys.call()
  handle <- check_object(store, "vantrel_counts_store", "store", "counts_store", call)
  res <- native(cpp_counts_groups(handle), call, "list the counts store")
  data.frame(group = as_text(res$name), points = res$points, stringsAsFactors = FALSE)
}

#' @rdname counts_groups
#' @export
counts_table <- function(store, keys = NULL) {
  call <- sys.call()
  handle <- check_object(store, "vantrel_counts_store", "store", "counts_store", call)
  if (is.factor(keys)) keys <- as.character(keys)
  if (!is.null(keys)) {
    if (!is.character(keys))
      abort(sprintf("`keys` must be a character vector of key texts, not %s", describe(keys)), call)
    keys <- enc2utf8(keys[!is.na(keys)])
  }
  names <- as_text(native(cpp_counts_groups(handle), call, "list the counts store")$name)
  res <- native(cpp_counts_table(handle), call, "list the counts store")
  remembered <- store$texts$text
  data.frame(group = names[res$group], key = res$key, count = res$count,
             key_text = key_texts(res$key, c(keys, remembered), call),
             stringsAsFactors = FALSE)
}

# Group names are UTF-8 when added by counts_add(); a name that is not (from
# a file written before) keeps its bytes unmarked.
as_text <- function(x) {
  utf8 <- validUTF8(x)
  Encoding(x[utf8]) <- "UTF-8"
  x
}

# The text of each key among `texts` (the first of equal hashes), or NA.
key_texts <- function(key, texts, call) {
  texts <- unique(texts)
  hash <- native(cpp_hash_strings(texts), call, "hash the key texts")
  at <- match(key, hash)
  shared <- unique(key[!is.na(at) & key %in% hash[duplicated(hash)]])
  if (length(shared)) {
    both <- vapply(shared[seq_len(min(3L, length(shared)))], function(k)
      paste(dQuote(texts[hash == k], FALSE), collapse = " and "), character(1))
    warning(structure(class = c("vantrel_warning", "warning", "condition"), list(
      message = sprintf("%d key%s stand%s for more than one text (%s%s); `key_text` shows the first",
                        length(shared), if (length(shared) > 1) "s" else "",
                        if (length(shared) > 1) "" else "s", paste(both, collapse = "; "),
                        if (length(shared) > 3) "; ..." else ""),
      call = call)))
  }
  texts[at]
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
#' @details `counts_save()` never leaves a half-written file under `path`: it
#'   writes a temporary file in the same folder (named after the file, with
#'   `.tmp-` and six letters added), flushes it to the disk and only then puts
#'   it in the place of the old file. If the save fails (a full disk, say), the
#'   temporary file is removed and the old file stays as it was; if the R
#'   process is killed while saving, the temporary file may remain, and can be
#'   deleted. The folder must therefore take new files. A link is followed (the
#'   file it points to is replaced and the link stays), and a replaced file
#'   keeps its permissions. A path that is not a regular file (a device or a
#'   pipe) is written directly.
#'
#'   `counts_load()` reads the file once, so `path` may also be a pipe. It
#'   refuses a file that holds counts of groups it does not define. The key
#'   texts remembered by the saved store object are not in the file (see
#'   [counts_table()]).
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
  info <- native(cpp_counts_info(handle), call, paste("read counts file", path))
  new_counts_store(handle, as.integer(info$cap))
}

path_arg <- function(path, call) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    abort("`path` must be a single file path", call)
  path.expand(path)
}

#' @export
print.vantrel_counts_store <- function(x, ...) {
  if (!handle_is_valid(x$handle)) {
    cat("<counts store; not valid (restored from a file); use counts_save() and counts_load()>\n")
    return(invisible(x))
  }
  info <- native(cpp_counts_info(x$handle), sys.call(), "describe the counts store")
  cat(sprintf("<counts store of %s records in %s groups and %s (group, key) combinations; up to %s coordinate pairs kept per group>\n",
              format_count(info$records), format_count(info$groups),
              format_count(info$entries), format_count(info$cap)))
  invisible(x)
}
