// Kd-tree over points on the unit sphere, for nearest-point and fixed-radius
// queries by chord length. Plain C++.
//
// Units: coordinates in decimal degrees; distances inside the tree are chords
// between unit vectors (vtl::to_unit), compared squared ("squared chord",
// d² = ((q0 - x0)² + (q1 - x1)²) + (q2 - x2)², summed in this order).
//
// A point number is a point's 0-based position in the input vectors; every
// answer is a point number, and n (the number of input points) means "none".
//
// Invariants, fixed by the constructor:
//  - lon, lat hold n entries and xyz holds 3n (unit vector of point i at 3i);
//  - perm holds the point numbers of the points with both coordinates finite,
//    in input order before the splits rearrange it, so a point with NA, NaN or
//    an infinity is never searched, never an answer, and cannot turn a split
//    value into NaN (which would hide the valid points of one side);
//  - nodes are numbered in pre-order (root 0, left subtree before right); a
//    leaf (axis -1) covers at most 8 positions of perm; an inner node splits
//    its range at mid = lo + (hi - lo) / 2 on the axis of its widest extent,
//    left child keys <= split <= right child keys, perm[mid] in the right
//    child; root is -1 when there is no finite point.
// Among equally near points the first met wins: depth-first, near side first,
// leaf positions in order. The arrangement inside each side is that of
// std::nth_element under key(a) < key(b); it decides which tie is met first,
// so keep the selection call as it is.
//
// Thread contract: immutable after construction. nearest() and within() are
// const and may run concurrently on any threads; nearest() allocates nothing,
// within() only grows the caller's own `out` vector (std::bad_alloc if it
// cannot).
#ifndef VANTREL_GEO_KDTREE3_H
#define VANTREL_GEO_KDTREE3_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtl {

class KdTree3 {
public:
    struct Node {
        std::int32_t axis;   // 0, 1, 2 = x, y, z; -1 in a leaf
        double split;        // key of the median point; 0 in a leaf
        std::uint64_t lo;    // first position in perm
        std::uint64_t hi;    // one past the last position
        std::int64_t left;   // child over lo .. mid - 1; -1 in a leaf
        std::int64_t right;  // child over mid .. hi - 1; -1 in a leaf
    };

    // Takes the coordinates (degrees) of n points; lat must be as long as lon.
    // Throws std::bad_alloc when memory runs out, and vtl::Interrupted when
    // the user stops the build (vtl/interrupt.h), leaving nothing behind.
    // Room for the nodes is reserved exactly, so the node vector never regrows.
    KdTree3(std::vector<double> lon_deg, std::vector<double> lat_deg);

    // n: the number of input points, finite or not.
    std::uint64_t size() const { return lon.size(); }
    // Points that are searched (both coordinates finite): the possible answers.
    std::uint64_t searched_size() const { return perm.size(); }
    double point_lon(std::uint64_t p) const { return lon[p]; }
    double point_lat(std::uint64_t p) const { return lat[p]; }

    // Point number of the point nearest (qlon, qlat) by chord, or size() when
    // there is none; d2 receives its squared chord (+Inf for none).
    std::uint64_t nearest(double qlon, double qlat, double& d2) const;

    // Replaces the contents of `out` (capacity kept) with every point whose
    // squared chord to (qlon, qlat) is at most chord², in depth-first order.
    // Inclusive; a negative chord acts as its absolute value, NaN finds none.
    void within(double qlon, double qlat, double chord, std::vector<std::uint64_t>& out) const;

    // Bytes held by the tree and its vectors (capacity, not size).
    std::size_t footprint_bytes() const;

private:
    std::int64_t build(std::uint64_t lo, std::uint64_t hi);
    void nearest_rec(std::int64_t node, const double* q, std::uint64_t& best, double& d2) const;
    void within_rec(std::int64_t node, const double* q, double r2,
                    std::vector<std::uint64_t>& out) const;

    std::vector<double> lon;            // n, degrees
    std::vector<double> lat;            // n, degrees
    std::vector<double> xyz;            // 3n, unit vectors
    std::vector<std::uint64_t> perm;    // finite point numbers, arranged by the splits
    std::vector<Node> nodes;            // pre-order
    std::int64_t root = -1;
};

}  // namespace vtl

#endif
