#include "stats/spacetime.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "stats/haversine.h"
#include "vtl/interrupt.h"

namespace vtl {
namespace {

// Spatial distances from one record i to the others. Latitudes are turned
// into radians and cosines on the spot (the routine allocates nothing);
// record i's are computed once per row, which gives the same values.
struct PlanarFrom {
    double x_i, y_i;
    PlanarFrom(const double* x, const double* y, std::int64_t i) : x_i(x[i]), y_i(y[i]) {}
    double to(double x_j, double y_j) const {
        const double dx = x_i - x_j, dy = y_i - y_j;
        return std::sqrt(dy * dy + dx * dx);
    }
};

struct SphereFrom {
    double lon_i, phi_i, cos_i;
    SphereFrom(const double* x, const double* y, std::int64_t i)
        : lon_i(x[i]), phi_i(y[i] * deg_to_rad), cos_i(std::cos(phi_i)) {}
    double to(double lon_j, double lat_j) const {
        const double phi_j = lat_j * deg_to_rad;
        return haversine_km(lon_i, phi_i, cos_i, lon_j, phi_j, std::cos(phi_j));
    }
};

inline bool located(const double* x, const double* y, std::int64_t i) {
    return !std::isnan(x[i]) && !std::isnan(y[i]);
}

// dist[k] = distance from `from` to record j0 + k, k < len; missing records
// give NaN or garbage here and are skipped by the caller. Filled a block at a
// time so that the libm calls overlap (see haversine_run).
template <class From>
inline void distances(const From& from, const double* x, const double* y, std::int64_t j0,
                      std::int64_t len, double* dist) {
    for (std::int64_t k = 0; k < len; ++k) dist[k] = from.to(x[j0 + k], y[j0 + k]);
}

template <class From>
void run(const double* x, const double* y, const double* time, std::int64_t n, double* out) {
    const double inf = std::numeric_limits<double>::infinity();
    double dist[distance_block];
    double max_d = -inf, max_t = -inf;
    // A row of n distances is long enough to poll at each.
    for (std::int64_t i = 0; i < n; ++i) {
        poll_interrupt();
        if (located(x, y, i)) {
            const From from(x, y, i);
            for (std::int64_t j0 = 0; j0 < n; j0 += distance_block) {
                const std::int64_t len = std::min(distance_block, n - j0);
                distances(from, x, y, j0, len, dist);
                for (std::int64_t k = 0; k < len; ++k)
                    if (located(x, y, j0 + k) && dist[k] > max_d) max_d = dist[k];  // NaN: false
            }
        }
        if (std::isnan(time[i])) continue;
        for (std::int64_t j = 0; j < n; ++j) {
            if (std::isnan(time[j])) continue;
            const double e = std::fabs(time[i] - time[j]);
            if (e > max_t) max_t = e;
        }
    }
    const double scale = max_d / max_t;

    for (std::int64_t i = 0; i < n; ++i) {
        poll_interrupt();
        double sum = 0;
        std::int64_t c = 0;
        if (located(x, y, i)) {
            const From from(x, y, i);
            const bool timed_i = !std::isnan(time[i]);
            for (std::int64_t j0 = 0; j0 < n; j0 += distance_block) {
                const std::int64_t len = std::min(distance_block, n - j0);
                distances(from, x, y, j0, len, dist);
                for (std::int64_t k = 0; k < len; ++k) {
                    const std::int64_t j = j0 + k;
                    const double d = dist[k];
                    if (!located(x, y, j) || std::isnan(d)) continue;
                    double e = timed_i && !std::isnan(time[j]) ? std::fabs(time[i] - time[j]) * scale
                                                               : 0;
                    if (std::isnan(e)) e = 0;
                    sum += std::rint(e + d);  // ties to even (default rounding mode)
                    ++c;
                }
            }
        }
        out[i] = c > 0 ? sum / static_cast<double>(c) : std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace

void spatiotemporal_mean(const double* x, const double* y, const double* time, std::int64_t n,
                         bool planar, double* out) {
    if (planar)
        run<PlanarFrom>(x, y, time, n, out);
    else
        run<SphereFrom>(x, y, time, n, out);
}

}  // namespace vtl
