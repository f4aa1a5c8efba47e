#' The report of a screening
#'
#' What [screen_records()] found, for reading and showing: `print()` says how
#' many records were screened and flagged and how many each test flagged;
#' `summary()` gives the per-test table (flagged, passed, not tested, share
#' flagged), and with labelled records ([simulate_records()]) also what each
#' test caught; `plot()` draws the records on a map of the reference's
#' countries, coloured by the first flag they raised (for a page to read and
#' explore, see [screen_report()]); `as.data.frame()` gives a plain data frame; and
#' `clean_records()` the records that no test flagged.
#'
#' @param x,object A result of [screen_records()].
#' @param fault For `summary()`: the true fault of each record, when known
#'   (for example the `fault` column of [simulate_records()]): a test's name
#'   for a record with the fault that test targets, `"none"` for a clean
#'   record. Adds the columns `injected`, `caught`, `caught_pct`,
#'   `other_faults` (records of another fault it flagged), `false_alarms` and
#'   `false_alarm_pct` (clean records it flagged, share of the clean ones).
#' @param keep_flags For `clean_records()`: keep the flag columns.
#' @param tests For `clean_records()`: the tests whose flags count (names of
#'   [screening_tests()] that ran); by default all, so that a record flagged
#'   by any test goes. `tests = c("invalid", "zero", "sea")` keeps records
#'   that only other tests flagged. For `plot()`: the tests to colour by, a
#'   subset of the result's tests (by default all); a record that none of
#'   them flagged is drawn as not flagged. The legend gives two counts per
#'   test: the records for which it is the first flag (their colour) and all
#'   records it flagged, as `summary()` counts them. Each test has its own
#'   colour and symbol, told apart with the common forms of colour blindness.
#' @param by For `summary()`: a column of the records (any, such as
#'   `"datasetKey"` or `"species"`) to count per group instead: one row per
#'   value with the records, those flagged and the flags of each test.
#' @param main,cex For `plot()`: the title (by default the number of records)
#'   and the size of the points (by default smaller for more records).
#' @param xlim,ylim For `plot()`: the longitudes and latitudes to show. By
#'   default the extent of the drawn records with a margin, and the whole
#'   world only when they span most of it.
#' @param n For `print()`: how many records to show after the counts: their
#'   mapped columns (species, coordinates, country, date) and the tests that
#'   flagged them; `0` prints the counts only.
#' @param ... Passed on: to [print.data.frame()] by the print methods, to
#'   [as.data.frame()], or to [graphics::plot.window()] by `plot()`.
#' @return `print()` and `plot()`: `x`, invisibly. `summary()`: a data frame
#'   of class `summary.vantrel_screen` with one row per test; with `by`, of
#'   class `summary_by.vantrel_screen` with one row per group and the columns
#'   `by`, `records`, `flagged` and one per test (its flags in the group). `as.data.frame()`:
#'   a data frame. `clean_records()`: the records without a flag, in the class
#'   of the input (data frame, data.table, tibble or sf), without the flag
#'   columns unless `keep_flags`.
#' @examples
#' records <- simulate_records(3000, seed = 2)
#' res <- screen_records(records)
#' res
#' summary(res)
#' summary(res, fault = res$fault)
#' summary(res, by = "datasetKey")
#' print(res, n = 0)
#' nrow(clean_records(res, tests = c("invalid", "zero", "sea")))
#' plot(res)
#' plot(res, xlim = c(-10, 30), ylim = c(35, 60), tests = c("sea", "country"))
#' nrow(clean_records(res))
#' @name screen_result
#' @md
NULL

# The tests of a result, from its flag columns, in pipeline order.
result_tests <- function(x) {
  tests <- sub("^flag_", "", grep("^flag_", names(x), value = TRUE))
  all <- screening_tests()
  all[all %in% tests]
}

flag_matrix <- function(x, tests = result_tests(x)) {
  m <- vapply(tests, function(t) as.logical(x[[paste0("flag_", t)]]), logical(nrow(x)))
  if (!is.matrix(m)) m <- matrix(m, nrow = nrow(x), dimnames = list(NULL, tests))
  m
}

#' @rdname screen_result
#' @export
#' @md
print.vantrel_screen <- function(x, ..., n = 6L) {
  tests <- result_tests(x)
  if (!length(tests)) return(NextMethod())
  n <- scalar_int(n, "n", sys.call(), lo = 0L)
  rows <- nrow(x)
  m <- flag_matrix(x, tests)
  flagged <- sum(any_flag(m))
  cat(sprintf("<screened records: %s records, %s flagged (%s)>\n", format_count(rows),
              format_count(flagged), format_share(flagged, rows)))
  per_test <- sprintf("%s %s", tests, format_count(as.integer(colSums(m, na.rm = TRUE))))
  cat(wrap_items("flagged by test: ", per_test), sep = "\n")
  print_skipped(attr(x, "screen")$skipped)
  if (n == 0L || rows == 0L) return(invisible(x))
  # The first records: what was screened (the mapped columns) and what
  # they raised, not every column of the download.
  shown <- shown_records(x, seq_len(min(n, rows)), m)
  print(shown, ...)
  if (rows > n)
    cat(sprintf("# ... and %s more records; summary() gives the table per test, screen_reasons() why\n",
                format_count(rows - n)))
  invisible(x)
}

# Rows `i` of a result as print() shows them: the mapped species,
# coordinates, country and date, and the tests that flagged each.
shown_records <- function(x, i, m) {
  plan <- attr(x, "screen")$plan
  cols <- plan$columns
  out <- data.frame(row.names = i)
  for (role in c("species", "lon", "lat", "country", "date")) {
    col <- cols[[role]]
    if (!is.null(col) && col %in% names(x)) out[[col]] <- x[[col]][i]
  }
  if (isTRUE(plan$sf_input)) {
    xy <- plot_coords(x)
    out$lon <- xy$lon[i]
    out$lat <- xy$lat[i]
  }
  hit <- m[i, , drop = FALSE] %in% TRUE
  dim(hit) <- c(length(i), ncol(m))
  out$flags <- apply(hit, 1, function(h) paste(colnames(m)[h], collapse = ","))
  out
}

# Items after a lead, as lines of at most the console width, never breaking
# an item.
wrap_items <- function(lead, items, width = getOption("width", 80L)) {
  lines <- character()
  line <- lead
  for (i in seq_along(items)) {
    piece <- paste0(items[i], if (i < length(items)) "," else "")
    if (nchar(line) + nchar(piece) + 1L > width && nchar(line) > nchar(lead)) {
      lines <- c(lines, line)
      line <- paste0("  ", piece)
    } else {
      line <- if (line == lead) paste0(line, piece) else paste(line, piece)
    }
  }
  c(lines, line)
}

# Records with at least one flag TRUE.
any_flag <- function(m) rowSums(m & !is.na(m), na.rm = TRUE) > 0

# The `flagged` column from the flag columns (a list of n-long logicals).
any_true <- function(flags, n) {
  if (length(flags)) Reduce(`|`, lapply(flags, `%in%`, TRUE)) else logical(n)
}

print_skipped <- function(skipped) {
  if (length(skipped))
    cat(strwrap(sprintf("skipped: %s", paste(sprintf("%s (%s)", names(skipped), skipped),
                                            collapse = "; ")), exdent = 2,
                width = getOption("width")), sep = "\n")
}

# The first test (in pipeline order) that flagged each record, or "clean".
first_flag <- function(m) {
  first <- rep("clean", nrow(m))
  for (t in rev(colnames(m))) first[m[, t] %in% TRUE] <- t
  first
}

format_share <- function(k, n) if (length(n) && n > 0) sprintf("%.2f %%", 100 * k / n) else "-"

#' @rdname screen_result
#' @export
#' @md
summary.vantrel_screen <- function(object, fault = NULL, by = NULL, ...) {
  tests <- result_tests(object)
  m <- flag_matrix(object, tests)
  n <- nrow(object)
  if (!is.null(by)) return(summary_by(object, by, m, sys.call()))
  count <- function(v) as.integer(colSums(v, na.rm = TRUE))
  out <- data.frame(test = tests, flagged = count(m), passed = count(!m),
                    not_tested = count(is.na(m)), row.names = NULL)
  out$share_pct <- if (n) round(100 * out$flagged / n, 2) else NA_real_
  if (!is.null(fault)) {
    if (length(fault) != n)
      abort(sprintf("`fault` must have one label per record (%d), not %d", n, length(fault)),
            sys.call())
    fault <- as.character(fault)
    clean <- fault %in% "none"
    hit <- m %in% TRUE
    dim(hit) <- dim(m)
    target <- vapply(tests, function(t) fault %in% t, logical(n))
    if (!is.matrix(target)) target <- matrix(target, nrow = n)
    out$injected <- count(target)
    out$caught <- count(hit & target)
    out$caught_pct <- ifelse(out$injected > 0, round(100 * out$caught / out$injected, 1), NA)
    out$other_faults <- count(hit & !target & !clean)
    out$false_alarms <- count(hit & clean)
    out$false_alarm_pct <- if (any(clean)) round(100 * out$false_alarms / sum(clean), 3) else NA
  }
  attr(out, "records") <- n
  attr(out, "flagged") <- sum(any_flag(m))
  class(out) <- c("summary.vantrel_screen", "data.frame")
  out
}

#' @export
#' @md
print.summary.vantrel_screen <- function(x, ...) {
  n <- attr(x, "records")
  cat(sprintf("Screening of %s records: %s flagged (%s)\n", format_count(n),
              format_count(attr(x, "flagged")), format_share(attr(x, "flagged"), n)))
  print(structure(x, class = "data.frame"), row.names = FALSE, ...)
  invisible(x)
}

# summary(by =): per group, the records, those flagged and the flags of
# each test. Groups in sorted order, a missing value last.
summary_by <- function(x, by, m, call) {
  if (!is.character(by) || length(by) != 1L || is.na(by))
    abort(sprintf("`by` must be a column name (a string), not %s", describe(by)), call)
  if (!by %in% names(x)) {
    cols <- setdiff(names(x), c(colnames(m), "flagged"))
    alike <- cols[utils::adist(tolower(by), tolower(cols))[1, ] <= 2 |
                    grepl(tolower(by), tolower(cols), fixed = TRUE)]
    abort(sprintf("`by`: column %s not found%s", by,
                  if (length(alike)) sprintf("; did you mean %s?", paste(alike, collapse = " or "))
                  else ""), call, "vantrel_column_error")
  }
  g <- x[[by]]
  if (inherits(g, "sfc") || is.list(g))
    abort(sprintf("`by`: column %s holds no values to group on", by), call)
  if (is.factor(g)) g <- as.character(g)
  hit <- m %in% TRUE
  dim(hit) <- dim(m)
  colnames(hit) <- colnames(m)
  key <- factor(g, exclude = NULL)
  counts <- rowsum(cbind(records = rep(1L, nrow(m)), flagged = as.integer(any_flag(m)), hit + 0L),
                   key, reorder = TRUE)
  out <- data.frame(levels(key)[seq_len(nrow(counts))], row.names = NULL,
                    stringsAsFactors = FALSE)
  names(out) <- by
  out[[by]] <- unique(g)[match(levels(key), as.character(unique(g)))][seq_len(nrow(out))]
  for (k in colnames(counts)) out[[k]] <- as.integer(counts[, k])
  out <- out[order(is.na(out[[by]])), , drop = FALSE]
  row.names(out) <- NULL
  attr(out, "by") <- by
  attr(out, "records") <- nrow(x)
  attr(out, "flagged") <- sum(any_flag(m))
  class(out) <- c("summary_by.vantrel_screen", "data.frame")
  out
}

#' @export
#' @md
print.summary_by.vantrel_screen <- function(x, ...) {
  n <- attr(x, "records")
  cat(sprintf("Screening of %s records by %s: %s groups, %s flagged (%s)\n", format_count(n),
              attr(x, "by"), format_count(nrow(x)), format_count(attr(x, "flagged")),
              format_share(attr(x, "flagged"), n)))
  print(structure(x, class = "data.frame"), row.names = FALSE, ...)
  invisible(x)
}

#' @rdname screen_result
#' @export
#' @md
as.data.frame.vantrel_screen <- function(x, ...) {
  as.data.frame(as_input_class(x), ...)
}

#' @rdname screen_result
#' @export
#' @md
clean_records <- function(x, tests = NULL, keep_flags = FALSE) {
  call <- sys.call()
  if (!inherits(x, "vantrel_screen") || is.null(x[["flagged"]]))
    abort(sprintf("`x` must be a result of screen_records(), not %s", describe(x)), call)
  keep_flags <- scalar_flag(keep_flags, "keep_flags", call)
  ran <- result_tests(x)
  if (is.null(tests)) {
    bad <- !x[["flagged"]]
  } else {
    if (!is.character(tests) || !length(tests) || anyNA(tests))
      abort(sprintf("`tests` must be test names, not %s", describe(tests)), call)
    unknown <- setdiff(tests, screening_tests())
    if (length(unknown))
      abort(sprintf("unknown test %s; the tests are %s", paste(unknown, collapse = ", "),
                    paste(screening_tests(), collapse = ", ")), call)
    absent <- setdiff(tests, ran)
    if (length(absent))
      abort(sprintf("test %s did not run on these records; they ran %s",
                    paste(absent, collapse = ", "), paste(ran, collapse = ", ")), call)
    bad <- !any_flag(flag_matrix(x, ran[ran %in% tests]))
  }
  rows <- which(bad)
  y <- if (keep_flags) x else strip_screen(x)
  if (!keep_flags) y <- as_input_class(y)
  if (inherits(y, "data.table")) y[rows] else y[rows, , drop = FALSE]
}

# Colour and symbol of each test, on the map and in the page: Paul Tol's
# colour-blind-safe sets (bright, muted, vibrant), each test its own colour,
# and a symbol of its own among those sharing a shade, so that no two tests
# look alike in any of the common colour blindnesses.
flag_style <- data.frame(
  test = c("clean", "invalid", "zero", "equal", "swapped", "capital", "centroid", "institution",
           "sea", "country", "uncertainty", "basis", "gbif", "duplicate", "outlier", "rounded",
           "date", "date_spike"),
  colour = c("#BBBBBB", "#332288", "#EE7733", "#009988", "#CC3311", "#EE3377", "#AA4499",
             "#882255", "#0077BB", "#DDCC77", "#88CCEE", "#117733", "#999933", "#777777",
             "#CC6677", "#44AA99", "#33BBEE", "#000000"),
  pch = c(16L, 4L, 15L, 17L, 18L, 16L, 15L, 17L, 16L, 16L, 1L, 15L, 17L, 3L, 16L, 0L, 18L, 8L),
  stringsAsFactors = FALSE)

flag_colour <- function(test) {
  col <- flag_style$colour[match(test, flag_style$test)]
  ifelse(is.na(col), "#555555", col)
}
flag_pch <- function(test) {
  pch <- flag_style$pch[match(test, flag_style$test)]
  ifelse(is.na(pch), 16L, pch)
}
place_tests <- c("zero", "equal", "swapped", "capital", "centroid", "institution", "sea",
                 "country", "outlier")

#' @rdname screen_result
#' @export
#' @md
plot.vantrel_screen <- function(x, ..., main = NULL, cex = NULL, xlim = NULL, ylim = NULL,
                                tests = NULL) {
  call <- sys.call()
  all_tests <- result_tests(x)
  tests <- plot_tests(tests, all_tests, call)
  xlim <- plot_range(xlim, "xlim", c(-180, 180), call)
  ylim <- plot_range(ylim, "ylim", c(-90, 90), call)
  n <- nrow(x)
  m <- flag_matrix(x, tests)
  first <- first_flag(m)
  xy <- plot_coords(x, attr(x, "screen")$plan, call)
  ok <- valid_coords(xy$lon, xy$lat)
  ref <- attr(x, "screen")$plan$reference
  if (is.null(ref)) ref <- reference_data()
  box <- map_extent(xy$lon[ok], xy$lat[ok])
  if (is.null(xlim)) xlim <- box[1:2]
  if (is.null(ylim)) ylim <- box[3:4]

  old <- graphics::par(mar = c(0.5, 0.5, 2.5, 12), xpd = FALSE)
  on.exit(graphics::par(old))
  graphics::plot.new()
  graphics::plot.window(xlim = xlim, ylim = ylim, asp = 1, ...)
  draw_countries(country_rings(ref$countries))
  scale <- if (is.null(cex)) max(sqrt(2e4 / max(n, 1)), 0.35) else cex
  drawn <- c("clean", setdiff(tests, place_tests), rev(intersect(place_tests, tests)))
  for (f in drawn) {
    i <- ok & first == f
    if (!any(i)) next
    big <- f %in% place_tests
    col <- flag_colour(f)
    if (f == "clean") col <- grDevices::adjustcolor(col, 0.45)
    graphics::points(xy$lon[i], xy$lat[i], pch = flag_pch(f), col = col,
                     cex = min(1, (if (big) 0.6 else 0.35) * scale))
  }
  tab <- legend_counts(m, first)
  labels <- legend_labels(tab, identical(tests, all_tests),
                          vapply(tab$test, function(f) sum(first == f & !ok), 0))
  usr <- graphics::par("usr")
  graphics::legend(usr[2] + 0.01 * diff(usr[1:2]), usr[4], legend = labels,
                   col = flag_colour(tab$test), pch = flag_pch(tab$test), pt.cex = 1, cex = 0.75,
                   bty = "n", xpd = NA, title = "first flag / any flag")
  if (is.null(main))
    main <- sprintf("%s records, %s flagged", format_count(n), format_count(sum(first != "clean")))
  graphics::title(main = main, cex.main = 1)
  invisible(x)
}

# Per test (after "clean", the records none of them flagged): the records of
# which it is the first flag, and all it flagged.
legend_counts <- function(m, first = first_flag(m)) {
  tests <- colnames(m)
  data.frame(test = c("clean", tests),
             first = vapply(c("clean", tests), function(f) sum(first == f), 0, USE.NAMES = FALSE),
             any = c(NA, as.double(colSums(m, na.rm = TRUE))), stringsAsFactors = FALSE)
}

# "test  first / any" per test, and the records not drawn (no coordinates).
legend_labels <- function(tab, all_tests, not_drawn) {
  labels <- sprintf("%s  %s / %s", tab$test, format_count(tab$first), format_count(tab$any))
  labels[1] <- sprintf("%s  %s", if (all_tests) "not flagged" else "none of these",
                       format_count(tab$first[1]))
  some <- not_drawn > 0
  labels[some] <- paste0(labels[some], " (", format_count(not_drawn[some]), " not drawn)")
  labels
}

plot_tests <- function(tests, all_tests, call) {
  if (is.null(tests)) return(all_tests)
  if (!is.character(tests) || !length(tests) || anyNA(tests))
    abort(sprintf("`tests` must be names of tests of the result, not %s", describe(tests)), call)
  bad <- setdiff(tests, all_tests)
  if (length(bad))
    abort(sprintf("`tests`: %s %s not in the result; its tests are %s",
                  paste(bad, collapse = ", "), if (length(bad) > 1L) "are" else "is",
                  paste(all_tests, collapse = ", ")), call)
  all_tests[all_tests %in% tests]
}

plot_range <- function(v, arg, bounds, call) {
  if (is.null(v)) return(NULL)
  if (!is.numeric(v) || length(v) != 2L || anyNA(v) || v[1] >= v[2] ||
      v[1] < bounds[1] || v[2] > bounds[2])
    abort(sprintf("`%s` must be two increasing numbers from %g to %g, not %s", arg, bounds[1],
                  bounds[2], if (is.numeric(v)) paste(format(v), collapse = ", ") else describe(v)),
          call)
  v
}

# The extent to show points in (lon min, max, lat min, max): theirs with a
# margin of a tenth (at least 2 degrees), at least 10 degrees across, and
# the inhabited world when they span most of it.
map_extent <- function(lon, lat) {
  world <- c(-180, 180, -60, 85)
  ok <- is.finite(lon) & is.finite(lat)
  if (!any(ok)) return(world)
  pad <- function(r, lo, hi) {
    mid <- mean(r)
    half <- max(diff(r) * 0.6, diff(r) / 2 + 2, 5)
    c(max(lo, mid - half), min(hi, mid + half))
  }
  x <- pad(range(lon[ok]), -180, 180)
  y <- pad(range(lat[ok]), -90, 90)
  if (diff(x) > 270) return(c(-180, 180, min(world[3], y[1]), max(world[4], y[2])))
  c(x, y)
}

# The rings of the countries as one polygon() call (NA between rings).
draw_countries <- function(countries) {
  s <- countries$ring_start
  nv <- length(countries$x)
  gap <- s[-c(1L, length(s))]
  pos <- seq_len(nv) + findInterval(seq_len(nv) - 1L, gap)
  xs <- ys <- rep(NA_real_, nv + length(gap))
  xs[pos] <- countries$x
  ys[pos] <- countries$y
  graphics::polygon(xs, ys, col = "grey93", border = "grey70", lwd = 0.4)
}

plot_coords <- function(x, plan, call) {
  if (inherits(x, "sf")) {
    xy <- sf_coordinates(x, call)
    return(list(lon = xy[, 1], lat = xy[, 2]))
  }
  lon_col <- if (!is.null(plan)) plan$columns$lon else "decimalLongitude"
  lat_col <- if (!is.null(plan)) plan$columns$lat else "decimalLatitude"
  list(lon = suppressWarnings(parse_number(x[[lon_col]], lon_col, call)),
       lat = suppressWarnings(parse_number(x[[lat_col]], lat_col, call)))
}
