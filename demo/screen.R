# The main job: screens a realistic set of species occurrence records with
# every routine family of Vantrel and reports what each check caught.
#
# The records are built from public data: places from maps::world.cities and
# country polygons from the maps package's world database. Species get ranges
# around real towns; a known share of the classic faults is injected and
# labelled. The run writes to the output folder:
#   screen-records.csv  one row per record, its injected fault, one column per flag
#   screen-faults.csv   injected faults against flags (caught, missed, false alarms)
#   screen-crosstab.csv number of records of each fault raising each flag
#   screen-counts.csv   records per species and data set from the counts store
#   screen-map.png      world map of the records coloured by their first flag
#   counts.vtc          the counts store, saved after each batch
#
# Usage: Rscript demo/screen.R [--n 100000] [--seed 1] [--out out] [--threads N]
#        make demo            (100,000 records)
#        make demo ARGS="--n 1000000"
suppressPackageStartupMessages(library(Vantrel))

# ---------------------------------------------------------------- options --
parse_args <- function(args) {
  opts <- list(n = 100000, seed = 1, out = "out", threads = max_threads())
  i <- 1L
  while (i <= length(args)) {
    key <- sub("^--", "", args[i])
    if (!key %in% names(opts) || i == length(args))
      stop("usage: screen.R [--n 100000] [--seed 1] [--out out] [--threads N]", call. = FALSE)
    opts[[key]] <- if (key == "out") args[i + 1L] else as.numeric(args[i + 1L])
    i <- i + 2L
  }
  if (!is.finite(opts$n) || opts$n < 1000) stop("--n must be at least 1000", call. = FALSE)
  opts$n <- as.integer(opts$n)
  opts
}
opts <- parse_args(commandArgs(trailingOnly = TRUE))
options(Vantrel.threads = opts$threads)
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
set.seed(opts$seed)

timings <- data.frame(step = character(), seconds = numeric(), screening = logical())
stage <- "setup"
step <- function(label, expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  dt <- proc.time()[["elapsed"]] - t0
  timings[nrow(timings) + 1L, ] <<- list(label, dt, stage == "screening")
  cat(sprintf("  %-58s %8.2f s\n", label, dt))
  invisible(value)
}
cat(sprintf("Vantrel screening run: %s records, %d threads, seed %g\n",
            format(opts$n, big.mark = ","), opts$threads, opts$seed))

# ------------------------------------------------------------ public data --
cat("Reference data\n")
world <- step("country polygons (maps::world) -> polygon index", {
  m <- maps::map("world", fill = TRUE, plot = FALSE)
  rings <- polygon_rings(m)           # one feature per country ("Country:part")
  index <- polygon_index(rings, cell = 0.5, extent = c(-180, 180, -90, 90))
  list(rings = rings, countries = index$features, index = index)
})

# Centroid of each country's largest ring (shoelace formula in degrees): the
# point that gazetteers and geocoders hand out for "somewhere in country X".
centroids <- local({
  r <- world$rings
  best <- data.frame(country = character(), lon = numeric(), lat = numeric(), area = numeric())
  s <- r$ring_start
  res <- lapply(seq_along(r$ring_feature), function(k) {
    i <- (s[k] + 1):s[k + 1]
    x <- r$x[i]; y <- r$y[i]
    x2 <- c(x[-1], x[1]); y2 <- c(y[-1], y[1])
    cr <- x * y2 - x2 * y
    a <- sum(cr) / 2
    if (abs(a) < 1e-12) return(NULL)
    c(feature = r$ring_feature[k], area = abs(a),
      lon = sum((x + x2) * cr) / (6 * a), lat = sum((y + y2) * cr) / (6 * a))
  })
  res <- as.data.frame(do.call(rbind, res))
  res <- res[order(res$feature, -res$area), ]
  res <- res[!duplicated(res$feature), ]
  data.frame(country = world$countries[res$feature], lon = res$lon, lat = res$lat)
})

cities <- step("places (maps::world.cities), stated countries", {
  wc <- maps::world.cities
  # world.cities and the world map spell a few countries differently.
  alias <- c("Korea South" = "South Korea", "Korea North" = "North Korea",
             "East Timor" = "Timor-Leste", "Congo Democratic Republic" =
               "Democratic Republic of the Congo", "Congo" = "Republic of Congo",
             "Sicily" = "Italy", "Vatican City" = "Vatican", "Madeira" = "Portugal",
             "Trinidad and Tobago" = "Trinidad", "Antigua and Barbuda" = "Antigua",
             "Saint Kitts and Nevis" = "Saint Kitts", "Easter Island" = "Chile",
             "Saint Vincent and The Grenadines" = "Saint Vincent",
             "Turks and Caicos" = "Turks and Caicos Islands",
             "US Virgin Islands" = "Virgin Islands, US",
             "British Virgin Islands" = "Virgin Islands, British",
             "Svalbard and Jan Mayen" = "Norway", "Guernsey and Alderney" = "Guernsey",
             "Pitcairn" = "Pitcairn Islands", "Saint-Martin" = "Saint Martin",
             "Saint-Barthelemy" = "Saint Barthelemy")
  country <- ifelse(wc$country.etc %in% names(alias), alias[wc$country.etc], wc$country.etc)
  keep <- country %in% world$countries
  data.frame(name = wc$name[keep], country = country[keep], pop = wc$pop[keep],
             lon = wc$long[keep], lat = wc$lat[keep], capital = wc$capital[keep] == 1L)
})
capitals <- cities[cities$capital, ]
# Species live around towns whose coordinates the polygons confirm: inside
# their stated country or within 5 km of its border or coast.
pool <- step("towns that the polygons confirm", {
  town <- cities[!cities$capital & cities$pop > 0, ]
  at <- locate_polygon(world$index, town$lon, town$lat, value = "name")
  edge <- near_border(world$index, town$lon, town$lat, dist_m = 5000)
  town[(!is.na(at) & at == town$country) | edge, ]
})
cat(sprintf("  %d countries, %d places (%d capitals), %d towns for species ranges\n",
            length(world$countries), nrow(cities), nrow(capitals), nrow(pool)))

# ---------------------------------------------------------- record set ----
cat("Building the record set\n")
n_total <- opts$n
share <- c(invalid = 0.005, zero = 0.005, swapped = 0.01, centroid = 0.01,
           capital = 0.01, sea = 0.01, wrong_country = 0.01, outlier = 0.01,
           default_date = 0.01, year_typo = 0.005, dup_within = 0.01, dup_across = 0.01)
n_dup <- round(n_total * (share[["dup_within"]] + share[["dup_across"]]))
n_base <- n_total - n_dup

species <- step("species ranges around real places", {
  n_species <- max(20L, round(n_total / 250))
  size <- pmin(pmax(round(rlnorm(n_species, 0, 1)), 1), 40)
  size <- pmax(8L, round(size / sum(size) * n_base))
  size[1] <- size[1] + (n_base - sum(size))
  stopifnot(all(size > 0), max(size) < 99999)
  centre <- sample(nrow(pool), n_species, prob = sqrt(pool$pop))
  radius_km <- runif(n_species, 150, 1200)
  # For each species, the towns of its range: within radius of its centre.
  members <- vector("list", n_species)
  for (s in seq_len(n_species)) {
    c0 <- pool[centre[s], ]
    dlat <- radius_km[s] / 100          # degrees, generous: a degree is over 110 km
    dlon <- min(360, dlat / max(cos((abs(c0$lat) + dlat) * pi / 180), 0.01))
    near <- which(abs(pool$lat - c0$lat) < dlat &
                    abs((pool$lon - c0$lon + 540) %% 360 - 180) < dlon)
    d <- geodesic_dist(c0$lon, c0$lat, pool$lon[near], pool$lat[near])
    members[[s]] <- near[!is.na(d) & d <= radius_km[s] * 1000]
  }
  name <- sprintf("%s %s", sample(c("Aquila", "Bufo", "Carex", "Dryas", "Erica", "Falco",
                                    "Gentiana", "Helix", "Iris", "Juncus", "Lynx", "Myotis",
                                    "Nerium", "Orchis", "Parus", "Quercus", "Rana", "Salix",
                                    "Tilia", "Ursus", "Vipera"), n_species, TRUE),
                  sprintf("sp%05d", seq_len(n_species)))
  list(name = name, size = size, centre = centre, radius_km = radius_km, members = members)
})

records <- step("clean records (jittered towns, dates, data sets)", {
  sp <- rep(seq_along(species$size), species$size)
  town <- unlist(lapply(seq_along(species$size), function(s) {
    m <- species$members[[s]]
    m[sample.int(length(m), species$size[s], replace = TRUE)]
  }))
  datasets <- sprintf("ds%02d", 1:20)
  ds_prob <- rep(1, 20)
  ds_prob[13] <- 0.4        # ds13 is a gridded atlas: about 2 % of the records
  date <- as.Date("2000-01-01") + sample.int(8766L, n_base, replace = TRUE) - 1L
  data.frame(id = NA_character_, species = species$name[sp],
             lon = pool$lon[town] + rnorm(n_base, 0, 0.02),
             lat = pool$lat[town] + rnorm(n_base, 0, 0.02),
             country = pool$country[town], date = date,
             dataset = sample(datasets, n_base, TRUE, prob = ds_prob),
             fault = "none", stringsAsFactors = FALSE)
})

inject_faults <- function(rec) {
  free <- which(rec$dataset != "ds13")     # records still free to take a fault
  take <- function(k, eligible = free) {
    eligible <- intersect(eligible, free)
    got <- eligible[sample.int(length(eligible), min(k, length(eligible)))]
    free <<- setdiff(free, got)
    got
  }
  k <- function(f) round(n_total * share[[f]])
  either <- function(m) sample(c(-1, 1), m, TRUE)

  i <- take(k("invalid"))
  m <- length(i)
  what <- sample(c("lat_na", "lon_nan", "lat_range", "lon_range"), m, TRUE)
  rec$lat[i[what == "lat_na"]] <- NA
  rec$lon[i[what == "lon_nan"]] <- NaN
  rec$lat[i[what == "lat_range"]] <- either(sum(what == "lat_range")) * runif(sum(what == "lat_range"), 90.5, 180)
  rec$lon[i[what == "lon_range"]] <- either(sum(what == "lon_range")) * runif(sum(what == "lon_range"), 180.5, 360)
  rec$fault[i] <- "invalid"

  i <- take(k("zero"))
  rec$lon[i] <- 0; rec$lat[i] <- 0; rec$fault[i] <- "zero"

  # Swapping only shows where it moves the record out of its country.
  cand <- free[abs(rec$lon[free]) <= 90]
  cand <- cand[sample.int(length(cand), min(length(cand), 4 * k("swapped")))]
  moved <- locate_polygon(world$index, rec$lat[cand], rec$lon[cand], value = "name")
  i <- take(k("swapped"), cand[is.na(moved) | moved != rec$country[cand]])
  lon <- rec$lon[i]; rec$lon[i] <- rec$lat[i]; rec$lat[i] <- lon; rec$fault[i] <- "swapped"

  i <- take(k("centroid"), free[rec$country[free] %in% centroids$country])
  j <- match(rec$country[i], centroids$country)
  rec$lon[i] <- centroids$lon[j]; rec$lat[i] <- centroids$lat[j]; rec$fault[i] <- "centroid"

  i <- take(k("capital"), free[rec$country[free] %in% capitals$country])
  j <- match(rec$country[i], capitals$country)
  rec$lon[i] <- capitals$lon[j]; rec$lat[i] <- capitals$lat[j]; rec$fault[i] <- "capital"

  # Sea: random points on the sphere in no country and over 100 km from land.
  sea <- NULL
  while (NROW(sea) < k("sea")) {
    lon <- runif(20000, -180, 180); lat <- asin(runif(20000, -0.9, 0.9)) * 180 / pi
    wet <- is.na(locate_polygon(world$index, lon, lat)) &
      !near_border(world$index, lon, lat, dist_m = 100000)
    sea <- rbind(sea, cbind(lon[wet], lat[wet]))
  }
  i <- take(k("sea"))
  rec$lon[i] <- sea[seq_along(i), 1]; rec$lat[i] <- sea[seq_along(i), 2]; rec$fault[i] <- "sea"

  i <- take(k("wrong_country"))
  rec$country[i] <- vapply(rec$country[i], function(cn) sample(setdiff(world$countries, cn), 1), "")
  rec$fault[i] <- "wrong_country"

  # Spatial outliers: moved to a town at least 3000 km from the species'
  # centre, with that town's country (a misidentified specimen).
  i <- take(k("outlier"))
  centre <- species$centre[match(rec$species[i], species$name)]
  town <- rep(NA_integer_, length(i))
  while (anyNA(town)) {
    left <- which(is.na(town))
    try_town <- sample.int(nrow(pool), length(left), replace = TRUE)
    far <- geodesic_dist(pool$lon[centre[left]], pool$lat[centre[left]],
                         pool$lon[try_town], pool$lat[try_town]) > 3e6
    town[left[which(far)]] <- try_town[which(far)]
  }
  rec$lon[i] <- pool$lon[town] + rnorm(length(i), 0, 0.02)
  rec$lat[i] <- pool$lat[town] + rnorm(length(i), 0, 0.02)
  rec$country[i] <- pool$country[town]
  rec$fault[i] <- "outlier"

  i <- take(k("default_date"))
  rec$date[i] <- as.Date(sprintf("%s-01-01", format(rec$date[i], "%Y")))
  rec$fault[i] <- "default_date"

  i <- take(k("year_typo"))
  rec$date[i] <- as.Date(sprintf("%d-%s", as.integer(format(rec$date[i], "%Y")) - 100L,
                                 format(rec$date[i], "%m-%d")))
  rec$fault[i] <- "year_typo"

  # The gridded atlas: coordinates rounded to whole degrees.
  g <- which(rec$dataset == "ds13")
  rec$lon[g] <- round(rec$lon[g]); rec$lat[g] <- round(rec$lat[g]); rec$fault[g] <- "rounded"

  # Two batches, then exact copies of clean records: within a batch, and of
  # batch-1 records into batch 2. Whichever copy comes later is the duplicate.
  rec$batch <- ifelse(seq_len(nrow(rec)) <= nrow(rec) / 2, 1L, 2L)
  rec$uid <- seq_len(nrow(rec))
  src_w <- take(k("dup_within"))
  src_a <- take(k("dup_across"), free[rec$batch[free] == 1L])
  cp <- rec[c(src_w, src_a), ]
  cp$batch[seq_along(src_a) + length(src_w)] <- 2L
  cp$fault <- rep(c("dup_within", "dup_across"), c(length(src_w), length(src_a)))
  rec <- rbind(rec, cp)
  rec <- rec[order(rec$batch, runif(nrow(rec))), ]
  copy <- which(rec$fault == "dup_within")
  originals <- which(rec$uid %in% rec$uid[copy] & rec$fault != "dup_within")
  orig_pos <- originals[match(rec$uid[copy], rec$uid[originals])]
  flip <- orig_pos > copy
  rec$fault[orig_pos[flip]] <- "dup_within"
  rec$fault[copy[flip]] <- "none"
  rec$uid <- NULL
  rownames(rec) <- NULL
  rec$id <- sprintf("R%07d", seq_len(nrow(rec)))
  rec
}
records <- step("inject faults", inject_faults(records))
cat(sprintf("  %s records of %d species in 2 batches, %.1f %% with an injected fault\n",
            format(nrow(records), big.mark = ","), length(species$size),
            100 * mean(records$fault != "none")))

# ------------------------------------------------------------- screening --
cat("Screening\n")
stage <- "screening"
R <- records
n <- nrow(R)
flags <- list()

flags$invalid <- step("valid_coords: invalid coordinates", !valid_coords(R$lon, R$lat))
ok <- !flags$invalid

flags$zero <- step("geodesic_dist: records at (0, 0)", {
  d0 <- geodesic_dist(R$lon, R$lat, 0, 0)
  ok & !is.na(d0) & d0 <= 1000
})
spatial <- ok & !flags$zero

located <- step("locate_polygon: country of each record", {
  v <- rep(NA_character_, n)
  v[spatial] <- locate_polygon(world$index, R$lon[spatial], R$lat[spatial], value = "name")
  v
})
coast <- step("near_border: within 10 km of a coast or border", {
  v <- rep(FALSE, n)
  v[spatial] <- near_border(world$index, R$lon[spatial], R$lat[spatial], dist_m = 10000)
  v
})

flags$swapped <- step("locate_polygon: swapped lon/lat", {
  back <- rep(NA_character_, n)
  s <- spatial & abs(R$lon) <= 90
  back[s] <- locate_polygon(world$index, R$lat[s], R$lon[s], value = "name")
  spatial & !coast & (is.na(located) | located != R$country) &
    !is.na(back) & back == R$country
})

flags$capital <- step("point index: within 1 km of a capital", {
  idx <- point_index(capitals$lon, capitals$lat)
  spatial & within_distance(idx, R$lon, R$lat, dist_m = 1000)
})

nearest_centroid <- step("point index: nearest country centroid", {
  idx <- point_index(centroids$lon, centroids$lat)
  nearest_point(idx, R$lon, R$lat)
})
flags$centroid <- spatial & !is.na(nearest_centroid$dist_m) &
  nearest_centroid$dist_m <= 1000

flags$sea <- spatial & is.na(located) & !coast
flags$country_mismatch <- spatial & !coast & !is.na(located) & located != R$country

flags$duplicate <- step("key_hash + seen_mark over two batches: duplicates", {
  seen <- seen_set()
  dup <- logical(n)
  for (b in 1:2) {
    rows <- which(R$batch == b)
    fp <- key_hash(R[rows, c("species", "lon", "lat", "date", "dataset")])
    dup[rows] <- seen_mark(seen, fp)
  }
  dup
})

store_file <- file.path(opts$out, "counts.vtc")
counts <- step("counts store: batch 1, save, load, batch 2, save", {
  store <- counts_store(cap = 50)
  b1 <- R$batch == 1L
  counts_add(store, R$species[b1], key = R$dataset[b1], lon = R$lon[b1], lat = R$lat[b1])
  counts_save(store, store_file)
  rm(store); invisible(gc())
  store <- counts_load(store_file)          # the second session starts here
  new2 <- counts_add(store, R$species[!b1], key = R$dataset[!b1],
                     lon = R$lon[!b1], lat = R$lat[!b1])
  counts_save(store, store_file)
  # the file keeps the data sets' hashes; the loaded store is told their texts
  stopifnot(identical(counts_table(counts_load(store_file), keys = unique(R$dataset)),
                      counts_table(store)))
  list(store = store, new_in_batch2 = sum(new2))
})
count_tab <- counts_table(counts$store)
count_tab$dataset <- sprintf("ds%02d", 1:20)[match(count_tab$key, hash_strings(sprintf("ds%02d", 1:20)))]
per_species <- tapply(count_tab$count, count_tab$group, sum)
# Distance tests need enough records of a species to say what is far.
enough <- spatial & per_species[R$species] >= 10

flags$rounded <- step("lag_cov per data set: coordinates rounded to a grid", {
  # Per data set, the number of longitudes (and latitudes) per 0.1-degree bin:
  # coordinates rounded to a grid of p degrees fill only every (10 p)-th bin,
  # and the autocorrelation of the counts peaks at that lag with nothing in
  # between. Natural clusters give a smooth, slowly falling autocorrelation.
  bin <- 0.1
  peak_lag <- function(v, lim) {
    x <- as.double(tabulate(floor((v + lim) / bin) + 1L, nbins = round(2 * lim / bin)))
    ac <- lag_cov(x, max_lag = 51L) / stats::var(x)
    lag <- 2:50
    rise <- ac[lag] - pmax(ac[lag - 1L], ac[lag + 1L])
    if (max(rise) > 0.3) lag[which.max(rise)] else NA
  }
  period <- vapply(split(which(spatial), R$dataset[spatial]), function(rows) {
    lx <- peak_lag(R$lon[rows], 180); ly <- peak_lag(R$lat[rows], 90)
    if (!is.na(lx) && identical(lx, ly)) lx * bin else NA
  }, numeric(1))
  p <- period[R$dataset]
  on_grid <- function(v) abs(v / p - round(v / p)) < 1e-6
  spatial & !is.na(p) & on_grid(R$lon) & on_grid(R$lat)
})
flags$outlier <- step("outlier_dist per species: far from its group", {
  d <- outlier_dist(R$lon, R$lat, group = ifelse(enough, R$species, NA))
  # Far from the group's typical distance and with no close partner.
  med <- stats::ave(d$mean_km, R$species, FUN = function(v) stats::median(v, na.rm = TRUE))
  enough & is.finite(d$min_km) & d$mean_km > 3 * med & d$min_km > 200
})

flags$cell_outlier <- step("cell_dist per species: far 1-degree cells", {
  cell <- ifelse(enough, paste(R$species, floor(R$lon), floor(R$lat)), NA)
  use <- enough & !duplicated(cell)
  key <- match(cell, cell[use])
  w <- tabulate(key[enough], nbins = sum(use))
  cx <- floor(R$lon[use]) + 0.5; cy <- floor(R$lat[use]) + 0.5
  cd <- cell_dist(cx, cy, count = w, group = R$species[use], weighted = TRUE)
  share_of_species <- w / per_species[R$species[use]]
  med <- stats::ave(cd$mean_km, R$species[use], FUN = function(v) stats::median(v, na.rm = TRUE))
  far_cell <- cd$mean_km > 2.5 * med & share_of_species < 0.02
  enough & far_cell[key]
})

flags$st_outlier <- step("spatiotemporal_mean per species: far in space and time", {
  st <- spatiotemporal_mean(R$lon, R$lat, R$date, group = ifelse(enough, R$species, NA))
  q <- stats::ave(st, R$species, FUN = function(v)
    stats::quantile(v, 0.75, na.rm = TRUE) + 3 * stats::IQR(v, na.rm = TRUE))
  enough & !is.na(st) & st > q
})

flags$date_spike <- step("window_outlier_counts over daily counts: date spikes", {
  day <- as.integer(R$date)
  span <- seq(min(day), max(day))
  daily <- tabulate(day - min(day) + 1L, nbins = length(span))
  window <- 30L
  hits <- window_outlier_counts(daily, window = window, k = 3)
  spike_day <- hits > (window + 1) / 2 & daily > 0
  spike_day[day - min(day) + 1L]
})

# --------------------------------------------------------------- report ----
cat("Report\n")
stage <- "report"
options(width = max(getOption("width"), 132))
flag_names <- names(flags)
F <- as.data.frame(flags)
first <- apply(F, 1, function(r) if (any(r)) flag_names[which(r)[1]] else "clean")

step("write screen-records.csv", {
  out <- data.frame(R[c("id", "batch", "species", "lon", "lat", "country", "date", "dataset",
                        "fault")], located_country = located,
                    centroid_dist_m = round(nearest_centroid$dist_m), F, first_flag = first)
  if (requireNamespace("data.table", quietly = TRUE)) {
    data.table::fwrite(out, file.path(opts$out, "screen-records.csv"))
  } else {
    utils::write.csv(out, file.path(opts$out, "screen-records.csv"), row.names = FALSE)
  }
  utils::write.csv(count_tab, file.path(opts$out, "screen-counts.csv"), row.names = FALSE)
})

target <- list(invalid = "invalid", zero = "zero", swapped = "swapped",
               capital = "capital", centroid = "centroid", sea = "sea",
               country_mismatch = "wrong_country", duplicate = c("dup_within", "dup_across"),
               rounded = "rounded", outlier = "outlier", cell_outlier = "outlier",
               st_outlier = c("outlier", "year_typo"), date_spike = "default_date")
summary_tab <- do.call(rbind, lapply(flag_names, function(f) {
  is_target <- R$fault %in% target[[f]]
  data.frame(flag = f, fault = paste(target[[f]], collapse = "+"),
             injected = sum(is_target), caught = sum(is_target & F[[f]]),
             missed = sum(is_target & !F[[f]]),
             other_faults = sum(!is_target & R$fault != "none" & F[[f]]),
             false_alarms = sum(R$fault == "none" & F[[f]]))
}))
summary_tab$caught_pct <- round(100 * summary_tab$caught / pmax(summary_tab$injected, 1), 1)
summary_tab$false_alarm_pct <- round(100 * summary_tab$false_alarms / sum(R$fault == "none"), 2)
utils::write.csv(summary_tab, file.path(opts$out, "screen-faults.csv"), row.names = FALSE)

faults <- unique(c("none", unlist(target)))
cross <- t(vapply(faults, function(ft) colSums(F[R$fault == ft, , drop = FALSE]), numeric(ncol(F))))
cross <- cbind(records = as.vector(table(factor(R$fault, faults))), cross,
               any_flag = vapply(faults, function(ft) sum(rowSums(F[R$fault == ft, , drop = FALSE]) > 0), 0))
utils::write.csv(cross, file.path(opts$out, "screen-crosstab.csv"))

cat("\nInjected faults against flags (caught / missed of the fault a flag targets;\n")
cat("other_faults: records of another fault it also raised; false_alarms: clean records)\n\n")
print(summary_tab, row.names = FALSE)
cat("\nRecords of each fault (rows) raising each flag (columns)\n\n")
short <- cross
colnames(short) <- c("records", "inval", "zero", "swap", "capit", "centr", "sea", "cntry",
                     "dupl", "round", "outl", "cell", "st", "date", "any")
print(short)
cat(sprintf("\nCounts store: %d species, %d (species, data set) pairs, %d pairs new in batch 2; saved to %s\n",
            length(per_species), nrow(count_tab), counts$new_in_batch2, store_file))

# ------------------------------------------------------------------ map ----
step("draw screen-map.png", {
  palette <- c(clean = "#4f7cac", invalid = "#000000", zero = "#252525",
               swapped = "#e6550d", capital = "#d62728", centroid = "#7b4ea3",
               sea = "#08306b", country_mismatch = "#f768a1", duplicate = "#a6761d",
               rounded = "#e6ab02", outlier = "#1b9e77", cell_outlier = "#17becf",
               st_outlier = "#9acd32", date_spike = "#bdbdbd")
  # Flags about where a record lies are drawn large and on top; flags about
  # its key or date small and underneath.
  where <- c("zero", "swapped", "capital", "centroid", "sea", "country_mismatch",
             "outlier", "cell_outlier", "st_outlier")
  other <- c("duplicate", "rounded", "date_spike")
  png(file.path(opts$out, "screen-map.png"), width = 2400, height = 1120, res = 150,
      type = if (capabilities("cairo")) "cairo" else "Xlib")
  par(mar = c(0, 0, 2.4, 0), bg = "white")
  maps::map("world", fill = TRUE, col = "grey94", border = "grey75", lwd = 0.3,
            xlim = c(-180, 180), ylim = c(-58, 84), mar = c(0, 0, 2.4, 0))
  drawable <- valid_coords(R$lon, R$lat)
  # Smaller and fainter points for larger runs, so that the map stays legible.
  scale <- max(sqrt(1e5 / n), 0.45)
  i <- drawable & first == "clean"
  points(R$lon[i], R$lat[i], pch = 16, cex = 0.3 * scale,
         col = grDevices::adjustcolor(palette[["clean"]], min(0.5, 0.5 * scale^2 * 2)))
  for (f in other) {
    i <- drawable & first == f
    points(R$lon[i], R$lat[i], pch = 16, cex = 0.3 * scale, col = palette[[f]])
  }
  for (f in rev(where)) {
    i <- drawable & first == f
    points(R$lon[i], R$lat[i], pch = 16, cex = 0.5 * scale, col = palette[[f]])
  }
  shown <- table(factor(first, names(palette)))
  labels <- sprintf("%s  %s", names(palette), format(as.vector(shown), big.mark = ",",
                                                     trim = TRUE))
  labels[names(palette) == "invalid"] <- paste(labels[names(palette) == "invalid"],
                                               "(not drawn)")
  legend("bottomleft", legend = labels, col = palette, pch = 16,
         pt.cex = ifelse(names(palette) %in% where, 1.3, 0.9), cex = 0.8,
         bg = grDevices::adjustcolor("white", 0.9), box.col = "grey60", ncol = 2,
         title = "first flag raised", inset = c(0.005, 0.01))
  title(sprintf("Vantrel screening of %s records of %d species: each record coloured by the first flag it raised",
                format(n, big.mark = ","), length(species$size)), cex.main = 1.05)
  dev.off()
})

cat(sprintf("\nScreening took %.2f s of %.2f s for the whole run. Output in %s/\n",
            sum(timings$seconds[timings$screening]), sum(timings$seconds), opts$out))
