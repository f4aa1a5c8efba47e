# Records placed on a gazetteer point (a capital, a centroid, an
# institution) rather than observed near it. A record near a point is
# judged by its marks: on the point, few decimals, an uncertainty that
# reaches the point, or coordinates shared by records of several species
# or data sets. The last is a property of the whole call: the records near a
# point that carry no mark of their coordinates are summarised per chunk
# (a table that adds up), the shared coordinates decided from the merged
# table, and each record flagged from that decision.

# The tests and the reference part each measures against.
gazetteer_parts <- c(capital = "capitals", centroid = "centroids",
                     institution = "institutions")

gazetteer_tests <- function(plan) intersect(names(gazetteer_parts), plan$run)

# The placed records within `dist_m` of a point of `part`: their rows, the
# mark of their coordinates (within `point_m` of the point, or on a grid of
# `decimals` decimals) and their own (a stated uncertainty that reaches the
# point). Kept in the context: the summary and the flags ask alike.
gazetteer_near <- function(ctx, part, dist_m, point_m, decimals) {
  key <- paste("gazetteer", part, dist_m, point_m, decimals)
  if (!is.null(ctx[[key]])) return(ctx[[key]])
  rec <- ctx$rec
  v <- which(placed(rec))
  idx <- reference_index(ctx$reference, part)
  rows <- v[within_distance(idx, rec$lon[v], rec$lat[v], dist_m = dist_m,
                            threads = team(ctx$threads, length(v), 8192L))]
  d <- nearest_point(idx, rec$lon[rows], rec$lat[rows])$dist_m
  step <- 10^-decimals
  unc <- rec$uncertainty_m
  got <- list(rows = rows,
              coord = d <= point_m | (on_grid(rec$lon[rows], step) & on_grid(rec$lat[rows], step)),
              vague = if (is.null(unc)) logical(length(rows)) else !is.na(unc[rows]) & unc[rows] >= d)
  ctx[[key]] <- got
  got
}

# The thresholds of one gazetteer test, by the names gazetteer_near() takes.
gazetteer_settings <- function(plan, test) {
  th <- plan$thresholds
  list(part = gazetteer_parts[[test]], dist_m = th[[paste0(test, "_dist_m")]],
       point_m = th$gazetteer_point_m, decimals = th$gazetteer_decimals)
}

# An exact coordinate as text: equal doubles, equal keys.
coord_key <- function(lon, lat) sprintf("%.17g,%.17g", lon, lat)

# Per chunk: the coordinates of the records near a point whose coordinates
# carry no mark, with the species and data set of each (one row per
# coordinate and source).
gazetteer_summary <- function(rec, plan, ctx) {
  tests <- gazetteer_tests(plan)
  if (!length(tests)) return(NULL)
  # The species and data set of rows r as one string; NA counts as "".
  source_of <- function(r) {
    text <- function(v) if (is.null(v)) rep("", length(r)) else ifelse(is.na(v[r]), "", v[r])
    paste(text(rec$species), text(rec$dataset), sep = "\r")
  }
  points <- do.call(rbind, lapply(tests, function(t) {
    g <- do.call(gazetteer_near, c(list(ctx), gazetteer_settings(plan, t)))
    r <- g$rows[!g$coord]
    data.frame(test = rep(t, length(r)), lon = rec$lon[r], lat = rec$lat[r],
               source = source_of(r), stringsAsFactors = FALSE)
  }))
  gazetteer_distinct(list(points = points, cap = plan$thresholds$gazetteer_shared))
}

# Distinct sources per coordinate, at most `cap` of each: enough to decide
# whether `cap` sources share it, and small however many records do.
gazetteer_distinct <- function(s) {
  p <- unique(s$points)
  if (nrow(p)) {
    key <- paste(p$test, coord_key(p$lon, p$lat))
    o <- order(key, method = "radix")
    p <- p[o, ]
    key <- key[o]
    within <- seq_along(key) - match(key, key) + 1L
    p <- p[within <= s$cap, ]
  }
  rownames(p) <- NULL
  list(points = p, cap = s$cap)
}

gazetteer_merge <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  gazetteer_distinct(list(points = do.call(rbind, lapply(parts, `[[`, "points")),
                          cap = max(vapply(parts, `[[`, 0, "cap"))))
}

# The coordinates that at least `gazetteer_shared` sources share, per test.
gazetteer_decide <- function(summary, gazetteer_shared = 3) {
  p <- summary$points
  key <- paste(p$test, coord_key(p$lon, p$lat))
  first <- !duplicated(key)
  n <- tabulate(match(key, key[first]), nbins = sum(first))
  p[first, c("test", "lon", "lat")][n >= gazetteer_shared, , drop = FALSE]
}

# The flag of one gazetteer test: near a point and marked.
gazetteer_flag <- function(rec, ctx, test, shared, dist_m, point_m, decimals) {
  out <- rep(NA, rec$n)
  out[placed(rec)] <- FALSE
  g <- gazetteer_near(ctx, gazetteer_parts[[test]], dist_m, point_m, decimals)
  hit <- g$coord | g$vague
  mine <- shared[shared$test == test, , drop = FALSE]
  if (nrow(mine))
    hit <- hit | coord_key(rec$lon[g$rows], rec$lat[g$rows]) %in% coord_key(mine$lon, mine$lat)
  out[g$rows] <- hit
  out
}

# The flags of the gazetteer tests that run, from the call's decision.
gazetteer_flags <- function(rec, decision, plan, ctx) {
  tests <- gazetteer_tests(plan)
  if (!length(tests)) return(list())
  reg <- test_registry()
  out <- lapply(tests, function(t)
    call_test(reg[[t]]$fun, plan, rec = rec, ctx = ctx, shared = decision$shared))
  names(out) <- tests
  out
}
