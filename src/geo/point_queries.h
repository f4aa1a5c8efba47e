// Batch distance queries against a KdTree3 over plain arrays. Plain C++.
//
// mark_within: for each query i of n (lon[i], lat[i] in degrees), sets out[i]
// to 1 when some indexed point lies at ellipsoidal distance <= dist metres
// (vtl::geodesic_m); leaves out[i] untouched otherwise, and for a query with
// a non-finite coordinate. The tree narrows the candidates by chord length
// with vtl::chord_bound(dist), which never loses a qualifying point; the
// first qualifying candidate ends the query. A NaN distance (no convergence)
// never qualifies; a NaN or negative dist qualifies nothing.
//
// Threads: runs on a team of `team` threads over chunks of 1024 queries; the
// tree and the inputs are read only, each query writes only out[i], and each
// thread reuses one candidate vector. A failure to grow a candidate vector
// (std::bad_alloc) is rethrown on the calling thread after the team has
// joined (vtl::parallel_for); out is then partly written and must be dropped.
#ifndef VANTREL_GEO_POINT_QUERIES_H
#define VANTREL_GEO_POINT_QUERIES_H

#include <cstdint>
#include <vector>

#include "geo/geodesy.h"
#include "geo/kdtree3.h"
#include "vtl/parallel.h"

namespace vtl {

inline void mark_within(const KdTree3& tree, const double* lon, const double* lat,
                        std::int64_t n, double dist, int team, int* out) {
    const double chord = chord_bound(dist);
    parallel_for(
        n, team, 1024, [] { return std::vector<std::uint64_t>(); },
        [&](std::int64_t i, int, std::vector<std::uint64_t>& candidates) {
            const double x = lon[i], y = lat[i];
            if (!is_finite(x) || !is_finite(y)) return;
            tree.within(x, y, chord, candidates);
            for (const std::uint64_t p : candidates) {
                if (dist >= geodesic_m(x, y, tree.point_lon(p), tree.point_lat(p))) {
                    out[i] = 1;
                    return;
                }
            }
        });
}

}  // namespace vtl

#endif
