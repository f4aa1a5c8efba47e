/*
 * Each cell is compared with its whole group, so a pair is evaluated once from either side.
 * CellGroups first expands the group offsets into per-cell bounds and converts the latitudes;
 * cell_dist then treats a cell as an independent task that reads these shared arrays and writes
 * only its own mean and min slots.
 */
#include "stats/cell_dist.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vtl/parallel.h"
#include "stats/haversine.h"

namespace vtl {

CellGroups::CellGroups(const double* cy, const int* start, std::int64_t groups, std::int64_t n)
    : first(static_cast<std::size_t>(n)),
      end(static_cast<std::size_t>(n)),
      phi(static_cast<std::size_t>(n)),
      cos_phi(static_cast<std::size_t>(n)) {
    // With start = {0, 3, 5}, cells 0 to 2 get bounds 0 and 3, cells 3 and 4 get 3 and 5; an empty
    // group writes nothing.
    for (std::int64_t g = 0; g < groups; ++g)
        for (std::int64_t c = start[g]; c < start[g + 1]; ++c) {
            first[c] = start[g];
            end[c] = start[g + 1];
        }
    for (std::int64_t c = 0; c < n; ++c) {
        phi[c] = cy[c] * deg_to_rad;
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
        const double count_c = weighted ? count[c] : 0;
        double S = 0, W = 0, m = inf;
        double dist[distance_block];
        for (std::int64_t i0 = first; i0 < end; i0 += distance_block) {
            // A group of 150 cells is taken in runs of 64, 64 and 22.
            const std::int64_t len = std::min(distance_block, end - i0);
            haversine_run(lon_c, phi_c, cos_c, cx + i0, phi + i0, cos_phi + i0, len, dist);
            for (std::int64_t k = 0; k < len; ++k) {
                const std::int64_t i = i0 + k;
                double d = dist[k];
                if (!weighted) {
                    if (i == c || !(d > 0)) continue;  // zero and NaN are skipped
                    S += d;
                    W += 1;
                    if (d < m) m = d;
                } else {
                    if (i == c || d == 0) d = self_dist;  // a NaN distance stays NaN
                    const double w = count_c * count[i];
                    W += w;
                    // Counts 2 and 3 at distance 1.25 give w = 6 and 7.5 rounded to 8, so the pair
                    // adds 8, not 7.5.
                    const double v = std::rint(d * w);  // ties to even (default rounding)
                    S += v;
                    // A NaN v fails this test and leaves m alone, but it has already made S, and
                    // so the mean, NaN.
                    if (v < m) m = v;
                }
            }
        }
        mean[c] = W > 0 ? S / W : nan;
        min[c] = m;
    });
}

}  // namespace vtl
