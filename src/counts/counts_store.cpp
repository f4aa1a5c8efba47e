#include "counts/counts_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vtl/error.h"
#include "vtl/interrupt.h"

namespace {

// Group ids of the groups met so far in one batch, by their ids in the
// batch's source: direct-mapped, a newer id takes the slot of an older one.
// An id always stands for the same name within the call, so a hit needs no
// look at the name.
class IdCache {
public:
    explicit IdCache(std::size_t records) {
        std::size_t size = 16;
        while (size < max_size && size < records) size *= 2;
        keys_.assign(size, nullptr);
        ids_.assign(size, -1);
        shift_ = 64;
        for (std::size_t s = size; s > 1; s /= 2) --shift_;
    }

    // The group id cached for `key`, or -1.
    std::int32_t find(const void* key) const {
        const std::size_t i = slot(key);
        return keys_[i] == key ? ids_[i] : -1;
    }
    void keep(const void* key, std::int32_t id) {
        const std::size_t i = slot(key);
        keys_[i] = key;
        ids_[i] = id;
    }

private:
    static constexpr std::size_t max_size = 4096;
    std::size_t slot(const void* key) const {
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>(((address >> 3) * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    std::vector<const void*> keys_;
    std::vector<std::int32_t> ids_;
    int shift_;
};

}  // namespace

std::int32_t CountsStore::intern_group(std::string_view name) {
    const std::uint32_t h = group_index.hash(name);
    const std::int32_t found = group_index.find(name, h, group_names);
    if (found >= 0) return found;
    return create_group(name, h, nullptr);
}

std::int32_t CountsStore::create_group(std::string_view name, std::uint32_t h,
                                       const vtl::LonLat* first_pair) {
    if (group_names.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw vtl::Error("too many groups");
    const auto id = static_cast<std::int32_t>(group_names.size());
    // Every step that can fail comes before the one that cannot, and a failed
    // step undoes the earlier ones, so the three members stay in step.
    group_index.prepare_insert();
    std::vector<vtl::LonLat> points;
    if (first_pair) points.push_back(*first_pair);
    group_names.emplace_back(name);
    try {
        group_points.push_back(std::move(points));
    } catch (...) {
        group_names.pop_back();
        throw;
    }
    group_index.insert(h, id);
    return id;
}

void CountsStore::sample_pair(std::int32_t group_id, double lon, double lat) {
    std::vector<vtl::LonLat>& points = group_points[static_cast<std::size_t>(group_id)];
    if (cap <= 0 || points.size() >= static_cast<std::size_t>(cap)) return;
    for (const vtl::LonLat& p : points)
        if (p.lon == lon && p.lat == lat) return;
    points.push_back(vtl::LonLat{lon, lat});
}

void CountsStore::add_batch(std::size_t n, const GroupSource& source, const std::int32_t* keys,
                            const double* lon, const double* lat, int* is_new) {
    if (n == 0) return;
    // Records go in runs of up to `block` whose groups exist already: their
    // count keys are known before any of them is applied, so the map can be
    // asked for slots ahead. A record with a new group ends its run and is
    // applied on its own, its group made with it.
    constexpr std::size_t block = 4096;
    constexpr std::size_t ahead = 16;
    std::vector<std::uint64_t> count_keys(std::min(n, block));
    IdCache cache(n);
    const void* previous = nullptr;  // the previous record's group, for runs of one group
    std::int32_t previous_id = -1;
    std::size_t next_poll = 0;

    for (std::size_t start = 0; start < n;) {
        // Records before `start` are whole: an interrupt here keeps them.
        if (start >= next_poll) {
            vtl::poll_interrupt();
            next_poll = start + block;
        }
        const std::size_t end = std::min(n, start + block);
        std::size_t cut = start;
        for (; cut < end; ++cut) {
            const void* g = source.id(source.groups, cut);
            if (g == source.missing || keys[cut] < 0) break;
            if (g != previous) {
                std::int32_t id = cache.find(g);
                if (id < 0) {
                    const std::string_view name = source.name(g);
                    if (!name.data()) break;
                    id = group_index.find(name, group_index.hash(name), group_names);
                    if (id < 0) break;
                    cache.keep(g, id);
                }
                previous = g;
                previous_id = id;
            }
            count_keys[cut - start] = count_key(previous_id, keys[cut]);
        }

        // Each record whole or not at all: the room for its count and its
        // pair are taken first, and adding the count cannot fail once there
        // is room.
        for (std::size_t i = start; i < cut; ++i) {
#if defined(__GNUC__) || defined(__clang__)
            if (i + ahead < cut) __builtin_prefetch(counts.probe_start(count_keys[i + ahead - start]));
#endif
            const std::uint64_t ck = count_keys[i - start];
            counts.make_room_for_one();
            if (lon) sample_pair(static_cast<std::int32_t>(ck >> 32), lon[i], lat[i]);
            if (counts.add_one(ck)) is_new[i] = 1;
        }
        if (cut == end) {
            start = end;
            continue;
        }

        // A missing group or key, or a group not met before.
        const void* g = source.id(source.groups, cut);
        const std::string_view name = g == source.missing ? std::string_view() : source.name(g);
        if (!name.data() || keys[cut] < 0) throw vtl::Error("groups and keys must not be missing");
        counts.make_room_for_one();
        const vtl::LonLat pair{lon ? lon[cut] : 0.0, lon ? lat[cut] : 0.0};
        const std::int32_t id = create_group(name, group_index.hash(name),
                                             lon && cap > 0 ? &pair : nullptr);
        counts.add_one(count_key(id, keys[cut]));
        is_new[cut] = 1;
        cache.keep(g, id);
        previous = g;
        previous_id = id;
        start = cut + 1;
    }
}

void CountsStore::reserve_pairs(std::int32_t group_id, std::size_t extra) {
    std::vector<vtl::LonLat>& points = group_points[static_cast<std::size_t>(group_id)];
    const std::size_t want = points.size() + extra;
    // Geometric growth: a file may name one group in many records.
    if (want > points.capacity()) points.reserve(std::max(want, 2 * points.capacity()));
}
