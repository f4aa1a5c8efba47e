// Coordinate vectors as the routine adapters receive them: the one length
// check of a lon/lat pair and a scan for a pair a query can use. Plain C++.
#ifndef VANTREL_GEO_LON_LAT_H
#define VANTREL_GEO_LON_LAT_H

#include <cstdint>

#include "geo/geodesy.h"
#include "vtl/error.h"

namespace vtl {

// Throws vtl::Error unless the lon and lat vectors are equally long.
inline void check_lon_lat(std::int64_t n_lon, std::int64_t n_lat) {
    if (n_lon != n_lat) throw Error("lon and lat differ in length");
}

// Whether some i in [0, n) has lon[i] and lat[i] both finite.
inline bool any_finite_pair(const double* lon, const double* lat, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        if (is_finite(lon[i]) && is_finite(lat[i])) return true;
    return false;
}

}  // namespace vtl

#endif
