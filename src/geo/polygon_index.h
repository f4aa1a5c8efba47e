// PolygonIndex: polygon features on a regular grid of square cells, for
// "which feature contains this point" and "is this point within d metres of a
// feature boundary". Plain C++, no R.
//
// Model. A feature is one or more rings (closed vertex chains; outer
// boundaries and holes are not told apart). A point is in a feature when a
// ray from it crosses the feature's ring edges an odd number of times
// (even-odd over all rings of the feature). Coordinates are planar x
// (longitude) and y (latitude) in decimal degrees; construction uses no
// geodesy. Feature ids are 0-based; -1 means "none".
//
// Grid. ncol x nrow square cells of side `cell` degrees, numbered row-major
// (cell r * ncol + k), row 0 at ymin and column 0 at xmin. The grid covers at
// least the extent; the last column and row may reach beyond xmax and ymax.
// Coordinates map to cells with floor((v - min) / cell), clamped to the grid on
// the double value, so any double (huge, negative, NaN) gives a cell inside
// the grid. The "centre" of a cell is shifted off its geometric centre by
// fixed fractions of a cell, to keep it off the grid lines on which vertices
// of grid-aligned polygons tend to lie.
//
// Invariants after construction:
//  - the five edge sequences have one entry per edge (its id); every edge has
//    two different, finite end points;
//  - cell_start has ncol * nrow + 1 entries, starts at 0, never decreases and
//    ends at cell_edges.size(); each cell's edge ids ascend;
//  - an edge is listed in every cell that its bounding box touches (after
//    clamping to the grid), so no edge passes through a cell whose list is
//    empty (an interior cell), and cell_feature of an interior cell is the
//    answer for every point of it;
//  - every cell_feature entry is -1 or in 0 .. n_features - 1.
//
// Errors. Construction fails with vtl::Error on a non-finite cell or extent,
// a reversed extent (by a cell or more) or a non-finite ring vertex; with
// std::length_error ("cannot create std::vector larger than max_size()") when
// the cell count does not fit a table; with std::bad_alloc when memory runs
// out; with vtl::Interrupted when the user stops it (vtl/interrupt.h; the
// edge and row loops poll). The grid is checked before any table is sized; a
// failure leaves nothing behind.
//
// Threads. Construction runs on one thread. The index never changes after
// construction; every const operation keeps its working data in locals and
// may run on any number of threads at once.
#ifndef VANTREL_GEO_POLYGON_INDEX_H
#define VANTREL_GEO_POLYGON_INDEX_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtl {

class PolygonIndex {
public:
    // Vertex coordinates x, y (same length); ring r has the vertices
    // ring_start[r] .. ring_start[r + 1] - 1 (every entry at most x.size());
    // ring_feature[r] >= 0 is its feature. Rings may be open or closed.
    PolygonIndex(const std::vector<double>& x, const std::vector<double>& y,
                 const std::vector<std::uint64_t>& ring_start,
                 const std::vector<std::int32_t>& ring_feature, double cell, double xmin,
                 double xmax, double ymin, double ymax);

    // Column of x / row of y, clamped to the grid.
    std::uint64_t col(double x) const { return clamp_index(std::floor((x - xmin) / cell), ncol); }
    std::uint64_t row(double y) const { return clamp_index(std::floor((y - ymin) / cell), nrow); }

    // The (shifted) centre of column k, row r.
    void centre(std::uint64_t k, std::uint64_t r, double& cx, double& cy) const {
        cx = centre_x(k);
        cy = centre_y(r);
    }

    // Number of cells holding at least one edge.
    std::uint64_t n_boundary_cells() const;

    double cell_size() const { return cell; }
    std::uint64_t n_edges() const { return edge_x0.size(); }
    std::uint64_t n_cells() const { return ncol * nrow; }
    // Entries of the cell lists: an edge counts once for each cell it touches.
    std::uint64_t n_cell_edges() const { return cell_edges.size(); }
    // Bytes held by the index and its tables (capacity, not size).
    std::size_t footprint_bytes() const;

    // The feature at the centre of the cell holding (x, y), after clamping to
    // the grid: the whole answer of locate() for a point inside the extent in
    // an interior cell.
    std::int32_t centre_feature(double x, double y) const { return cell_feature[row(y) * ncol + col(x)]; }

    // 0-based feature containing (x, y), or -1 (outside the extent, NaN, or in
    // no feature). A point on an edge gets that edge's feature. Inline up to
    // the interior-cell answer, which is most points' whole cost. Allocates
    // only where more than 8 features are crossed at once in a boundary cell:
    // a table of the features listed in that cell, whatever their ids.
    std::int32_t locate(double x, double y) const {
        if (!(x >= xmin && x <= xmax && y >= ymin && y <= ymax)) return -1;  // NaN too
        const std::uint64_t k = col(x), r = row(y);
        const std::uint64_t c = r * ncol + k;
        if (cell_start[c] == cell_start[c + 1]) return cell_feature[c];
        return locate_in_boundary_cell(x, y, k, r);
    }

    // Whether some edge comes within dist_m metres (WGS-84 ellipsoid) of
    // (x, y). False for dist_m <= 0 or NaN. The search window does not wrap
    // across x = +-180, except that a window reaching a pole spans every
    // longitude. A dist_m of at least vtl::half_meridian_m reaches every edge
    // from any finite point.
    bool near_edge(double x, double y, double dist_m) const;

    // Distance in metres from (x, y) to the nearest edge, and that edge's
    // point (px, py): for each edge, the point closest in a plane scaled by
    // the cosine of y, the edge taken the short way round in x (so that an
    // edge across x = +-180 counts as near), and the smallest of their
    // ellipsoidal distances, the lowest edge id on a tie. Cells are visited
    // ring by ring (round the globe for a grid 360 degrees wide) and scanned
    // nearest bound first. Infinity and NaN points for an index without
    // edges or a non-finite (x, y).
    double nearest_edge(double x, double y, double& px, double& py) const;

private:
    // Read-only after construction.
    double cell;
    double xmin;
    double xmax;  // ends of the extent, used by the queries' range tests
    double ymin;
    double ymax;
    std::uint64_t ncol;  // at least 1
    std::uint64_t nrow;  // at least 1
    std::int32_t n_features;  // 1 + largest feature id of a ring of >= 2 vertices, else 0
    std::vector<double> edge_x0;
    std::vector<double> edge_y0;
    std::vector<double> edge_x1;
    std::vector<double> edge_y1;
    std::vector<std::int32_t> edge_feature;
    std::vector<std::int32_t> cell_feature;   // feature at each cell's centre, -1 for none
    std::vector<std::uint64_t> cell_start;    // ncol * nrow + 1 offsets into cell_edges
    std::vector<std::uint64_t> cell_edges;    // edge ids grouped by cell, ascending within a cell
    // Blocks of block_side x block_side cells (at most about 4096 blocks),
    // row-major, and the cells holding edges of each, ascending: a point far
    // from every edge bounds whole blocks first.
    std::uint64_t block_side = 1;
    std::uint64_t block_cols = 1;
    std::vector<std::uint64_t> block_start;   // blocks + 1 offsets into block_cells
    std::vector<std::uint64_t> block_cells;

    std::int32_t locate_in_boundary_cell(double x, double y, std::uint64_t k, std::uint64_t r) const;
    // The cells of the search window of radius dist_m around (x, y), as
    // near_edge() lays it out; false when it misses the grid.
    bool window(double x, double y, double dist_m, std::uint64_t& k0, std::uint64_t& k1,
                std::uint64_t& r0, std::uint64_t& r1) const;
    // The point of edge i that near_edge() measures from (x, y); s is the
    // cosine of y.
    void edge_point(std::uint64_t i, double x, double y, double s, double& px, double& py) const;
    void build_cells();
    void build_blocks();
    void build_parity();

    // Centre offsets: evaluated as ((k + 0.5) + offset) * cell + min, left to
    // right; construction and queries must agree bit for bit.
    double centre_x(std::uint64_t k) const {
        return ((static_cast<double>(k) + 0.5) + 0.0137391128) * cell + xmin;
    }
    double centre_y(std::uint64_t r) const {
        return ((static_cast<double>(r) + 0.5) + 0.0092718453) * cell + ymin;
    }

    // floor(q) clamped to 0 .. n - 1 on the double value, then converted; a
    // NaN quotient maps to 0. The last test matters only for n above 2^53,
    // where n - 1 may round up as a double.
    static std::uint64_t clamp_index(double q, std::uint64_t n) {
        if (!(q >= 0)) return 0;
        if (q > static_cast<double>(n - 1)) return n - 1;
        const auto i = static_cast<std::uint64_t>(q);
        return i < n ? i : n - 1;
    }
};

}  // namespace vtl

#endif
