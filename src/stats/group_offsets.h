// Group offsets: an integer array `start` of G + 1 entries over n items (points
// or cells) that runs from 0 to n and never decreases; group g holds the items
// start[g] .. start[g+1] - 1. R's integer NA (the most negative int) fails the
// checks like any other wrong value.
#ifndef VANTREL_STATS_GROUP_OFFSETS_H
#define VANTREL_STATS_GROUP_OFFSETS_H

#include <cstdint>
#include <string>

#include "vtl/error.h"

namespace vtl {

// Throws vtl::Error with the first failing check: the ends ("start must run
// from 0 to the number of <items>"), then group by group the order and, when
// max_group >= 0, the size limit (too_big).
inline void check_group_offsets(const int* start, std::int64_t size, std::int64_t n,
                                const char* items, std::int64_t max_group,
                                const char* too_big) {
    if (size < 1 || start[0] != 0 || start[size - 1] != n)
        throw Error(std::string("start must run from 0 to the number of ") + items);
    for (std::int64_t g = 0; g + 1 < size; ++g) {
        const std::int64_t first = start[g], end = start[g + 1];
        if (end < first) throw Error("start must be non-decreasing");
        if (max_group >= 0 && end - first > max_group) throw Error(too_big);
    }
}

}  // namespace vtl

#endif
