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
//
// nearest_other_in_groups: for each query record, the nearest other record
// of its group. Records lon, lat (n of them) carry group[i] in 0 .. groups - 1,
// or -1 for a record never answered; query[j] is a record number and
// query_group[j] its group. Per group: the chord-nearest of its records that
// are no query (a tree over them; first met on ties), then its other queries
// in query order, each taking over only when strictly nearer by ellipsoidal
// distance. record[j] (0-based, -1 for none) and dist_m[j] (Inf for none)
// are written for every query. Runs on a team of `team` threads, one group at
// a time; each group writes only its own queries' elements.
#ifndef VANTREL_GEO_POINT_QUERIES_H
#define VANTREL_GEO_POINT_QUERIES_H

#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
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

inline void nearest_other_in_groups(const double* lon, const double* lat, const int* group,
                                    std::int64_t n, const std::int64_t* query,
                                    const int* query_group, std::int64_t m, int groups, int team,
                                    std::int64_t* record, double* dist_m) {
    const auto G = static_cast<std::size_t>(groups);
    std::vector<char> is_query(static_cast<std::size_t>(n), 0);
    for (std::int64_t j = 0; j < m; ++j) is_query[static_cast<std::size_t>(query[j])] = 1;
    // Records and queries of each group, in order (offsets, then members).
    std::vector<std::size_t> rec_start(G + 1, 0), q_start(G + 1, 0);
    for (std::int64_t i = 0; i < n; ++i)
        if (group[i] >= 0 && !is_query[static_cast<std::size_t>(i)]) ++rec_start[group[i] + 1];
    for (std::int64_t j = 0; j < m; ++j) ++q_start[query_group[j] + 1];
    for (std::size_t g = 0; g < G; ++g) {
        rec_start[g + 1] += rec_start[g];
        q_start[g + 1] += q_start[g];
    }
    std::vector<std::int64_t> recs(rec_start[G]), qs(q_start[G]);
    {
        std::vector<std::size_t> at(rec_start.begin(), rec_start.end() - 1);
        for (std::int64_t i = 0; i < n; ++i)
            if (group[i] >= 0 && !is_query[static_cast<std::size_t>(i)]) recs[at[group[i]]++] = i;
        std::vector<std::size_t> qat(q_start.begin(), q_start.end() - 1);
        for (std::int64_t j = 0; j < m; ++j) qs[qat[query_group[j]]++] = j;
    }
    parallel_for(static_cast<std::int64_t>(G), team, 1, [&](std::int64_t gi, int) {
        const auto g = static_cast<std::size_t>(gi);
        if (q_start[g] == q_start[g + 1]) return;
        std::vector<double> glon, glat;
        glon.reserve(rec_start[g + 1] - rec_start[g]);
        glat.reserve(rec_start[g + 1] - rec_start[g]);
        for (std::size_t k = rec_start[g]; k < rec_start[g + 1]; ++k) {
            glon.push_back(lon[recs[k]]);
            glat.push_back(lat[recs[k]]);
        }
        const KdTree3 tree(std::move(glon), std::move(glat));
        for (std::size_t a = q_start[g]; a < q_start[g + 1]; ++a) {
            const std::int64_t j = qs[a];
            const double x = lon[query[j]], y = lat[query[j]];
            std::int64_t best = -1;
            double best_m = INFINITY;
            if (is_finite(x) && is_finite(y)) {
                double d2;
                const std::uint64_t p = tree.nearest(x, y, d2);
                if (p < tree.size()) {
                    best = recs[rec_start[g] + p];
                    best_m = geodesic_m(x, y, tree.point_lon(p), tree.point_lat(p));
                }
            }
            for (std::size_t b = q_start[g]; b < q_start[g + 1]; ++b) {
                if (b == a) continue;
                const std::int64_t o = query[qs[b]];
                const double d = geodesic_m(x, y, lon[o], lat[o]);
                if (d < best_m) {
                    best_m = d;
                    best = o;
                }
            }
            record[j] = best;
            dist_m[j] = best_m;
        }
    });
}

}  // namespace vtl

#endif
