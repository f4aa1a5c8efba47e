#include "stats/series.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vtl/interrupt.h"

namespace vtl {
namespace {

// Lag covariances are computed for `lanes` consecutive lags at once. Every
// sum of a lag is still one chain of extended-precision additions in the
// order of series_mean and of the definition, so each lag's value is the
// same bit for bit; running the chains of several lags side by side only
// lets their additions overlap (a single x87 chain waits on the latency of
// every addition).
constexpr int lanes = 4;

// For j < B: sums[j] += term(j, i) for i = 0 .. len0 - j - 1, in that order.
template <int B, class Term>
inline void lane_sums(std::int64_t len0, Term term, long double (&sums)[B]) {
    const std::int64_t common = len0 - (B - 1);
    for (std::int64_t i = 0; i < common; ++i) {
        // unrolled, the B sums live in registers instead of memory
#pragma GCC unroll 4
        for (int j = 0; j < B; ++j) sums[j] += term(j, i);
    }
    for (int j = 0; j < B; ++j)
        for (std::int64_t i = common; i < len0 - j; ++i) sums[j] += term(j, i);
}

// The correction step of series_mean for B means at once, given their
// in-order sums over len0 - j values; returns them rounded to double.
template <int B, class Value>
inline void finish_means(std::int64_t len0, Value value, long double (&s)[B], double (&mean)[B]) {
    bool finite[B];
    for (int j = 0; j < B; ++j) {
        s[j] /= len0 - j;
        finite[j] = std::isfinite(static_cast<double>(s[j]));
    }
    long double t[B] = {};
    lane_sums<B>(len0, [&](int j, std::int64_t i) -> long double { return value(j, i) - s[j]; }, t);
    for (int j = 0; j < B; ++j) {
        if (finite[j]) s[j] += t[j] / (len0 - j);
        mean[j] = static_cast<double>(s[j]);
    }
}

// Lags k0 .. k0+B-1, all with at least 2 pairs; prefix[k-1] is the in-order
// sum of x[0 .. n-k-1].
template <int B>
void lag_block(const double* x, std::int64_t n, std::int64_t k0, const long double* prefix,
               double* out) {
    const std::int64_t m0 = n - k0;  // lag k0 + j has m0 - j pairs
    auto later = [&](int j, std::int64_t i) -> long double { return x[k0 + j + i]; };
    auto earlier = [&](int, std::int64_t i) -> long double { return x[i]; };

    long double sa[B] = {}, sb[B];
    lane_sums<B>(m0, later, sa);
    for (int j = 0; j < B; ++j) sb[j] = prefix[k0 + j - 1];
    double a[B], b[B];
    finish_means<B>(m0, later, sa, a);
    finish_means<B>(m0, earlier, sb, b);

    long double S[B] = {};
    lane_sums<B>(m0, [&](int j, std::int64_t i) -> long double {
        return (x[k0 + j + i] - static_cast<long double>(a[j])) *
               (x[i] - static_cast<long double>(b[j]));
    }, S);
    for (int j = 0; j < B; ++j) out[k0 + j - 1] = static_cast<double>(S[j] / (m0 - j - 1));
}

}  // namespace

void lag_cov(const double* x, std::int64_t n, std::int64_t max_lag, double missing,
             double* out) {
    const std::int64_t valid = std::max<std::int64_t>(0, std::min(max_lag, n - 2));
    for (std::int64_t k = valid + 1; k <= max_lag; ++k) out[k - 1] = missing;
    if (valid == 0) return;

    // The sums of the earlier segments are prefixes of one running sum.
    std::vector<long double> prefix(static_cast<std::size_t>(valid));
    long double running = 0;
    std::int64_t i = 0;
    for (std::int64_t k = valid; k >= 1; --k) {
        for (; i < n - k; ++i) running += x[i];
        prefix[k - 1] = running;
    }

    std::int64_t k0 = 1;
    for (; k0 + lanes - 1 <= valid; k0 += lanes) {
        poll_interrupt();  // a block passes over the series a few times
        lag_block<lanes>(x, n, k0, prefix.data(), out);
    }
    switch (valid - k0 + 1) {
        case 3: lag_block<3>(x, n, k0, prefix.data(), out); break;
        case 2: lag_block<2>(x, n, k0, prefix.data(), out); break;
        case 1: lag_block<1>(x, n, k0, prefix.data(), out); break;
        default: break;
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

    WorkPoll poll;  // a window step costs about w + 1 element moves and compares
    for (std::int64_t i = 0; i + w < n; ++i) {
        poll.add(static_cast<std::uint64_t>(w) + 1);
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
