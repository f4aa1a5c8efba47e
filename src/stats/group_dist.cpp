#include "stats/group_dist.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "stats/dist_acc.h"
#include "stats/haversine.h"
#include "vtl/interrupt.h"
#include "vtl/parallel.h"

namespace vtl {
namespace {

constexpr double units_per_km = 4294967296.0;      // 2^32
constexpr double km_per_unit = 1.0 / 4294967296.0;  // 2^-32, exact

// d km in units of 2^-32 km, rounded to nearest with halves away from zero,
// as std::llround, for the positive d of a partner (d <= π × 6378.137 keeps x
// below 2^47). The scaling by a power of two is exact, and so is x + 0.5 for
// x >= 0.5 (0.5 is a multiple of the spacing of doubles there) or truncates
// to the same integer; below 0.5 the sum can round up to 1, hence the test.
inline std::int64_t to_units(double d) {
    const double x = d * units_per_km;
    return x < 0.5 ? 0 : static_cast<std::int64_t>(x + 0.5);
}

// The distinct coordinate pairs of one group, in four parallel arrays.
struct Locations {
    std::vector<double> lon;      // degrees
    std::vector<double> phi;      // latitude, radians
    std::vector<double> cos_phi;  // cosine of phi
    std::vector<std::int32_t> multiplicity;

    std::int64_t size() const { return static_cast<std::int64_t>(lon.size()); }
};

// Sort order of the points: by longitude, then latitude, then position, with
// NaN above every number so that the order stays a strict weak ordering (a
// NaN coordinate never joins a location, so where it lands changes nothing).
struct PointOrder {
    const double* lon;
    const double* lat;

    static int compare(double a, double b) {
        if (a < b) return -1;
        if (b < a) return 1;
        const bool nan_a = std::isnan(a), nan_b = std::isnan(b);
        return nan_a == nan_b ? 0 : (nan_a ? 1 : -1);
    }

    bool operator()(std::int64_t i, std::int64_t j) const {
        if (const int c = compare(lon[i], lon[j])) return c < 0;
        if (const int c = compare(lat[i], lat[j])) return c < 0;
        return i < j;
    }
};

// Merges the points into locations; where[p] is the location of point p.
Locations merge_locations(const double* lon, const double* lat, std::int64_t n,
                          std::vector<std::int64_t>& where) {
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), PointOrder{lon, lat});

    Locations loc;
    loc.lon.reserve(order.size());
    loc.phi.reserve(order.size());
    loc.cos_phi.reserve(order.size());
    loc.multiplicity.reserve(order.size());
    where.assign(order.size(), 0);
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t p = order[k];
        if (k > 0 && lon[p] == loc.lon.back() && lat[p] == lat[order[k - 1]]) {
            ++loc.multiplicity.back();
        } else {
            const double phi = lat[p] * deg_to_rad;
            loc.lon.push_back(lon[p]);
            loc.phi.push_back(phi);
            loc.cos_phi.push_back(std::cos(phi));
            loc.multiplicity.push_back(1);
        }
        where[p] = loc.size() - 1;
    }
    return loc;
}

// The pair steps of row a, locations a with b = a+1 .. L-1, into acc, one
// block of distances at a time. Row a's own terms are gathered in registers
// and added once at the end: integer sums, so the result is the same as
// adding pair by pair.
void pair_row(const Locations& loc, std::int64_t a, DistAcc& acc) {
    const std::int64_t L = loc.size();
    const std::int32_t* mult = loc.multiplicity.data();
    std::int64_t* sum = acc.sum.data();
    std::int64_t* count = acc.count.data();
    double* min = acc.min.data();

    const double lon_a = loc.lon[a], phi_a = loc.phi[a], cos_a = loc.cos_phi[a];
    const std::int64_t mult_a = mult[a];
    std::int64_t sum_a = 0, count_a = 0;
    double min_a = min[a];
    double dist[distance_block];
    for (std::int64_t first = a + 1; first < L; first += distance_block) {
        const std::int64_t len = std::min(distance_block, L - first);
        haversine_run(lon_a, phi_a, cos_a, loc.lon.data() + first, loc.phi.data() + first,
                      loc.cos_phi.data() + first, len, dist);
        for (std::int64_t k = 0; k < len; ++k) {
            const double d = dist[k];
            if (!(d > 0)) continue;  // equal points and NaN distances are no partners
            const std::int64_t b = first + k;
            const std::int64_t q = to_units(d);
            sum_a += q * mult[b];
            count_a += mult[b];
            if (d < min_a) min_a = d;
            sum[b] += q * mult_a;
            count[b] += mult_a;
            if (d < min[b]) min[b] = d;
        }
    }
    sum[a] += sum_a;
    count[a] += count_a;
    min[a] = min_a;
}

}  // namespace

void group_dist_stats(const double* lon, const double* lat, std::int64_t n, double* mean,
                      double* min, int threads) {
    if (n == 0) return;
    std::vector<std::int64_t> where;
    const Locations loc = merge_locations(lon, lat, n, where);
    const std::int64_t L = loc.size();
    DistAcc acc(L);
    if (threads >= 2 && L >= 2) {
        std::vector<DistAcc> copies(static_cast<std::size_t>(threads), DistAcc(L));
        parallel_for(L, threads, 8,
                     [&](std::int64_t a, int thread) { pair_row(loc, a, copies[thread]); });
        for (const DistAcc& copy : copies) acc.fold(copy);
    } else {
        // Polls every 16 rows: a row of a small group takes microseconds.
        for (std::int64_t a = 0; a + 1 < L; ++a) {
            if (a % 16 == 0) poll_interrupt();
            pair_row(loc, a, acc);
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t p = 0; p < n; ++p) {
        const std::int64_t l = where[p];
        // Scaling first, then the division: the order is part of the result.
        mean[p] = acc.count[l] != 0
                      ? static_cast<double>(acc.sum[l]) * km_per_unit /
                            static_cast<double>(acc.count[l])
                      : nan;
        min[p] = acc.min[l];
    }
}

void outlier_dist(const double* lon, const double* lat, const int* start, std::int64_t groups,
                  int team, int big_group, double* mean, double* min) {
    std::vector<std::int64_t> small, big;
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::int64_t size = std::int64_t{start[g + 1]} - start[g];
        (team >= 2 && size >= big_group ? big : small).push_back(g);
    }
    // One group per task; a group's working storage is allocated inside the
    // worker, and parallel_for carries a failure back to this thread.
    parallel_for(static_cast<std::int64_t>(small.size()), team, 1, [&](std::int64_t i, int) {
        const std::int64_t first = start[small[i]], end = start[small[i] + 1];
        group_dist_stats(lon + first, lat + first, end - first, mean + first, min + first, 1);
    });
    for (const std::int64_t g : big) {
        const std::int64_t first = start[g], end = start[g + 1];
        group_dist_stats(lon + first, lat + first, end - first, mean + first, min + first, team);
    }
}

}  // namespace vtl
