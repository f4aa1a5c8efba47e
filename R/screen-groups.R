# The tests that look beyond one record: duplicates (record order and one
# seen set), outliers (the records of one species), and the per-data-set and
# whole-call tests rounded and date_spike, written as a summary that adds up
# over chunks, a decision from the merged summary, and a flag per record.

# ------------------------------------------------------------ duplicate --

#' @rdname screening_tests
#' @usage NULL
#' @order 11
#' @section duplicate:
#' The record has the same key as an earlier record of the call, or of an
#' earlier call given the same `seen` set ([seen_set()]), so that a download
#' screened in batches is flagged across them. The key is `key` (by default
#' the mapped species, longitude, latitude and eventDate columns present); the
#' first record of each key passes. Coordinates count as parsed numbers, so
#' "10.50" and 10.5 agree.
#' @md
test_duplicate <- function(fingerprints, seen) seen_mark(seen, fingerprints)

# The duplicate test in two steps, so that the fingerprints can be made where
# the records are (a worker) and marked where the one seen set lives (the
# calling process), chunk after chunk in record order.
screen_fingerprints <- function(rec, plan) {
  if (!"duplicate" %in% plan$run || !length(rec$key)) return(NULL)
  key_hash(rec$key)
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
#' @order 12
#' @section outlier:
#' The record lies far from the other records of its species: its nearest
#' other record (at other coordinates) is farther than `outlier_gap_km = 100`
#' km and its mean distance to them exceeds `outlier_ratio = 3` times the
#' median of that mean over the species. Species with fewer than
#' `outlier_min_records = 10` valid records are not tested (`NA`). Up to
#' `outlier_exact_max = 10000` records the distances are exact over every
#' pair ([outlier_dist()]); above it the species' records are counted in
#' cells of `outlier_cell_deg = 0.5` degrees and the same rule is applied to
#' the cells ([cell_dist()]: the nearest other cell and the mean distance to
#' every record), flagging every record of a far cell.
#' @md
test_outlier <- function(rec, ctx, outlier_gap_km = 100, outlier_ratio = 3,
                         outlier_min_records = 10, outlier_exact_max = 10000,
                         outlier_cell_deg = 0.5) {
  out <- rep(NA, rec$n)
  use <- rec$valid & !is.na(rec$species)
  if (!any(use)) return(out)
  rows <- which(use)
  sp <- rec$species[rows]
  size <- tabulate(match(sp, unique(sp)))[match(sp, unique(sp))]
  exact <- rows[size >= outlier_min_records & size <= outlier_exact_max]
  big <- rows[size > outlier_exact_max]
  if (length(exact)) {
    d <- outlier_dist(rec$lon[exact], rec$lat[exact], group = rec$species[exact],
                      threads = ctx$threads)
    med <- group_median(d$mean_km, rec$species[exact])
    out[exact] <- d$min_km > outlier_gap_km & d$mean_km > outlier_ratio * med
  }
  if (length(big)) out[big] <- cell_outlier(rec, big, ctx$threads, outlier_gap_km,
                                            outlier_ratio, outlier_cell_deg)
  out
}

# The rule of test_outlier() on grid cells, for species too large for the
# exact test: every record of a cell far from the species' other cells.
cell_outlier <- function(rec, rows, threads, gap_km, ratio, cell_deg) {
  sp <- rec$species[rows]
  cx <- (floor(rec$lon[rows] / cell_deg) + 0.5) * cell_deg
  cy <- pmin((floor(rec$lat[rows] / cell_deg) + 0.5) * cell_deg, 90)
  cell_key <- paste(sp, cx, cy, sep = "\r")
  first <- !duplicated(cell_key)
  cell <- match(cell_key, cell_key[first])
  count <- tabulate(cell, nbins = sum(first))
  csp <- sp[first]
  plain <- cell_dist(cx[first], cy[first], group = csp, threads = threads)
  weighted <- cell_dist(cx[first], cy[first], count = count, group = csp, weighted = TRUE,
                        self_dist_km = 0, threads = threads)
  # The median over records of the mean distance: cells weighted by counts.
  med <- group_median(weighted$mean_km, csp, weight = count)
  far <- plain$min_km > gap_km & weighted$mean_km > ratio * med
  far[cell]
}

# The (weighted) median of x within each group, per element: the mean of the
# lower and upper medians, where the cumulative weight of the sorted values
# reaches and passes half of the group's weight.
group_median <- function(x, group, weight = NULL) {
  if (!length(x)) return(numeric())
  if (is.null(weight)) weight <- rep(1, length(x))
  code <- match(group, unique(group))
  o <- order(code, x, method = "radix")
  g <- code[o]
  cw <- cumsum(weight[o])
  total <- rowsum(weight, code, reorder = TRUE)[, 1]
  before <- c(0, cumsum(total))[g]
  within <- cw - before
  half <- total[g] / 2
  lo <- which(within >= half)
  hi <- which(within > half)
  m_lo <- x[o][lo[!duplicated(g[lo])]]
  m_hi <- x[o][hi[!duplicated(g[hi])]]
  ((m_lo + m_hi) / 2)[code]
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

# Per data set: the records with valid coordinates and, for each grid step,
# how many of them lie on that grid (both coordinates).
rounded_summary <- function(rec) {
  use <- rec$valid & !is.na(rec$dataset)
  if (!any(use))
    return(data.frame(dataset = character(), records = numeric(),
                      matrix(numeric(), 0, length(grid_steps),
                             dimnames = list(NULL, paste0("on_", seq_along(grid_steps))))))
  ds <- rec$dataset[use]
  lon <- rec$lon[use]
  lat <- rec$lat[use]
  hits <- matrix(0, length(ds), length(grid_steps))
  # Every step is a multiple of 0.05 or of 1/12 degrees: only points on one
  # of those two grids can lie on any.
  fine <- which((on_grid(lon, 0.05) & on_grid(lat, 0.05)) |
                  (on_grid(lon, 1 / 12) & on_grid(lat, 1 / 12)))
  for (k in seq_along(grid_steps))
    hits[fine, k] <- on_grid(lon[fine], grid_steps[k]) & on_grid(lat[fine], grid_steps[k])
  tab <- rowsum(cbind(records = 1, hits), ds, reorder = TRUE)
  colnames(tab) <- c("records", paste0("on_", seq_along(grid_steps)))
  data.frame(dataset = rownames(tab), tab, row.names = NULL, stringsAsFactors = FALSE)
}

#' @rdname screening_tests
#' @usage NULL
#' @order 13
#' @section rounded:
#' The records of a data set (`dataset`, by default datasetKey) whose
#' coordinates were rounded to a regular grid: a data set is gridded at step
#' p when it has at least `rounded_min_records = 10` records and at least
#' `rounded_min_share = 0.5` of them lie on the grid of p degrees (both
#' coordinates multiples of p, within 1e-5 degrees), for p in 1, 0.5, 0.25,
#' 0.2, 1/6 (10'), 0.1, 1/12 (5') and 0.05 degrees: the coarsest such grid
#' that holds at least 80 % as many of its records as the best one. Its
#' records on that grid are flagged. Counted over the whole
#' call, so a data set spread over batches of a file is judged as a whole.
#' Records without a data set are not tested.
#' @md
rounded_decide <- function(counts, rounded_min_records = 10, rounded_min_share = 0.5) {
  shares <- vapply(seq_along(grid_steps), function(k) counts[[paste0("on_", k)]] / counts$records,
                   numeric(nrow(counts)))
  if (!is.matrix(shares)) shares <- matrix(shares, nrow = nrow(counts))
  best <- if (nrow(counts)) apply(shares, 1, max) else numeric()
  step <- rep(NA_real_, nrow(counts))
  # Coarsest first: a 0.5-degree grid also puts a quarter of its records on
  # the 1-degree grid, so a grid must hold nearly as many as the best one.
  for (k in rev(seq_along(grid_steps))) {
    ok <- counts$records >= rounded_min_records & shares[, k] >= rounded_min_share &
      shares[, k] >= 0.8 * best
    step[ok] <- grid_steps[k]
  }
  keep <- !is.na(step)
  data.frame(dataset = counts$dataset[keep], step = step[keep], stringsAsFactors = FALSE)
}

rounded_flag <- function(rec, grids) {
  out <- rep(NA, rec$n)
  use <- rec$valid & !is.na(rec$dataset)
  out[use] <- FALSE
  step <- grids$step[match(rec$dataset, grids$dataset)]
  g <- which(use & !is.na(step))
  out[g] <- on_grid(rec$lon[g], step[g]) & on_grid(rec$lat[g], step[g])
  out
}

# ----------------------------------------------------------- date_spike --

date_spike_summary <- function(rec) {
  day <- rec$day[rec$date_kind == "day"]
  if (!length(day)) return(data.frame(day = integer(), n = numeric()))
  tab <- rowsum(rep(1, length(day)), day, reorder = TRUE)
  data.frame(day = as.integer(rownames(tab)), n = tab[, 1], row.names = NULL)
}

#' @rdname screening_tests
#' @usage NULL
#' @order 15
#' @section date_spike:
#' The record is dated to a day that holds a spike of records against its
#' neighbouring days, as default dates (1 January, the first of a month) do:
#' over the records of the call dated to one day, the number per day is
#' compared with the upper fence (third quartile plus `spike_iqr = 3` times
#' the interquartile range) of every window of `spike_window_days = 30` + 1
#' days holding it ([window_outlier_counts()]); a day above the fence in more
#' than half of its windows and holding at least `spike_min_records = 10`
#' records is a spike. Records dated to a month, a year or an interval of
#' several days are not tested (`NA`).
#' @md
date_spike_decide <- function(days, spike_window_days = 30, spike_iqr = 3,
                              spike_min_records = 10) {
  if (!nrow(days)) return(integer())
  first <- min(days$day)
  daily <- numeric(max(days$day) - first + 1L)
  daily[days$day - first + 1L] <- days$n
  window <- as.integer(spike_window_days)
  hits <- window_outlier_counts(daily, window = window, k = spike_iqr)
  spike <- hits > (window + 1) / 2 & daily >= spike_min_records
  as.integer(which(spike) + first - 1L)
}

date_spike_flag <- function(rec, spike_days) {
  out <- rep(NA, rec$n)
  one_day <- rec$date_kind == "day"
  out[one_day] <- rec$day[one_day] %in% spike_days
  out
}

# -------------------------------------------- summary, decision, flags --

# `ctx`: the context of the tests that read the reference (the gazetteer
# tests), shared with screen_run_decided() where both run in one process.
screen_summary <- function(rec, plan, threads = default_threads(),
                           ctx = screen_context(rec, plan$reference, threads)) {
  structure(list(
    records = as.double(rec$n),
    gazetteer = gazetteer_summary(rec, plan, ctx),
    rounded = if ("rounded" %in% plan$run) rounded_summary(rec),
    days = if ("date_spike" %in% plan$run) date_spike_summary(rec)),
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
    days = add_up(lapply(summaries, `[[`, "days"), "day")),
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
