#include "geo/polygon_index.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "geo/geodesy.h"
#include "vtl/error.h"
#include "vtl/interrupt.h"

namespace vtl {

namespace {

[[noreturn]] void too_many_cells() {
    // The text of the standard library's own length error, so that every
    // oversized grid reports alike, whether caught here or by an allocation.
    throw std::length_error("cannot create std::vector larger than max_size()");
}

// ceil(extent / cell) as a count, 0 becoming 1. Checked before conversion: a
// negative quotient (reversed by a cell or more) or one beyond 64 bits would
// be undefined as an unsigned value.
std::uint64_t grid_count(double lo, double hi, double cell, const char* reversed) {
    const double q = std::ceil((hi - lo) / cell);
    if (q < 0) throw Error(reversed);
    if (!(q < 18446744073709551616.0)) too_many_cells();  // 2^64; also catches +Inf
    const auto n = static_cast<std::uint64_t>(q);
    return n == 0 ? 1 : n;
}

// v.assign(n, value), a step of 2^20 entries at a time with a poll before
// each: the table of a fine grid takes seconds to fill, its pages being
// touched for the first time.
template <class T>
void fill_polled(std::vector<T>& v, std::size_t n, T value) {
    constexpr std::size_t step = std::size_t{1} << 20;
    v.clear();
    v.reserve(n);
    while (v.size() < n) {
        poll_interrupt();
        v.resize(std::min(n, v.size() + step), value);
    }
}

// Offsets of a compressed table of `n` lists: entry i + 1 is the number of
// items of list i on entry; on return, entry i + 1 is the START of list i (one
// slot ahead), so that filling with start[i + 1]++ leaves the usual offsets.
std::uint64_t shift_prefix_sums(std::vector<std::uint64_t>& start) {
    constexpr std::size_t step = std::size_t{1} << 20;  // entries between polls
    std::uint64_t running = 0;
    for (std::size_t i0 = 1; i0 < start.size(); i0 += step) {
        poll_interrupt();
        const std::size_t i1 = std::min(start.size(), i0 + step);
        for (std::size_t i = i0; i < i1; ++i) {
            const std::uint64_t count = start[i];
            start[i] = running;
            running += count;
        }
    }
    return running;
}

// Features of a scan line with an odd number of crossings so far, ascending.
void toggle(std::vector<std::int32_t>& odd, std::int32_t f) {
    auto it = std::lower_bound(odd.begin(), odd.end(), f);
    if (it != odd.end() && *it == f)
        odd.erase(it);
    else
        odd.insert(it, f);
}

}  // namespace

PolygonIndex::PolygonIndex(const std::vector<double>& x, const std::vector<double>& y,
                           const std::vector<std::uint64_t>& ring_start,
                           const std::vector<std::int32_t>& ring_feature, double cell_,
                           double xmin_, double xmax_, double ymin_, double ymax_)
    : cell(cell_), xmin(xmin_), xmax(xmax_), ymin(ymin_), ymax(ymax_), ncol(1), nrow(1),
      n_features(0) {
    // Grid dimensions, validated before any table is sized.
    if (!is_finite(cell)) throw Error("cell must be finite");
    if (!is_finite(xmin) || !is_finite(xmax) || !is_finite(ymin) || !is_finite(ymax))
        throw Error("extent must be finite");
    ncol = grid_count(xmin, xmax, cell, "extent is reversed: xmax < xmin");
    nrow = grid_count(ymin, ymax, cell, "extent is reversed: ymax < ymin");
    const std::uint64_t max_cells = cell_start.max_size() - 1;  // cell_start has one more
    if (ncol > max_cells / nrow) too_many_cells();

    // Edge extraction. An edge ends on two distinct finite vertices: a
    // non-finite vertex would break the order of a scan line's crossings, so
    // it is refused rather than silently dropped.
    const std::size_t n_rings = ring_feature.size();
    std::uint64_t max_edges = 0;
    for (std::size_t r = 0; r < n_rings; ++r) {
        const std::uint64_t s = ring_start[r], e = ring_start[r + 1];
        if (e > s && e - s > 1) max_edges += e - s;
    }
    edge_x0.reserve(max_edges);
    edge_y0.reserve(max_edges);
    edge_x1.reserve(max_edges);
    edge_y1.reserve(max_edges);
    edge_feature.reserve(max_edges);
    WorkPoll poll;
    for (std::size_t r = 0; r < n_rings; ++r) {
        const std::uint64_t s = ring_start[r], e = ring_start[r + 1];
        poll.add(e > s ? e - s : 1);
        if (e - s <= 1) continue;  // unsigned: also false for e < s
        const std::int32_t f = ring_feature[r];
        n_features = std::max(n_features, f + 1);
        for (std::uint64_t j = s; j < e; ++j) {
            if (!is_finite(x[j]) || !is_finite(y[j]))
                throw Error("ring vertices must be finite");
            const std::uint64_t m = j + 1 < e ? j + 1 : s;
            if (x[j] == x[m] && y[j] == y[m]) continue;
            edge_x0.push_back(x[j]);
            edge_y0.push_back(y[j]);
            edge_x1.push_back(x[m]);
            edge_y1.push_back(y[m]);
            edge_feature.push_back(f);
        }
    }
    build_cells();
    build_blocks();
    build_parity();
}

void PolygonIndex::build_blocks() {
    block_side = std::max<std::uint64_t>(
        8, static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(ncol * nrow) / 4096))));
    block_cols = (ncol + block_side - 1) / block_side;
    const std::uint64_t block_rows = (nrow + block_side - 1) / block_side;
    block_start.assign(block_cols * block_rows + 1, 0);
    auto block_of = [this](std::uint64_t c) {
        return (c / ncol) / block_side * block_cols + (c % ncol) / block_side;
    };
    for (std::uint64_t c = 0; c < ncol * nrow; ++c)
        if (cell_start[c] < cell_start[c + 1]) ++block_start[block_of(c) + 1];
    for (std::size_t b = 1; b < block_start.size(); ++b) block_start[b] += block_start[b - 1];
    block_cells.assign(block_start.back(), 0);
    std::vector<std::uint64_t> next(block_start.begin(), block_start.end() - 1);
    for (std::uint64_t c = 0; c < ncol * nrow; ++c)
        if (cell_start[c] < cell_start[c + 1]) block_cells[next[block_of(c)]++] = c;
}

void PolygonIndex::build_cells() {
    const std::uint64_t n_cells = ncol * nrow;
    const std::size_t n = edge_x0.size();
    struct Box {
        std::uint64_t c0, c1, r0, r1;
    };
    auto box_of = [this](std::size_t i) {
        return Box{col(std::min(edge_x0[i], edge_x1[i])), col(std::max(edge_x0[i], edge_x1[i])),
                   row(std::min(edge_y0[i], edge_y1[i])), row(std::max(edge_y0[i], edge_y1[i]))};
    };
    // An edge's box may hold one cell or millions: the polls count cells.
    WorkPoll poll;
    fill_polled<std::uint64_t>(cell_start, n_cells + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Box b = box_of(i);
        poll.add((b.r1 - b.r0 + 1) * (b.c1 - b.c0 + 1));
        for (std::uint64_t r = b.r0; r <= b.r1; ++r)
            for (std::uint64_t k = b.c0; k <= b.c1; ++k) ++cell_start[r * ncol + k + 1];
    }
    fill_polled<std::uint64_t>(cell_edges, shift_prefix_sums(cell_start), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Box b = box_of(i);
        poll.add((b.r1 - b.r0 + 1) * (b.c1 - b.c0 + 1));
        for (std::uint64_t r = b.r0; r <= b.r1; ++r)
            for (std::uint64_t k = b.c0; k <= b.c1; ++k) cell_edges[cell_start[r * ncol + k + 1]++] = i;
    }
}

void PolygonIndex::build_parity() {
    fill_polled<std::int32_t>(cell_feature, ncol * nrow, -1);
    const std::size_t n = edge_x0.size();
    if (n == 0) return;

    // Edges of each row's y range, as one compressed table.
    std::vector<std::uint64_t> row_start(nrow + 1, 0);
    auto rows_of = [this](std::size_t i) {
        return std::make_pair(row(std::min(edge_y0[i], edge_y1[i])),
                              row(std::max(edge_y0[i], edge_y1[i])));
    };
    WorkPoll poll;  // counts rows of an edge, then crossings and columns of a row
    for (std::size_t i = 0; i < n; ++i) {
        const auto span = rows_of(i);
        poll.add(span.second - span.first + 1);
        for (std::uint64_t r = span.first; r <= span.second; ++r) ++row_start[r + 1];
    }
    std::vector<std::uint64_t> row_edges(shift_prefix_sums(row_start));
    for (std::size_t i = 0; i < n; ++i) {
        const auto span = rows_of(i);
        poll.add(span.second - span.first + 1);
        for (std::uint64_t r = span.first; r <= span.second; ++r) row_edges[row_start[r + 1]++] = i;
    }

    std::vector<std::pair<double, std::int32_t>> crossings;
    std::vector<std::int32_t> odd;
    for (std::uint64_t r = 0; r < nrow; ++r) {
        if (row_start[r] == row_start[r + 1]) continue;
        poll.add(row_start[r + 1] - row_start[r] + ncol);
        const double yc = centre_y(r);
        crossings.clear();
        for (std::uint64_t j = row_start[r]; j < row_start[r + 1]; ++j) {
            const std::uint64_t i = row_edges[j];
            const double x0 = edge_x0[i], y0 = edge_y0[i], x1 = edge_x1[i], y1 = edge_y1[i];
            if ((y0 > yc) == (y1 > yc)) continue;  // a vertex on the line counts as below
            const double xc = ((yc - y0) * (x1 - x0)) / (y1 - y0) + x0;
            // NaN arises only from overflow with coordinates near the largest
            // double; it has no place in the order, so it is not counted.
            if (std::isnan(xc)) continue;
            crossings.emplace_back(xc, edge_feature[i]);
        }
        if (crossings.empty()) continue;
        std::sort(crossings.begin(), crossings.end());

        // Walk the columns right to left; the cell's feature is the smallest
        // one crossed an odd number of times to the right of its centre.
        odd.clear();
        std::size_t left = crossings.size();
        std::int32_t* out = cell_feature.data() + r * ncol;
        for (std::uint64_t k = ncol; k-- > 0;) {
            const double cx = centre_x(k);
            while (left > 0 && crossings[left - 1].first > cx) toggle(odd, crossings[--left].second);
            if (odd.empty()) {
                if (left == 0) break;  // nothing more can flip: the rest stay -1
                continue;
            }
            out[k] = odd.front();
        }
    }
}

std::size_t PolygonIndex::footprint_bytes() const {
    return sizeof(*this) +
           (edge_x0.capacity() + edge_y0.capacity() + edge_x1.capacity() + edge_y1.capacity()) *
               sizeof(double) +
           (edge_feature.capacity() + cell_feature.capacity()) * sizeof(std::int32_t) +
           (cell_start.capacity() + cell_edges.capacity()) * sizeof(std::uint64_t) +
           (block_start.capacity() + block_cells.capacity()) * sizeof(std::uint64_t);
}

std::uint64_t PolygonIndex::n_boundary_cells() const {
    std::uint64_t count = 0;
    for (std::size_t k = 0; k + 1 < cell_start.size(); ++k) count += cell_start[k] < cell_start[k + 1];
    return count;
}

namespace {

enum class Walk { missed, crossed, on_edge };

// The walk from the cell centre (cx, cy) to the point (x, y) against one edge.
// Every sign test counts 0 as positive; the evaluation order is part of the
// result for points on or next to an edge.
inline Walk walk_edge(double x, double y, double cx, double cy, double x0, double y0, double x1,
                      double y1) {
    const double dx = x1 - x0, dy = y1 - y0;
    const double F = (y - y0) * dx - (x - x0) * dy;
    if (F == 0) {
        const double G = (x - x0) * dx + (y - y0) * dy;
        if (G >= 0 && G <= dx * dx + dy * dy) return Walk::on_edge;
    }
    const bool a = (y0 - cy) * (x - cx) - (x0 - cx) * (y - cy) >= 0;
    const bool b = (y1 - cy) * (x - cx) - (x1 - cx) * (y - cy) >= 0;
    if (a == b) return Walk::missed;
    const bool p = F >= 0;
    const bool q = (cy - y0) * dx - (cx - x0) * dy >= 0;
    return p == q ? Walk::missed : Walk::crossed;
}

}  // namespace

// The cell's centre feature, corrected by the edges crossed on the straight
// walk from the centre to the point (both lie in the cell, so only the cell's
// own edges can cross it).
std::int32_t PolygonIndex::locate_in_boundary_cell(double x, double y, std::uint64_t k,
                                                   std::uint64_t r) const {
    const std::uint64_t c = r * ncol + k;
    const std::int32_t f0 = cell_feature[c];
    const std::uint64_t begin = cell_start[c], end = cell_start[c + 1];
    double cx, cy;
    centre(k, r, cx, cy);

    // Features crossed an odd number of times: up to 8 on the stack.
    std::int32_t odd[8];
    int n_odd = 0;
    std::uint64_t j = begin;
    std::int32_t ninth = -1;
    for (; j < end; ++j) {
        const std::uint64_t i = cell_edges[j];
        const Walk w = walk_edge(x, y, cx, cy, edge_x0[i], edge_y0[i], edge_x1[i], edge_y1[i]);
        if (w == Walk::on_edge) return edge_feature[i];
        if (w == Walk::missed) continue;
        const std::int32_t f = edge_feature[i];
        int at = 0;
        while (at < n_odd && odd[at] != f) ++at;
        if (at < n_odd) {
            odd[at] = odd[--n_odd];
        } else if (n_odd < 8) {
            odd[n_odd++] = f;
        } else {
            ninth = f;
            break;
        }
    }
    if (ninth < 0) {
        std::int32_t best = -1;
        for (int t = 0; t < n_odd; ++t)
            if (odd[t] != f0 && (best < 0 || odd[t] < best)) best = odd[t];
        if (best >= 0) return best;
        return n_odd == 0 ? f0 : -1;  // only f0 crossed: the walk left f0
    }

    // Overflow: one flag per feature listed in this cell, for the rest of the
    // cell. Only features with an edge here can be crossed, so the table is
    // as large as the cell's list at most, however large the feature ids.
    std::vector<std::int32_t> ids;
    ids.reserve(end - begin);
    for (std::uint64_t e = begin; e < end; ++e) ids.push_back(edge_feature[cell_edges[e]]);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto slot = [&ids](std::int32_t f) {
        return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), f) - ids.begin());
    };
    std::vector<unsigned char> flag(ids.size(), 0);
    for (int t = 0; t < n_odd; ++t) flag[slot(odd[t])] = 1;
    flag[slot(ninth)] = 1;
    for (++j; j < end; ++j) {
        const std::uint64_t i = cell_edges[j];
        const Walk w = walk_edge(x, y, cx, cy, edge_x0[i], edge_y0[i], edge_x1[i], edge_y1[i]);
        if (w == Walk::on_edge) return edge_feature[i];
        if (w == Walk::crossed) flag[slot(edge_feature[i])] ^= 1;
    }
    // The smallest feature g whose flag differs from (g == f0): a listed
    // feature by its flag, or f0 itself when it is not listed (its flag is 0).
    std::int32_t best = -1;
    for (std::size_t t = 0; t < ids.size(); ++t) {
        if ((flag[t] == 1) != (ids[t] == f0)) {
            best = ids[t];
            break;
        }
    }
    if (f0 >= 0 && (best < 0 || f0 < best) && !std::binary_search(ids.begin(), ids.end(), f0))
        best = f0;
    return best;
}

bool PolygonIndex::window(double x, double y, double dist_m, std::uint64_t& k0, std::uint64_t& k1,
                          std::uint64_t& r0, std::uint64_t& r1) const {
    // A window in degrees that errs on the large side: 110500 m is less than
    // any degree of latitude, plus 1 %, and the width uses the cosine of the
    // window's most poleward latitude, uncapped: a cosine held at that of
    // 89.9 degrees narrows the window just short of a pole (a point 0.02
    // degree from the pole reaches 40 degrees of longitude within 1.6 km). A
    // window that reaches a pole holds every longitude, just across it.
    const double dlat = (dist_m / 110500) * 1.01;
    const double reach = std::fabs(y) + dlat;
    k0 = 0;
    k1 = ncol - 1;
    if (reach < 90) {
        const double dlon = std::min(dlat / std::max(std::cos(reach * deg_to_rad), 1e-6), 360.0);
        if (xmin > x + dlon || x - dlon > xmax) return false;
        k0 = col(x - dlon);
        k1 = col(x + dlon);
    }
    if (ymin > y + dlat || y - dlat > ymax) return false;
    r0 = row(y - dlat);
    r1 = row(y + dlat);
    return true;
}

// Where along an edge from (L, dy0) by (M, N), in scaled plane units
// relative to the point, the point is nearest: 0 at the start, 1 at the end.
namespace {
double closest_fraction(double L, double M, double dy0, double N) {
    const double D = M * M + N * N;
    if (!(D > 0)) return 0;
    const double t = -(L * M + dy0 * N) / D;
    return t < 1 ? (t > 0 ? t : 0) : 1;
}
}  // namespace

void PolygonIndex::edge_point(std::uint64_t i, double x, double y, double s, double& px,
                              double& py) const {
    const double x0 = edge_x0[i], y0 = edge_y0[i], x1 = edge_x1[i], y1 = edge_y1[i];
    // Closest point of the edge in a plane where x differences are scaled
    // by the cosine of the point's latitude.
    const double L = (x0 - x) * s;
    const double M = (x1 - x) * s - L;
    const double N = (y1 - y) - (y0 - y);
    const double t = closest_fraction(L, M, y0 - y, N);
    px = (x1 - x0) * t + x0;
    py = (y1 - y0) * t + y0;
}

bool PolygonIndex::near_edge(double x, double y, double dist_m) const {
    if (!(dist_m > 0) || edge_x0.empty()) return false;
    // No two points are farther apart, but a nearly antipodal pair has no
    // converging distance to compare.
    if (dist_m >= half_meridian_m) return is_finite(x) && is_finite(y);
    std::uint64_t k0, k1, r0, r1;
    if (!window(x, y, dist_m, k0, k1, r0, r1)) return false;
    const double s = std::cos(deg_to_rad * y);
    for (std::uint64_t r = r0; r <= r1; ++r) {
        for (std::uint64_t k = k0; k <= k1; ++k) {
            const std::uint64_t c = r * ncol + k;
            for (std::uint64_t j = cell_start[c]; j < cell_start[c + 1]; ++j) {
                double px, py;
                edge_point(cell_edges[j], x, y, s, px, py);
                if (geodesic_m(x, y, px, py) <= dist_m) return true;  // NaN does not count
            }
        }
    }
    return false;
}

namespace {

// Great-circle metres on a sphere of the mean radius: a quick bound for
// skipping cells and edges. The ellipsoidal distance is never below 0.9944
// of it: along any path, the ellipsoid gives a radian of latitude at least
// a(1 - e^2) = 6335439 m (at the equator), 0.99442 of the sphere's radius,
// and a radian of longitude at least a cos(lat), more than the sphere's; so
// no path, the geodesic included, is shorter than 0.99442 of the great
// circle.
double sphere_m(double lon1, double lat1, double lon2, double lat2) {
    const double p1 = lat1 * deg_to_rad, p2 = lat2 * deg_to_rad;
    const double a = std::sin((p2 - p1) / 2), b = std::sin((lon2 - lon1) * deg_to_rad / 2);
    const double h = a * a + std::cos(p1) * std::cos(p2) * b * b;
    return 2 * 6371008.8 * std::asin(std::sqrt(std::min(1.0, h)));
}

constexpr double sphere_share = 0.9944;

// And never above 1.0045 of it: the ellipsoid gives a radian of latitude,
// or of longitude's arc, at most a^2 / b = 6399594 m (at the poles), 1.00449
// of the sphere's radius, so the great circle's path drawn on the ellipsoid
// is no longer, nor is the geodesic.
constexpr double sphere_stretch = 1.0045;

// A bound, in metres, for the distance from (x, y) to any point of
// longitude a to b (a <= b): on the sphere, the distance to the nearest of
// those meridians (its angle away, at most 90 degrees, across the nearer
// pole beyond), less 1 % for the ellipsoid; longitudes compared around the
// circle.
double meridians_m(double x, double y, double a, double b) {
    if (b - a >= 360) return 0;
    double u = std::fmod(x - a, 360.0);
    if (u < 0) u += 360;
    if (u <= b - a) return 0;
    const double gap = std::min(u - (b - a), 360 - u);
    const double arc = std::asin(std::min(1.0, std::sin(std::min(gap, 90.0) * deg_to_rad) *
                                               std::cos(std::min(std::fabs(y), 90.0) * deg_to_rad)));
    return sphere_share * 6371008.8 * arc;
}

}  // namespace

double PolygonIndex::nearest_edge(double x, double y, double& px, double& py) const {
    px = py = std::nan("");
    if (edge_x0.empty() || !is_finite(x) || !is_finite(y)) return INFINITY;
    const double s = std::cos(deg_to_rad * y);
    double best = INFINITY;
    std::uint64_t best_edge = 0;
    const auto nc = static_cast<std::int64_t>(ncol), nr = static_cast<std::int64_t>(nrow);
    const auto kc = static_cast<std::int64_t>(col(x)), rc = static_cast<std::int64_t>(row(y));
    // A grid half the globe wide or more: its columns are searched round it
    // (a point near one end is near the other end's edges).
    const bool round = static_cast<double>(ncol) * cell >= 180;
    // Cells holding edges, nearest bound first: a bound no point of the cell
    // is nearer than (a degree of latitude is at least 110500 m; on the
    // sphere, the distance to the centre less half the diagonal, and 0.99 of
    // it for the ellipsoid).
    using Entry = std::pair<double, std::uint64_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> cells;
    // The haversine terms of the cell centres, per row and per column, made
    // on first use: sin² of half the latitude difference and the cosine of
    // the centre's latitude, with half the cell's diagonal (per row), and
    // sin² of half the longitude difference (per column).
    std::vector<double> row_a, row_cos, row_rho, col_b;
    auto row_terms = [&](std::int64_t r) {
        if (row_a.empty()) {
            row_a.assign(static_cast<std::size_t>(nr), -1.0);
            row_cos.assign(static_cast<std::size_t>(nr), 0.0);
            row_rho.assign(static_cast<std::size_t>(nr), 0.0);
        }
        const auto i = static_cast<std::size_t>(r);
        if (row_a[i] < 0) {
            const double lo = ymin + static_cast<double>(r) * cell;
            const double cy = lo + cell / 2;
            const double a = std::sin((cy - y) * deg_to_rad / 2);
            row_a[i] = a * a;
            row_cos[i] = std::cos(cy * deg_to_rad);
            const double cx = xmin + cell / 2;
            // The farthest corner is the one nearer the equator: both taken.
            row_rho[i] = 1.01 * std::max(sphere_m(cx, cy, cx + cell / 2, lo + cell),
                                         sphere_m(cx, cy, cx + cell / 2, lo));
        }
    };
    auto col_term = [&](std::int64_t k) {
        if (col_b.empty()) col_b.assign(static_cast<std::size_t>(nc), -1.0);
        const auto i = static_cast<std::size_t>(k);
        if (col_b[i] < 0) {
            const double cx = xmin + (static_cast<double>(k) + 0.5) * cell;
            const double b = std::sin((cx - x) * deg_to_rad / 2);
            col_b[i] = b * b;
        }
        return col_b[i];
    };
    const double cos_y = std::cos(y * deg_to_rad);
    auto collect = [&](std::int64_t k, std::int64_t r) {
        if (round) {
            k %= nc;
            if (k < 0) k += nc;
        } else if (k < 0 || k >= nc) {
            return;
        }
        if (r < 0 || r >= nr) return;
        const std::uint64_t c = static_cast<std::uint64_t>(r) * ncol + static_cast<std::uint64_t>(k);
        if (cell_start[c] == cell_start[c + 1]) return;
        const double lo = ymin + static_cast<double>(r) * cell, hi = lo + cell;
        const double off = y < lo ? lo - y : (y > hi ? y - hi : 0.0);
        if (off * 110500 > best) return;
        row_terms(r);
        const auto ri = static_cast<std::size_t>(r);
        const double h = row_a[ri] + cos_y * row_cos[ri] * col_term(k);
        const double centre_m = 2 * 6371008.8 * std::asin(std::sqrt(std::min(1.0, h)));
        const double bound = std::max(off * 110500, sphere_share * (centre_m - row_rho[ri]));
        cells.emplace(bound, c);
    };
    // Both bounds below compare haversine terms (sin^2 of half the angle,
    // which grows with the distance) against thresholds made when the best or
    // the anchor changes, rather than metres. A threshold errs towards
    // measuring.
    auto haversine = [](double a_lat, double cos_a, double b_lon_diff, double b_lat, double cos_b) {
        const double u = std::sin((b_lat - a_lat) * deg_to_rad / 2), v = std::sin(b_lon_diff * deg_to_rad / 2);
        return u * u + cos_a * cos_b * v * v;
    };
    // The haversine term of an angle of m metres on the sphere, 2 beyond
    // half the globe (more than any term).
    auto term_of = [](double m) {
        const double half = m / (2 * 6371008.8);
        if (!(half < 1.5707963267948966)) return 2.0;
        const double v = std::sin(half);
        return v * v;
    };
    // Edge points whose term exceeds `far_term` are farther than the best.
    double far_term = 2;
    // The last edge point measured (the anchor) and its distance; points
    // whose term from it is below `anchor_term` are farther than the best by
    // more than their way from it, so not nearer (triangle inequality), with
    // a centimetre for the formula's rounding.
    double anchor_m = -INFINITY, anchor_x = 0, anchor_y = 0, anchor_cos = 0, anchor_term = -1;
    auto update_terms = [&]() {
        far_term = term_of(best / sphere_share) * (1 + 1e-12);
        const double reach = (anchor_m - best - 0.01) / sphere_stretch;
        anchor_term = reach > 0 ? term_of(reach) * (1 - 1e-12) : -1;
    };
    auto scan = [&](std::uint64_t c) {
        for (std::uint64_t j = cell_start[c]; j < cell_start[c + 1]; ++j) {
            const std::uint64_t i = cell_edges[j];
            const double x0 = edge_x0[i], y0 = edge_y0[i], x1 = edge_x1[i], y1 = edge_y1[i];
            // As edge_point(), with the edge taken the short way round from
            // x: an edge across +-180 from the point is measured as near.
            const double dx = x0 - x - 360 * std::round((x0 - x) / 360);
            const double L = dx * s;
            const double M = (x1 - x0) * s;
            const double N = y1 - y0;
            const double t = closest_fraction(L, M, y0 - y, N);
            const double ex = (x1 - x0) * t + x0;
            const double ey = (y1 - y0) * t + y0;
            const double cos_e = std::cos(ey * deg_to_rad);
            if (haversine(y, cos_y, ex - x, ey, cos_e) > far_term) continue;
            if (haversine(anchor_y, anchor_cos, ex - anchor_x, ey, cos_e) < anchor_term) continue;
            const double d = geodesic_m(x, y, ex, ey);
            if (d == d) {
                anchor_m = d;
                anchor_x = ex;
                anchor_y = ey;
                anchor_cos = cos_e;
            }
            if (d < best || (d == best && i < best_edge)) {
                best = d;
                best_edge = i;
                px = ex;
                py = ey;
            }
            update_terms();
        }
    };
    // Blocks of cells, nearest bound first, then the cells of each block
    // taken, nearest bound first: for a point far from every edge (a record
    // far from its stated country), cheaper than the rings that would reach
    // them. A block's bound: its latitude offset, or on the sphere the
    // distance to its centre less that to the farthest point of its sides
    // (both corners of a side and its point nearest the equator taken), and
    // 0.99 of it for the ellipsoid. Exact from any
    // best so far: cells scanned before are scanned again to no change.
    auto by_blocks = [&]() {
        constexpr std::uint64_t block_tag = std::uint64_t{1} << 63;
        cells = decltype(cells)();
        const double side = cell * static_cast<double>(block_side);
        for (std::uint64_t b = 0; b + 1 < block_start.size(); ++b) {
            if (block_start[b] == block_start[b + 1]) continue;
            const double lo = ymin + static_cast<double>(b / block_cols) * side;
            const double hi = std::min(lo + side, ymin + static_cast<double>(nrow) * cell);
            const double left = xmin + static_cast<double>(b % block_cols) * side;
            const double right = std::min(left + side, xmin + static_cast<double>(ncol) * cell);
            const double off = y < lo ? lo - y : (y > hi ? y - hi : 0.0);
            if (off * 110500 > best) continue;
            const double cx = (left + right) / 2, cy = (lo + hi) / 2;
            const double mid = std::min(std::max(0.0, lo), hi);  // nearest the equator
            const double rho = 1.01 * std::max({sphere_m(cx, cy, right, lo), sphere_m(cx, cy, right, hi),
                                                sphere_m(cx, cy, right, mid)});
            const double bound = std::max(off * 110500, sphere_share * (sphere_m(x, y, cx, cy) - rho));
            if (bound <= best) cells.emplace(bound, b | block_tag);
        }
        while (!cells.empty() && cells.top().first <= best) {
            const std::uint64_t id = cells.top().second;
            cells.pop();
            if (id & block_tag) {
                const std::uint64_t b = id & ~block_tag;
                for (std::uint64_t j = block_start[b]; j < block_start[b + 1]; ++j) {
                    const std::uint64_t c = block_cells[j];
                    collect(static_cast<std::int64_t>(c % ncol), static_cast<std::int64_t>(c / ncol));
                }
            } else {
                scan(id);
            }
        }
        return best;
    };
    if (!(x >= xmin && x <= xmax && y >= ymin && y <= ymax)) return by_blocks();
    // Rings of cells around the point's cell, outwards. After each ring, a
    // bound for every cell not collected yet (`covered`): cells are scanned
    // nearest bound first up to it, and a best within it is the nearest.
    for (std::int64_t ring = 0;; ++ring) {
        // Far past the point's block (rings are cheap while they are few): the
        // rest by blocks.
        if (ring > 8 * static_cast<std::int64_t>(block_side)) return by_blocks();
        // Every column collected by this ring, and by the one before.
        const bool all_cols = round ? 2 * ring + 1 >= nc : kc - ring <= 0 && kc + ring >= nc - 1;
        const bool had_all = ring > 0 && (round ? 2 * ring - 1 >= nc
                                                : kc - ring + 1 <= 0 && kc + ring - 1 >= nc - 1);
        if (ring == 0) {
            collect(kc, rc);
        } else {
            std::int64_t k_lo = kc - ring, k_hi = kc + ring;
            if (round && all_cols) k_hi = k_lo + nc - 1;
            for (std::int64_t k = k_lo; k <= k_hi; ++k) {
                collect(k, rc - ring);
                collect(k, rc + ring);
            }
            if (!had_all) {
                const bool same = round && 2 * ring == nc;  // both sides one column
                for (std::int64_t r = rc - ring + 1; r <= rc + ring - 1; ++r) {
                    collect(kc - ring, r);
                    if (!same) collect(kc + ring, r);
                }
            }
        }
        const bool all_rows = rc - ring <= 0 && rc + ring >= nr - 1;
        // A bound for the cells not collected: those of the rows beyond the
        // rings (by latitude) and of the columns beyond them (on the sphere,
        // the distance to the nearest of their meridians, less 1 %).
        double covered = INFINITY;
        if (rc - ring > 0)
            covered = std::min(covered, (y - (ymin + static_cast<double>(rc - ring) * cell)) * 110500);
        if (rc + ring < nr - 1)
            covered = std::min(covered, (ymin + static_cast<double>(rc + ring + 1) * cell - y) * 110500);
        if (round) {
            // The columns not collected, kc + ring + 1 to kc - ring - 1 round
            // the grid, in at most two runs of real columns.
            if (!all_cols) {
                std::int64_t p = kc + ring + 1;
                const std::int64_t last = kc - ring - 1 + nc;
                while (p <= last) {
                    const std::int64_t from = p % nc;
                    const std::int64_t to = std::min(last - p, nc - 1 - from) + from;
                    covered = std::min(covered, meridians_m(x, y, xmin + static_cast<double>(from) * cell,
                                                            xmin + static_cast<double>(to + 1) * cell));
                    p += to - from + 1;
                }
            }
        } else {
            if (kc - ring > 0)
                covered = std::min(covered, meridians_m(x, y, xmin, xmin + static_cast<double>(kc - ring) * cell));
            if (kc + ring < nc - 1)
                covered = std::min(covered, meridians_m(x, y, xmin + static_cast<double>(kc + ring + 1) * cell,
                                                        xmin + static_cast<double>(nc) * cell));
        }
        if (!(covered > 0)) covered = 0;
        while (!cells.empty() && cells.top().first <= std::min(best, covered)) {
            scan(cells.top().second);
            cells.pop();
        }
        if (best <= covered) return best;
        if (all_cols && all_rows) {
            while (!cells.empty() && cells.top().first <= best) {
                scan(cells.top().second);
                cells.pop();
            }
            return best;
        }
    }
}

}  // namespace vtl
