// Geodesy primitives: unit vectors, the chord search bound, and the
// ellipsoidal distance by Vincenty's inverse formula on WGS-84.
//
// Glossary: lon, lat in decimal degrees (longitude first everywhere);
// φ latitude, λ longitude (radians); U reduced latitude, atan((1 - f) tan φ);
// L longitude difference; λ (in the iteration) longitude on the auxiliary
// sphere; σ angular distance on it; α azimuth of the geodesic at the
// equator; σm angular distance from the equator to the midpoint; u² the
// second-eccentricity term cos²α (a² - b²) / b². Distances in metres.
//
// The constants are fixed doubles and the evaluation order follows the
// published formula term by term: results are compared bit for bit across
// builds, so do not reassociate. Pure functions, safe on any thread.
#ifndef VANTREL_GEO_GEODESY_H
#define VANTREL_GEO_GEODESY_H

#include <cmath>
#include <limits>

namespace vtl {

constexpr double deg_to_rad = 0.017453292519943295;  // π / 180

// |x| <= largest finite double: false for NA, NaN and ±Inf.
inline bool is_finite(double x) { return std::fabs(x) <= 1.7976931348623157e308; }

// Unit vector of (lon, lat) into out[0..2]; no range check.
inline void to_unit(double lon, double lat, double* out) {
    const double phi = lat * deg_to_rad;
    const double lambda = lon * deg_to_rad;
    const double cos_phi = std::cos(phi);
    out[0] = cos_phi * std::cos(lambda);
    out[1] = cos_phi * std::sin(lambda);
    out[2] = std::sin(phi);
}

// Chord on the unit sphere that bounds every pair at ellipsoidal distance
// <= d metres. 6300000 m lies below the smallest radius of curvature of the
// ellipsoid (b² / a, about 6335439 m), so the bound never loses a point.
inline double chord_bound(double d) {
    const double t = d / 6300000.0;
    if (t >= 3.141592653589793) return 2.0;
    return 2.0 * std::sin(t * 0.5);
}

// WGS-84 as fixed doubles (a = 6378137 m, f = 1 / 298.257223563).
namespace wgs84 {
constexpr double f = 0.0033528106647474805;
constexpr double one_minus_f = 0.9966471893352525;
constexpr double f_16 = 0.00020955066654671753;  // f / 16
constexpr double a2_minus_b2 = 272331606107.5547;  // m²
constexpr double b2 = 40408299984661.445;          // m²
constexpr double b = 6356752.314245179;            // semi-minor axis, m
}  // namespace wgs84

// Vincenty's A(u²): the series that scales b σ into metres.
constexpr double vincenty_A(double u2) {
    return 1 + u2 / 16384 * (4096 + u2 * (-768 + u2 * (320 - 175 * u2)));
}

// Half a meridian, pole to pole, in metres (20003931.4586...): the longest
// distance between two points of the ellipsoid. Derived as geodesic_m derives
// a meridian (cos²α = 1, σ = π, Δσ = 0), so it equals
// geodesic_m(0, -90, 0, 90) bit for bit. A search radius of at least this
// much reaches every point, also the nearly antipodal ones for which the
// iteration does not converge.
constexpr double half_meridian_m =
    wgs84::b * vincenty_A(1 * wgs84::a2_minus_b2 / wgs84::b2) * 3.141592653589793;

// Metres between (lon1, lat1) and (lon2, lat2) on WGS-84; 0 for coincident
// points; NaN when λ does not converge in 200 iterations (antipodal and nearly
// antipodal pairs, and any non-finite input).
inline double geodesic_m(double lon1, double lat1, double lon2, double lat2) {
    using namespace wgs84;

    const double L = (lon2 - lon1) * deg_to_rad;
    const double U1 = std::atan(one_minus_f * std::tan(lat1 * deg_to_rad));
    const double U2 = std::atan(one_minus_f * std::tan(lat2 * deg_to_rad));
    const double sin_u1 = std::sin(U1), cos_u1 = std::cos(U1);
    const double sin_u2 = std::sin(U2), cos_u2 = std::cos(U2);

    double lambda = L;
    int iterations_left = 200;
    double sin_sigma, cos_sigma, sigma, cos2_alpha, cos_2sm;
    for (;;) {
        const double sin_lambda = std::sin(lambda);
        const double cos_lambda = std::cos(lambda);
        const double t1 = cos_u2 * sin_lambda;
        const double t2 = cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lambda;
        sin_sigma = std::sqrt(t1 * t1 + t2 * t2);
        if (sin_sigma == 0) return 0.0;
        cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_lambda;
        sigma = std::atan2(sin_sigma, cos_sigma);
        const double sin_alpha = cos_u1 * cos_u2 * sin_lambda / sin_sigma;
        cos2_alpha = 1 - sin_alpha * sin_alpha;
        // Equatorial lines have cos²α = 0; a NaN takes the first branch.
        cos_2sm = cos2_alpha != 0 ? cos_sigma - 2 * sin_u1 * sin_u2 / cos2_alpha : 0.0;
        const double K = f_16 * cos2_alpha * (4 + f * (4 - 3 * cos2_alpha));
        const double lambda_next =
            L + (1 - K) * f * sin_alpha *
                    (sigma + K * sin_sigma * (cos_2sm + K * cos_sigma * (-1 + 2 * cos_2sm * cos_2sm)));
        if (std::fabs(lambda_next - lambda) <= 1e-12) break;
        if (--iterations_left == 0) return std::numeric_limits<double>::quiet_NaN();
        lambda = lambda_next;
    }
    const double u2 = cos2_alpha * a2_minus_b2 / b2;
    const double A = vincenty_A(u2);
    const double B = u2 / 1024 * (256 + u2 * (-128 + u2 * (74 - 47 * u2)));
    const double delta_sigma =
        B * sin_sigma *
        (cos_2sm + B / 4 *
                       (cos_sigma * (-1 + 2 * cos_2sm * cos_2sm) -
                        B / 6 * cos_2sm * (-3 + 4 * sin_sigma * sin_sigma) * (-3 + 4 * cos_2sm * cos_2sm)));
    return b * A * (sigma - delta_sigma);
}

}  // namespace vtl

#endif
