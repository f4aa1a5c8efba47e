// A visiting order for batches of query points that keeps consecutive queries
// near each other on the sphere. Successive tree walks then find the nodes and
// points they need still in cache; for queries in random order this saves
// about a third of a nearest-point batch. Plain C++.
//
// for_each_finite_by_locality(lon, lat, n, visit) calls visit(i) exactly once
// for every i in [0, n) with lon[i] and lat[i] both finite (degrees), and for
// no other i. Positions are taken in blocks of 65536 consecutive indices;
// inside a block, by cell of a 128 x 128 grid over lon -180..180 and
// lat -90..90 (values outside are clamped to the border cells), cells in
// Z order, and by position inside a cell. Blocks of fewer than 1024 positions
// are visited in input order. The order depends only on the coordinates, so a
// caller whose result per index does not depend on the order of visits gets
// exactly the result of a visit in input order.
//
// Scratch of about 580 KB per call; std::bad_alloc may be thrown before the
// first visit. An exception thrown by visit() passes through unchanged.
// Polls for an interrupt (vtl/interrupt.h) every vtl::poll_stride visits, so
// vtl::Interrupted may end the walk after any number of visits. Calling
// thread only.
#ifndef VANTREL_GEO_LOCALITY_ORDER_H
#define VANTREL_GEO_LOCALITY_ORDER_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "geo/geodesy.h"
#include "vtl/interrupt.h"

namespace vtl {

namespace locality {

constexpr std::int64_t block = 65536;
constexpr std::int64_t min_block = 1024;  // below this, sorting costs more than it saves
constexpr int grid_bits = 7;
constexpr std::uint32_t cells = 1u << (2 * grid_bits);

// Bit k of x (x < 256) to bit 2k.
inline std::uint32_t spread_bits(std::uint32_t x) {
    x = (x | (x << 4)) & 0x0F0F0F0Fu;
    x = (x | (x << 2)) & 0x33333333u;
    x = (x | (x << 1)) & 0x55555555u;
    return x;
}

// Z-order number of the grid cell of a finite (lon, lat).
inline std::uint32_t grid_cell(double lon, double lat) {
    constexpr double side = 1 << grid_bits;
    const double cx = std::min(std::max((lon + 180) * (side / 360), 0.0), side - 1);
    const double cy = std::min(std::max((lat + 90) * (side / 180), 0.0), side - 1);
    return spread_bits(static_cast<std::uint32_t>(cx)) |
           (spread_bits(static_cast<std::uint32_t>(cy)) << 1);
}

}  // namespace locality

template <class Visit>
void for_each_finite_by_locality(const double* lon, const double* lat, std::int64_t n,
                                 Visit&& visit) {
    std::vector<std::uint32_t> cell, order, start;
    for (std::int64_t b0 = 0; b0 < n; b0 += locality::block) {
        const std::int64_t m = std::min(locality::block, n - b0);
        if (m < locality::min_block) {
            for (std::int64_t i = b0; i < b0 + m; ++i)
                if (is_finite(lon[i]) && is_finite(lat[i])) visit(i);
            continue;
        }
        if (cell.empty()) {
            cell.resize(locality::block);
            order.resize(locality::block);
            start.resize(locality::cells + 1);
        }
        // Counting sort by cell, stable; non-finite positions get no cell.
        std::fill(start.begin(), start.end(), 0u);
        std::uint32_t finite = 0;
        for (std::int64_t k = 0; k < m; ++k) {
            const double x = lon[b0 + k], y = lat[b0 + k];
            if (!is_finite(x) || !is_finite(y)) {
                cell[k] = locality::cells;
                continue;
            }
            cell[k] = locality::grid_cell(x, y);
            ++start[cell[k] + 1];
            ++finite;
        }
        for (std::uint32_t c = 0; c < locality::cells; ++c) start[c + 1] += start[c];
        for (std::int64_t k = 0; k < m; ++k)
            if (cell[k] < locality::cells) order[start[cell[k]]++] = static_cast<std::uint32_t>(k);
        for (std::uint32_t j = 0; j < finite; ++j) {
            if (j % poll_stride == 0) poll_interrupt();
            visit(b0 + order[j]);
        }
    }
}

}  // namespace vtl

#endif
