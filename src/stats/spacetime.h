// Mean combined space-and-time distance of every record to all records of
// the call, itself included.
//
// Space is haversine_km on (x, y) as longitude and latitude in degrees, or,
// with `planar`, the Euclidean distance in the units of x and y. The time gap
// |time[i] - time[j]| is scaled by maxD / maxT, the largest spatial distance
// over the largest time gap of the call, added to the spatial distance and
// rounded to an integer (ties to even) before averaging.
//
// Missing means NA or NaN. A pair whose distance is missing (a missing
// coordinate, or a NaN distance) is left out; a missing time, or a NaN time
// term, drops only the time term. A record without any pair gets NaN.
// Visits all n × n ordered pairs twice; allocates nothing; calling thread.
#ifndef VANTREL_STATS_SPACETIME_H
#define VANTREL_STATS_SPACETIME_H

#include <cstdint>

namespace vtl {

void spatiotemporal_mean(const double* x, const double* y, const double* time, std::int64_t n,
                         bool planar, double* out);

}  // namespace vtl

#endif
