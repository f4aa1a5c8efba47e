// Per-location accumulator of the exact group distance statistics.
//
// Invariants, for the L locations of one group (index 0 .. L-1):
//  - sum[l]   signed 64-bit sum of the distances to the partners of location
//             l, in fixed point, units of 2^-32 km. Each term is an integer, so
//             the sum is exact and independent of the order of addition: this
//             is what makes the results identical for every thread count.
//             A group of at most 99,999 points keeps it below 2^63, since the
//             largest distance is about 86,060,443,025,607 units.
//  - count[l] number of partner points (a location counts with its
//             multiplicity);
//  - min[l]   smallest positive distance to a partner, km; +Inf if none.
// A partner is a point of the same group at a positive distance.
//
// Thread contract: one writer per DistAcc. A parallel pair loop gives every
// thread its own copy and folds the copies afterwards on one thread.
#ifndef VANTREL_STATS_DIST_ACC_H
#define VANTREL_STATS_DIST_ACC_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vtl {

class DistAcc {
public:
    explicit DistAcc(std::int64_t locations)
        : sum(static_cast<std::size_t>(locations), 0),
          count(static_cast<std::size_t>(locations), 0),
          min(static_cast<std::size_t>(locations), std::numeric_limits<double>::infinity()) {}

    // Adds `other` (same number of locations) element by element; the minimum
    // takes the smaller value.
    void fold(const DistAcc& other) {
        const std::size_t n = sum.size();
        for (std::size_t l = 0; l < n; ++l) {
            sum[l] += other.sum[l];
            count[l] += other.count[l];
            if (other.min[l] < min[l]) min[l] = other.min[l];
        }
    }

    std::vector<std::int64_t> sum;
    std::vector<std::int64_t> count;
    std::vector<double> min;
};

}  // namespace vtl

#endif
