// Bare loops over the polygon index, without R in the timed part: the whole
// batch kernel, and the interior-cell lookup alone.
// [[Rcpp::plugins(cpp17, openmp)]]
#include <Rcpp.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "geo/polygon_batch.h"
#include "geo/polygon_index.h"

// The index is compiled into this file (sourceCpp builds one translation unit).
#include "geo/polygon_index.cpp"

// [[Rcpp::export]]
Rcpp::List polygon_locate_loop(Rcpp::NumericVector x, Rcpp::NumericVector y,
                               Rcpp::IntegerVector ring_start, Rcpp::IntegerVector ring_feature,
                               double cell, Rcpp::NumericVector extent, Rcpp::NumericVector lon,
                               Rcpp::NumericVector lat, int team, int reps) {
    std::vector<double> vx(x.begin(), x.end()), vy(y.begin(), y.end());
    std::vector<std::uint64_t> rs(ring_start.begin(), ring_start.end());
    std::vector<std::int32_t> rf(ring_feature.size());
    for (R_xlen_t i = 0; i < ring_feature.size(); ++i) rf[i] = ring_feature[i] - 1;
    auto t0 = std::chrono::steady_clock::now();
    vtl::PolygonIndex index(vx, vy, rs, rf, cell, extent[0], extent[1], extent[2], extent[3]);
    auto t1 = std::chrono::steady_clock::now();
    const std::int64_t n = lon.size();
    std::vector<int> out(n, 0);
    double best = 1e300;
    for (int rep = 0; rep < reps; ++rep) {
        std::fill(out.begin(), out.end(), 0);
        auto a = std::chrono::steady_clock::now();
        vtl::locate_points(index, REAL(lon), REAL(lat), n, out.data(), team);
        auto b = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(b - a).count());
    }
    // The grid lookup alone (what an interior cell costs).
    double lookup = 1e300;
    long sink = 0;
    for (int rep = 0; rep < reps; ++rep) {
        auto a = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < n; ++i)
            sink += index.cell_feature[index.row(lat[i]) * index.ncol + index.col(lon[i])];
        auto b = std::chrono::steady_clock::now();
        lookup = std::min(lookup, std::chrono::duration<double>(b - a).count());
    }
    return Rcpp::List::create(Rcpp::Named("build_s") = std::chrono::duration<double>(t1 - t0).count(),
                              Rcpp::Named("locate_s") = best, Rcpp::Named("lookup_s") = lookup,
                              Rcpp::Named("sink") = static_cast<double>(sink),
                              Rcpp::Named("result") = Rcpp::IntegerVector(out.begin(), out.end()));
}

// [[Rcpp::export]]
Rcpp::NumericVector polygon_cell_counts(Rcpp::NumericVector x, Rcpp::NumericVector y,
                               Rcpp::IntegerVector ring_start, Rcpp::IntegerVector ring_feature,
                               double cell, Rcpp::NumericVector extent) {
    std::vector<double> vx(x.begin(), x.end()), vy(y.begin(), y.end());
    std::vector<std::uint64_t> rs(ring_start.begin(), ring_start.end());
    std::vector<std::int32_t> rf(ring_feature.size());
    for (R_xlen_t i = 0; i < ring_feature.size(); ++i) rf[i] = ring_feature[i] - 1;
    vtl::PolygonIndex index(vx, vy, rs, rf, cell, extent[0], extent[1], extent[2], extent[3]);
    Rcpp::NumericVector out(index.ncol * index.nrow);
    for (std::size_t k = 0; k + 1 < index.cell_start.size(); ++k) out[k] = index.cell_start[k + 1] - index.cell_start[k];
    return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector polygon_prefetch_try(Rcpp::NumericVector x, Rcpp::NumericVector y,
                               Rcpp::IntegerVector ring_start, Rcpp::IntegerVector ring_feature,
                               double cell, Rcpp::NumericVector extent, Rcpp::NumericVector lon,
                               Rcpp::NumericVector lat, int reps, int dist) {
    std::vector<double> vx(x.begin(), x.end()), vy(y.begin(), y.end());
    std::vector<std::uint64_t> rs(ring_start.begin(), ring_start.end());
    std::vector<std::int32_t> rf(ring_feature.size());
    for (R_xlen_t i = 0; i < ring_feature.size(); ++i) rf[i] = ring_feature[i] - 1;
    vtl::PolygonIndex index(vx, vy, rs, rf, cell, extent[0], extent[1], extent[2], extent[3]);
    const std::int64_t n = lon.size();
    std::vector<int> out(n, 0);
    const double* px = REAL(lon); const double* py = REAL(lat);
    double best = 1e300, plain = 1e300;
    for (int rep = 0; rep < reps; ++rep) {
        auto a = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            if (i + dist < n) {
                std::uint64_t c = index.row(py[i + dist]) * index.ncol + index.col(px[i + dist]);
                __builtin_prefetch(&index.cell_feature[c]);
                __builtin_prefetch(&index.cell_start[c]);
            }
            if (vtl::is_finite(px[i]) && vtl::is_finite(py[i])) out[i] = index.locate(px[i], py[i]) + 1;
        }
        auto b = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(b - a).count());
        a = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            if (vtl::is_finite(px[i]) && vtl::is_finite(py[i])) out[i] = index.locate(px[i], py[i]) + 1;
        }
        b = std::chrono::steady_clock::now();
        plain = std::min(plain, std::chrono::duration<double>(b - a).count());
    }
    return Rcpp::NumericVector::create(best / n * 1e9, plain / n * 1e9);
}
