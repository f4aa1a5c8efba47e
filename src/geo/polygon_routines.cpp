// cpp_polygon_index, cpp_polygon_locate, cpp_polygon_near, cpp_polygon_nearest_edge,
// cpp_polygon_nearest_edge_each, cpp_polygon_info.
#include <cstdint>
#include <vector>

#include "geo/lon_lat.h"
#include "geo/polygon_batch.h"
#include "geo/polygon_index.h"
#include "vtl/error.h"
#include "host/handle.h"
#include "host/results.h"
#include "host/routines.h"
#include "vtl/threads.h"

// Copies R polygon data into native vectors, builds a grid index behind an external-pointer
// handle, and answers point queries and summaries from such handles. The first routine makes the
// handle; the others take one, or a list of them, and test its type before reading the object.
// Point batches go to the threaded loops as raw pointers into R vectors, with results written into
// newly made ones. Feature and group numbers arrive 1-based and are shifted to 0-based, while ring
// offsets already count from 0. Bad input throws vtl::Error, which host::call raises as an R
// condition.
SEXP cpp_polygon_index(NumericVector x, NumericVector y, IntegerVector ring_start,
                       IntegerVector ring_feature, double cell, NumericVector extent) {
    if (extent.size() != 4) throw vtl::Error("extent must be c(xmin, xmax, ymin, ymax)");
    if (x.size() != y.size()) throw vtl::Error("x and y differ in length");
    // Offsets include a closing end: rings of 5 and 4 vertices come as ring_start 0, 5, 9 with two
    // features.
    if (ring_start.size() != ring_feature.size() + 1)
        throw vtl::Error("ring_start must have one more entry than ring_feature");
    // Written as a negation so that NaN is refused too; an infinite cell passes here and is
    // refused by the constructor.
    if (!(cell > 0)) throw vtl::Error("cell must be positive");

    const std::vector<double> vx(x.begin(), x.end()), vy(y.begin(), y.end());
    const R_xlen_t n_vertices = x.size();
    std::vector<std::uint64_t> starts(static_cast<std::size_t>(ring_start.size()));
    for (R_xlen_t r = 0; r < ring_start.size(); ++r) {
        const int s = ring_start[r];
        // An offset equal to n_vertices is valid, being the end of the last ring.
        if (s < 0 || s > n_vertices) throw vtl::Error("ring_start out of range");  // NA < 0
        starts[r] = static_cast<std::uint64_t>(s);
    }
    std::vector<std::int32_t> features(static_cast<std::size_t>(ring_feature.size()));
    for (R_xlen_t r = 0; r < ring_feature.size(); ++r) {
        const int f = ring_feature[r];
        if (f < 1) throw vtl::Error("ring_feature must be >= 1");  // NA < 1
        // Feature 1 becomes 0, leaving -1 free for "none". The test above also keeps NA, the
        // smallest int, from overflowing in this subtraction.
        features[r] = f - 1;
    }
    return host::make_handle<vtl::PolygonIndex>(vx, vy, starts, features, cell, extent[0],
                                                extent[1], extent[2], extent[3]);
}

SEXP cpp_polygon_locate(SEXP handle, NumericVector lon, NumericVector lat, int threads) {
    host::check_handle_type(handle);
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    // Not filled here: the batch loop writes every element, 0 included.
    Rcpp::IntegerVector out = host::new_vector<INTSXP>(n);
    // With no points the object is never read, so a handle restored from a saved workspace gives
    // an empty result here, not an error.
    if (n == 0) return out;
    // Resolved once on the R thread, where handles must be tested; the batch loop then needs only
    // a const reference.
    const vtl::PolygonIndex& index = host::handle_object<vtl::PolygonIndex>(handle);
    vtl::locate_points(index, REAL(lon), REAL(lat), n, INTEGER(out), vtl::team_size(threads));
    return out;
}

SEXP cpp_polygon_near(SEXP handle, NumericVector lon, NumericVector lat, double dist, int threads) {
    host::check_handle_type(handle);
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    Rcpp::LogicalVector out = host::new_vector<LGLSXP>(n);
    if (n == 0) return out;
    const vtl::PolygonIndex& index = host::handle_object<vtl::PolygonIndex>(handle);
    // A dist that is zero, negative or NaN needs no test here, since near_edge() answers false for
    // it.
    vtl::near_points(index, REAL(lon), REAL(lat), n, dist, LOGICAL(out), vtl::team_size(threads));
    return out;
}

SEXP cpp_polygon_nearest_edge(SEXP handle, NumericVector lon, NumericVector lat, int threads) {
    host::check_handle_type(handle);
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    // Each result is held by an Rcpp object at once, because the next allocation may run R's
    // garbage collector.
    Rcpp::NumericVector dist = host::new_vector<REALSXP>(n);
    Rcpp::NumericVector px = host::new_vector<REALSXP>(n);
    Rcpp::NumericVector py = host::new_vector<REALSXP>(n);
    if (n > 0) {
        const vtl::PolygonIndex& index = host::handle_object<vtl::PolygonIndex>(handle);
        vtl::nearest_edges(index, REAL(lon), REAL(lat), n, REAL(dist), REAL(px), REAL(py),
                           vtl::team_size(threads));
    }
    return host::named_list({{"dist_m", dist}, {"lon", px}, {"lat", py}});
}

SEXP cpp_polygon_nearest_edge_each(Rcpp::List handles, IntegerVector group, NumericVector lon,
                                   NumericVector lat, int threads) {
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    if (group.size() != n) throw vtl::Error("group and lon differ in length");
    std::vector<const vtl::PolygonIndex*> indexes;
    // Every handle is resolved, even with no points or when no group names it, so one dead handle
    // fails the whole call. The pointers are borrowed: the list keeps their owners alive.
    for (R_xlen_t k = 0; k < handles.size(); ++k) {
        SEXP h = handles[k];
        host::check_handle_type(h);
        indexes.push_back(&host::handle_object<vtl::PolygonIndex>(h));
    }
    std::vector<int> g(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
        const int v = group[i];
        // With three handles, groups 1 to 3 become positions 0 to 2 in indexes; with an empty list
        // every group is refused.
        if (v < 1 || v > handles.size()) throw vtl::Error("group out of range");  // NA < 1
        g[static_cast<std::size_t>(i)] = v - 1;
    }
    Rcpp::NumericVector dist = host::new_vector<REALSXP>(n);
    Rcpp::NumericVector px = host::new_vector<REALSXP>(n);
    Rcpp::NumericVector py = host::new_vector<REALSXP>(n);
    if (n > 0)
        vtl::nearest_edges_each(indexes, g.data(), REAL(lon), REAL(lat), n, REAL(dist), REAL(px),
                                REAL(py), vtl::team_size(threads));
    return host::named_list({{"dist_m", dist}, {"lon", px}, {"lat", py}});
}

SEXP cpp_polygon_info(SEXP handle) {
    host::check_handle_type(handle);
    // The validity test is made at each read of the object.
    const double cell = host::handle_object<vtl::PolygonIndex>(handle).cell_size();
    // Counts are returned as doubles because R's integers have 32 bits; a double is exact up to
    // 2^53.
    const double n_edges = static_cast<double>(host::handle_object<vtl::PolygonIndex>(handle).n_edges());
    const double n_boundary =
        static_cast<double>(host::handle_object<vtl::PolygonIndex>(handle).n_boundary_cells());
    Rcpp::NumericVector a = host::new_double(1, cell);
    Rcpp::NumericVector b = host::new_double(1, n_edges);
    Rcpp::NumericVector c = host::new_double(1, n_boundary);
    return host::named_list({{"cell", a}, {"n_edges", b}, {"n_boundary_cells", c}});
}
