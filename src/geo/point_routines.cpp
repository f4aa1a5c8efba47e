// cpp_point_index, cpp_point_within, cpp_point_nearest: the point index as an
// Object handle holding a vtl::KdTree3. cpp_point_nearest_other: the nearest
// other record of a group, for many groups in one call.
#include <vector>

#include "geo/kdtree3.h"
#include "geo/lon_lat.h"
#include "geo/point_queries.h"
#include "host/handle.h"
#include "host/results.h"
#include "host/routines.h"
#include "vtl/threads.h"

// Adapts R vectors to the point searches in vtl: lengths are checked before raw pointers are
// passed on, and results come back as R vectors or a named list. A handle from cpp_point_index
// must exist before cpp_point_within or cpp_point_nearest can search, since both read the tree it
// holds. cpp_point_nearest_other needs no handle: it takes the coordinates directly and translates
// between R's 1-based numbers with NA and 0-based numbers with negative markers.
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
    // An empty query returns before the handle is opened, so only its type has been checked by
    // then.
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
    // Both vectors start as NA, which is what the caller gets when no query is finite and the
    // search is skipped.
    Rcpp::IntegerVector index = host::new_integer(n, NA_INTEGER);
    Rcpp::NumericVector distance = host::new_double(n, NA_REAL);
    // The tree is needed, and the handle tested, only when some query is
    // finite: a handle restored from a file fails only then.
    if (vtl::any_finite_pair(REAL(lon), REAL(lat), n))
        vtl::nearest_points(host::handle_object<vtl::KdTree3>(handle), REAL(lon), REAL(lat), n,
                            INTEGER(index), REAL(distance));
    return host::named_list({{"index", index}, {"distance", distance}});
}

// query holds 1-based record numbers into lon and lat, and query_group runs parallel to it.
SEXP cpp_point_nearest_other(NumericVector lon, NumericVector lat, IntegerVector group,
                             IntegerVector query, IntegerVector query_group, int threads) {
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size(), m = query.size();
    if (group.size() != n) throw vtl::Error("group and lon differ in length");
    if (query_group.size() != m) throw vtl::Error("query and query_group differ in length");
    int groups = 0;
    std::vector<int> g(static_cast<std::size_t>(n)), qg(static_cast<std::size_t>(m));
    std::vector<std::int64_t> q(static_cast<std::size_t>(m));
    for (R_xlen_t j = 0; j < m; ++j) {
        if (query[j] < 1 || query[j] > n) throw vtl::Error("query out of range");  // NA < 1
        if (query_group[j] < 1) throw vtl::Error("query_group out of range");
        q[j] = query[j] - 1;
        qg[j] = query_group[j] - 1;
        // groups ends as the largest group queried, so this loop must finish before the records
        // are mapped.
        if (query_group[j] > groups) groups = query_group[j];
    }
    for (R_xlen_t i = 0; i < n; ++i) {
        const int v = group[i];
        // A group above the largest one queried becomes -1, like NA or a number below 1. With
        // query_group {2, 5}, groups is 5: group 5 maps to 4 and group 7 to -1.
        g[i] = v == NA_INTEGER || v < 1 || v > groups ? -1 : v - 1;
    }
    std::vector<std::int64_t> record(static_cast<std::size_t>(m));
    Rcpp::NumericVector dist = host::new_double(m, NA_REAL);
    if (m > 0)
        vtl::nearest_other_in_groups(REAL(lon), REAL(lat), g.data(), n, q.data(), qg.data(), m,
                                     groups, vtl::team_size(threads), record.data(), REAL(dist));
    Rcpp::IntegerVector index = host::new_integer(m, NA_INTEGER);
    // A negative record leaves NA in place; record 0 becomes 1.
    for (R_xlen_t j = 0; j < m; ++j)
        if (record[j] >= 0) index[j] = static_cast<int>(record[j]) + 1;
    return host::named_list({{"record", index}, {"dist_m", dist}});
}
