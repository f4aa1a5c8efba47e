// The limits for the point index: the same tree walk and distance over plain
// arrays, with no argument handling, handle tests or R results per query; and
// the tree's memory footprint.
// [[Rcpp::plugins(cpp17, openmp)]]
#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "geo/geodesy.h"
#include "geo/locality_order.h"
#include "geo/point_queries.h"
#include "geo/kdtree3.cpp"  // sourceCpp compiles one file: take the tree's definitions along

// Index plus one nearest walk and one ellipsoidal distance per query (all
// finite, tree not empty). With by_locality, the routine's own kernel
// (vtl::nearest_points) on plain arrays; otherwise the same walk in input
// order, and without the distance (the squared chord is returned instead).
// [[Rcpp::export]]
Rcpp::NumericVector bare_nearest_loop(Rcpp::NumericVector lon, Rcpp::NumericVector lat,
                                      Rcpp::NumericVector qlon, Rcpp::NumericVector qlat,
                                      bool by_locality, bool with_distance = true) {
    const vtl::KdTree3 tree(std::vector<double>(lon.begin(), lon.end()),
                            std::vector<double>(lat.begin(), lat.end()));
    const R_xlen_t n = qlon.size();
    Rcpp::NumericVector out(Rcpp::no_init(n));
    const double *x = REAL(qlon), *y = REAL(qlat);
    double* d = REAL(out);
    if (by_locality && with_distance) {
        std::vector<int> index(static_cast<std::size_t>(n));
        vtl::nearest_points(tree, x, y, n, index.data(), d);
        return out;
    }
    auto one = [&](std::int64_t i) {
        double d2;
        const std::uint64_t m = tree.nearest(x[i], y[i], d2);
        d[i] = with_distance ? vtl::geodesic_m(x[i], y[i], tree.point_lon(m), tree.point_lat(m)) : d2;
    };
    if (by_locality)
        vtl::for_each_finite_by_locality(x, y, n, one);
    else
        for (R_xlen_t i = 0; i < n; ++i) one(i);
    return out;
}

// Bytes the tree holds per indexed point.
// [[Rcpp::export]]
double tree_bytes_per_point(Rcpp::NumericVector lon, Rcpp::NumericVector lat) {
    const vtl::KdTree3 tree(std::vector<double>(lon.begin(), lon.end()),
                            std::vector<double>(lat.begin(), lat.end()));
    return static_cast<double>(tree.footprint_bytes()) / static_cast<double>(lon.size());
}
