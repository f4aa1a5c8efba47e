// Bare loops over the polygon index, with no R in the timed part: the batch
// kernel of cpp_polygon_locate, the grid lookup alone (what an interior cell
// costs), and the index's build time and table sizes.
// [[Rcpp::plugins(cpp17, openmp)]]
#include <Rcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "geo/polygon_batch.h"
#include "geo/polygon_index.h"

// sourceCpp builds one translation unit, so the index is compiled in here.
#include "geo/polygon_index.cpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

vtl::PolygonIndex build(Rcpp::List rings, double cell, Rcpp::NumericVector extent) {
    Rcpp::NumericVector x = rings["x"], y = rings["y"];
    Rcpp::IntegerVector ring_start = rings["ring_start"], ring_feature = rings["ring_feature"];
    std::vector<double> vx(x.begin(), x.end()), vy(y.begin(), y.end());
    std::vector<std::uint64_t> rs(ring_start.begin(), ring_start.end());
    std::vector<std::int32_t> rf(ring_feature.begin(), ring_feature.end());
    for (auto& f : rf) f -= 1;
    return vtl::PolygonIndex(vx, vy, rs, rf, cell, extent[0], extent[1], extent[2], extent[3]);
}

}  // namespace

// Best of `reps` runs, in seconds: the batch kernel on `team` threads and the
// single-threaded grid lookup; also the kernel's result, to check it.
// [[Rcpp::export]]
Rcpp::List polygon_locate_loop(Rcpp::List rings, double cell, Rcpp::NumericVector extent,
                               Rcpp::NumericVector lon, Rcpp::NumericVector lat, int team,
                               int reps) {
    const vtl::PolygonIndex index = build(rings, cell, extent);
    const std::int64_t n = lon.size();
    const double* px = REAL(lon);
    const double* py = REAL(lat);
    std::vector<int> out(static_cast<std::size_t>(n), 0);
    double kernel = 1e300, lookup = 1e300;
    long sink = 0;
    for (int rep = 0; rep < reps; ++rep) {
        std::fill(out.begin(), out.end(), 0);
        auto t0 = Clock::now();
        vtl::locate_points(index, px, py, n, out.data(), team);
        kernel = std::min(kernel, seconds_since(t0));
        t0 = Clock::now();
        for (std::int64_t i = 0; i < n; ++i) sink += index.centre_feature(px[i], py[i]);
        lookup = std::min(lookup, seconds_since(t0));
    }
    return Rcpp::List::create(Rcpp::Named("kernel_s") = kernel, Rcpp::Named("lookup_s") = lookup,
                              Rcpp::Named("sink") = static_cast<double>(sink),
                              Rcpp::Named("result") = Rcpp::IntegerVector(out.begin(), out.end()));
}

// Build time (best of `reps`) and the bytes held by the index (its footprint).
// [[Rcpp::export]]
Rcpp::List polygon_index_stats(Rcpp::List rings, double cell, Rcpp::NumericVector extent,
                               int reps) {
    double best = 1e300;
    for (int rep = 1; rep < reps; ++rep) {
        const auto t0 = Clock::now();
        const vtl::PolygonIndex index = build(rings, cell, extent);
        best = std::min(best, seconds_since(t0));
    }
    const auto t0 = Clock::now();
    const vtl::PolygonIndex index = build(rings, cell, extent);
    best = std::min(best, seconds_since(t0));
    return Rcpp::List::create(Rcpp::Named("build_s") = best,
                              Rcpp::Named("bytes") = static_cast<double>(index.footprint_bytes()),
                              Rcpp::Named("cells") = static_cast<double>(index.n_cells()),
                              Rcpp::Named("boundary_cells") = static_cast<double>(index.n_boundary_cells()),
                              Rcpp::Named("cell_edges") = static_cast<double>(index.n_cell_edges()));
}
