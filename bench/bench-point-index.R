# The point index on 100,000 reference points and 1,000,000 queries, both
# uniform on the sphere: nearest against RANN's kd-tree on the same unit
# vectors and against the bare C++ loops (the limit), within against sf (s2),
# within on 1, 2 and all cores, and the tree's memory per indexed point.
bench_cpp("point_tree_loops.cpp")
set.seed(1)
sphere <- function(n) list(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) * 180 / pi)
unit <- function(p) {
  phi <- p$lat * pi / 180
  lambda <- p$lon * pi / 180
  cbind(cos(phi) * cos(lambda), cos(phi) * sin(lambda), sin(phi))
}
ref <- sphere(1e5)
q <- sphere(1e6)
workload <- "1e5 points, 1e6 queries"

# Index and nearest, single-threaded (both routines run on the calling thread).
routine <- "cpp_point_index + cpp_point_nearest"
ours <- time_it({
  h <- ns$cpp_point_index(ref$lon, ref$lat)
  ns$cpp_point_nearest(h, q$lon, q$lat)
}, reps = 5)
answer <- ns$cpp_point_nearest(ns$cpp_point_index(ref$lon, ref$lat), q$lon, q$lat)
if (has("RANN")) {
  rx <- unit(ref)
  qx <- unit(q)
  rann <- time_it(RANN::nn2(rx, qx, k = 1), reps = 5)
  same <- mean(RANN::nn2(rx, qx, k = 1)$nn.idx[, 1] == answer$index)
  bench_row(routine, workload, ours, "RANN::nn2(k = 1), unit vectors", rann,
            note = sprintf("target ratio >= 2.5; ours adds a geodesic per answer; same answer %.4f", same))
}
bare_input <- time_it(bare_nearest_loop(ref$lon, ref$lat, q$lon, q$lat, FALSE), reps = 5)
bench_row(routine, workload, ours, "bare C++ loop, input order", bare_input)
bare_limit <- time_it(bare_nearest_loop(ref$lon, ref$lat, q$lon, q$lat, TRUE), reps = 5)
bench_row(routine, workload, ours, "bare C++ loop, same visiting order (limit)", bare_limit,
          note = "target ratio >= 0.67 (within 1.5 times)")
walk_only <- time_it(bare_nearest_loop(ref$lon, ref$lat, q$lon, q$lat, TRUE, FALSE), reps = 5)
bench_row(routine, workload, ours, "bare C++ loop, same order, no geodesic", walk_only,
          note = "index and tree walk only: the rest of our time is the geodesic per answer")

# Memory and build time of the index.
build <- time_it(ns$cpp_point_index(ref$lon, ref$lat), reps = 5)
bench_row("cpp_point_index", "1e5 points", build,
          note = sprintf("%.1f bytes per indexed point", tree_bytes_per_point(ref$lon, ref$lat)))

h <- ns$cpp_point_index(ref$lon, ref$lat)

# Within 10 km on 10,000 queries against s2 (spherical distance, so answers
# near the bound may differ), single-threaded; our index is built once and kept.
if (has("sf")) {
  m <- 1e4
  ours_w <- time_it(ns$cpp_point_within(h, q$lon[1:m], q$lat[1:m], 1e4, 1L), reps = 9)
  mine <- ns$cpp_point_within(h, q$lon[1:m], q$lat[1:m], 1e4, 1L)
  suppressMessages(sf::sf_use_s2(TRUE))
  to_sf <- function(lon, lat) sf::st_as_sf(data.frame(lon = lon, lat = lat),
                                           coords = c("lon", "lat"), crs = 4326)
  qs <- to_sf(q$lon[1:m], q$lat[1:m])
  rs <- to_sf(ref$lon, ref$lat)
  peer <- time_it(sf::st_is_within_distance(qs, rs, dist = 1e4), reps = 1)
  theirs <- lengths(sf::st_is_within_distance(qs, rs, dist = 1e4)) > 0
  bench_row("cpp_point_within", "1e5 points, 1e4 queries, 10 km", ours_w,
            "sf::st_is_within_distance (s2)", peer,
            note = sprintf("target ratio >= 100; same answer %.4f", mean(mine == theirs)))
}

# Thread scaling on all 1e6 queries.
for (d in c(1e4, 1e5)) {
  label <- sprintf("%s, %g km", workload, d / 1000)
  one <- time_it(ns$cpp_point_within(h, q$lon, q$lat, d, 1L))
  base <- ns$cpp_point_within(h, q$lon, q$lat, d, 1L)
  for (t in unique(c(2L, ns$cpp_max_threads()))) {
    tt <- time_it(ns$cpp_point_within(h, q$lon, q$lat, d, t))
    stopifnot(identical(ns$cpp_point_within(h, q$lon, q$lat, d, t), base))
    bench_row("cpp_point_within", label, tt, "same, 1 thread", one, threads = t,
              note = sprintf("speed-up %.2f = %.2f x threads (target >= 0.8)", one / tt, one / tt / t))
  }
  bench_row("cpp_point_within", label, one, threads = 1L,
            note = sprintf("%.1f%% of queries TRUE", 100 * mean(base)))
}
