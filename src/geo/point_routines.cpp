// cpp_point_index, cpp_point_within, cpp_point_nearest: the point index as an
// Object handle holding a vtl::KdTree3.
#include <climits>
#include <cstdint>
#include <vector>

#include "geo/geodesy.h"
#include "geo/kdtree3.h"
#include "geo/locality_order.h"
#include "geo/point_queries.h"
#include "vtl/error.h"
#include "host/handle.h"
#include "host/results.h"
#include "host/routines.h"
#include "vtl/threads.h"

namespace {

void check_lengths(const NumericVector& lon, const NumericVector& lat) {
    if (lon.size() != lat.size()) throw vtl::Error("lon and lat differ in length");
}

}  // namespace

SEXP cpp_point_index(NumericVector lon, NumericVector lat) {
    check_lengths(lon, lat);
    return host::make_handle<vtl::KdTree3>(std::vector<double>(lon.begin(), lon.end()),
                                           std::vector<double>(lat.begin(), lat.end()));
}

SEXP cpp_point_within(SEXP handle, NumericVector lon, NumericVector lat, double dist,
                      int threads) {
    host::check_handle_type(handle);
    check_lengths(lon, lat);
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
    check_lengths(lon, lat);
    const R_xlen_t n = lon.size();
    Rcpp::IntegerVector index = host::new_integer(n, NA_INTEGER);
    Rcpp::NumericVector distance = host::new_double(n, NA_REAL);
    const double* x = REAL(lon);
    const double* y = REAL(lat);
    int* idx = INTEGER(index);
    double* d = REAL(distance);
    // Each answer depends on its own query only, so a cache-friendly visiting
    // order gives the result of the input order.
    vtl::for_each_finite_by_locality(x, y, n, [&](std::int64_t i) {
        // Tested at each use: a handle restored from a file fails here, and
        // only when some query needs the tree.
        const vtl::KdTree3& tree = host::handle_object<vtl::KdTree3>(handle);
        double d2;
        const std::uint64_t m = tree.nearest(x[i], y[i], d2);
        if (m >= tree.size()) return;
        // 1-based R integers reach only INT_MAX points.
        if (m >= static_cast<std::uint64_t>(INT_MAX))
            throw vtl::Error("nearest point number exceeds the integer range");
        idx[i] = static_cast<int>(m) + 1;
        d[i] = vtl::geodesic_m(x[i], y[i], tree.point_lon(m), tree.point_lat(m));
    });
    return host::named_list({{"index", index}, {"distance", distance}});
}
