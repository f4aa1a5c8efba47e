// The routine table, written once: one row per registered .Call routine, in
// the documented order, as VANTREL_ROUTINE(name, number of arguments). Each
// name is also the native function that host/routines.h declares.
//
// host/init.cpp expands the rows into the entries `_Vantrel_<name>` and the
// registration table, and checks at compile time that every declaration
// takes the listed number of arguments; tools/gen-routines.R writes the R
// wrappers of R/routines.R from the rows and the declarations' parameter
// names. To add a routine: a row here, its declaration in host/routines.h,
// its definition in its subsystem's routine file; `make install` (or
// `Rscript tools/gen-routines.R`) then rewrites R/routines.R.
//
// No include guard: every includer defines VANTREL_ROUTINE and expands the
// rows anew.
VANTREL_ROUTINE(cpp_valid_coords, 2)
VANTREL_ROUTINE(cpp_point_index, 2)
VANTREL_ROUTINE(cpp_point_within, 5)
VANTREL_ROUTINE(cpp_point_nearest, 3)
VANTREL_ROUTINE(cpp_geodesic_m, 4)
VANTREL_ROUTINE(cpp_polygon_index, 6)
VANTREL_ROUTINE(cpp_polygon_locate, 4)
VANTREL_ROUTINE(cpp_polygon_near, 5)
VANTREL_ROUTINE(cpp_max_threads, 0)
VANTREL_ROUTINE(cpp_polygon_info, 1)
VANTREL_ROUTINE(cpp_counts_new, 1)
VANTREL_ROUTINE(cpp_counts_add, 5)
VANTREL_ROUTINE(cpp_counts_groups, 1)
VANTREL_ROUTINE(cpp_counts_table, 1)
VANTREL_ROUTINE(cpp_counts_save, 2)
VANTREL_ROUTINE(cpp_counts_load, 1)
VANTREL_ROUTINE(cpp_hash_strings, 1)
VANTREL_ROUTINE(cpp_key_hash, 1)
VANTREL_ROUTINE(cpp_seen_new, 0)
VANTREL_ROUTINE(cpp_seen_mark, 5)
VANTREL_ROUTINE(cpp_outlier_dist, 5)
VANTREL_ROUTINE(cpp_cell_dist, 7)
VANTREL_ROUTINE(cpp_lag_cov, 2)
VANTREL_ROUTINE(cpp_window_outlier_counts, 3)
VANTREL_ROUTINE(cpp_spatiotemporal_mean, 4)
VANTREL_ROUTINE(cpp_counts_info, 1)
VANTREL_ROUTINE(cpp_seen_size, 1)
VANTREL_ROUTINE(cpp_seen_contains, 5)
VANTREL_ROUTINE(cpp_seen_merge, 2)
VANTREL_ROUTINE(cpp_polygon_nearest_edge, 4)
VANTREL_ROUTINE(cpp_polygon_nearest_edge_each, 5)
VANTREL_ROUTINE(cpp_point_nearest_other, 6)
