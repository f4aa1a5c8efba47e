# The tests that look beyond one record: duplicates (record order and one
# seen set), outliers (the records of one species), and the per-data-set and
# whole-call tests rounded and date_spike, written as a summary that adds up
# over chunks, a decision from the merged summary, and a flag per record.

# ------------------------------------------------------------ duplicate --

#' @rdname screening_tests
#' @usage NULL
#' @order 14
#' @section duplicate:
#' The record has the same key as an earlier record of the call, or of an
#' earlier call given the same `seen` set ([seen_set()]), so that a download
#' screened in batches is flagged across them. The key is `key`: by default
#' the mapped species, longitude, latitude and date (eventDate, or the year,
#' month and day that stand for an empty one) and, when the table has a
#' `catalogNumber` column, the specimen it names; the first record of each
#' key passes. The specimen tells apart the specimens of one collecting event
#' (one place, one day, their own catalogue numbers) and finds one specimen
#' published twice: a leading code of letters names its owner ("BCN-1933"
#' in a data set republishing a herbarium's sheets), else `institutionCode`
#' does ("1933" at BCN), and separators and leading zeros do not count. A
#' record without a catalogue number is compared on the other fields. Coordinates count as parsed numbers, so "10.50" and 10.5 agree. A
#' record lacking a field of its key (an empty species, no date, no valid
#' coordinates or a placeholder such as (0, 0) or longitude equal to
#' latitude) is `NA` and is not remembered: records are copies only where
#' they agree on values, never on blanks. `key =` decides what
#' counts: `key = c("species", "decimalLongitude", "decimalLatitude")`
#' tests records without a date too, and a key of catalogue numbers finds
#' one specimen entered twice.
#' @md
test_duplicate <- function(fingerprints, seen) {
  out <- rep(NA, nrow(fingerprints))
  complete <- !is.na(fingerprints$h1)
  if (all(complete)) return(seen_mark(seen, fingerprints))
  if (any(complete)) out[complete] <- seen_mark(seen, fingerprints[complete, , drop = FALSE])
  out
}

# The duplicate test in two steps, so that the fingerprints can be made where
# the records are (a worker) and marked where the one seen set lives (the
# calling process), chunk after chunk in record order. A record without its
# whole key has no fingerprint (NA).
screen_fingerprints <- function(rec, plan) {
  if (!"duplicate" %in% plan$run || !length(rec$key)) return(NULL)
  fp <- key_hash(rec$key)
  for (h in c("h1", "h2", "h3", "h4")) fp[[h]][!rec$key_complete] <- NA_integer_
  fp
}

# `stage`: the run's view of a caller's seen set (seen_stage()).
screen_mark_duplicates <- function(fingerprints, n, plan, stage = seen_stage()) {
  if (!"duplicate" %in% plan$run) return(list())
  list(duplicate = if (is.null(fingerprints)) rep(NA, n) else stage_mark(stage, fingerprints))
}

screen_run_duplicate <- function(rec, plan, stage = seen_stage()) {
  screen_mark_duplicates(screen_fingerprints(rec, plan), rec$n, plan, stage)
}

# -------------------------------------------------------------- outlier --

#' @rdname screening_tests
#' @usage NULL
#' @order 15
#' @section outlier:
#' The record lies far from every other record of its species. Its nearest
#' neighbour is the closest other record of the species (one at the same
#' coordinates is at 0 km); the record is flagged when that distance is
#' above `outlier_gap_km = 200` km and above the species' own upper fence of
#' those distances: the third quartile plus `outlier_iqr = 3` times the
#' interquartile range, over its records. A record 500 km from all the
#' others is flagged wherever the species' records lie closer to one another,
#' also for a species spread over a continent; a group of records each
#' within 100 km of another is never flagged, wherever it lies. Species with
#' fewer than `outlier_min_records = 10` placed records (a valid coordinate,
#' not (0, 0), longitude not equal to latitude) are not tested (`NA`). Up to
#' `outlier_exact_max = 10000` records the distances are exact (`min_km` of
#' [outlier_dist()]); above it the records are counted in cells of
#' `outlier_cell_deg = 0.5` degrees ([cell_dist()]): a record that shares its
#' cell has a neighbour within the cell (counted as 0 km), a record alone in
#' its cell is as far as the nearest other cell's centre.
#' @md
test_outlier <- function(rec, ctx, outlier_gap_km = 200, outlier_iqr = 3,
                         outlier_min_records = 10, outlier_exact_max = 10000,
                         outlier_cell_deg = 0.5) {
  out <- rep(NA, rec$n)
  use <- rec$real_place & !is.na(rec$species)
  if (!any(use)) return(out)
  rows <- which(use)
  sp <- rec$species[rows]
  code <- match(sp, unique(sp))
  size <- tabulate(code)[code]
  exact <- rows[size >= outlier_min_records & size <= outlier_exact_max]
  big <- rows[size > outlier_exact_max]
  if (length(exact)) {
    sp <- rec$species[exact]
    lon <- rec$lon[exact]
    lat <- rec$lat[exact]
    nearest <- outlier_dist(lon, lat, group = sp, threads = ctx$threads)$min_km
    nearest[shares_place(sp, lon, lat)] <- 0
    out[exact] <- beyond_fence(nearest, sp, outlier_gap_km, outlier_iqr)
  }
  if (length(big)) out[big] <- cell_outlier(rec, big, ctx$threads, outlier_gap_km,
                                            outlier_iqr, outlier_cell_deg)
  out
}

# Records whose species holds another record at the same coordinates: by
# their fingerprints, sorted (on one thread; see add_up_counts()).
shares_place <- function(species, lon, lat) {
  fp <- key_hash(species, lon, lat)
  o <- order(fp$h1, fp$h2, fp$h3, fp$h4, method = "radix")
  h <- lapply(fp[c("h1", "h2", "h3", "h4")], `[`, o)
  m <- length(o)
  same <- Reduce(`&`, lapply(h, function(v) v[-1L] == v[-m]))
  out <- logical(m)
  out[o] <- c(FALSE, same) | c(same, FALSE)
  out
}

# The rule of test_outlier(): the nearest neighbour beyond the floor and
# beyond the group's upper fence (weighted quartiles where cells stand for
# their records).
beyond_fence <- function(nearest_km, group, gap_km, iqr, weight = NULL) {
  q <- group_quantiles(nearest_km, group, c(0.25, 0.75), weight)
  nearest_km > gap_km & nearest_km > q[, 2] + iqr * (q[, 2] - q[, 1])
}

# The rule on grid cells, for species too large for the exact distances.
cell_outlier <- function(rec, rows, threads, gap_km, iqr, cell_deg) {
  sp <- rec$species[rows]
  cx <- (floor(rec$lon[rows] / cell_deg) + 0.5) * cell_deg
  cy <- pmin((floor(rec$lat[rows] / cell_deg) + 0.5) * cell_deg, 90)
  cell_key <- paste(sp, cx, cy, sep = "\r")
  first <- !duplicated(cell_key)
  cell <- match(cell_key, cell_key[first])
  count <- tabulate(cell, nbins = sum(first))
  csp <- sp[first]
  nearest <- cell_dist(cx[first], cy[first], group = csp, threads = threads)$min_km
  nearest[count > 1] <- 0
  beyond_fence(nearest, csp, gap_km, iqr, weight = count)[cell]
}

# Weighted quantiles of x within each group, per element (a column per
# probability p): the mean of the lower and upper p-quantiles, where the
# cumulative weight of the sorted values reaches and passes p of the
# group's weight.
group_quantiles <- function(x, group, probs, weight = NULL) {
  if (!length(x)) return(matrix(numeric(), 0, length(probs)))
  code <- match(group, unique(group))
  o <- order(code, x, method = "radix")
  xs <- x[o]
  if (is.null(weight)) {
    # Unit weights: the lower and upper quantiles are ranks.
    size <- tabulate(code)
    before <- c(0L, cumsum(size))[seq_along(size)]
    return(matrix(vapply(probs, function(p) {
      ((xs[before + ceiling(size * p)] + xs[before + floor(size * p) + 1]) / 2)[code]
    }, numeric(length(x))), ncol = length(probs)))
  }
  g <- code[o]
  total <- rowsum(weight, code, reorder = TRUE)[, 1]
  within <- cumsum(weight[o]) - c(0, cumsum(total))[g]
  matrix(vapply(probs, function(p) {
    at <- total[g] * p
    lo <- which(within >= at)
    hi <- which(within > at)
    ((xs[lo[!duplicated(g[lo])]] + xs[hi[!duplicated(g[hi])]]) / 2)[code]
  }, numeric(length(x))), ncol = length(probs))
}

screen_run_species <- function(rec, plan, threads = default_threads(), tick = NULL) {
  if (!"outlier" %in% plan$run) return(list())
  if (!is.null(tick)) tick("outlier")
  ctx <- screen_context(rec, plan$reference, threads)
  list(outlier = call_test(test_outlier, plan, rec = rec, ctx = ctx))
}

# -------------------------------------------------------------- rounded --

# Grid steps the rounded test looks for, in degrees, coarsest first: whole
# and half degrees, quarter and fifth degrees, 10 and 5 arc minutes, tenths
# and twentieths.
grid_steps <- c(1, 0.5, 0.25, 0.2, 1 / 6, 0.1, 1 / 12, 0.05)
grid_names <- c("1", "0.5", "0.25", "0.2", "10'", "0.1", "5'", "0.05")

# Whether v lies on the grid of `step` degrees (within 1e-5 degrees, about a
# metre, so that coordinates written with a few decimals still count).
on_grid <- function(v, step) abs(v - step * round(v / step)) < 1e-5

# Per data set: the placed records (valid, not (0, 0), longitude not equal
# to latitude: points that lie on every grid) and, for each grid step, how
# many of them lie on that grid (both coordinates).
rounded_summary <- function(rec) {
  use <- rec$real_place & !is.na(rec$dataset)
  if (!any(use))
    return(data.frame(dataset = character(), records = numeric(),
                      matrix(numeric(), 0, length(grid_steps),
                             dimnames = list(NULL, paste0("on_", seq_along(grid_steps))))))
  ds <- rec$dataset[use]
  lon <- rec$lon[use]
  lat <- rec$lat[use]
  # Data sets in rowsum()'s order.
  sets <- sort(unique(ds), na.last = TRUE, method = "quick")
  set <- match(ds, sets)
  tab <- matrix(0, length(sets), length(grid_steps),
                dimnames = list(NULL, paste0("on_", seq_along(grid_steps))))
  # Every step is a multiple of 0.05 or of 1/12 degrees: only points on one
  # of those two grids can lie on any, and only they are counted per step.
  fine <- which((on_grid(lon, 0.05) & on_grid(lat, 0.05)) |
                  (on_grid(lon, 1 / 12) & on_grid(lat, 1 / 12)))
  if (length(fine)) {
    hits <- vapply(grid_steps, function(step) on_grid(lon[fine], step) & on_grid(lat[fine], step),
                   logical(length(fine)))
    hits <- rowsum(matrix(as.double(hits), length(fine)), set[fine], reorder = TRUE)
    tab[as.integer(rownames(hits)), ] <- hits
  }
  data.frame(dataset = sets, records = as.double(tabulate(set, length(sets))), tab,
             row.names = NULL, stringsAsFactors = FALSE)
}

#' @rdname screening_tests
#' @usage NULL
#' @order 16
#' @section rounded:
#' The records of a data set (`dataset`, by default datasetKey) whose
#' coordinates were rounded to a regular grid: a data set is gridded at step
#' p when it has at least `rounded_min_records = 10` placed records (a valid
#' coordinate, not (0, 0), longitude not equal to latitude: such points lie
#' on every grid and are the zero and equal tests' concern) and at least
#' `rounded_min_share = 0.5` of them lie on the grid of p degrees (both
#' coordinates multiples of p, within 1e-5 degrees), for p in 1, 0.5, 0.25,
#' 0.2, 1/6 (10'), 0.1, 1/12 (5') and 0.05 degrees: the coarsest such grid
#' that holds at least 80 % as many of its records as the best one. Its
#' records on that grid are flagged. Counted over the whole call, so a data
#' set spread over batches of a file is judged as a whole. Records without a
#' data set or a placed coordinate are not tested (`NA`). The gridded data
#' sets are kept in the result (see [screen_records()]).
#' @md
rounded_decide <- function(counts, rounded_min_records = 10, rounded_min_share = 0.5) {
  shares <- vapply(seq_along(grid_steps), function(k) counts[[paste0("on_", k)]] / counts$records,
                   numeric(nrow(counts)))
  if (!is.matrix(shares)) shares <- matrix(shares, nrow = nrow(counts))
  best <- if (nrow(counts)) apply(shares, 1, max) else numeric()
  grid <- rep(NA_integer_, nrow(counts))
  # Coarsest first: a 0.5-degree grid also puts a quarter of its records on
  # the 1-degree grid, so a grid must hold nearly as many as the best one.
  for (k in rev(seq_along(grid_steps))) {
    ok <- counts$records >= rounded_min_records & shares[, k] >= rounded_min_share &
      shares[, k] >= 0.8 * best
    grid[ok] <- k
  }
  keep <- which(!is.na(grid))
  data.frame(dataset = counts$dataset[keep], step = grid_steps[grid[keep]],
             grid = paste0(grid_names[grid[keep]], ifelse(grepl("'", grid_names[grid[keep]]),
                                                          "", "\u00b0")),
             records = counts$records[keep],
             on_grid = as.matrix(counts[paste0("on_", seq_along(grid_steps))])[cbind(keep, grid[keep])],
             stringsAsFactors = FALSE)
}

rounded_flag <- function(rec, grids) {
  out <- rep(NA, rec$n)
  use <- rec$real_place & !is.na(rec$dataset)
  out[use] <- FALSE
  step <- grids$step[match(rec$dataset, grids$dataset)]
  g <- which(use & !is.na(step))
  out[g] <- on_grid(rec$lon[g], step[g]) & on_grid(rec$lat[g], step[g])
  out
}

# ----------------------------------------------------------- date_spike --

# Placed records dated to one day, per data set: their number per day, and
# per day and cell of 0.1 degree (the cells say where a day's records come
# from). Both add up exactly over chunks in any order. Records without a
# data set are the group "" (which no data set is called: empty keys are
# missing); the data set is a factor, so that a chunk's summary stays small.
# `min_records`: the records are the whole call, never merged, so only days
# that can be spikes need their cells.
date_spike_summary <- function(rec, min_records = NULL) {
  use <- which(rec$date_kind == "day" & rec$real_place)
  ds <- if (is.null(rec$dataset)) rep("", length(use)) else rec$dataset[use]
  ds[is.na(ds)] <- ""
  dataset <- factor(ds)
  day <- rec$day[use]
  # Data set and day as one exact number (days fit in 23 bits).
  when <- as.integer(dataset) * 2^23 + (day + 2^22)
  cell <- fine_cell(rec$lon[use], rec$lat[use])
  if (is.null(min_records)) {
    o <- order(when, cell, method = "radix")
    new_day <- starts(o, when)
    days <- runs(o, new_day)
    cells <- runs(o, new_day | c(FALSE, diff(cell[o]) != 0L))
  } else {
    by_day <- order(when, method = "radix")
    days <- runs(by_day, starts(by_day, when))
    o <- by_day[rep(days$n >= min_records, days$n)]
    o <- o[order(when[o], cell[o], method = "radix")]
    cells <- runs(o, starts(o, when, cell))
  }
  list(days = data.frame(dataset = dataset[days$first], day = day[days$first], n = days$n),
       cells = data.frame(dataset = dataset[cells$first], day = day[cells$first],
                          cell = cell[cells$first], n = cells$n))
}

# Along the order `o`: where a run of equal keys starts, and the runs (the
# first record of each and its length).
starts <- function(o, ...) {
  if (!length(o)) return(logical())
  c(TRUE, Reduce(`|`, lapply(list(...), function(k) diff(k[o]) != 0)))
}
runs <- function(o, start) {
  at <- which(start)
  list(first = o[at], n = diff(c(at, length(o) + 1L)))
}

# Cells of 0.1 degree, numbered by row (from -90) and column (from -180).
cell_cols <- 3600L
fine_cell <- function(lon, lat) {
  row <- pmin.int(floor((lat + 90) * 10), 1799)
  col <- pmin.int(floor((lon + 180) * 10), cell_cols - 1L)
  as.integer(row * cell_cols + col)
}

# The counts `n` of a table added up per group of the columns `by`: one row
# per group (a data frame). data.table groups on one thread here: the team
# it starts by default waited seconds on a busy machine for what one thread
# does in a tenth.
add_up_counts <- function(d, by) {
  old <- data.table::setDTthreads(1L)
  on.exit(data.table::setDTthreads(old))
  if (!data.table::is.data.table(d)) d <- data.table::as.data.table(d)
  data.table::setDF(d[, lapply(.SD, sum), keyby = by, .SDcols = "n"])
}

# data.table's names for the columns of a group (.SD).
utils::globalVariables(".SD")

date_spike_merge <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  if (length(parts) <= 1L) return(if (length(parts)) parts[[1]])
  cells <- lapply(parts, `[[`, "cells")
  list(days = add_up_counts(data.table::rbindlist(lapply(parts, `[[`, "days")),
                            c("dataset", "day")),
       cells = if (!any(vapply(cells, is.null, NA)))
         add_up_counts(data.table::rbindlist(cells), c("dataset", "day", "cell")))
}

# The days of each data set that hold a spike of records against their
# neighbours: rows of `d`. The counts of each data set are laid out as one
# series, padded with `window_days` empty days at both ends so that every
# day has all its windows, or, where that is shorter, as a block of the
# days around each candidate (the windows holding a block's centre lie in
# its block). Both give the same counts.
spike_rows <- function(d, window_days, iqr, min_records) {
  cand <- which(d$n >= min_records)
  if (!length(cand)) return(integer())
  w <- as.integer(window_days)
  width <- 2L * w + 1L
  code <- as.integer(d$dataset)
  g <- match(code, unique(code))
  first <- vapply(split(d$day, g), min, 0L)
  span <- vapply(split(d$day, g), max, 0L) - first + width
  blocks <- tabulate(g[cand], nbins = length(span)) * width
  dense <- span <= blocks
  # Where each group's values start in the one series the windows run over.
  size <- ifelse(dense, span, blocks)
  start <- c(0, cumsum(as.double(size)))[seq_along(size)]
  series <- numeric(sum(size))
  in_dense <- dense[g]
  series[start[g[in_dense]] + d$day[in_dense] - first[g[in_dense]] + w + 1] <- d$n[in_dense]
  local <- cand[!dense[g[cand]]]
  key <- as.double(g) * 1e7 + d$day
  centre <- start[g[cand]] + d$day[cand] - first[g[cand]] + w + 1
  if (length(local)) {
    # The k-th candidate of its group fills the k-th block of the group.
    at <- start[g[local]] + (stats::ave(local, g[local], FUN = seq_along) - 1) * width
    around <- d$n[match(rep(key[local], each = width) + rep(seq(-w, w), length(local)), key)]
    around[is.na(around)] <- 0
    series[rep(at, each = width) + rep(seq_len(width), length(local))] <- around
    centre[!dense[g[cand]]] <- at + w + 1
  }
  hits <- window_outlier_counts(series, window = w, k = iqr)
  cand[hits[centre] > (w + 1) / 2]
}

# The cells of the days in `s` (data set and day), from the cells of a
# summary (on one data.table thread, as add_up_counts()).
cells_of_days <- function(cells, s) {
  if (is.null(cells)) return(NULL)
  old <- data.table::setDTthreads(1L)
  on.exit(data.table::setDTthreads(old))
  near <- data.table::as.data.table(cells[cells$day %in% s$day, , drop = FALSE])
  data.table::setDF(near[data.table::as.data.table(s[c("dataset", "day")]),
                         on = c("dataset", "day"), nomatch = NULL])
}

#' @rdname screening_tests
#' @usage NULL
#' @order 18
#' @section date_spike:
#' The record's day looks like a placeholder date: a default such as 1
#' January, or one date stamped on records from many places. Each data set
#' (`dataset`; all records when there is none) is judged on its own records
#' dated to one day and placed (a valid coordinate, not (0, 0), longitude
#' not equal to latitude). A day of a data set is a spike when it holds at
#' least `spike_min_records = 10` records and more than its neighbouring
#' days: above the upper fence (third quartile plus `spike_iqr = 3` times
#' the interquartile range) of the counts in more than half of the windows
#' of `spike_window_days = 30` + 1 days that hold it
#' ([window_outlier_counts()]). A spike is flagged when it looks like a
#' default (1 January; the first of a month; a day and month on which the
#' data set has spikes in 3 or more years) or its records lie in 5 or more
#' cells of one degree (one date on records from many places), and never
#' when it is a field trip: at least `spike_locality_share = 0.75` of its
#' records lie in one locality (a block of 3 by 3 cells of 0.1 degree, some
#' 30 km across), whatever the others do. Records dated to a month, a year
#' or an interval of several days, and records without a placed coordinate,
#' are not tested (`NA`). The flagged days are kept in the result with their
#' data set, records and reason (see [screen_records()]).
#' @md
date_spike_decide <- function(days, spike_window_days = 30, spike_iqr = 3,
                              spike_min_records = 10, spike_locality_share = 0.75) {
  none <- data.frame(dataset = character(), date = as.Date(character()), records = integer(),
                     places = integer(), reason = character(), stringsAsFactors = FALSE)
  d <- days$days
  # screen_decide_files() has found the spikes already, to read their cells.
  spikes <- days$spikes %||% spike_rows(d, spike_window_days, spike_iqr, spike_min_records)
  s <- d[spikes, , drop = FALSE]
  if (!nrow(s)) return(none)
  cells <- cells_of_days(days$cells, s)
  spike <- match(paste(as.character(cells$dataset), cells$day),
                 paste(as.character(s$dataset), s$day))
  row <- cells$cell %/% cell_cols
  col <- cells$cell %% cell_cols
  # Places: cells of one degree. A locality: the records of a 0.1-degree
  # cell and its eight neighbours (columns wrap at the antimeridian).
  places <- tabulate(spike[!duplicated(data.frame(spike, row %/% 10L, col %/% 10L))],
                     nbins = nrow(s))
  key <- spike * 1e8 + cells$cell
  block <- numeric(nrow(cells))
  for (dr in -1:1) for (dc in -1:1) {
    at <- match(spike * 1e8 + (row + dr) * cell_cols + (col + dc) %% cell_cols, key)
    block <- block + ifelse(is.na(at), 0, cells$n[at])
  }
  share <- vapply(split(block, factor(spike, seq_len(nrow(s)))), max, 0) / s$n
  field_trip <- share >= spike_locality_share
  date <- as.Date(s$day, origin = "1970-01-01")
  day_month <- format(date, "%m-%d")
  years <- repeated_years(as.integer(s$dataset), day_month, format(date, "%Y"), !field_trip)
  reason <- ifelse(day_month == "01-01", "1 January",
            ifelse(format(date, "%d") == "01", "first of a month",
            ifelse(years >= 3, sprintf("the same day and month in %d years", years),
            ifelse(places >= 5, "records from 5 or more places", NA_character_))))
  flag <- !field_trip & !is.na(reason)
  out <- data.frame(dataset = as.character(s$dataset[flag]), date = date[flag],
                    records = s$n[flag], places = places[flag], reason = reason[flag],
                    stringsAsFactors = FALSE)
  out$dataset[out$dataset == ""] <- NA_character_
  # In an order that does not depend on how chunks were merged.
  out <- out[order(out$dataset, out$date, method = "radix"), , drop = FALSE]
  row.names(out) <- NULL
  out
}

# For each spike: in how many years the data set has spikes that are no
# field trip on the same day and month.
repeated_years <- function(group, day_month, year, counted) {
  key <- paste(group, day_month, sep = "\r")
  u <- unique(data.frame(key, year, stringsAsFactors = FALSE)[counted, ])
  count <- table(u$key)
  out <- as.integer(count[key])
  out[is.na(out)] <- 0L
  out
}

date_spike_flag <- function(rec, spike_days) {
  out <- rep(NA, rec$n)
  use <- rec$date_kind == "day" & rec$real_place
  out[use] <- FALSE
  if (!NROW(spike_days)) return(out)
  day <- as.integer(spike_days$date)
  cand <- which(use & rec$day %in% day)
  ds <- if (is.null(rec$dataset)) rep(NA_character_, rec$n) else rec$dataset
  key <- function(ds, day) paste(ifelse(is.na(ds), "", paste0("=", ds)), day, sep = "\r")
  out[cand] <- key(ds[cand], rec$day[cand]) %in% key(spike_days$dataset, day)
  out
}

# A chunk's summary in a file: the counts, then the cells of its days (the
# largest part), each serialised on its own so that the counts can be read
# without the cells.
write_summary <- function(summary, path, call) {
  cells <- summary$days$cells
  summary$days$cells <- NULL
  write_file_bytes(c(serialize(summary, NULL, xdr = FALSE), serialize(cells, NULL, xdr = FALSE)),
                   path, call)
}

read_summary <- function(path, cells = FALSE) {
  con <- file(path, "rb")
  on.exit(close(con))
  summary <- unserialize(con)
  if (cells) unserialize(con) else summary
}

# The decision of a run from the summaries of its chunks, in files: the
# counts added up a few at a time, then the cells read for the spike days
# only, so that the calling process never holds more than a few chunks'
# summaries.
screen_decide_files <- function(files, plan, batch = 16L) {
  merged <- NULL
  for (first in seq(1L, length(files), by = batch)) {
    parts <- lapply(files[seq(first, min(length(files), first + batch - 1L))], read_summary)
    merged <- screen_summary_merge(c(list(merged), parts))
  }
  if ("date_spike" %in% plan$run) {
    d <- merged$days$days
    t <- plan$thresholds
    merged$days$spikes <- spike_rows(d, t$spike_window_days, t$spike_iqr, t$spike_min_records)
    s <- d[merged$days$spikes, , drop = FALSE]
    if (nrow(s)) {
      cells <- lapply(files, function(f) cells_of_days(read_summary(f, cells = TRUE), s))
      merged$days$cells <- add_up_counts(data.table::rbindlist(cells),
                                         c("dataset", "day", "cell"))
    }
  }
  screen_decide(merged, plan)
}

# -------------------------------------------- summary, decision, flags --

# The fields the tests after the record tests read (outlier, the gazetteer
# tests, rounded, date_spike), for the records that travel to the shards.
shard_fields <- function(rec) {
  keep <- c("n", "lon", "lat", "valid", "real_place", "uncertainty_m", "species", "dataset",
            "day", "date_kind", "row")
  out <- unclass(rec)[keep]
  structure(out[!vapply(out, is.null, NA)], class = "vantrel_records")
}

# `ctx`: the context of the tests that read the reference (the gazetteer
# tests), shared with screen_run_decided() where both run in one process.
# `whole`: the records are the whole call (screen_records()), so the summary
# is never merged with others.
screen_summary <- function(rec, plan, threads = default_threads(),
                           ctx = screen_context(rec, plan$reference, threads), whole = FALSE) {
  structure(list(
    records = as.double(rec$n),
    gazetteer = gazetteer_summary(rec, plan, ctx),
    rounded = if ("rounded" %in% plan$run) rounded_summary(rec),
    days = if ("date_spike" %in% plan$run)
      date_spike_summary(rec, if (whole) plan$thresholds$spike_min_records)),
    class = "vantrel_screen_summary")
}

screen_summary_merge <- function(summaries) {
  summaries <- Filter(Negate(is.null), summaries)
  if (length(summaries) == 1L) return(summaries[[1]])
  add_up <- function(parts, by) {
    parts <- Filter(Negate(is.null), parts)
    if (!length(parts)) return(NULL)
    all <- do.call(rbind, parts)
    if (!nrow(all)) return(parts[[1]])
    tab <- rowsum(as.matrix(all[setdiff(names(all), by)]), all[[by]], reorder = TRUE)
    out <- data.frame(rownames(tab), tab, row.names = NULL, stringsAsFactors = FALSE)
    names(out)[1] <- by
    if (is.integer(parts[[1]][[by]])) out[[by]] <- as.integer(out[[by]])
    out
  }
  structure(list(
    records = sum(vapply(summaries, `[[`, 0, "records")),
    gazetteer = gazetteer_merge(lapply(summaries, `[[`, "gazetteer")),
    rounded = add_up(lapply(summaries, `[[`, "rounded"), "dataset"),
    days = date_spike_merge(lapply(summaries, `[[`, "days"))),
    class = "vantrel_screen_summary")
}

screen_decide <- function(summary, plan) {
  structure(list(
    shared = if (length(gazetteer_tests(plan)))
      call_test(gazetteer_decide, plan, summary = summary$gazetteer),
    grids = if ("rounded" %in% plan$run) call_test(rounded_decide, plan, counts = summary$rounded),
    spike_days = if ("date_spike" %in% plan$run)
      call_test(date_spike_decide, plan, days = summary$days)),
    class = "vantrel_screen_decision")
}

screen_run_decided <- function(rec, decision, plan, threads = default_threads(),
                               ctx = screen_context(rec, plan$reference, threads)) {
  out <- gazetteer_flags(rec, decision, plan, ctx)
  if ("rounded" %in% plan$run) out$rounded <- rounded_flag(rec, decision$grids)
  if ("date_spike" %in% plan$run) out$date_spike <- date_spike_flag(rec, decision$spike_days)
  out
}
