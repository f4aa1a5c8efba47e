/*
 * Answers nearest-point and within-chord queries over lon/lat points with a k-d tree on their unit
 * vectors, so neither the 180° meridian nor the poles need special care. The constructor fills xyz
 * for each input point but lists just the finite ones in perm, which build() then reorders so that
 * each node owns one contiguous range of it. Queries walk the nodes from root, compare squared
 * chords, and report positions in the input vectors.
 */
#include "geo/kdtree3.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "geo/geodesy.h"
#include "vtl/interrupt.h"

namespace vtl {

namespace {

// Both build() and node_count() stop splitting at this size, so the two must keep using the same
// limit. The smallest range split is 9, into 4 and 5.
constexpr std::uint64_t leaf_size = 8;

// Subtrees of at least this many points poll for an interrupt before their
// split (a selection over 2^16 points takes about a millisecond).
constexpr std::uint64_t poll_points = std::uint64_t{1} << 16;

// Nodes that build() makes over m points. Ranges halve, so the sizes at one
// depth take at most two adjacent values, s and s + 1.
std::uint64_t node_count(std::uint64_t m) {
    if (m == 0) return 0;
    // Goes down level by level with count_s ranges of size s and count_s1 of size s + 1. For m =
    // 17 the levels are 17, then 8 and 9, then 4 and 5 from the 9: 1 + 2 + 2 = 5 nodes.
    std::uint64_t total = 0, s = m, count_s = 1, count_s1 = 0;
    while (count_s + count_s1 > 0) {
        total += count_s + count_s1;
        std::uint64_t next_s = 0, next_s1 = 0;  // counts of sizes s / 2 and s / 2 + 1
        if (s > leaf_size) {
            if (s % 2 == 0) {
                next_s += 2 * count_s;
            } else {
                next_s += count_s;
                next_s1 += count_s;
            }
        }
        if (s + 1 > leaf_size) {
            if (s % 2 == 0) {
                next_s += count_s1;
                next_s1 += count_s1;
            } else {
                next_s1 += 2 * count_s1;
            }
        }
        s /= 2;
        count_s = next_s;
        count_s1 = next_s1;
    }
    return total;
}

// The root is left out: squares order the same way as chords, and chords the same way as
// great-circle angles.
inline double squared_chord(const double* q, const double* x) {
    const double d0 = q[0] - x[0], d1 = q[1] - x[1], d2 = q[2] - x[2];
    return (d0 * d0 + d1 * d1) + d2 * d2;
}

}  // namespace

// Both vectors must have the same length, as lat is read at each index of lon.
KdTree3::KdTree3(std::vector<double> lon_deg, std::vector<double> lat_deg)
    : lon(std::move(lon_deg)), lat(std::move(lat_deg)) {
    const std::uint64_t n = lon.size();
    xyz.resize(3 * n);
    std::uint64_t finite = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i % poll_stride == 0) poll_interrupt();
        to_unit(lon[i], lat[i], &xyz[3 * i]);
        finite += is_finite(lon[i]) && is_finite(lat[i]);
    }
    // Non-finite points have NaN in xyz, which would break the ordering nth_element needs, so they
    // never enter perm. They keep their place in xyz, so that perm entries remain input positions.
    perm.reserve(finite);
    for (std::uint64_t i = 0; i < n; ++i)
        if (is_finite(lon[i]) && is_finite(lat[i])) perm.push_back(i);
    nodes.reserve(node_count(finite));
    if (finite > 0) root = build(0, finite);
}

// Returns the index in nodes of the subtree over perm[lo, hi), which must not be empty. An axis of
// -1 marks a leaf.
std::int64_t KdTree3::build(std::uint64_t lo, std::uint64_t hi) {
    if (hi - lo <= leaf_size) {
        nodes.push_back(Node{-1, 0.0, lo, hi, -1, -1});
        return static_cast<std::int64_t>(nodes.size()) - 1;
    }
    if (hi - lo >= poll_points) poll_interrupt();
    double lower[3], upper[3];
    for (int k = 0; k < 3; ++k) {
        lower[k] = std::numeric_limits<double>::infinity();
        upper[k] = -std::numeric_limits<double>::infinity();
    }
    for (std::uint64_t i = lo; i < hi; ++i) {
        const double* x = &xyz[3 * perm[i]];
        for (int k = 0; k < 3; ++k) {
            if (x[k] < lower[k]) lower[k] = x[k];
            if (x[k] > upper[k]) upper[k] = x[k];
        }
    }
    // Splits the widest axis; a tie goes to the lower axis number.
    const double extent[3] = {upper[0] - lower[0], upper[1] - lower[1], upper[2] - lower[2]};
    std::int32_t axis = extent[1] > extent[0] ? 1 : 0;
    if (extent[2] > extent[axis]) axis = 2;

    // The cut is by count, not by value, so even many identical points halve at each level and the
    // depth stays logarithmic. Keys equal to the split value may therefore end up on both sides.
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const double* keys = xyz.data() + axis;
    std::nth_element(perm.begin() + lo, perm.begin() + mid, perm.begin() + hi,
                     [keys](std::uint64_t a, std::uint64_t b) { return keys[3 * a] < keys[3 * b]; });

    nodes.push_back(Node{axis, keys[3 * perm[mid]], lo, hi, -1, -1});
    const std::int64_t self = static_cast<std::int64_t>(nodes.size()) - 1;
    const std::int64_t left = build(lo, mid);
    const std::int64_t right = build(mid, hi);
    nodes[self].left = left;  // by index: the pushes above may have moved the vector
    nodes[self].right = right;
    return self;
}

// Sets d2 to the squared chord, not metres. With an empty tree or a non-finite query no comparison
// succeeds, so the result is size() and d2 stays infinite.
std::uint64_t KdTree3::nearest(double qlon, double qlat, double& d2) const {
    d2 = std::numeric_limits<double>::infinity();
    std::uint64_t best = size();
    if (root < 0) return best;
    double q[3];
    to_unit(qlon, qlat, q);
    nearest_rec(root, q, best, d2);
    return best;
}

// The near side by recursion, the far side by continuing the loop, so the
// recursion depth is the tree depth. The far side holds only points at least
// |diff| away along the axis, so skipping it when d2 <= diff² is exact.
void KdTree3::nearest_rec(std::int64_t node, const double* q, std::uint64_t& best,
                          double& d2) const {
    for (;;) {
        const Node& nd = nodes[node];
        if (nd.axis < 0) {
            for (std::uint64_t i = nd.lo; i < nd.hi; ++i) {
                const std::uint64_t p = perm[i];
                const double d = squared_chord(q, &xyz[3 * p]);
                // Strict, so among equally near points the first one visited wins.
                if (d2 > d) {
                    d2 = d;
                    best = p;
                }
            }
            return;
        }
        const double diff = q[nd.axis] - nd.split;
        const bool go_left = diff < 0;
        nearest_rec(go_left ? nd.left : nd.right, q, best, d2);
        // With d2 = 0.01, a plane at diff = 0.2 (0.04) ends the search here, while one at 0.05
        // (0.0025) lets it cross.
        if (!(d2 > diff * diff)) return;
        node = go_left ? nd.right : nd.left;
    }
}

// Replaces the contents of out; matches come in tree order, not sorted by position or distance.
void KdTree3::within(double qlon, double qlat, double chord,
                     std::vector<std::uint64_t>& out) const {
    out.clear();
    if (root < 0) return;
    double q[3];
    to_unit(qlon, qlat, q);
    within_rec(root, q, chord * chord, out);
}

void KdTree3::within_rec(std::int64_t node, const double* q, double r2,
                         std::vector<std::uint64_t>& out) const {
    for (;;) {
        const Node& nd = nodes[node];
        if (nd.axis < 0) {
            for (std::uint64_t i = nd.lo; i < nd.hi; ++i) {
                const std::uint64_t p = perm[i];
                if (r2 >= squared_chord(q, &xyz[3 * p])) out.push_back(p);
            }
            return;
        }
        const double diff = q[nd.axis] - nd.split;
        const bool go_left = diff < 0;
        within_rec(go_left ? nd.left : nd.right, q, r2, out);
        // Inclusive, unlike nearest_rec(): a point exactly at the radius counts, and with r2 = 0
        // and diff = 0 duplicates of the split point may lie across the plane.
        if (!(r2 >= diff * diff)) return;
        node = go_left ? nd.right : nd.left;
    }
}

// Counts capacities rather than sizes, since reserved room occupies memory too.
std::size_t KdTree3::footprint_bytes() const {
    return sizeof(*this) + (lon.capacity() + lat.capacity() + xyz.capacity()) * sizeof(double) +
           perm.capacity() * sizeof(std::uint64_t) + nodes.capacity() * sizeof(Node);
}

}  // namespace vtl
