// cpp_outlier_dist, cpp_cell_dist, cpp_lag_cov, cpp_window_outlier_counts,
// cpp_spatiotemporal_mean: checks in their order, then the core.
#include "geo/lon_lat.h"
#include "vtl/error.h"
#include "host/results.h"
#include "host/routines.h"
#include "vtl/threads.h"
#include "stats/cell_dist.h"
#include "stats/group_dist.h"
#include "stats/group_offsets.h"
#include "stats/series.h"
#include "stats/spacetime.h"

namespace {

// Shared by the two distance routines, so both hand R a list with the same element names in the
// same order.
SEXP mean_min_list(SEXP mean, SEXP min) { return host::named_list({{"mean", mean}, {"min", min}}); }

}  // namespace

SEXP cpp_outlier_dist(NumericVector lon, NumericVector lat, IntegerVector start, int threads,
                      int big_group) {
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    // Runs before the allocations and the core, which get bare pointers and rely on these offsets.
    // There is one more offset than there are groups, hence start.size() - 1 below: 3 offsets
    // describe 2 groups.
    vtl::check_group_offsets(INTEGER(start), start.size(), n, "points", vtl::max_exact_group,
                             "a group of the exact outlier test has 100,000 points or more");
    NumericVector mean = host::new_double(n, 0);
    NumericVector min = host::new_double(n, 0);
    // team_size caps the request at the runtime's maximum: 8 asked with a maximum of 4 gives 4,
    // and 0 or NA gives 1.
    vtl::outlier_dist(REAL(lon), REAL(lat), INTEGER(start), start.size() - 1,
                      vtl::team_size(threads), big_group, REAL(mean), REAL(min));
    return mean_min_list(mean, min);
}

SEXP cpp_cell_dist(NumericVector cx, NumericVector cy, NumericVector count, IntegerVector start,
                   bool weighted, double self_dist, int threads) {
    // REAL() drops the lengths and n comes from cx alone, so a shorter cy or count would be read
    // past its end.
    if (cy.size() != cx.size() || count.size() != cx.size())
        throw vtl::Error("cx, cy and count differ in length");
    const R_xlen_t n = cx.size();
    vtl::check_group_offsets(INTEGER(start), start.size(), n, "cells", -1, "");
    // Built only after the offsets have passed their check, since it takes them as raw pointers.
    const vtl::CellGroups cells(REAL(cy), INTEGER(start), start.size() - 1, n);
    NumericVector mean = host::new_double(n, 0);
    NumericVector min = host::new_double(n, 0);
    vtl::cell_dist(cells, REAL(cx), REAL(count), weighted, self_dist, vtl::team_size(threads),
                   REAL(mean), REAL(min));
    return mean_min_list(mean, min);
}

SEXP cpp_lag_cov(NumericVector x, int max_lag) {
    // A negative max_lag is refused by R's own allocation, with R's message.
    NumericVector out = host::new_double(max_lag, 0);
    vtl::lag_cov(REAL(x), x.size(), max_lag, NA_REAL, REAL(out));
    return out;
}

SEXP cpp_window_outlier_counts(NumericVector x, int window, double k) {
    Rcpp::IntegerVector out = host::new_integer(x.size(), 0);
    vtl::window_outlier_counts(REAL(x), x.size(), window, k, INTEGER(out));
    return out;
}

SEXP cpp_spatiotemporal_mean(NumericVector x, NumericVector y, NumericVector time, bool planar) {
    if (y.size() != x.size() || time.size() != x.size())
        throw vtl::Error("inputs differ in length");
    NumericVector out = host::new_double(x.size(), 0);
    // With planar, points (0,0) and (3,4) at times 0 and 10 have maxD 5 and maxT 10. The pair's
    // distance is 5 + 10 * 0.5 = 10, and each mean, self included, is 5.
    vtl::spatiotemporal_mean(REAL(x), REAL(y), REAL(time), x.size(), planar, REAL(out));
    return out;
}
