#' An HTML report of a screening
#'
#' Writes one self-contained HTML page about a screening for people to read:
#' how many records were screened and flagged, each test with its count and
#' its rule in one line, tables of the data sets and species with the most
#' flagged records, a few example records of each test with their reasons,
#' and an interactive map of the flagged records, coloured by the first flag
#' they raised; a click on a record shows it with its reasons. The page
#' needs no server and no network: the map's base layer is the reference's
#' own country polygons (simplified to 0.1 degree), and the scripts and
#' styles of the map (the leaflet package) are held in the page itself.
#'
#' The map shows at most 10,000 flagged records. Above that it shows a
#' sample of 10,000, spread over the whole input (the records with the
#' lowest hash of their position), and the page says so; the examples of
#' each test are the first of its flagged records in the same order, so a
#' rare flag has its examples too. The counts and tables always cover every
#' record. The reasons are those of [screen_reasons()]. [screen_file()]
#' writes the same page for a download with `report =`, from counts per chunk
#' and a sample kept per chunk; there a duplicate's reason does not name the
#' record it copies, nor an outlier's its nearest neighbour, which may lie in
#' other chunks.
#'
#' @param res A result of [screen_records()].
#' @param file The page to write (`.html`). It is written under a temporary
#'   name in the same folder and renamed when complete, so an existing file
#'   is replaced only by a whole page.
#' @param title The page's title; by default one naming the number of
#'   records.
#' @return `file`, invisibly.
#' @seealso [plot()][screen_result] for a static map, [screen_reasons()] for
#'   the reason of every flag.
#' @examples
#' res <- screen_records(simulate_records(2000, seed = 1), progress = FALSE)
#' page <- tempfile(fileext = ".html")
#' screen_report(res, page)
#' file.size(page)
#' @export
#' @md
screen_report <- function(res, file, title = NULL) {
  call <- sys.call()
  if (!inherits(res, "vantrel_screen") || is.null(res[["flagged"]]))
    abort(sprintf("`res` must be a result of screen_records(), not %s", describe(res)), call)
  file <- check_report_file(file, "file", call)
  if (!is.null(title) && !(is.character(title) && length(title) == 1L && !is.na(title)))
    abort(sprintf("`title` must be a string, not %s", describe(title)), call)
  plan <- screening_plan(res, "res", call)
  check_result_columns(res, plan, result_tests(res), call, "res")
  part <- result_report_part(res, seq_len(nrow(res)), call)
  remove_stale(file, dirname(file))
  partial <- file.path(dirname(file), paste0(partial_prefix(file), run_tag()))
  on.exit(unlink(partial), add = TRUE)
  write_report_page(part, partial, plan, title, call)
  if (!file.rename(partial, file))
    abort(sprintf("`file`: could not rename the finished page to %s", file), call)
  invisible(file)
}

# A page path in a folder that exists and takes files.
check_report_file <- function(file, arg, call) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    abort(sprintf("`%s` must be a file path (a string), not %s", arg, describe(file)), call)
  if (dir.exists(file)) abort(sprintf("`%s`: %s is a folder; give a file path", arg, file), call)
  dir <- dirname(file)
  if (!dir.exists(dir)) abort(sprintf("`%s`: the folder %s does not exist", arg, dir), call)
  if (file.access(dir, 2L) != 0L)
    abort(sprintf("`%s`: the folder %s cannot take files (no permission to write there)", arg,
                  dir), call)
  normalizePath(file, mustWork = FALSE)
}

# The page of a report part, written to `path` (the caller's temporary
# name, renamed once whole) and checked on disk.
write_report_page <- function(part, path, plan, title, call) {
  if (is.null(title))
    title <- sprintf("Screening of %s records", format_count(part$records))
  html <- enc2utf8(standalone_html(report_body(part, plan, title), title))
  con <- checked(file(path, "wb"), path, call)
  checked({
    writeLines(html, con, useBytes = TRUE)
    close(con)
  }, path, call)
  check_size(path, sum(nchar(html, type = "bytes")) + 1, call)
  invisible(path)
}

# An htmltools document as one HTML text whose scripts and styles (the
# widget's dependencies) are inlined: the page opens from a file, offline,
# and asks for nothing else.
standalone_html <- function(body, title) {
  rendered <- htmltools::renderTags(body)
  deps <- htmltools::resolveDependencies(rendered$dependencies)
  inlined <- vapply(deps, inline_dependency, "")
  paste0("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n",
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n",
         "<title>", htmltools::htmlEscape(title), "</title>\n",
         paste(inlined, collapse = "\n"), "\n", rendered$head, "\n</head>\n<body>\n",
         rendered$html, "\n</body>\n</html>")
}

inline_dependency <- function(dep) {
  dir <- dep$src$file
  if (is.null(dir)) stop("internal: the dependency ", dep$name, " has no local files")
  if (!is.null(dep$package)) dir <- system.file(dir, package = dep$package)
  read <- function(f) paste(readLines(file.path(dir, f), warn = FALSE, encoding = "UTF-8"),
                            collapse = "\n")
  styles <- vapply(unlist(dep$stylesheet), function(f) {
    paste0("<style>", inline_css_urls(read(f), dirname(file.path(dir, f))), "</style>")
  }, "")
  scripts <- vapply(unlist(lapply(dep$script, function(s) if (is.list(s)) s$src else s)),
                    function(f) {
    # "</script" inside the code would end the element early.
    paste0("<script>", gsub("</script", "<\\/script", read(f), fixed = TRUE), "</script>")
  }, "")
  paste(c(styles, scripts), collapse = "\n")
}

# url(...) of local files in a style sheet as data: URIs.
inline_css_urls <- function(css, dir) {
  m <- gregexpr("url\\(['\"]?[^'\")]+['\"]?\\)", css)
  found <- regmatches(css, m)[[1]]
  for (u in unique(found)) {
    f <- gsub("^url\\(['\"]?|['\"]?\\)$", "", u)
    if (grepl("^(data:|#)", f)) next
    path <- file.path(dir, f)
    # base64_enc() breaks lines, which end a url() early
    data <- if (file.exists(path))
      sprintf("url(data:%s;base64,%s)", mime_type(path),
              gsub("[\r\n]", "", jsonlite::base64_enc(readBin(path, "raw", file.size(path)))))
      else "none"
    css <- gsub(u, data, css, fixed = TRUE)
  }
  css
}

mime_type <- function(path) {
  ext <- tolower(tools::file_ext(path))
  switch(ext, png = "image/png", svg = "image/svg+xml", gif = "image/gif",
         jpg = , jpeg = "image/jpeg", "application/octet-stream")
}

report_style <- "
body { font-family: system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif; margin: 1.5em auto;
  max-width: 72em; padding: 0 1em; color: #222; line-height: 1.4; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
th, td { border-bottom: 1px solid #ddd; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.swatch { display: inline-block; width: 0.8em; height: 0.8em; border-radius: 50%; margin-right: 0.4em; }
.note { color: #555; font-size: 0.9em; }
.leaflet-container { background: #dbe7f0; }
"

report_body <- function(part, plan, title) {
  tags <- htmltools::tags
  shown <- part$tests
  th <- if (is.null(plan)) list() else plan$thresholds
  share <- function(k, n) ifelse(n > 0, sprintf("%.2f %%", 100 * k / n), "-")
  test_rows <- lapply(shown, function(t) tags$tr(
    tags$td(tags$span(class = "swatch", style = sprintf("background:%s", flag_colour(t))), t),
    tags$td(class = "n", format_count(part$test_flagged[[t]])),
    tags$td(class = "n", format_count(part$test_first[[t]])),
    tags$td(test_rule_line(t, th))))
  htmltools::tagList(
    tags$style(htmltools::HTML(report_style)),
    tags$h1(title),
    tags$p(sprintf("%s records screened, %s flagged (%s) by %d test%s.",
                   format_count(part$records), format_count(part$flagged),
                   share(part$flagged, part$records), length(shown),
                   if (length(shown) == 1L) "" else "s")),
    tags$h2("Tests"),
    tags$table(tags$tr(tags$th("test"), tags$th(class = "n", "flagged"),
                       tags$th(class = "n", "first flag"), tags$th("rule")),
               test_rows),
    tags$p(class = "note", paste("flagged: records the test flagged; first flag: records for",
                                 "which it is the first test, in this order, that flagged them",
                                 "(the colour on the map).")),
    tags$h2("Map of the flagged records"),
    tags$p(class = "note", map_note(part)),
    report_map(part, plan),
    tags$h2("By data set"),
    group_table(part$by_dataset, "data set", shown),
    tags$h2("By species"),
    group_table(part$by_species, "species", shown),
    tags$h2("Examples"),
    example_tables(part, shown))
}

map_note <- function(part) {
  s <- map_sample(part)
  shown <- sum(valid_coords(s$lon, s$lat))
  lead <- if (part$flagged > report_markers_max)
    sprintf(paste("%s of the %s flagged records are shown: a sample spread over the whole input",
                  "(at most %s are drawn)."), format_count(min(part$flagged, report_markers_max)),
            format_count(part$flagged), format_count(report_markers_max))
  else sprintf("All %s flagged records are shown.", format_count(part$flagged))
  paste(lead, sprintf("%s of them have coordinates to draw.", format_count(shown)),
        "A click on a record shows it and its reasons; the layer control switches tests on and off.")
}

# Groups (data sets or species) with the most flagged records, with the
# tests that flagged most of their records.
group_table <- function(g, what, tests, top = 20L) {
  tags <- htmltools::tags
  if (!nrow(g)) return(tags$p(class = "note", "No records."))
  g <- g[order(-g$flagged, -g$records, g$key, method = "radix"), , drop = FALSE]
  rows <- utils::head(g, top)
  lead <- tags$p(class = "note", sprintf("%s %s; %s with a flagged record%s.",
                                         format_count(nrow(g)),
                                         if (what == "species") "species" else "data sets",
                                         format_count(sum(g$flagged > 0)),
                                         if (nrow(g) > top) sprintf(", the %d with the most shown", top)
                                         else ""))
  body <- lapply(seq_len(nrow(rows)), function(i) {
    counts <- unlist(rows[i, tests, drop = FALSE])
    counts <- utils::head(sort(counts[counts > 0], decreasing = TRUE), 6L)
    tags$tr(tags$td(rows$key[i]), tags$td(class = "n", format_count(rows$records[i])),
            tags$td(class = "n", format_count(rows$flagged[i])),
            tags$td(class = "n", sprintf("%.1f %%", 100 * rows$flagged[i] / rows$records[i])),
            tags$td(paste(sprintf("%s %s", names(counts), format_count(counts)), collapse = ", ")))
  })
  htmltools::tagList(lead, tags$table(
    tags$tr(tags$th(what), tags$th(class = "n", "records"), tags$th(class = "n", "flagged"),
            tags$th(class = "n", "share"), tags$th("most flagged by")), body))
}

example_tables <- function(part, tests) {
  tags <- htmltools::tags
  s <- part$sample
  out <- lapply(tests, function(t) {
    rows <- utils::head(which(s[[paste0("flag_", t)]]), report_examples)
    if (!length(rows)) return(NULL)
    why <- part$reasons[part$reasons$test == t, , drop = FALSE]
    htmltools::tagList(
      tags$h3(style = "font-size:1em", tags$span(class = "swatch",
                                                 style = sprintf("background:%s", flag_colour(t))),
              sprintf("%s (%s flagged)", t, format_count(part$test_flagged[[t]]))),
      tags$table(
        tags$tr(tags$th("record"), tags$th("species"), tags$th("data set"), tags$th("country"),
                tags$th("date"), tags$th(class = "n", "longitude"),
                tags$th(class = "n", "latitude"), tags$th("reason")),
        lapply(rows, function(r) tags$tr(
          tags$td(record_labels(s[r, ])), tags$td(blank(s$species[r])), tags$td(blank(s$dataset[r])),
          tags$td(blank(s$country[r])), tags$td(blank(s$date[r])),
          tags$td(class = "n", coord_text(s$lon[r])), tags$td(class = "n", coord_text(s$lat[r])),
          tags$td(blank(why$reason[match(s$row[r], why$row)]))))))
  })
  if (!length(Filter(Negate(is.null), out))) return(tags$p(class = "note", "No record was flagged."))
  htmltools::tagList(tags$p(class = "note", paste(
    "For each test, the first of its flagged records in the order of the map's sample, with the",
    "reason it gave.")), out)
}

blank <- function(v) ifelse(is.na(v), "", v)
coord_text <- function(v) ifelse(is.na(v), "", format_coord(v))
record_labels <- function(s) ifelse(is.na(s$id), sprintf("row %.0f", s$row), s$id)

# The interactive map: the reference's countries as the base layer, the
# flagged records of the sample as circles coloured by their first flag,
# one layer per test.
report_map <- function(part, plan) {
  ref <- if (!is.null(plan$reference)) plan$reference else reference_data()
  land <- simplified_land(ref)
  s <- map_sample(part)
  s <- s[valid_coords(s$lon, s$lat), , drop = FALSE]
  # A fixed id: the same records give the same page.
  map <- leaflet::leaflet(height = 560, elementId = "vantrel-map", options = leaflet::leafletOptions(worldCopyJump = FALSE))
  map <- leaflet::addPolygons(map, lng = land$x, lat = land$y, color = "#9a9a9a", weight = 0.6,
                              fillColor = "#f4f1ea", fillOpacity = 1, smoothFactor = 0,
                              group = "countries", options = leaflet::pathOptions(interactive = FALSE))
  firsts <- intersect(part$tests, unique(s$first))
  popup <- record_popups(s, part$reasons)
  # The place tests on top, as plot() draws them.
  for (t in c(setdiff(firsts, place_tests), rev(intersect(place_tests, firsts)))) {
    i <- s$first == t
    map <- leaflet::addCircleMarkers(map, lng = s$lon[i], lat = s$lat[i], radius = 4, weight = 1,
                                     color = "#333333", opacity = 0.7, fillColor = flag_colour(t),
                                     fillOpacity = 0.9, popup = popup[i], group = t)
  }
  if (length(firsts)) {
    map <- leaflet::addLayersControl(map, overlayGroups = firsts,
                                     options = leaflet::layersControlOptions(collapsed = TRUE))
    counts <- vapply(firsts, function(t) sum(s$first == t), 0)
    map <- leaflet::addLegend(map, "bottomleft", colors = flag_colour(firsts),
                              labels = sprintf("%s (%s)", firsts, format_count(counts)),
                              title = "first flag (on the map)", opacity = 1)
  }
  if (nrow(s)) {
    box <- map_extent(s$lon, s$lat)
    map <- leaflet::fitBounds(map, box[1], box[3], box[2], box[4])
  } else {
    map <- leaflet::fitBounds(map, -170, -60, 170, 80)
  }
  map
}

# The popup of each record: what it is, where, and the reason of each flag.
# The records on the map: the sample's first (lowest keys), at most
# report_markers_max; the examples of rare tests beyond them are in the
# tables only.
map_sample <- function(part) utils::head(part$sample, report_markers_max)

record_popups <- function(s, reasons) {
  esc <- function(v) ifelse(is.na(v), "", htmltools::htmlEscape(v))
  line <- function(lead, v, end = "<br/>") ifelse(is.na(v), "", paste0(lead, esc(v), end))
  why <- sprintf("<br/><b>%s</b>: %s", esc(reasons$test), esc(reasons$reason))
  why <- vapply(split(why, factor(reasons$row, levels = s$row)), paste, "", collapse = "")
  paste0("<b>", esc(record_labels(s)), "</b><br/>", line("<i>", s$species, "</i><br/>"),
         line("data set ", s$dataset), line("country ", s$country), line("date ", s$date),
         coord_text(s$lon), ", ", coord_text(s$lat), unname(why))
}

# The reference's country rings snapped to a grid of `step` degrees, the
# vertices that fall together merged and rings smaller than a cell left
# out: small enough for a page (about 1 MB from the 1:10 m countries), as
# vectors with NA between rings, as leaflet takes them.
simplified_land <- function(ref, step = 0.1) {
  rings <- country_rings(ref$countries)
  x <- round(rings$x / step) * step
  y <- round(rings$y / step) * step
  ring <- rep.int(seq_len(length(rings$ring_start) - 1L), diff(rings$ring_start))
  keep <- c(TRUE, x[-1] != x[-length(x)] | y[-1] != y[-length(y)] | ring[-1] != ring[-length(ring)])
  x <- x[keep]
  y <- y[keep]
  ring <- ring[keep]
  size <- tabulate(ring, length(rings$ring_start) - 1L)
  big <- size[ring] >= 4L
  x <- x[big]
  y <- y[big]
  ring <- ring[big]
  gap <- c(ring[-1] != ring[-length(ring)], FALSE)
  at <- seq_along(x) + c(0L, cumsum(gap)[-length(gap)])
  xs <- ys <- rep(NA_real_, length(x) + sum(gap))
  xs[at] <- x
  ys[at] <- y
  list(x = xs, y = ys)
}

# One line per test saying what it flags, with the thresholds of the run.
test_rule_line <- function(test, th) {
  v <- function(name) {
    x <- th[[name]]
    if (is.null(x)) x <- tryCatch(eval(test_thresholds()[[name]]), error = function(e) NA)
    if (inherits(x, "Date")) return(format(x))
    if (is.character(x)) return(paste(x, collapse = ", "))
    format(x, big.mark = if (grepl("_(m|km)$", name)) "," else "", scientific = FALSE)
  }
  switch(test,
    invalid = "a coordinate is not a number or out of range",
    zero = sprintf("the point lies within %s m of (0, 0)", v("zero_dist_m")),
    equal = "the longitude equals the latitude",
    swapped = sprintf(paste("outside the stated country (beyond %s m of it), but in it with",
                            "longitude and latitude exchanged or a sign lost"),
                      v("border_buffer_m")),
    capital = sprintf("within %s m of a national capital and placed on it", v("capital_dist_m")),
    centroid = sprintf("within %s m of a country or province centroid and placed on it",
                       v("centroid_dist_m")),
    institution = sprintf("within %s m of a museum, herbarium or zoo given and placed on it",
                          v("institution_dist_m")),
    sea = sprintf("on no land and more than %s m from any coast", v("coast_buffer_m")),
    country = sprintf("outside the stated country, more than %s m from its coasts and borders",
                      v("border_buffer_m")),
    uncertainty = sprintf("coordinate uncertainty above %s m", v("uncertainty_max_m")),
    basis = sprintf("basis of record is %s", v("basis_flagged")),
    gbif = "GBIF marked a geospatial issue",
    duplicate = "the same key (species, place, date, specimen) as an earlier record",
    outlier = sprintf(paste("more than %s km from every other record of its species and beyond",
                            "the species' upper fence (IQR x %s)"), v("outlier_gap_km"),
                      v("outlier_iqr")),
    rounded = sprintf("on the grid to which %s or more of its data set's coordinates are rounded",
                      v("rounded_min_share")),
    date = sprintf("the date cannot be read, is after %s or before the year %s", v("date_max"),
                   v("date_min_year")),
    date_spike = "dated to a placeholder day of its data set (1 January, or one day on many places)",
    test)
}
