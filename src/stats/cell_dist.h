// Distance statistics over weighted grid cells: for every cell, a mean and a
// smallest great-circle distance (km, haversine_km) over the cells of its own
// group, in two modes.
//  - Unweighted: over the other cells at a positive distance, plain mean and
//    minimum; NaN and +Inf without such a cell.
//  - Weighted: every cell of the group, itself included, with weight
//    count[c] × count[i]; the cell itself and cells at distance 0 take
//    self_dist. Each weighted distance is rounded to an integer (ties to
//    even); mean = sum of them / sum of the weights (NaN unless that is > 0),
//    min = the smallest of them.
// Each cell sums its group in ascending cell order on one thread, so the
// results do not depend on the number of threads.
#ifndef VANTREL_STATS_CELL_DIST_H
#define VANTREL_STATS_CELL_DIST_H

#include <cstdint>
#include <vector>

namespace vtl {

// Per cell: the bounds of its group and its latitude in radians with the
// cosine, prepared once before the parallel loop. Read-only afterwards.
struct CellGroups {
    // start[0 .. groups] are checked offsets over the n cells; cy in degrees.
    CellGroups(const double* cy, const int* start, std::int64_t groups, std::int64_t n);

    std::vector<std::int64_t> first;  // first cell of the cell's group
    std::vector<std::int64_t> end;    // one past its last cell
    std::vector<double> phi;
    std::vector<double> cos_phi;
};

// Writes mean[0 .. n-1] and min[0 .. n-1] with a team of `team` threads.
void cell_dist(const CellGroups& cells, const double* cx, const double* count, bool weighted,
               double self_dist, int team, double* mean, double* min);

}  // namespace vtl

#endif
