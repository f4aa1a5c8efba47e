// Batch queries against a KdTree3 over plain arrays, shared by the routine
// adapters and the bare benchmark loops. Plain C++. Query i is (lon[i],
// lat[i]) in degrees; a query with a non-finite coordinate is skipped and its
// result elements are left untouched.
//
// mark_within: sets out[i] to 1 when some indexed point lies at ellipsoidal
// distance <= dist metres (vtl::geodesic_m). The tree narrows the candidates
// by chord length with vtl::chord_bound(dist), which never loses a qualifying
// point; the first qualifying candidate ends the query. A NaN distance (no
// convergence) never qualifies; a NaN or negative dist qualifies nothing. A
// dist of at least vtl::half_meridian_m, the longest distance there is,
// qualifies every query as soon as the tree holds a point, without any
// distance: otherwise a nearly antipodal pair, whose distance does not
// converge, would fail even within Inf metres.
//
// Threads: runs on a team of `team` threads over chunks of 1024 queries; the
// tree and the inputs are read only, each query writes only out[i], and each
// thread reuses one candidate vector. A failure to grow a candidate vector
// (std::bad_alloc) is rethrown on the calling thread after the team has
// joined (vtl::parallel_for); out is then partly written and must be dropped.
//
// nearest_points: for each query the chord-nearest indexed point (first met
// on ties): index[i] = its 1-based point number, dist_m[i] = its ellipsoidal
// distance in metres (NaN when it does not converge); both untouched when the
// tree has no point. Runs on the calling thread, in the cache-friendly order
// of vtl::for_each_finite_by_locality: each answer depends on its own query
// only, so the result is that of the input order. Throws vtl::Error when an
// answer's number does not fit an int (more than INT_MAX indexed points), and
// vtl::Interrupted when the user stops it; index and dist_m are then partly
// written and must be dropped.
#ifndef VANTREL_GEO_POINT_QUERIES_H
#define VANTREL_GEO_POINT_QUERIES_H

#include <climits>
#include <cstdint>
#include <vector>

#include "geo/geodesy.h"
#include "geo/kdtree3.h"
#include "geo/locality_order.h"
#include "vtl/error.h"
#include "vtl/parallel.h"

namespace vtl {

inline void mark_within(const KdTree3& tree, const double* lon, const double* lat,
                        std::int64_t n, double dist, int team, int* out) {
    if (dist >= half_meridian_m) {
        if (tree.searched_size() == 0) return;
        parallel_for(n, team, 1024, [&](std::int64_t i, int) {
            if (is_finite(lon[i]) && is_finite(lat[i])) out[i] = 1;
        });
        return;
    }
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

inline void nearest_points(const KdTree3& tree, const double* lon, const double* lat,
                           std::int64_t n, int* index, double* dist_m) {
    for_each_finite_by_locality(lon, lat, n, [&](std::int64_t i) {
        double d2;
        const std::uint64_t m = tree.nearest(lon[i], lat[i], d2);
        if (m >= tree.size()) return;
        if (m >= static_cast<std::uint64_t>(INT_MAX))
            throw Error("nearest point number exceeds the integer range");
        index[i] = static_cast<int>(m) + 1;
        dist_m[i] = geodesic_m(lon[i], lat[i], tree.point_lon(m), tree.point_lat(m));
    });
}

}  // namespace vtl

#endif
