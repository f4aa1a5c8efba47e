# Polygon index on the world's countries (spData::world, 0.5-degree cells):
# locate against GEOS (sf, s2 off, STRtree), near against s2 distances to the
# country boundaries, speed-ups on 1, 2 and all cores, build time and memory.
if (!has("sf") || !has("spData")) {
  message("bench-polygon-index: sf and spData are needed; skipped")
} else {
  suppressMessages(library(sf))
  bench_cpp("polygon_locate_loop.cpp")
  polygon_rings <- ns$polygon_rings
  world <- spData::world
  rings <- polygon_rings(world, name_col = "name_long")
  extent <- c(-180, 180, -90, 90)
  index <- function(cell) ns$cpp_polygon_index(rings$x, rings$y, rings$ring_start,
                                               rings$ring_feature, cell, extent)
  h <- index(0.5)
  all_cores <- ns$cpp_max_threads()
  teams <- unique(c(1L, 2L, all_cores))

  set.seed(20240501)
  n <- 1e6
  lon <- runif(n, -180, 180)
  lat <- runif(n, -90, 90)

  # locate, single-threaded, against GEOS.
  t1 <- time_it(ns$cpp_polygon_locate(h, lon, lat, 1L), reps = 5)
  ours <- ns$cpp_polygon_locate(h, lon, lat, 1L)
  old <- suppressMessages(sf_use_s2(FALSE))
  pts <- st_as_sf(data.frame(x = lon, y = lat), coords = c("x", "y"), crs = st_crs(world))
  # One run of the peer (it takes seconds), kept to compare the answers.
  peer_t <- system.time(hits <- suppressMessages(st_intersects(pts, world)))[["elapsed"]]
  suppressMessages(sf_use_s2(old))
  ref <- vapply(hits, function(v) if (length(v)) as.integer(min(v)) else 0L, integer(1))
  border <- ns$cpp_polygon_near(h, lon, lat, 1000, all_cores)
  bench_row("cpp_polygon_locate", "world 0.5 deg, 1e6 random points", t1,
            "sf::st_intersects (GEOS, s2 off)", peer_t, 1L,
            sprintf("%.1f ns/pt; %d differ, %d of them > 1 km from a border",
                    t1 / n * 1e9, sum(ours != ref), sum(ours != ref & !border)))

  loop <- polygon_locate_loop(rings, 0.5, extent, lon, lat, 1L, 5L)
  stopifnot(identical(loop$result, ours))
  bench_row("locate kernel (bare C++)", "world 0.5 deg, 1e6 random points", loop$kernel_s,
            "grid lookup only", loop$lookup_s, 1L,
            sprintf("%.1f ns/pt kernel, %.1f ns/pt lookup", loop$kernel_s / n * 1e9,
                    loop$lookup_s / n * 1e9))

  for (team in setdiff(teams, 1L)) {
    tt <- time_it(ns$cpp_polygon_locate(h, lon, lat, team), reps = 5)
    bench_row("cpp_polygon_locate", "world 0.5 deg, 1e6 random points", tt, "1 thread", t1,
              team, sprintf("speed-up %.2f = %.2f x threads", t1 / tt, t1 / tt / team))
  }

  # near at 10 km against s2 on the country boundaries.
  m <- 1e5
  nlon <- lon[seq_len(m)]
  nlat <- lat[seq_len(m)]
  t1 <- time_it(ns$cpp_polygon_near(h, nlon, nlat, 10000, 1L), reps = 3)
  ours <- ns$cpp_polygon_near(h, nlon, nlat, 10000, 1L)
  boundaries <- st_cast(st_geometry(world), "MULTILINESTRING")
  npts <- pts[seq_len(m), ]
  peer_t <- system.time(near <- st_is_within_distance(npts, boundaries, 10000))[["elapsed"]]
  ref <- lengths(near) > 0
  bench_row("cpp_polygon_near", "world 0.5 deg, 10 km, 1e5 random points", t1,
            "sf::st_is_within_distance (s2)", peer_t, 1L,
            sprintf("%.0f ns/pt; %d of %d near; %d differ (sphere vs ellipsoid)",
                    t1 / m * 1e9, sum(ours), m, sum(ours != ref)))
  # Speed-ups on all 1e6 points (s2 is too slow for them).
  t1 <- time_it(ns$cpp_polygon_near(h, lon, lat, 10000, 1L), reps = 3)
  bench_row("cpp_polygon_near", "world 0.5 deg, 10 km, 1e6 random points", t1, threads = 1L,
            note = sprintf("%.0f ns/pt", t1 / n * 1e9))
  for (team in setdiff(teams, 1L)) {
    tt <- time_it(ns$cpp_polygon_near(h, lon, lat, 10000, team), reps = 3)
    bench_row("cpp_polygon_near", "world 0.5 deg, 10 km, 1e6 random points", tt, "1 thread",
              t1, team, sprintf("speed-up %.2f = %.2f x threads", t1 / tt, t1 / tt / team))
  }

  # Build time and memory.
  for (cell in c(0.5, 0.1)) {
    tb <- time_it(index(cell), reps = 5)
    st <- polygon_index_stats(rings, cell, extent, 5L)
    bench_row("cpp_polygon_index", sprintf("world, %g deg cells", cell), tb, "bare C++ build",
              st$build_s, 1L,
              sprintf("%.1f MB; %.0f cells, %.0f boundary, %.0f cell-edge entries",
                      st$bytes / 2^20, st$cells, st$boundary_cells, st$cell_edges))
  }
}
