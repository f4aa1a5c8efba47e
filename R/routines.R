# Internal wrappers: one per registered routine, named as the routine, with
# the routine's arguments. Each is a single .Call of the registered symbol, so
# an error names the call of the wrapper.

cpp_valid_coords <- function(lon, lat) .Call(`_Vantrel_cpp_valid_coords`, lon, lat)

cpp_point_index <- function(lon, lat) .Call(`_Vantrel_cpp_point_index`, lon, lat)

cpp_point_within <- function(handle, lon, lat, dist, threads) .Call(`_Vantrel_cpp_point_within`, handle, lon, lat, dist, threads)

cpp_point_nearest <- function(handle, lon, lat) .Call(`_Vantrel_cpp_point_nearest`, handle, lon, lat)

cpp_geodesic_m <- function(lon1, lat1, lon2, lat2) .Call(`_Vantrel_cpp_geodesic_m`, lon1, lat1, lon2, lat2)

cpp_polygon_index <- function(x, y, ring_start, ring_feature, cell, extent) .Call(`_Vantrel_cpp_polygon_index`, x, y, ring_start, ring_feature, cell, extent)

cpp_polygon_locate <- function(handle, lon, lat, threads) .Call(`_Vantrel_cpp_polygon_locate`, handle, lon, lat, threads)

cpp_polygon_near <- function(handle, lon, lat, dist, threads) .Call(`_Vantrel_cpp_polygon_near`, handle, lon, lat, dist, threads)

cpp_max_threads <- function() .Call(`_Vantrel_cpp_max_threads`)

cpp_polygon_info <- function(handle) .Call(`_Vantrel_cpp_polygon_info`, handle)

cpp_counts_new <- function(cap) .Call(`_Vantrel_cpp_counts_new`, cap)

cpp_counts_add <- function(handle, group, key, lon, lat) .Call(`_Vantrel_cpp_counts_add`, handle, group, key, lon, lat)

cpp_counts_groups <- function(handle) .Call(`_Vantrel_cpp_counts_groups`, handle)

cpp_counts_table <- function(handle) .Call(`_Vantrel_cpp_counts_table`, handle)

cpp_counts_save <- function(handle, path) .Call(`_Vantrel_cpp_counts_save`, handle, path)

cpp_counts_load <- function(path) .Call(`_Vantrel_cpp_counts_load`, path)

cpp_hash_strings <- function(x) .Call(`_Vantrel_cpp_hash_strings`, x)

cpp_key_hash <- function(columns) .Call(`_Vantrel_cpp_key_hash`, columns)

cpp_seen_new <- function() .Call(`_Vantrel_cpp_seen_new`)

cpp_seen_mark <- function(handle, h1, h2, h3, h4) .Call(`_Vantrel_cpp_seen_mark`, handle, h1, h2, h3, h4)

cpp_outlier_dist <- function(lon, lat, start, threads, big_group) .Call(`_Vantrel_cpp_outlier_dist`, lon, lat, start, threads, big_group)

cpp_cell_dist <- function(cx, cy, count, start, weighted, self_dist, threads) .Call(`_Vantrel_cpp_cell_dist`, cx, cy, count, start, weighted, self_dist, threads)

cpp_lag_cov <- function(x, max_lag) .Call(`_Vantrel_cpp_lag_cov`, x, max_lag)

cpp_window_outlier_counts <- function(x, window, k) .Call(`_Vantrel_cpp_window_outlier_counts`, x, window, k)

cpp_spatiotemporal_mean <- function(x, y, time, planar) .Call(`_Vantrel_cpp_spatiotemporal_mean`, x, y, time, planar)

cpp_counts_info <- function(handle) .Call(`_Vantrel_cpp_counts_info`, handle)

cpp_seen_size <- function(handle) .Call(`_Vantrel_cpp_seen_size`, handle)
