#include "stats/series.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vtl {

// long double is the x87 80-bit format here, as R's LDOUBLE: the order of
// the additions and the single rounding to double at the end are part of
// the contract (results are compared exactly with R's mean()).
double series_mean(const double* x, std::int64_t m) {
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

void lag_cov(const double* x, std::int64_t n, std::int64_t max_lag, double missing,
             double* out) {
    for (std::int64_t k = 1; k <= max_lag; ++k) {
        const std::int64_t m = n - k;
        if (m < 2) {
            out[k - 1] = missing;
            continue;
        }
        const long double a = series_mean(x + k, m);
        const long double b = series_mean(x, m);
        long double s = 0;
        for (std::int64_t j = 0; j < m; ++j) s += (x[j + k] - a) * (x[j] - b);
        out[k - 1] = static_cast<double>(s / (m - 1));
    }
}

namespace {

// q3 + k (q3 - q1) of the ascending values v[0 .. c-1], c >= 1.
inline double upper_fence(const std::vector<double>& v, double k) {
    const auto c = static_cast<std::int64_t>(v.size());
    const double q3 = quantile7(v.data(), c, 0.75);
    const double q1 = quantile7(v.data(), c, 0.25);
    return (q3 - q1) * k + q3;
}

}  // namespace

// The window's values are kept sorted as the window slides: one value leaves
// and one enters per step, each by a binary search and a shift inside the
// reserved buffer. The buffer then holds exactly the multiset that sorting the
// window afresh would give (equal values are interchangeable; -0 and 0 may
// swap places, which moves no quantile by more than the sign of a zero and
// changes no comparison with the fence).
void window_outlier_counts(const double* x, std::int64_t n, int window, double k, int* counts) {
    const std::int64_t room = std::int64_t{window} + 1;
    std::vector<double> sorted;
    // A negative room wraps to a size above max_size(), which reserve refuses
    // with std::length_error; a window of n or more needs no more than n.
    sorted.reserve(room < 0 ? static_cast<std::size_t>(room)
                            : static_cast<std::size_t>(std::min(room, n)));
    if (window == -1 || window >= n) return;
    const std::int64_t w = window;

    for (std::int64_t j = 0; j <= w; ++j)
        if (!std::isnan(x[j])) sorted.push_back(x[j]);
    std::sort(sorted.begin(), sorted.end());

    for (std::int64_t i = 0; i + w < n; ++i) {
        if (i > 0) {
            const double leaving = x[i - 1], entering = x[i + w];
            if (!std::isnan(leaving))
                sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), leaving));
            if (!std::isnan(entering))
                sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), entering), entering);
        }
        if (sorted.empty()) continue;
        const double fence = upper_fence(sorted, k);
        const double* in_window = x + i;
        int* count = counts + i;
        for (std::int64_t j = 0; j <= w; ++j) count[j] += in_window[j] > fence;
    }
}

}  // namespace vtl
