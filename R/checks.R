# Argument checks and coercion shared by the exported functions. Each check
# raises an error of class "vantrel_error" whose call is the exported
# function's call, so the user sees their own call and a message naming the
# argument.

abort <- function(message, call) {
  stop(structure(class = c("vantrel_error", "error", "condition"),
                 list(message = message, call = call)))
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
  if (is.atomic(x)) paste0("a ", type, " vector") else paste0("a ", type)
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

# Refuses an object of the wrong class before its handle reaches a routine.
check_object <- function(x, class, arg, maker, call) {
  if (!inherits(x, class))
    abort(sprintf("`%s` must be %s made by %s(), not %s", arg,
                  describe(structure(list(), class = class)), maker, describe(x)),
          call)
  x[["handle"]]
}

# A handle is dead (null address) after R restores it from a saved file.
handle_is_valid <- function(handle) !identical(handle, methods::new("externalptr"))

# Group layout for the routines that take group offsets: the positions in
# group order (stable within a group, groups in order of first appearance),
# the offsets `start` and the group sizes. Points of an NA group are left
# out of `order`.
group_layout <- function(group, n, call, arg = "group") {
  if (is.null(group)) {
    return(list(order = seq_len(n), start = c(0L, n), sizes = n))
  }
  if (is.list(group) && !is.data.frame(group))
    abort(sprintf("`%s` must be a vector, not %s", arg, describe(group)), call)
  if (length(group) == 1L && n != 1L) group <- rep_len(group, n)
  if (length(group) != n)
    abort(sprintf("`%s` must have one value per point (%d), not %d", arg, n,
                  length(group)), call)
  code <- match(group, unique(group), incomparables = NA)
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
