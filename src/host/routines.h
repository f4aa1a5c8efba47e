// The native functions behind the registered routines, one per row of
// host/routine_list.h. Each is defined by its subsystem's routine file;
// `handle` parameters arrive unconverted and are tested by the routine. The
// parameter names are those of the R wrappers (tools/gen-routines.R).
#ifndef VANTREL_HOST_ROUTINES_H
#define VANTREL_HOST_ROUTINES_H

#include <Rcpp.h>

#include <string>

using Rcpp::CharacterVector;
using Rcpp::IntegerVector;
using Rcpp::List;
using Rcpp::NumericVector;

// host/thread_routines.cpp
int cpp_max_threads();

// geo/coord_routines.cpp
SEXP cpp_valid_coords(NumericVector lon, NumericVector lat);
SEXP cpp_geodesic_m(NumericVector lon1, NumericVector lat1, NumericVector lon2, NumericVector lat2);

// geo/point_routines.cpp
SEXP cpp_point_index(NumericVector lon, NumericVector lat);
SEXP cpp_point_within(SEXP handle, NumericVector lon, NumericVector lat, double dist, int threads);
SEXP cpp_point_nearest(SEXP handle, NumericVector lon, NumericVector lat);
SEXP cpp_point_nearest_other(NumericVector lon, NumericVector lat, IntegerVector group,
                             IntegerVector query, IntegerVector query_group, int threads);

// geo/polygon_routines.cpp
SEXP cpp_polygon_index(NumericVector x, NumericVector y, IntegerVector ring_start,
                       IntegerVector ring_feature, double cell, NumericVector extent);
SEXP cpp_polygon_locate(SEXP handle, NumericVector lon, NumericVector lat, int threads);
SEXP cpp_polygon_near(SEXP handle, NumericVector lon, NumericVector lat, double dist, int threads);
SEXP cpp_polygon_info(SEXP handle);
SEXP cpp_polygon_nearest_edge(SEXP handle, NumericVector lon, NumericVector lat, int threads);
SEXP cpp_polygon_nearest_edge_each(Rcpp::List handles, IntegerVector group, NumericVector lon,
                                   NumericVector lat, int threads);

// counts/counts_routines.cpp
SEXP cpp_counts_new(int cap);
SEXP cpp_counts_add(SEXP handle, CharacterVector group, IntegerVector key, NumericVector lon,
                    NumericVector lat);
SEXP cpp_counts_groups(SEXP handle);
SEXP cpp_counts_table(SEXP handle);
// Returns nothing, yet its registered entry still returns a SEXP, so the R result has to come from
// host::call.
void cpp_counts_save(SEXP handle, std::string path);
SEXP cpp_counts_load(std::string path);
SEXP cpp_counts_info(SEXP handle);

// keys/key_routines.cpp
SEXP cpp_hash_strings(CharacterVector x);
// Values are encoded with a type tag, so integer 1 and double 1 give different fingerprints: a
// column must keep its type between calls whose results are compared. No columns or unequal
// lengths throw; zero rows give four empty vectors.
SEXP cpp_key_hash(List columns);
SEXP cpp_seen_new();
// Gives 0 for a fingerprint that was new and is now held, 1 for one already held, also from
// earlier in the same batch: marking X, X in an empty set gives 0, 1. An interrupt midway leaves
// the earlier records marked.
SEXP cpp_seen_mark(SEXP handle, IntegerVector h1, IntegerVector h2, IntegerVector h3,
                   IntegerVector h4);
// Returned as a double because the count can pass 2^31 - 1, the largest R integer.
SEXP cpp_seen_size(SEXP handle);
// Inserts nothing, so repeats within a batch all get the same answer.
SEXP cpp_seen_contains(SEXP handle, IntegerVector h1, IntegerVector h2, IntegerVector h3,
                       IntegerVector h4);
// Adds the fingerprints of `other` to `handle` and leaves `other` unchanged. The capacity check
// adds both sizes, counting shared fingerprints twice, and throws before anything is inserted.
SEXP cpp_seen_merge(SEXP handle, SEXP other);

// stats/stats_routines.cpp
SEXP cpp_outlier_dist(NumericVector lon, NumericVector lat, IntegerVector start, int threads,
                      int big_group);
SEXP cpp_cell_dist(NumericVector cx, NumericVector cy, NumericVector count, IntegerVector start,
                   bool weighted, double self_dist, int threads);
SEXP cpp_lag_cov(NumericVector x, int max_lag);
SEXP cpp_window_outlier_counts(NumericVector x, int window, double k);
SEXP cpp_spatiotemporal_mean(NumericVector x, NumericVector y, NumericVector time, bool planar);

#endif
