// cpp_point_index, cpp_point_within, cpp_point_nearest: the point index as an
// Object handle holding a vtl::KdTree3.
#include <vector>

#include "geo/kdtree3.h"
#include "geo/lon_lat.h"
#include "geo/point_queries.h"
#include "host/handle.h"
#include "host/results.h"
#include "host/routines.h"
#include "vtl/threads.h"

SEXP cpp_point_index(NumericVector lon, NumericVector lat) {
    vtl::check_lon_lat(lon.size(), lat.size());
    return host::make_handle<vtl::KdTree3>(std::vector<double>(lon.begin(), lon.end()),
                                           std::vector<double>(lat.begin(), lat.end()));
}

SEXP cpp_point_within(SEXP handle, NumericVector lon, NumericVector lat, double dist,
                      int threads) {
    host::check_handle_type(handle);
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    if (n == 0) return host::new_logical(0, 0);
    const vtl::KdTree3& tree = host::handle_object<vtl::KdTree3>(handle);
    Rcpp::LogicalVector out = host::new_logical(n, 0);
    vtl::mark_within(tree, REAL(lon), REAL(lat), n, dist, vtl::team_size(threads),
                     LOGICAL(out));
    return out;
}

SEXP cpp_point_nearest(SEXP handle, NumericVector lon, NumericVector lat) {
    host::check_handle_type(handle);
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    Rcpp::IntegerVector index = host::new_integer(n, NA_INTEGER);
    Rcpp::NumericVector distance = host::new_double(n, NA_REAL);
    // The tree is needed, and the handle tested, only when some query is
    // finite: a handle restored from a file fails only then.
    if (vtl::any_finite_pair(REAL(lon), REAL(lat), n))
        vtl::nearest_points(host::handle_object<vtl::KdTree3>(handle), REAL(lon), REAL(lat), n,
                            INTEGER(index), REAL(distance));
    return host::named_list({{"index", index}, {"distance", distance}});
}
