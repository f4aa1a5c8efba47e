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

namespace vtl {

constexpr double earth_radius_km = 6378.137;
constexpr double degree_in_radians = 0.017453292519943295;  // π / 180

// Kilometres from A to B; the differences are B minus A.
inline double haversine_km(double lon_a, double phi_a, double cos_a, double lon_b, double phi_b,
                           double cos_b) {
    const double s1 = std::sin((phi_b - phi_a) * 0.5);
    const double s2 = std::sin((lon_b - lon_a) * degree_in_radians * 0.5);
    double h = cos_a * cos_b * s2 * s2 + s1 * s1;
    if (h > 1) h = 1;  // rounding can push h just past 1; NaN stays NaN
    const double c = std::atan2(std::sqrt(h), std::sqrt(1 - h));
    return (c + c) * earth_radius_km;
}

}  // namespace vtl

#endif
