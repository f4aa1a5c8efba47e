#include "counts/counts_store.h"

#include <algorithm>
#include <limits>

#include "vtl/error.h"

std::int32_t CountsStore::intern_group(std::string_view name) {
    const std::uint32_t h = group_index.hash(name);
    const std::int32_t found = group_index.find(name, h, group_names);
    if (found >= 0) return found;
    if (group_names.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw vtl::Error("too many groups");
    const auto id = static_cast<std::int32_t>(group_names.size());
    // Every step that can fail comes before the one that cannot, and a failed
    // step undoes the earlier ones, so the three members stay in step.
    group_index.prepare_insert();
    group_names.emplace_back(name);
    try {
        group_points.emplace_back();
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

void CountsStore::reserve_pairs(std::int32_t group_id, std::size_t extra) {
    std::vector<vtl::LonLat>& points = group_points[static_cast<std::size_t>(group_id)];
    const std::size_t want = points.size() + extra;
    // Geometric growth: a file may name one group in many records.
    if (want > points.capacity()) points.reserve(std::max(want, 2 * points.capacity()));
}
