#include "counts/counts_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "host/error.h"

namespace {

// Group ids of the names met so far in one batch, by the address and length
// of the name's bytes: direct-mapped, a newer name takes the slot of an
// older one. The bytes stay put for the call, so an address and a length
// always stand for the same name, and a hit needs no hashing.
class NameCache {
public:
    explicit NameCache(std::size_t records) {
        std::size_t size = 16;
        while (size < max_size && size < records) size *= 2;
        slots_.assign(size, Slot{});
        shift_ = 64;
        for (std::size_t s = size; s > 1; s /= 2) --shift_;
    }

    // The id cached for `name`, or -1.
    std::int32_t find(std::string_view name) const {
        const Slot& s = slots_[slot(name)];
        return s.data == name.data() && s.size == name.size() ? s.id : -1;
    }
    void keep(std::string_view name, std::int32_t id) {
        slots_[slot(name)] = Slot{name.data(), name.size(), id};
    }

private:
    static constexpr std::size_t max_size = 4096;
    struct Slot {
        const char* data = nullptr;
        std::size_t size = 0;
        std::int32_t id = -1;
    };
    std::size_t slot(std::string_view name) const {
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name.data()));
        return static_cast<std::size_t>(((address >> 3) * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    std::vector<Slot> slots_;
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

void CountsStore::add_batch(std::size_t n, const void* groups, GroupAt group_at,
                            const std::int32_t* keys, const double* lon, const double* lat,
                            int* is_new) {
    if (n == 0) return;
    // Records go in runs of up to `block` whose groups exist already: their
    // count keys are known before any of them is applied, so the map can be
    // asked for slots ahead. A record with a new group ends its run and is
    // applied on its own, its group made with it.
    constexpr std::size_t block = 4096;
    constexpr std::size_t ahead = 16;
    std::vector<std::uint64_t> count_keys(std::min(n, block));
    NameCache cache(n);
    const char* previous = nullptr;  // the previous record's name, for runs of one group
    std::size_t previous_size = 0;
    std::int32_t previous_id = -1;

    for (std::size_t start = 0; start < n;) {
        const std::size_t end = std::min(n, start + block);
        std::size_t cut = start;
        for (; cut < end; ++cut) {
            const std::string_view name = group_at(groups, cut);
            if (!name.data() || keys[cut] < 0) break;
            if (name.data() != previous || name.size() != previous_size) {
                std::int32_t id = cache.find(name);
                if (id < 0) {
                    id = group_index.find(name, group_index.hash(name), group_names);
                    if (id < 0) break;
                    cache.keep(name, id);
                }
                previous = name.data();
                previous_size = name.size();
                previous_id = id;
            }
            count_keys[cut - start] = count_key(previous_id, keys[cut]);
        }

        // Each record whole or not at all: the room for its count and its
        // pair are taken first, and adding the count cannot fail once there
        // is room.
        for (std::size_t i = start; i < cut; ++i) {
            if (i + ahead < cut) counts.prefetch(count_keys[i + ahead - start]);
            const std::uint64_t ck = count_keys[i - start];
            counts.make_room_for_one();
            if (lon) sample_pair(static_cast<std::int32_t>(ck >> 32), lon[i], lat[i]);
            if (counts.add_one(ck)) is_new[i] = 1;
        }
        if (cut == end) {
            start = end;
            continue;
        }

        const std::string_view name = group_at(groups, cut);
        if (!name.data() || keys[cut] < 0) throw vtl::Error("groups and keys must not be missing");
        counts.make_room_for_one();
        const vtl::LonLat pair{lon ? lon[cut] : 0.0, lon ? lat[cut] : 0.0};
        const std::int32_t id = create_group(name, group_index.hash(name),
                                             lon && cap > 0 ? &pair : nullptr);
        counts.add_one(count_key(id, keys[cut]));
        is_new[cut] = 1;
        cache.keep(name, id);
        previous = name.data();
        previous_size = name.size();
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
