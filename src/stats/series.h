// Statistics of an ordered numeric series: lag covariances and windowed
// upper-fence counts. Calling thread only; no threads.
#ifndef VANTREL_STATS_SERIES_H
#define VANTREL_STATS_SERIES_H

#include <cmath>
#include <cstdint>

namespace vtl {

// Mean of x[0 .. m-1], m >= 1, exactly as R's mean() of a double vector: in
// x87 extended precision (long double on x86-64, R's LDOUBLE), the in-order
// sum divided by m, then one correction pass when that is finite, rounded to
// double at the end. The order of the additions is part of the result.
inline double series_mean(const double* x, std::int64_t m) {
    long double s = 0;
    for (std::int64_t i = 0; i < m; ++i) s += x[i];
    s /= m;
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0;
        for (std::int64_t i = 0; i < m; ++i) t += x[i] - s;
        s += t / m;
    }
    return static_cast<double>(s);
}

// Quantile of type 7 (linear interpolation at position (c - 1) p + 1, R's
// default) of the ascending values v[0 .. c-1], c >= 1, in double arithmetic.
inline double quantile7(const double* v, std::int64_t c, double p) {
    const double h = p * static_cast<double>(c - 1) + 1;
    const double lo = std::floor(h);
    const double at_lo = v[static_cast<std::int64_t>(lo) - 1];
    if (!(h > lo)) return at_lo;
    const double at_hi = v[static_cast<std::int64_t>(std::ceil(h)) - 1];
    if (at_hi == at_lo) return at_lo;  // equal neighbours: no interpolation
    const double g = h - lo;
    return (1 - g) * at_lo + at_hi * g;
}

// out[k-1] = covariance of the series with itself shifted by k, for k = 1 ..
// max_lag: the sum of (x[j+k] - a)(x[j] - b) over the m = n - k pairs, in
// extended precision and in order, over m - 1, with a = series_mean of
// x[k .. n-1] and b = series_mean of x[0 .. m-1]. A lag with m < 2 gets
// `missing`. NA, NaN and infinite values run through the arithmetic.
void lag_cov(const double* x, std::int64_t n, std::int64_t max_lag, double missing,
             double* out);

// For every window x[i .. i+window], i = 0 .. n-window-1, adds 1 to counts[j]
// for each element above the window's upper fence q3 + k (q3 - q1), the
// quartiles taken over its values other than NA and NaN (a window without
// any is skipped); counts[] must start at 0. window = -1 or window >= n counts
// nothing. window < -1 throws std::length_error("vector::reserve") from
// reserving window + 1 values, as std::vector does.
void window_outlier_counts(const double* x, std::int64_t n, int window, double k, int* counts);

}  // namespace vtl

#endif
