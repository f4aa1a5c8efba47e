// Great-circle distance on a sphere of radius 6378.137 km (the WGS-84
// equatorial radius), shared by the group, cell and space-time statistics.
//
// Glossary: λ longitude in degrees, φ latitude in radians, cos φ its cosine,
// passed in so that a caller can compute them once per point; h the haversine
// of the central angle, c half that angle. Distances in kilometres.
//
// The evaluation order is part of the results (they are compared bit for bit
// across thread counts and against references): do not reassociate or fuse.
// A NaN or infinite input gives NaN; coordinates are not range-checked.
// Pure function, safe on any thread.
#ifndef VANTREL_STATS_HAVERSINE_H
#define VANTREL_STATS_HAVERSINE_H

#include <cmath>
#include <cstdint>

#include "geo/geodesy.h"  // deg_to_rad

namespace vtl {

constexpr double earth_radius_km = 6378.137;

// Kilometres from A to B; the differences are B minus A.
inline double haversine_km(double lon_a, double phi_a, double cos_a, double lon_b, double phi_b,
                           double cos_b) {
    const double s1 = std::sin((phi_b - phi_a) * 0.5);
    const double s2 = std::sin((lon_b - lon_a) * deg_to_rad * 0.5);
    double h = cos_a * cos_b * s2 * s2 + s1 * s1;
    if (h > 1) h = 1;  // rounding can push h just past 1; NaN stays NaN
    const double c = std::atan2(std::sqrt(h), std::sqrt(1 - h));
    return (c + c) * earth_radius_km;
}

// Distances from A to the run of points B_k = (lon[k], phi[k], cos_phi[k]),
// k < len, into d[k]. Loops that accumulate over many distances fill a small
// block with this first and then add it up: kept apart from the bookkeeping,
// the libm calls of successive pairs overlap much better (about 1.5 times
// faster than one loop doing both).
constexpr std::int64_t distance_block = 64;

inline void haversine_run(double lon_a, double phi_a, double cos_a, const double* lon,
                          const double* phi, const double* cos_phi, std::int64_t len, double* d) {
    for (std::int64_t k = 0; k < len; ++k)
        d[k] = haversine_km(lon_a, phi_a, cos_a, lon[k], phi[k], cos_phi[k]);
}

}  // namespace vtl

#endif
