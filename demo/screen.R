# A first screening run: coordinate validity and distances on a few thousand
# random records. Run with `make demo`.
library(Vantrel)
ns <- asNamespace("Vantrel")
set.seed(1)
n <- 5000
lon <- runif(n, -200, 200)
lat <- runif(n, -100, 100)
lon[sample(n, 50)] <- NA
t0 <- proc.time()[["elapsed"]]
valid <- ns$cpp_valid_coords(lon, lat)
d <- ns$cpp_geodesic_m(lon, lat, rep(0, n), rep(0, n))
t1 <- proc.time()[["elapsed"]]
cat(sprintf("records: %d, valid coordinates: %d (%.1f %%)\n", n, sum(valid), 100 * mean(valid)))
cat(sprintf("distance to (0, 0) of valid records, km: median %.0f, max %.0f\n",
            median(d[valid], na.rm = TRUE) / 1000, max(d[valid], na.rm = TRUE) / 1000))
cat(sprintf("threads available: %d; time %.3f s\n", ns$cpp_max_threads(), t1 - t0))
