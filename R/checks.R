# Argument checks and coercion shared by the exported functions, and the one
# way their errors are raised. Every error has class "vantrel_error" (then a
# more specific class where a caller may want to tell failures apart), the
# exported function's call, so the user sees their own call, and a message in
# the user's terms naming the argument.

abort <- function(message, call, class = NULL, parent = NULL) {
  fields <- list(message = message, call = call)
  if (!is.null(parent)) fields$parent <- parent
  stop(structure(class = c("vantrel_error", class, "error", "condition"), fields))
}

# Runs a routine wrapper and re-raises its failure as a vantrel_error in the
# exported function's call, the routine's condition kept as `parent`. The
# routine speaks of its own arguments; the user is told what could not be
# done (`what`, as in "index the reference points") and, where R can tell,
# why. Our own errors, raised while the arguments are evaluated, pass
# unchanged; interrupts are not errors and pass too. `path`: the file of a
# counts routine. `hint`: what to change when memory runs out.
native <- function(expr, call, what, path = NULL, hint = NULL) {
  tryCatch(expr, error = function(cnd) {
    if (inherits(cnd, "vantrel_error")) stop(cnd)
    text <- conditionMessage(cnd)
    if (is_memory_failure(cnd))
      abort(paste0("not enough memory to ", what, if (length(hint)) paste0("; ", hint)),
            call, "vantrel_memory_error", cnd)
    if (!is.null(path) && grepl("^(could not|cannot) (read|write) ", text))
      abort(sprintf("could not %s (%s)", what, file_problem(path, text)), call,
            "vantrel_file_error", cnd)
    abort(sprintf("could not %s: %s", what, text), call, parent = cnd)
  })
}

is_memory_failure <- function(cnd) {
  inherits(cnd, c("std::bad_alloc", "std::length_error")) ||
    grepl("^cannot allocate|memory exhausted", conditionMessage(cnd))
}

# Why a counts file could not be read or written, as far as R can tell. The
# routine says "cannot" when the file would not open, "could not" when
# reading or writing it failed.
file_problem <- function(path, text) {
  writing <- grepl("write ", text, fixed = TRUE)
  opened <- startsWith(text, "could not")
  folder <- dirname(path)
  if (dir.exists(path)) return("it is a folder")
  if (!writing) {
    if (!file.exists(path)) return("no such file")
    if (!opened) return("no permission to read it")
    return("it is not a counts file, or it is damaged or cut short")
  }
  if (!dir.exists(folder)) return(sprintf("folder %s does not exist", folder))
  if (!opened) return("it cannot be created there: check the permissions")
  "the disk may be full"
}

# "a numeric vector", "NULL", "a data frame", "a counts store", ...
describe <- function(x) {
  if (is.null(x)) return("NULL")
  known <- c(vantrel_point_index = "a point index",
             vantrel_polygon_index = "a polygon index",
             vantrel_counts_store = "a counts store",
             vantrel_seen_set = "a seen set",
             vantrel_fingerprint = "a set of key fingerprints",
             data.frame = "a data frame", factor = "a factor",
             Date = "a Date vector", POSIXct = "a date-time vector")
  hit <- intersect(class(x), names(known))
  if (length(hit)) return(known[[hit[1]]])
  type <- switch(typeof(x), double = "numeric", integer = "integer",
                 logical = "logical", character = "character",
                 list = "list", closure = , builtin = , special = "function",
                 externalptr = "bare external pointer", typeof(x))
  article <- if (grepl("^[aeiou]", type)) "an " else "a "
  paste0(article, type, if (is.atomic(x)) " vector")
}

# Numeric input as a plain double vector. Logical input is accepted only when
# it is all NA (a column read as missing); anything else non-numeric is an
# error rather than a silent coercion.
as_numeric_arg <- function(x, arg, call) {
  if (is.double(x) && is.null(attributes(x))) return(x)
  if ((is.numeric(x) && !is.factor(x)) || (is.logical(x) && all(is.na(x))))
    return(as.double(x))
  abort(sprintf("`%s` must be a numeric vector, not %s", arg, describe(x)), call)
}

# Recycles named vectors to a common length: only length-1 arguments are
# recycled (so a length-1 and an empty argument give length 0).
recycle <- function(args, call) {
  lens <- lengths(args)
  long <- lens != 1L
  if (length(unique(lens[long])) > 1L) {
    shown <- sprintf("`%s` (length %d)", names(args)[long], lens[long])
    abort(sprintf("%s must have the same length, or length 1",
                  paste(shown, collapse = ", ")), call)
  }
  n <- if (any(long)) lens[long][1] else 1L
  lapply(args, function(v) if (length(v) == n) v else rep_len(v, n))
}

# lon and lat, coerced and recycled.
coords_arg <- function(lon, lat, call, names = c("lon", "lat")) {
  args <- list(as_numeric_arg(lon, names[1], call), as_numeric_arg(lat, names[2], call))
  names(args) <- names
  recycle(args, call)
}

# A single number; NA only when allowed.
scalar_num <- function(x, arg, call, na_ok = FALSE) {
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x)))) || is.factor(x) ||
      length(x) != 1L || (!na_ok && is.na(x)))
    abort(sprintf("`%s` must be a single number, not %s", arg,
                  if (length(x) == 1L || !is.atomic(x)) describe(x)
                  else paste0(describe(x), " of length ", length(x))), call)
  as.double(x)
}

# A single whole number within [lo, hi].
scalar_int <- function(x, arg, call, lo = -.Machine$integer.max,
                       hi = .Machine$integer.max) {
  v <- scalar_num(x, arg, call)
  if (v != round(v) || v < lo || v > hi) {
    range <- if (hi == .Machine$integer.max) sprintf("at least %d", as.integer(lo))
             else sprintf("between %d and %d", as.integer(lo), as.integer(hi))
    abort(sprintf("`%s` must be a whole number %s, not %s", arg, range, format(v)), call)
  }
  as.integer(v)
}

scalar_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    abort(sprintf("`%s` must be TRUE or FALSE", arg), call)
  x
}

# Thread counts below 1 run one thread; above max_threads() they are cut.
threads_arg <- function(threads, call) {
  v <- scalar_num(threads, "threads", call)
  if (v < 1) 1L else as.integer(min(v, .Machine$integer.max))
}

# Refuses an object of the wrong class, or one restored from a saved file,
# before its handle reaches a routine.
check_object <- function(x, class, arg, maker, call) {
  what <- describe(structure(list(), class = class))
  if (!inherits(x, class))
    abort(sprintf("`%s` must be %s made by %s(), not %s", arg, what, maker, describe(x)),
          call)
  if (!handle_is_valid(x[["handle"]]))
    abort(sprintf("`%s`, %s, was restored from a saved file and is no longer valid; %s",
                  arg, what, restored_advice[[class]]), call, "vantrel_restored_object")
  x[["handle"]]
}

restored_advice <- c(
  vantrel_point_index = "rebuild it with point_index()",
  vantrel_polygon_index = "rebuild it with polygon_index()",
  vantrel_counts_store = "keep counts across sessions with counts_save() and counts_load()",
  vantrel_seen_set = "a seen set lasts one session: make a new one with seen_set()"
)

# A handle is dead (null address) after R restores it from a saved file.
handle_is_valid <- function(handle) !identical(handle, methods::new("externalptr"))

# R completes an abbreviated argument name silently, so `dist = 2` meant as
# km would pass for `dist_m`: a distance argument must be named in full.
refuse_abbreviation <- function(call, full, unit) {
  given <- names(call)[-1L]
  if (is.null(given)) return(invisible())
  short <- given[nzchar(given) & given != full & startsWith(full, given)]
  if (length(short))
    abort(sprintf("give the distance in %s as `%s`, not `%s`", unit, full, short[1]), call)
}

# Reference coordinates, point or vertex, whose latitudes are often beyond
# +-90 are not longitude and latitude in degrees: swapped when every
# longitude lies within +-90, projected (or otherwise not degrees) when not.
# "Often" is a tenth of the finite pairs, so that a few typos pass.
check_degrees <- function(lon, lat, what, call, names = c("lon", "lat")) {
  ok <- is.finite(lon) & is.finite(lat)
  n <- sum(ok)
  beyond <- sum(abs(lat[ok]) > 90)
  if (n == 0L || beyond < 0.1 * n) return(invisible())
  head <- sprintf("%s of %s %s have a latitude beyond +-90", format_count(beyond),
                  format_count(n), what)
  if (all(abs(lon[ok]) <= 90))
    abort(sprintf("%s while every longitude lies within +-90: %s and %s look swapped",
                  head, names[1], names[2]), call)
  abort(sprintf("%s: they do not look like longitude and latitude in degrees", head), call)
}

# A column of a data frame, named by a single string.
column_of <- function(x, column, call) {
  if (!column %in% names(x)) {
    shown <- setdiff(names(x), attr(x, "sf_column"))
    abort(sprintf("column %s not found; columns: %s", column,
                  paste(c(utils::head(shown, 20L), if (length(shown) > 20L) "..."),
                        collapse = ", ")), call)
  }
  x[[column]]
}

# Missing groups: NA, and the empty string (a blank cell of a table).
missing_group <- function(group) {
  blank <- if (is.character(group) || is.factor(group)) !is.na(group) & group == ""
           else FALSE
  is.na(group) | blank
}

# Group layout for the routines that take group offsets: the positions in
# group order (stable within a group, groups in order of first appearance),
# the offsets `start` and the group sizes. Points of a missing group, and
# those with `keep` FALSE, are left out of `order`.
group_layout <- function(group, n, call, arg = "group", keep = NULL) {
  if (is.null(group)) {
    ord <- if (is.null(keep)) seq_len(n) else which(keep)
    return(list(order = ord, start = c(0L, length(ord)), sizes = length(ord)))
  }
  if (!is.atomic(group))
    abort(sprintf("`%s` must be a vector, not %s", arg, describe(group)), call)
  if (length(group) == 1L && n != 1L) group <- rep_len(group, n)
  if (length(group) != n)
    abort(sprintf("`%s` must have one value per point (%d), not %d", arg, n,
                  length(group)), call)
  code <- match(group, unique(group), incomparables = NA)
  code[missing_group(group)] <- NA_integer_
  if (!is.null(keep)) code[!keep] <- NA_integer_
  keep <- which(!is.na(code))
  ord <- keep[order(code[keep], method = "radix")]
  sizes <- tabulate(code[ord], nbins = max(0L, code, na.rm = TRUE))
  sizes <- sizes[sizes > 0L]
  list(order = ord, start = c(0L, cumsum(sizes)), sizes = sizes)
}

# Puts values computed in group order back into the caller's order; points
# left out (NA group) get `fill`.
unsort <- function(values, order, n, fill) {
  out <- rep(fill, n)
  out[order] <- values
  out
}

format_count <- function(n) formatC(n, format = "d", big.mark = ",")

# sf input must be longitude and latitude on WGS 84 (axis order does not
# matter: EPSG:4326 and OGC:CRS84 both pass); anything else is refused with
# the fix. An object without a CRS passes on trust: its coordinates are
# checked later. `what` names what needs the degrees.
check_crs <- function(x, arg, what, call) {
  if (requireNamespace("sf", quietly = TRUE)) {
    crs <- sf::st_crs(x)
    if (is.na(crs) || crs == sf::st_crs(4326)) return(invisible())
    label <- crs$input
    if (!is.null(crs$Name) && !identical(crs$Name, label) && !identical(crs$Name, "unknown"))
      label <- sprintf("%s (%s)", label, crs$Name)
  } else {
    label <- attr(x, "crs")$input
    if (is.null(label) || is.na(label) || label %in% c("EPSG:4326", "OGC:CRS84"))
      return(invisible())
  }
  abort(sprintf(paste("`%s` is in the CRS %s; %s needs longitude and",
                      "latitude on WGS 84 (EPSG:4326): transform it with",
                      "sf::st_transform(%s, 4326)"), arg, label, what, arg),
        call, "vantrel_crs_error")
}
