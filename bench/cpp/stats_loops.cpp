// The limits for the outlier statistics: the same formulas over plain arrays,
// with no location merging, fixed point, checks or missing-value handling.
// [[Rcpp::plugins(cpp17, openmp)]]
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "stats/haversine.h"
#include "stats/series.h"

// Per point: mean and smallest haversine_km over the other points of its
// group, every pair i < j of a group evaluated once, sums in double. With
// `blocked`, the distances of a row are first written to a block of 64 (as
// the library does), else each is used as it comes.
// [[Rcpp::export]]
Rcpp::List bare_group_loop(Rcpp::NumericVector lon_, Rcpp::NumericVector lat_,
                           Rcpp::IntegerVector start_, bool blocked = false) {
    const R_xlen_t n = lon_.size(), groups = start_.size() - 1;
    const double *lon = REAL(lon_), *lat = REAL(lat_);
    const int* start = INTEGER(start_);
    std::vector<double> phi(n), cos_phi(n), sum(n, 0.0),
        min(n, std::numeric_limits<double>::infinity());
    for (R_xlen_t i = 0; i < n; ++i) {
        phi[i] = lat[i] * vtl::deg_to_rad;
        cos_phi[i] = std::cos(phi[i]);
    }
    for (R_xlen_t g = 0; g < groups; ++g)
        for (R_xlen_t i = start[g]; i < start[g + 1]; ++i) {
            double sum_i = 0, min_i = min[i];
            if (blocked) {
                double dist[vtl::distance_block];
                for (R_xlen_t j0 = i + 1; j0 < start[g + 1]; j0 += vtl::distance_block) {
                    const R_xlen_t len = std::min<R_xlen_t>(vtl::distance_block, start[g + 1] - j0);
                    vtl::haversine_run(lon[i], phi[i], cos_phi[i], lon + j0, &phi[j0],
                                       &cos_phi[j0], len, dist);
                    for (R_xlen_t k = 0; k < len; ++k) {
                        const double d = dist[k];
                        sum_i += d;
                        sum[j0 + k] += d;
                        if (d < min_i) min_i = d;
                        if (d < min[j0 + k]) min[j0 + k] = d;
                    }
                }
            } else {
                for (R_xlen_t j = i + 1; j < start[g + 1]; ++j) {
                    const double d =
                        vtl::haversine_km(lon[i], phi[i], cos_phi[i], lon[j], phi[j], cos_phi[j]);
                    sum_i += d;
                    sum[j] += d;
                    if (d < min_i) min_i = d;
                    if (d < min[j]) min[j] = d;
                }
            }
            sum[i] += sum_i;
            min[i] = min_i;
        }
    Rcpp::NumericVector mean(n);
    for (R_xlen_t g = 0; g < groups; ++g)
        for (R_xlen_t i = start[g]; i < start[g + 1]; ++i)
            mean[i] = sum[i] / (start[g + 1] - start[g] - 1);
    return Rcpp::List::create(Rcpp::Named("mean") = mean,
                              Rcpp::Named("min") = Rcpp::NumericVector(min.begin(), min.end()));
}

// Window counts by sorting every window afresh (the direct definition).
// [[Rcpp::export]]
Rcpp::IntegerVector bare_window_sort(Rcpp::NumericVector x, int window, double k) {
    const R_xlen_t n = x.size();
    Rcpp::IntegerVector counts(n);
    std::vector<double> buffer;
    buffer.reserve(window + 1);
    for (R_xlen_t i = 0; i + window < n; ++i) {
        buffer.clear();
        for (R_xlen_t j = i; j <= i + window; ++j)
            if (!std::isnan(x[j])) buffer.push_back(x[j]);
        if (buffer.empty()) continue;
        std::sort(buffer.begin(), buffer.end());
        const double q3 = vtl::quantile7(buffer.data(), buffer.size(), 0.75);
        const double q1 = vtl::quantile7(buffer.data(), buffer.size(), 0.25);
        const double fence = (q3 - q1) * k + q3;
        for (R_xlen_t j = i; j <= i + window; ++j) counts[j] += x[j] > fence;
    }
    return counts;
}

// Two passes over all ordered pairs of haversine_km with the latitude and
// its cosine taken on the spot, as the space-time mean evaluates them.
// [[Rcpp::export]]
double bare_spacetime_loop(Rcpp::NumericVector x, Rcpp::NumericVector y) {
    const R_xlen_t n = x.size();
    double total = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (R_xlen_t i = 0; i < n; ++i) {
            const double phi_i = y[i] * vtl::deg_to_rad, cos_i = std::cos(phi_i);
            for (R_xlen_t j = 0; j < n; ++j) {
                const double phi_j = y[j] * vtl::deg_to_rad;
                total += vtl::haversine_km(x[i], phi_i, cos_i, x[j], phi_j, std::cos(phi_j));
            }
        }
    return total;
}

// Lag covariances one lag after another, straight from the definition.
// [[Rcpp::export]]
Rcpp::NumericVector bare_lag_cov(Rcpp::NumericVector xs, int max_lag) {
    const double* x = REAL(xs);
    const R_xlen_t n = xs.size();
    Rcpp::NumericVector out(max_lag);
    for (R_xlen_t k = 1; k <= max_lag; ++k) {
        const R_xlen_t m = n - k;
        if (m < 2) {
            out[k - 1] = NA_REAL;
            continue;
        }
        const long double a = vtl::series_mean(x + k, m), b = vtl::series_mean(x, m);
        long double s = 0;
        for (R_xlen_t j = 0; j < m; ++j) s += (x[j + k] - a) * (x[j] - b);
        out[k - 1] = static_cast<double>(s / (m - 1));
    }
    return out;
}
