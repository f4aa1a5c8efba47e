// The exact group distance statistics: for every point, the mean and the
// smallest great-circle distance (km, haversine_km) to its partners, the
// points of its own group at a positive distance from it. Every pair of a
// group is evaluated, so a group holds at most max_exact_group points.
//
// Points with equal coordinates (== on doubles) are merged into one location
// with a multiplicity; the pair loop runs over locations, and the sums are
// kept in fixed point (DistAcc) so that the results are identical, bit for
// bit, for every thread count, schedule and grouping of the work.
//
// Non-finite coordinates are no error: such a point has no partners, so its
// mean is NaN and its minimum +Inf.
#ifndef VANTREL_STATS_GROUP_DIST_H
#define VANTREL_STATS_GROUP_DIST_H

#include <cstdint>

namespace vtl {

constexpr std::int64_t max_exact_group = 99999;

// Statistics of one group of n points (lon, lat in degrees), written to
// mean[0 .. n-1] (NaN without partners) and min[0 .. n-1] (+Inf without
// partners). threads >= 2 spreads the pair loop over a thread team: call it
// that way only from the calling thread, never from inside another team.
// Throws std::bad_alloc when its working storage cannot be allocated.
void group_dist_stats(const double* lon, const double* lat, std::int64_t n, double* mean,
                      double* min, int threads);

// Statistics of every group given by the offsets start[0 .. groups] (already
// checked) over the points, with a team of `team` threads: groups of at least
// big_group points (when team >= 2) run one after another with their pair
// loop spread over the team, all other groups run one group per task.
void outlier_dist(const double* lon, const double* lat, const int* start, std::int64_t groups,
                  int team, int big_group, double* mean, double* min);

}  // namespace vtl

#endif
