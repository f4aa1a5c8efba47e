#' Why each record was flagged
#'
#' One row per flag raised by [screen_records()]: which record, which test,
#' and why, in words with the figures (the distance to the capital it was
#' placed on, the country it lies in, the record it copies, the grid of its
#' data set). The reasons are worked out here, for the flagged records only,
#' from the settings and decisions kept in the result, so that screening
#' costs no more for them. [screen_file()] writes the same reasons beside
#' its output with `reasons =`.
#'
#' Distances are ellipsoidal ([geodesic_dist()]) to the point the reason
#' names: the capital, centroid or institution, the nearest other record of
#' the species, or the nearest point of a coast or border. Below 1 km they
#' are given in metres, below 100 km to a tenth of a kilometre, above in
#' whole kilometres.
#'
#' @param x A result of [screen_records()].
#' @param threads Worker threads for the distances; results do not depend on
#'   it.
#' @return A data frame (whatever the class of the records) with one row per
#'   flag that is `TRUE`, ordered by record and then by test (in the order
#'   of [screening_tests()]), and the columns `row` (the record's row in
#'   `x`), `id` (its `gbifID`, else `occurrenceID`, else `key` column, as
#'   text; `NA` without one), `test` and `reason`.
#' @seealso [screen_records()], [summary.vantrel_screen()].
#' @examples
#' res <- screen_records(simulate_records(2000, seed = 1), progress = FALSE)
#' why <- screen_reasons(res)
#' head(why)
#' table(why$test)
#' @export
#' @md
screen_reasons <- function(x, threads = default_threads()) {
  call <- sys.call()
  plan <- screening_plan(x, "x", call)
  threads <- threads_arg(threads, call)
  tests <- result_tests(x)
  check_result_columns(x, plan, tests, call)
  # which() leaves NA out.
  flags <- lapply(tests, function(t) which(x[[paste0("flag_", t)]]))
  names(flags) <- tests
  flag_reasons(x, flags, threads, call)
}

# The plan a result keeps, which reasons and reports read. Selecting columns
# with `[` keeps the class but drops the plan (rows keep it).
screening_plan <- function(x, arg, call) {
  plan <- attr(x, "screen")$plan
  if (!inherits(x, "vantrel_screen"))
    abort(sprintf("`%s` must be a result of screen_records(), not %s", arg, describe(x)), call)
  if (is.null(plan))
    abort(sprintf(paste("`%s` has lost the settings its screening kept (attribute \"screen\"),",
                        "as selecting its columns with `[` does: select rows only, or screen again"),
                  arg), call)
  plan
}

# The reasons read the records again: a result whose flags are no longer
# logical, or that lost a column its screening read, is refused.
check_result_columns <- function(x, plan, tests, call, arg = "x") {
  for (t in tests) {
    v <- x[[paste0("flag_", t)]]
    if (!is.logical(v))
      abort(sprintf("`%s`: column flag_%s must be logical, as screen_records() made it, not %s",
                    arg, t, describe(v)), call)
  }
  read <- c(unlist(plan$columns, use.names = FALSE), plan$key_reads)
  gone <- setdiff(read, c(names(x), ".lon", ".lat"))
  if (length(gone))
    abort(sprintf("`%s` lacks %s, which its screening read: give the result with its columns",
                  arg, paste("column", gone, collapse = ", ")), call)
}

# The reasons of the flags `flags` (per test, the flagged rows) of a result.
# `whole`: the result holds every record of the input, as from
# screen_records(); a chunk of a download does not hold the record a
# duplicate copies nor the other records of an outlier's species, so those
# two say what their test found in words of its rule.
flag_reasons <- function(x, flags, threads, call, whole = TRUE) {
  plan <- attr(x, "screen")$plan
  input <- as_input_class(strip_screen(x))
  given <- list()
  if (length(flags$duplicate)) {
    given$duplicate <- if (whole) {
      origin <- duplicate_origin(input, flags$duplicate, plan, call)
      duplicate_text(origin, record_ids(narrow_rows(input, origin[!is.na(origin)], plan,
                                                    character(), id_columns)),
                     intersect(id_columns, names(input))[1])
    } else rep(chunk_reason[["duplicate"]], length(flags$duplicate))
  }
  if (length(flags$outlier)) {
    given$outlier <- if (whole) outlier_reasons(input, flags$outlier, plan, threads, call)
                     else rep(chunk_reason[["outlier"]], length(flags$outlier))
  }
  reasons_of(input, flags, plan, attr(x, "screen")$decision, threads, call, given)
}

chunk_reason <- c(duplicate = "the same key as an earlier record of the download",
                  outlier = "far from every other record of its species")

# The reasons of the flags `flags` (per test, the flagged rows of `x`), as
# the data frame screen_reasons() returns. The records are read again for
# the flagged rows only. `given`: the reasons of tests that look beyond
# these records (duplicate, outlier), worked out where those records are, in
# the order of their flags. `first_row`: the number of the first row of `x`
# (a chunk of a file).
reasons_of <- function(x, flags, plan, decision, threads, call, given = list(),
                       first_row = 1L) {
  tests <- names(flags)
  rows <- sort(unique(unlist(flags, use.names = FALSE)))
  empty <- data.frame(row = integer(), id = character(), test = character(),
                      reason = character(), stringsAsFactors = FALSE)
  if (!length(rows)) return(empty)
  sub <- narrow_rows(x, rows, plan, names(plan$columns), id_columns)
  # The duplicates' key is not read again here: their reasons are given.
  rec <- screen_prepare(sub, reading_plan(plan, setdiff(plan$run, "duplicate")), call)
  ctx <- screen_context(rec, plan$reference, threads)
  ids <- record_ids(sub)
  parts <- lapply(tests, function(t) {
    r <- flags[[t]]
    if (!length(r)) return(NULL)
    i <- match(r, rows)
    why <- if (t %in% names(given)) given[[t]] else
      reason_record(t, rec, i, ctx, sub, plan, decision)
    list(row = r, i = i, test = t, reason = why)
  })
  parts <- parts[!vapply(parts, is.null, TRUE)]
  row <- unlist(lapply(parts, `[[`, "row"), use.names = FALSE)
  test <- rep(vapply(parts, `[[`, "", "test"), vapply(parts, function(p) length(p$row), 1L))
  o <- order(row, match(test, screening_tests()), method = "radix")
  row <- row[o] + first_row - 1
  # Whole numbers; a download may hold more rows than an integer counts.
  if (!length(row) || max(row) < .Machine$integer.max) row <- as.integer(row)
  data.frame(row = row,
             id = ids[unlist(lapply(parts, `[[`, "i"), use.names = FALSE)[o]], test = test[o],
             reason = unlist(lapply(parts, `[[`, "reason"), use.names = FALSE)[o],
             stringsAsFactors = FALSE)
}

# The plan of a screening for reading records again: the tests `run` and,
# when given, only the mapped columns `roles` (the others unread).
reading_plan <- function(plan, run, roles = NULL) {
  plan$run <- run
  if (!is.null(roles)) plan$columns[setdiff(names(plan$columns), roles)] <- list(NULL)
  plan
}

# Rows of a table in its own class.
take_rows <- function(x, rows) {
  if (inherits(x, "data.table")) x[rows] else x[rows, , drop = FALSE]
}

# The column that names a record, first found of these.
id_columns <- c("gbifID", "occurrenceID", "key")

record_ids <- function(x) {
  col <- intersect(id_columns, names(x))
  if (!length(col)) return(rep(NA_character_, nrow(x)))
  v <- x[[col[1]]]
  if (inherits(v, "sfc")) return(rep(NA_character_, nrow(x)))
  if (is.numeric(v) && !inherits(v, "integer64")) return(format_number(v))
  out <- as.character(v)
  out[!is.na(out) & !nzchar(trimws(out))] <- NA_character_
  out
}

# Distances as a reason gives them: metres below 1 km, a tenth of a
# kilometre below 100 km, whole kilometres above. The ellipsoidal distance
# has no value for nearly antipodal points (the iteration does not
# converge); those lie about 20,000 km apart.
format_dist <- function(m) {
  out <- rep("about 20,000 km (nearly antipodal)", length(m))
  metres <- which(m < 1000)
  tenths <- which(m >= 1000 & m < 1e5)
  whole <- which(m >= 1e5)
  out[metres] <- sprintf("%.0f m", m[metres])
  out[tenths] <- sprintf("%.1f km", m[tenths] / 1000)
  out[whole] <- paste(format_big(round(m[whole] / 1000)), "km")
  out[is.na(m) & !is.nan(m)] <- NA_character_
  out
}

# Whole numbers with a comma every three digits, as format_count() writes
# them, for many at once.
format_big <- function(n) gsub("(\\d)(?=(\\d{3})+$)", "\\1,", sprintf("%.0f", n), perl = TRUE)

# A coordinate pair as written in a reason: to 5 decimals (a metre).
format_point <- function(lon, lat) sprintf("(%s, %s)", format_coord(lon), format_coord(lat))
format_coord <- function(v) sub("\\.?0+$", "", sprintf("%.5f", v))

# The reasons of a test that reads the record itself and the decisions.
reason_record <- function(test, rec, i, ctx, x, plan, decision) {
  th <- plan$thresholds
  switch(test,
    invalid = reason_invalid(rec, i, x, plan),
    zero = {
      d <- geodesic_dist(rec$lon[i], rec$lat[i], 0, 0)
      ifelse(d == 0, "at (0, 0)", sprintf("%s from (0, 0)", format_dist(d)))
    },
    equal = sprintf("longitude equals latitude (%s)", format_coord(rec$lon[i])),
    swapped = reason_swapped(rec, i, ctx),
    capital = , centroid = , institution = reason_gazetteer(test, rec, i, ctx, plan, decision),
    sea = reason_sea(rec, i, ctx, th),
    country = reason_country(rec, i, ctx),
    uncertainty = sprintf("uncertainty %s m", format_big(rec$uncertainty_m[i])),
    basis = paste("basisOfRecord", rec$basis[i]),
    gbif = reason_gbif(rec$issue[i], th$gbif_flagged),
    rounded = reason_rounded(rec, i, decision$grids),
    date = reason_date(rec, i, x, plan),
    date_spike = reason_spike(rec, i, decision$spike_days),
    rep(paste("flagged by", test), length(i)))
}

reason_invalid <- function(rec, i, x, plan) {
  if (plan$sf_input) return(rep("coordinates not valid", length(i)))
  one <- function(column, v, lo, hi, what) {
    raw <- x[[column]][i]
    ifelse(is.na(v) | is.nan(v),
           sprintf("%s '%s' is no number", what, as.character(raw)),
           ifelse(v < lo | v > hi, sprintf("%s %s outside [%d, %d]", what, format_coord(v),
                                           lo, hi), NA_character_))
  }
  lon <- one(plan$columns$lon, rec$lon[i], -180L, 180L, "longitude")
  lat <- one(plan$columns$lat, rec$lat[i], -90L, 90L, "latitude")
  out <- ifelse(is.na(lon), lat, ifelse(is.na(lat), lon, paste0(lon, ", ", lat)))
  out[is.na(out)] <- "coordinates not valid"
  out
}

# The moves of the swapped test, in its order, and what each says.
swap_moves <- list(
  list(label = "longitude and latitude exchanged", f = function(lon, lat) list(lat, lon)),
  list(label = "longitude sign lost", f = function(lon, lat) list(-lon, lat)),
  list(label = "latitude sign lost", f = function(lon, lat) list(lon, -lat)),
  list(label = "both signs lost", f = function(lon, lat) list(-lon, -lat)))

reason_swapped <- function(rec, i, ctx) {
  idx <- reference_index(ctx$reference, "countries")
  co <- ctx$reference$countries
  out <- rep(NA_character_, length(i))
  for (m in swap_moves) {
    p <- m$f(rec$lon[i], rec$lat[i])
    hit <- is.na(out) & feature_has_code(co, locate_polygon(idx, p[[1]], p[[2]]), rec$country[i])
    out[hit] <- sprintf("%s: %s lies in %s", m$label, format_point(p[[1]][hit], p[[2]][hit]),
                        rec$country[i][hit])
  }
  out[is.na(out)] <- "a swapped point lies in the stated country"
  out
}

# The flagged issues of each record, in the order written, each once: the
# distinct issue texts split at once and joined per text.
reason_gbif <- function(issue, flagged) {
  want <- toupper(trimws(flagged))
  texts <- unique(issue)
  parts <- strsplit(toupper(texts), ";", fixed = TRUE)
  text_of <- rep(seq_along(parts), lengths(parts))
  each <- trimws(unlist(parts, use.names = FALSE))
  keep <- each %in% want
  text_of <- text_of[keep]
  each <- each[keep]
  keep <- !duplicated(data.frame(text_of, each))
  joined <- vapply(split(each[keep], text_of[keep]), paste, "", collapse = ", ")
  out <- rep("GBIF issue ", length(texts))
  out[as.integer(names(joined))] <- paste("GBIF issue", joined)
  out[match(issue, texts)]
}

# One text per gridded data set, given to each of its records.
reason_rounded <- function(rec, i, grids) {
  text <- sprintf("data set %s gridded at %s (%s of %s records on the grid)", grids$dataset,
                  grids$grid, format_big(grids$on_grid), format_big(grids$records))
  text[match(rec$dataset[i], grids$dataset)]
}

# One text per spike day, given to each of its records.
reason_spike <- function(rec, i, spikes) {
  ds_key <- function(ds) ifelse(is.na(ds), "", ds)
  text <- sprintf("one of %s records dated %s%s (%s)", format_big(spikes$records),
                  format(spikes$date),
                  ifelse(is.na(spikes$dataset), "", paste(" in data set", spikes$dataset)),
                  spikes$reason)
  text[match(paste(ds_key(rec$dataset[i]), rec$day[i]),
             paste(ds_key(spikes$dataset), as.integer(spikes$date)))]
}

reason_date <- function(rec, i, x, plan) {
  th <- plan$thresholds
  max_day <- as.integer(as.Date(th$date_max))
  min_year <- as.integer(th$date_min_year)
  day <- rec$day[i]
  text <- date_text(x, i, plan)
  date <- format(as.Date(day, origin = "1970-01-01"))
  ifelse(rec$date_kind[i] == "unparseable", sprintf("cannot read '%s'", text),
         ifelse(!is.na(day) & day > max_day,
                sprintf("date %s in the future (after %s)", date, format(as.Date(th$date_max))),
                sprintf("year %s before %d", format(as.Date(day, origin = "1970-01-01"), "%Y"),
                        min_year)))
}

# The date of records `i` as written: eventDate, or year-month-day where
# eventDate is empty.
date_text <- function(x, i, plan) {
  cols <- plan$columns
  out <- rep(NA_character_, length(i))
  if (!is.null(cols$date)) out <- as.character(x[[cols$date]][i])
  empty <- is.na(out) | !nzchar(trimws(out))
  if (any(empty) && !is.null(cols$year)) {
    part <- function(role) {
      v <- if (is.null(cols[[role]])) NULL else x[[cols[[role]]]][i][empty]
      if (is.null(v)) rep("", sum(empty)) else ifelse(is.na(v), "", as.character(v))
    }
    out[empty] <- sub("-+$", "", paste(part("year"), part("month"), part("day"), sep = "-"))
  }
  out
}

# ------------------------------------------------------------ gazetteer --

gazetteer_label <- function(test, part, k) {
  name <- part$name[k]
  iso <- part$iso2[k]
  switch(test,
    capital = ifelse(is.na(name), sprintf("a capital%s", ifelse(is.na(iso), "", paste(" of", iso))),
                     sprintf("%s, capital of %s", name, iso)),
    centroid = {
      level <- if (is.null(part$level)) rep("country", length(k)) else part$level[k]
      what <- ifelse(level %in% "country", "the centroid of", paste0("the ", level, " centroid of"))
      ifelse(is.na(name), "a centroid",
             sprintf("%s %s%s", what, name, ifelse(!level %in% "country" & !is.na(iso),
                                                   paste0(" (", iso, ")"), "")))
    },
    institution = ifelse(is.na(name), "an institution", name))
}

reason_gazetteer <- function(test, rec, i, ctx, plan, decision) {
  th <- plan$thresholds
  part_name <- gazetteer_parts[[test]]
  part <- ctx$reference[[part_name]]
  idx <- reference_index(ctx$reference, part_name)
  lon <- rec$lon[i]
  lat <- rec$lat[i]
  near <- nearest_point(idx, lon, lat)
  d <- near$dist_m
  step <- 10^-th$gazetteer_decimals
  marks <- character(length(i))
  add <- function(hit, text) {
    hit <- which(hit)
    text <- rep_len(text, length(i))[hit]
    marks[hit] <<- ifelse(nzchar(marks[hit]), paste(marks[hit], text, sep = "; "), text)
  }
  add(d <= th$gazetteer_point_m, "on the point")
  add(d > th$gazetteer_point_m & on_grid(lon, step) & on_grid(lat, step),
      sprintf("%d decimals", th$gazetteer_decimals))
  shared <- decision$shared
  mine <- shared[shared$test == test, , drop = FALSE]
  shared_here <- lon %in% mine$lon
  at <- which(shared_here)
  shared_here[at] <- coord_key(lon[at], lat[at]) %in% coord_key(mine$lon, mine$lat)
  add(shared_here,
      sprintf("coordinates shared by %d or more species or data sets", th$gazetteer_shared))
  unc <- rec$uncertainty_m
  if (!is.null(unc)) {
    u <- unc[i]
    add(!is.na(u) & u >= d, sprintf("uncertainty %s m reaches it", format_big(u)))
  }
  sprintf("%s from %s (%s)", format_dist(d), gazetteer_label(test, part, near$point), marks)
}

# ------------------------------------------------------- sea and country --

reason_sea <- function(rec, i, ctx, th) {
  idx <- reference_index(ctx$reference, "countries")
  d <- border_dist(idx, rec$lon[i], rec$lat[i], ctx$threads)$dist_m
  sprintf("in the sea, %s from the coast", format_dist(d))
}

reason_country <- function(rec, i, ctx) {
  co <- ctx$reference$countries
  f <- ctx_located(ctx)[i]
  where <- ifelse(is.na(f), "lies in the sea",
                  sprintf("lies in %s", ifelse(is.na(co$iso2[f]), co$name[f], co$iso2[f])))
  # Each record against its stated country's boundary, all in one loop.
  codes <- unique(rec$country[i])
  handles <- lapply(codes, function(cc) reference_index(ctx$reference, "country", cc)$handle)
  d <- native(cpp_polygon_nearest_edge_each(handles, match(rec$country[i], codes), rec$lon[i],
                                            rec$lat[i], team(ctx$threads, length(i), 8L)),
              NULL, "measure the distances to the borders")$dist_m
  sprintf("stated %s, %s, %s from the %s", rec$country[i], where, format_dist(d),
          ifelse(is.na(f), "coast", "border"))
}

# nearest_border() on a team for the points asked.
border_dist <- function(index, lon, lat, threads) {
  nearest_border(index, lon, lat, threads = team(threads, length(lon), 8L))
}

# ------------------------------------------------------------ duplicate --

# For the duplicate rows `dup_rows` of `x`: the row of the first record of
# their key in `x`, NA for a copy of a record of an earlier batch (a seen
# set). The records read again are those before the last duplicate that can
# share a key with one: of its species and at its coordinates, which a key
# holds as parsed numbers.
duplicate_origin <- function(x, dup_rows, plan, call) {
  if (!length(dup_rows)) return(integer())
  upto <- seq_len(max(dup_rows))
  cols <- plan$columns
  if (!plan$sf_input) {
    for (role in c("lon", "lat")) {
      if (is.null(cols[[role]]) || !cols[[role]] %in% plan$key) next
      # The whole column while every row up to the last is a candidate: no
      # copy of it.
      column <- x[[cols[[role]]]]
      if (length(upto) == max(dup_rows)) {
        v <- parse_number(column, cols[[role]], call)
        upto <- which((v %in% v[dup_rows])[upto])
      } else {
        v <- parse_number(column[upto], cols[[role]], call)
        upto <- upto[v %in% v[match(dup_rows, upto)]]
      }
    }
  }
  sp_col <- cols$species
  if (!is.null(sp_col) && sp_col %in% plan$key) {
    sp <- as.character(x[[sp_col]][upto])
    upto <- upto[sp %in% sp[match(dup_rows, upto)]]
  }
  key_roles <- c("species", "lon", "lat", "date", "year", "month", "day")
  sub <- narrow_rows(x, upto, plan, key_roles, plan$key_reads)
  rec <- screen_prepare(sub, reading_plan(plan, "duplicate", key_roles), call)
  fp <- data.table::as.data.table(screen_fingerprints(rec, plan)[c("h1", "h2", "h3", "h4")])
  # The first record of each key: keys numbered by data.table's ranks.
  at <- match(dup_rows, upto)
  g <- data.table::frankv(fp, cols = c("h1", "h2", "h3", "h4"), ties.method = "dense")
  first <- upto[match(g, g)]
  origin <- first[at]
  origin[origin == dup_rows] <- NA_integer_
  origin
}

# Rows `rows` of `x` with only the columns that the mapped `roles` and the
# further columns `also` name, as a data frame, for reading records again.
# sf records keep every column (their geometry is read by class).
narrow_rows <- function(x, rows, plan, roles, also = NULL) {
  if (plan$sf_input) return(take_rows(x, rows))
  keep <- intersect(unique(c(unlist(plan$columns[roles], use.names = FALSE), also)), names(x))
  list2DF(lapply(unclass(x)[keep], function(v) v[rows]), nrow = length(rows))
}

# "copy of row 17 (gbifID 998478875)": the origin's row and id, or an
# earlier batch where the call holds no earlier copy (NA).
duplicate_text <- function(origin, origin_ids, id_column) {
  out <- rep("seen in an earlier batch", length(origin))
  at <- which(!is.na(origin))
  ids <- origin_ids[match(origin[at], origin[!is.na(origin)])]
  out[at] <- sprintf("copy of row %.0f%s", origin[at],
                     ifelse(is.na(ids) | is.na(id_column), "",
                            sprintf(" (%s %s)", id_column, ids)))
  out
}

# -------------------------------------------------------------- outlier --

# The reasons of the outliers at rows `rows` of `x`: the coordinates and
# species of every record read again (the other species' records are left
# out by the nearest-record search).
outlier_reasons <- function(x, rows, plan, threads, call) {
  cols <- plan$columns
  rec <- if (plan$sf_input) {
    screen_prepare(x, reading_plan(plan, "outlier", c("species", "lon", "lat")), call)
  } else {
    c(place_fields(parse_number(x[[cols$lon]], cols$lon, call),
                   parse_number(x[[cols$lat]], cols$lat, call)),
      list(species = parse_text(x[[cols$species]])))
  }
  outlier_text(rec, rows, seq_along(rec$lon), threads)
}

# "812 km from the nearest other record of Panthera onca (row 93)" for the
# records `at` of `rec`, whose rows are `row`.
outlier_text <- function(rec, at, row, threads = 1L) {
  near <- outlier_nearest(rec, at, threads)
  sprintf("%s from the nearest other record of %s (row %.0f)", format_dist(near$dist_m),
          rec$species[at], row[near$record])
}

# The nearest other record of the species of each outlier `at` (records of
# `rec`, which holds every record of their species): among the species'
# records that are no outlier (an index per species) and among its other
# outliers, all species in one native call. An outlier shares its
# coordinates with no record of its species.
outlier_nearest <- function(rec, at, threads = 1L) {
  species <- unique(rec$species[at])
  group <- match(rec$species, species)
  group[!(rec$real_place %in% TRUE)] <- NA_integer_
  native(cpp_point_nearest_other(rec$lon, rec$lat, group, as.integer(at),
                                 match(rec$species[at], species),
                                 team(threads, length(species), 16L)),
         NULL, "find the nearest records of the outliers' species")[c("dist_m", "record")]
}
