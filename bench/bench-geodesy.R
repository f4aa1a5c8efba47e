# cpp_geodesic_m on 1,000,000 random pairs, global and within 50 km, against
# geosphere's Vincenty (R), GeographicLib (C) and the bare loop (the limit).
bench_cpp("geodesy_loop.cpp")
set.seed(1)
n <- 1e6
lon1 <- runif(n, -180, 180)
lat1 <- runif(n, -85, 85)
workloads <- list(
  global = list(lon2 = runif(n, -180, 180), lat2 = runif(n, -85, 85)),
  "50 km" = list(lon2 = lon1 + runif(n, -0.3, 0.3), lat2 = lat1 + runif(n, -0.3, 0.3))
)
for (w in names(workloads)) {
  lon2 <- workloads[[w]]$lon2
  lat2 <- workloads[[w]]$lat2
  label <- sprintf("1e6 pairs, %s", w)
  ours <- time_it(ns$cpp_geodesic_m(lon1, lat1, lon2, lat2))
  bare <- time_it(bare_geodesic_loop(lon1, lat1, lon2, lat2))
  bench_row("cpp_geodesic_m", label, ours, "bare C++ loop (limit)", bare)
  if (has("geosphere")) {
    p1 <- cbind(lon1, lat1)
    p2 <- cbind((lon2 + 540) %% 360 - 180, lat2)
    m <- 1e5   # the R implementation is timed on a tenth and scaled
    vin <- time_it(geosphere::distVincentyEllipsoid(p1[1:m, ], p2[1:m, ]), reps = 1) * n / m
    bench_row("cpp_geodesic_m", label, ours, "geosphere::distVincentyEllipsoid", vin,
              note = "peer timed on 1e5 pairs, scaled")
    geo <- time_it(geosphere::distGeo(p1, p2), reps = 1)
    bench_row("cpp_geodesic_m", label, ours, "geosphere::distGeo", geo)
  }
}
