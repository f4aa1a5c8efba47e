#include "stats/cell_dist.h"

#include <cmath>
#include <limits>

#include "host/parallel.h"
#include "stats/haversine.h"

namespace vtl {

CellGroups::CellGroups(const double* cy, const int* start, std::int64_t groups, std::int64_t n)
    : first(static_cast<std::size_t>(n)),
      end(static_cast<std::size_t>(n)),
      phi(static_cast<std::size_t>(n)),
      cos_phi(static_cast<std::size_t>(n)) {
    for (std::int64_t g = 0; g < groups; ++g)
        for (std::int64_t c = start[g]; c < start[g + 1]; ++c) {
            first[c] = start[g];
            end[c] = start[g + 1];
        }
    for (std::int64_t c = 0; c < n; ++c) {
        phi[c] = cy[c] * degree_in_radians;
        cos_phi[c] = std::cos(phi[c]);
    }
}

void cell_dist(const CellGroups& cells, const double* cx, const double* count, bool weighted,
               double self_dist, int team, double* mean, double* min) {
    const std::int64_t n = static_cast<std::int64_t>(cells.phi.size());
    const double* phi = cells.phi.data();
    const double* cos_phi = cells.cos_phi.data();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    parallel_for(n, team, 16, [&](std::int64_t c, int) {
        const std::int64_t first = cells.first[c], end = cells.end[c];
        const double lon_c = cx[c], phi_c = phi[c], cos_c = cos_phi[c];
        double S = 0, W = 0, m = inf;
        if (!weighted) {
            for (std::int64_t i = first; i < end; ++i) {
                if (i == c) continue;
                const double d = haversine_km(lon_c, phi_c, cos_c, cx[i], phi[i], cos_phi[i]);
                if (d > 0) {
                    S += d;
                    W += 1;
                    if (d < m) m = d;
                }
            }
        } else {
            const double count_c = count[c];
            for (std::int64_t i = first; i < end; ++i) {
                double d = self_dist;
                if (i != c) {
                    d = haversine_km(lon_c, phi_c, cos_c, cx[i], phi[i], cos_phi[i]);
                    if (d == 0) d = self_dist;
                }
                const double w = count_c * count[i];
                W += w;
                const double v = std::rint(d * w);  // ties to even (default rounding mode)
                S += v;
                if (v < m) m = v;
            }
        }
        mean[c] = W > 0 ? S / W : nan;
        min[c] = m;
    });
}

}  // namespace vtl
