# screen_records() on 1e6 simulated records with every default test, against
# the pipeline R users write today for the same tests: sf (s2) for the
# countries, land and borders, geosphere for the distances to capitals,
# centroids and institutions and for the per-species distance matrices
# (nearest neighbours against the species' fence), base R for the rest (the
# GBIF fields, duplicates, grids, dates and date spikes per data set). The
# peer's record tests run on a sample of records and its per-species test on
# a sample of species; both are scaled to the whole set.
if (!has("sf") || !has("geosphere")) {
  message("bench-screen: sf and geosphere are needed; skipped")
} else {
  suppressMessages(library(sf))
  n <- 1e6
  records <- simulate_records(n, seed = 1)
  inst <- attr(records, "institutions")
  all_cores <- ns$cpp_max_threads()
  ref <- reference_data()

  # ours, every default test, all cores and one core
  run <- function(threads) screen_records(records, institutions = inst, threads = threads,
                                          progress = FALSE)
  ours <- run(all_cores)
  t_all <- time_it(run(all_cores), reps = 3, warmup = FALSE)
  t_one <- time_it(run(1L), reps = 1, warmup = FALSE)

  # where the time goes: the tick before each test marks the end of the last
  per_test <- local({
    marks <- list()
    tick <- function(test) marks[[length(marks) + 1L]] <<- list(test, proc.time()[["elapsed"]])
    settings <- ns$screen_settings(institutions = inst)
    plan <- ns$screen_plan(settings, names(records), NULL)
    t0 <- proc.time()[["elapsed"]]
    rec <- ns$screen_prepare(records, plan, NULL)
    tick("(reading the columns)")
    marks[[1]][[2]] <- t0
    ns$screen_run_records(rec, plan, all_cores, tick)
    tick("duplicate")
    ns$screen_run_duplicate(rec, plan)
    ns$screen_run_species(rec, plan, all_cores, tick)
    tick("capital, centroid, institution, rounded, date_spike")
    ctx <- ns$screen_context(rec, plan$reference, all_cores)
    ns$screen_run_decided(rec, ns$screen_decide(ns$screen_summary(rec, plan, ctx = ctx,
                                                                  whole = TRUE), plan),
                          plan, ctx = ctx)
    tick("end")
    at <- vapply(marks, `[[`, 0, 2)
    data.frame(step = vapply(marks, `[[`, "", 1)[-length(marks)], s = diff(at))
  })

  # ---------------------------------------------------------------- peer --
  land <- ns$country_rings(ref$countries)
  countries <- st_as_sf(
    data.frame(iso2 = ref$countries$iso2, name = ref$countries$name),
    geometry = st_sfc(lapply(seq_along(ref$countries$name), function(f) {
      rings <- which(land$ring_feature == f)
      s <- land$ring_start
      st_multipolygon(lapply(rings, function(r) {
        i <- (s[r] + 1L):s[r + 1L]
        list(cbind(land$x[i], land$y[i]))
      }))
    }), crs = 4326))
  countries <- suppressMessages(st_make_valid(countries))
  capitals <- as.matrix(ref$capitals[c("lon", "lat")])
  centroids <- as.matrix(ref$centroids[c("lon", "lat")])
  institutions <- as.matrix(inst[c("lon", "lat")])

  peer_records <- function(d) {
    lon <- suppressWarnings(as.numeric(d$decimalLongitude))
    lat <- suppressWarnings(as.numeric(d$decimalLatitude))
    ok <- !is.na(lon) & !is.na(lat) & abs(lon) <= 180 & abs(lat) <= 90
    xy <- cbind(lon, lat)[ok, , drop = FALSE]
    code <- d$countryCode[ok]
    pts <- st_as_sf(data.frame(lon = xy[, 1], lat = xy[, 2]), coords = c("lon", "lat"),
                    crs = 4326)
    # near a gazetteer point and on it, or with 2 decimals, or at a
    # coordinate that 3 species or data sets share
    source <- paste(d$species, d$datasetKey)[ok]
    key <- paste(xy[, 1], xy[, 2])
    sources <- tapply(source, key, function(v) length(unique(v)))[key]
    coarse <- abs(xy * 100 - round(xy * 100)) < 1e-3
    marked <- coarse[, 1] & coarse[, 2] | sources >= 3
    placed <- function(set, dist_m) {
      d_m <- apply(geosphere::distm(xy, set), 1, min)
      d_m <= dist_m & (d_m <= 1000 | marked)
    }
    f <- list(invalid = !ok,
              zero = geosphere::distGeo(xy, c(0, 0)) <= 1000,
              equal = xy[, 1] == xy[, 2] & xy[, 1] != 0,
              capital = placed(capitals, 5000),
              centroid = placed(centroids, 5000),
              institution = placed(institutions, 1000))
    hit <- st_intersects(pts, countries)
    feat <- vapply(hit, function(h) if (length(h)) h[1] else NA_integer_, 1L)
    iso <- countries$iso2[feat]
    wet <- which(is.na(feat))
    f$sea <- rep(FALSE, nrow(xy))
    f$sea[wet] <- lengths(st_is_within_distance(pts[wet, ], countries, 10000)) == 0
    outside <- which(!is.na(code) & code %in% countries$iso2 & (is.na(iso) | iso != code))
    near <- rep(FALSE, length(outside))
    for (cc in unique(code[outside])) {
      rows <- which(code[outside] == cc)
      near[rows] <- lengths(st_is_within_distance(pts[outside[rows], ],
                                                  countries[which(countries$iso2 == cc), ],
                                                  10000)) > 0
    }
    f$country <- rep(FALSE, nrow(xy))
    f$country[outside[!near]] <- TRUE
    cand <- outside[!near]
    back <- rep(FALSE, length(cand))
    for (m in list(c(2, 1, 1, 1), c(1, 2, -1, 1), c(1, 2, 1, -1), c(1, 2, -1, -1))) {
      moved <- cbind(m[3] * xy[cand, m[1]], m[4] * xy[cand, m[2]])
      keep <- abs(moved[, 1]) <= 180 & abs(moved[, 2]) <= 90
      mp <- st_as_sf(data.frame(lon = moved[keep, 1], lat = moved[keep, 2]),
                     coords = c("lon", "lat"), crs = 4326)
      h <- st_intersects(mp, countries)
      got <- countries$iso2[vapply(h, function(v) if (length(v)) v[1] else NA_integer_, 1L)]
      back[keep] <- back[keep] | (!is.na(got) & got == code[cand][keep])
    }
    f$swapped <- rep(FALSE, nrow(xy))
    f$swapped[cand] <- back
    day <- as.Date(substr(d$eventDate, 1, 10), optional = TRUE)
    f$date <- is.na(day) | day > Sys.Date() | day < as.Date("1700-01-01")
    u <- suppressWarnings(as.numeric(d$coordinateUncertaintyInMeters[ok]))
    f$uncertainty <- u > 10000
    f$basis <- d$basisOfRecord %in% c("FOSSIL_SPECIMEN", "LIVING_SPECIMEN")
    f$gbif <- vapply(strsplit(d$issue, ";", fixed = TRUE),
                     function(i) any(i %in% gbif_geospatial_issues()), NA)
    f
  }
  peer_whole_call <- function(d) {
    lon <- suppressWarnings(as.numeric(d$decimalLongitude))
    lat <- suppressWarnings(as.numeric(d$decimalLatitude))
    dup <- duplicated(d[c("species", "decimalLongitude", "decimalLatitude", "eventDate")])
    on1 <- abs(lon - round(lon)) < 1e-5 & abs(lat - round(lat)) < 1e-5
    gridded <- tapply(on1, d$datasetKey, mean, na.rm = TRUE) >= 0.5
    # spikes per data set: the fence of the days around each day of 10 or
    # more records, then the cells of one degree of the spike days
    day <- as.integer(as.Date(d$eventDate, format = "%Y-%m-%d", optional = TRUE))
    spikes <- lapply(split(seq_len(nrow(d)), d$datasetKey), function(i) {
      daily <- table(day[i])
      busy <- as.integer(names(daily)[daily >= 10])
      hit <- vapply(busy, function(b) {
        around <- as.vector(daily[as.character(seq(b - 30, b + 30))])
        around[is.na(around)] <- 0
        mean(vapply(0:30, function(s) {
          w <- around[(s + 1):(s + 31)]
          q <- stats::quantile(w, c(0.25, 0.75))
          around[31] > q[2] + 3 * (q[2] - q[1])
        }, NA)) > 0.5
      }, NA)
      b <- busy[hit]
      j <- i[day[i] %in% b]
      tapply(paste(floor(lon[j]), floor(lat[j])), day[j], function(v) length(unique(v)))
    })
    list(dup = dup, gridded = gridded, spikes = spikes)
  }
  peer_species <- function(d) {
    lon <- as.numeric(d$decimalLongitude)
    lat <- as.numeric(d$decimalLatitude)
    for (sp in unique(d$species)) {
      i <- which(d$species == sp)
      m <- geosphere::distm(cbind(lon[i], lat[i]), fun = geosphere::distHaversine) / 1000
      diag(m) <- NA
      nearest <- apply(m, 1, min, na.rm = TRUE)
      q <- stats::quantile(nearest, c(0.25, 0.75))
      invisible(nearest > 200 & nearest > q[2] + 3 * (q[2] - q[1]))
    }
  }

  set.seed(5)
  m <- 20000
  sample_rows <- sample.int(n, m)
  t_rec <- system.time(peer_flags <- peer_records(records[sample_rows, ]))[["elapsed"]] * n / m
  t_call <- system.time(peer_whole_call(records))[["elapsed"]]
  ok <- valid_coords(records$decimalLongitude, records$decimalLatitude)
  sizes <- table(records$species[ok])
  sizes <- sizes[sizes >= 10]
  pick <- sample(names(sizes), 60)
  share <- sum(as.double(sizes[pick])^2) / sum(as.double(sizes)^2)
  t_sp <- system.time(peer_species(records[ok & records$species %in% pick, ]))[["elapsed"]] / share
  peer_t <- t_rec + t_call + t_sp
  # How far the peer's answers agree with ours on the sample (s2 on the
  # sphere against our ellipsoid, sf's polygons made valid).
  ours_s <- ours[sample_rows, ]
  valid_s <- ours_s$flag_invalid %in% FALSE
  agree <- mean(vapply(c("sea", "country", "capital", "centroid"), function(t)
    mean(peer_flags[[t]] == ours_s[[paste0("flag_", t)]][valid_s], na.rm = TRUE), 0))

  work <- "1e6 simulated records, every default test"
  bench_row("screen_records", work, t_all, "sf (s2) + geosphere + base R, same tests", peer_t,
            all_cores, sprintf(paste("peer: record tests on %s records, x%d; species tests on",
                                     "60 species (%.2f %% of the pairs), scaled; place flags",
                                     "agree on %.2f %% of the sample"),
                               format(m, big.mark = ","), n / m, 100 * share, 100 * agree))
  bench_row("screen_records", work, t_one, "sf (s2) + geosphere + base R, same tests", peer_t, 1L,
            "ours on one thread")
  bench_row("screen_records", work, t_all, "ours, 1 thread", t_one, all_cores,
            sprintf("speed-up %.2f", t_one / t_all))
  for (i in seq_len(nrow(per_test)))
    bench_row(paste0("screen_records: ", per_test$step[i]), work, round(per_test$s[i], 3),
              threads = all_cores,
              note = sprintf("%.0f %% of the call", 100 * per_test$s[i] / sum(per_test$s)))
}
