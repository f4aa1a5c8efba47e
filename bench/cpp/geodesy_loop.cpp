// The limit for cpp_geodesic_m: the same formula over plain arrays, with no
// argument handling or missing-value tests.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include "geo/geodesy.h"

// [[Rcpp::export]]
Rcpp::NumericVector bare_geodesic_loop(Rcpp::NumericVector lon1, Rcpp::NumericVector lat1,
                                       Rcpp::NumericVector lon2, Rcpp::NumericVector lat2) {
    const R_xlen_t n = lon1.size();
    Rcpp::NumericVector out(Rcpp::no_init(n));
    const double *x1 = REAL(lon1), *y1 = REAL(lat1), *x2 = REAL(lon2), *y2 = REAL(lat2);
    double* d = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) d[i] = vtl::geodesic_m(x1[i], y1[i], x2[i], y2[i]);
    return out;
}
