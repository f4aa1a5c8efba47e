// The batch loops of the polygon routines: one query per point, on a team of
// threads. Plain C++ (OpenMP through vtl/parallel.h), shared by the routine
// adapters and the bare benchmark loops.
//
// Contract: `index` is complete and not modified during the call; lon, lat
// and out hold n elements. Every element of out is written exactly once, by
// one worker: the neutral value (0 or false) for a point with a non-finite
// coordinate. Writing the neutral value here rather than filling out first
// lets the workers take the first-touch page faults of a fresh result in
// parallel instead of the calling thread alone. Results do not depend on
// `team`.
#ifndef VANTREL_GEO_POLYGON_BATCH_H
#define VANTREL_GEO_POLYGON_BATCH_H

#include <cstdint>
#include <vector>

#include "geo/geodesy.h"
#include "geo/polygon_index.h"
#include "vtl/parallel.h"

namespace vtl {

// Points per chunk: a lookup is cheap and uneven (interior or boundary
// cell); a nearness test costs ellipsoidal distances.
constexpr std::int64_t locate_chunk = 4096;
constexpr std::int64_t near_chunk = 256;

// out[i] = 1-based feature containing point i, or 0.
inline void locate_points(const PolygonIndex& index, const double* lon, const double* lat,
                          std::int64_t n, int* out, int team) {
    parallel_for(n, team, locate_chunk, [&](std::int64_t i, int) {
        out[i] = is_finite(lon[i]) && is_finite(lat[i]) ? index.locate(lon[i], lat[i]) + 1 : 0;
    });
}

// out[i] = 1 when point i lies within dist_m metres of an edge.
inline void near_points(const PolygonIndex& index, const double* lon, const double* lat,
                        std::int64_t n, double dist_m, int* out, int team) {
    parallel_for(n, team, near_chunk, [&](std::int64_t i, int) {
        out[i] = is_finite(lon[i]) && is_finite(lat[i]) && index.near_edge(lon[i], lat[i], dist_m);
    });
}

// dist[i], px[i], py[i]: the nearest edge of point i (PolygonIndex::nearest_edge).
inline void nearest_edges(const PolygonIndex& index, const double* lon, const double* lat,
                          std::int64_t n, double* dist, double* px, double* py, int team) {
    parallel_for(n, team, near_chunk, [&](std::int64_t i, int) {
        dist[i] = index.nearest_edge(lon[i], lat[i], px[i], py[i]);
    });
}

// As nearest_edges(), point i measured against indexes[group[i]] (0-based,
// every group in range): the boundaries of several features in one loop.
inline void nearest_edges_each(const std::vector<const PolygonIndex*>& indexes, const int* group,
                               const double* lon, const double* lat, std::int64_t n,
                               double* dist, double* px, double* py, int team) {
    parallel_for(n, team, near_chunk, [&](std::int64_t i, int) {
        dist[i] = indexes[static_cast<std::size_t>(group[i])]->nearest_edge(lon[i], lat[i], px[i], py[i]);
    });
}

}  // namespace vtl

#endif
