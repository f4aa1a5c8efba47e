// CountsStore: how many records were seen per (group, key), and per group a
// bounded sample of the distinct coordinate pairs seen with it. Plain C++.
//
// Members, in this order:
//  cap           most pairs add_batch() keeps per group (never negative when
//                made by the store's creator; a counts file may set any value,
//                and a negative one means no further pairs are kept)
//  group_index   group name bytes -> group id
//  group_names   name bytes by group id
//  group_points  per group id, its (lon, lat) pairs in degrees, in order of
//                arrival
//  counts        count key -> number of records, +1.0 per record
//
// A group is any byte string (no terminator, no translation), numbered
// 0, 1, 2, ... in order of first appearance; ids never change and nothing is
// ever removed. A key is a non-negative 32-bit integer; the count key of
// (group id g, key k) is g * 2^32 + k.
//
// Invariants: group_index, group_names and group_points describe the same
// groups, and group_index maps each name to its position in group_names; they
// hold even when an allocation fails half-way. Pairs added by add_batch()
// keep each group at most `cap` pairs, no two equal under IEEE comparison (a
// store read from a file may break both).
//
// Not thread-safe: one thread at a time uses a store.
#ifndef VANTREL_COUNTS_COUNTS_STORE_H
#define VANTREL_COUNTS_COUNTS_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "counts/count_map.h"
#include "counts/name_index.h"

namespace vtl {
struct LonLat {
    double lon;
    double lat;
};

// A 32-bit half of a count key read as two's complement.
inline std::int32_t signed_half(std::uint32_t u) {
    return u <= 0x7fffffffu ? static_cast<std::int32_t>(u)
                            : static_cast<std::int32_t>(static_cast<std::int64_t>(u) - 0x100000000LL);
}
}  // namespace vtl

class CountsStore {
public:
    explicit CountsStore(std::int32_t pair_cap = 0) : cap(pair_cap) {}

    static std::uint64_t count_key(std::int32_t group_id, std::int32_t key) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(group_id)) << 32) |
               static_cast<std::uint32_t>(key);
    }

    std::int32_t pair_cap() const { return cap; }
    void set_pair_cap(std::int32_t value) { cap = value; }

    std::size_t group_count() const { return group_names.size(); }
    const std::string& group_name(std::size_t id) const { return group_names[id]; }
    const std::vector<vtl::LonLat>& points_of(std::size_t id) const { return group_points[id]; }
    const vtl::CountMap& count_map() const { return counts; }
    // The sum of all counts: the records added (and those of the file read).
    double record_count() const {
        double sum = 0.0;
        counts.for_each([&sum](std::uint64_t, double count) { sum += count; });
        return sum;
    }

    // Id of the group named `name`, creating the group when it is new.
    // Throws vtl::Error when every 32-bit id is taken.
    std::int32_t intern_group(std::string_view name);

    // The group names of a batch for add_batch(), seen through two
    // functions so that a run of one name, or a name met before in the
    // batch, costs no look at its bytes: id(groups, i) stands for record i's
    // group (equal ids have equal names; `missing` marks a missing group),
    // and name(id) gives the name's bytes (a null data() also marks a
    // missing group). The bytes must not change during the call.
    struct GroupSource {
        const void* groups;
        const void* (*id)(const void* groups, std::size_t i);
        std::string_view (*name)(const void* id);
        const void* missing;
    };

    // Adds records 0 .. n-1 in order. Record i has the group of `source`,
    // the key keys[i] (negative: missing) and, unless lon is null, the pair
    // (lon[i], lat[i]) in degrees for the group's sample. is_new[i] becomes
    // 1 when the record's (group, key) was not yet in the store (else it is
    // left alone).
    // Each record is applied completely (group, count and pair) or not at
    // all: when record i fails, records 0 .. i-1 are applied and nothing of
    // i or later is. Errors: vtl::Error("groups and keys must not be
    // missing"), vtl::Error("too many groups"), std::bad_alloc, and
    // vtl::Interrupted when the user stops the call (polled between
    // records, vtl/interrupt.h).
    void add_batch(std::size_t n, const GroupSource& source, const std::int32_t* keys,
                   const double* lon, const double* lat, int* is_new);

    // add_batch() of plain views, one per record.
    void add_batch(std::size_t n, const std::string_view* groups, const std::int32_t* keys,
                   const double* lon, const double* lat, int* is_new) {
        const GroupSource source{
            groups,
            [](const void* g, std::size_t i) -> const void* {
                return static_cast<const std::string_view*>(g) + i;
            },
            [](const void* id) { return *static_cast<const std::string_view*>(id); }, nullptr};
        add_batch(n, source, keys, lon, lat, is_new);
    }

    // For readers of stored stores: no cap, no equality test.
    void reserve_pairs(std::int32_t group_id, std::size_t extra);
    void append_pair(std::int32_t group_id, vtl::LonLat pair) {
        group_points[static_cast<std::size_t>(group_id)].push_back(pair);
    }
    void reserve_counts(std::size_t n) { counts.reserve(n); }
    // Keeps the first count of each key, in order.
    void insert_counts(const vtl::CountMap::Entry* entries, std::size_t n) {
        counts.insert_each(entries, n);
    }

private:
    // A new group under `name` (hash `h`), holding `first_pair` when given;
    // all or nothing.
    std::int32_t create_group(std::string_view name, std::uint32_t h, const vtl::LonLat* first_pair);

    // Keeps (lon, lat) for the group unless it holds `cap` pairs already or
    // holds an equal pair (NaN equals nothing; -0.0 equals 0.0). All or
    // nothing.
    void sample_pair(std::int32_t group_id, double lon, double lat);

    std::int32_t cap;
    vtl::NameIndex group_index;
    std::vector<std::string> group_names;
    std::vector<std::vector<vtl::LonLat>> group_points;
    vtl::CountMap counts;
};

#endif
