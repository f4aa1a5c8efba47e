// SeenSet: the record fingerprints met so far, across calls. Plain C++.
//
// A fingerprint is (hi, lo), two 64-bit halves built from a record's four
// 31-bit key values (fingerprint()). Two are equal when both halves are.
// Its hash is hi XOR (lo * 0x9e3779b97f4a7c15) mod 2^64.
//
// Layout (open addressing, no node per element):
//  - elements_: every fingerprint once, in insertion order, with its hash;
//  - slots_: a power-of-two table, at most half full, probed linearly. A slot
//    is 0 when empty, else (tag << 32) | (element index + 1), where the tag is
//    the high half of the element's hash, so most probes that miss are
//    settled without touching elements_.
// Growing doubles slots_ and re-places the elements by their stored hashes
// without hashing again.
//
// Invariants: every element has exactly one slot and no two elements are
// equal; the set only grows. mark() leaves the set unchanged when it throws
// (std::bad_alloc, or vtl::Error when 2^32 - 1 elements are held).
// Not thread-safe: one caller at a time, never shared with workers.
#ifndef VANTREL_KEYS_SEEN_SET_H
#define VANTREL_KEYS_SEEN_SET_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys/prefetch.h"

class SeenSet {
public:
    struct Fingerprint {
        std::uint64_t hi;
        std::uint64_t lo;
    };

    // hi = h1 << 31 | h2 and lo = h3 << 31 | h4, each value taken as its
    // unsigned 32-bit pattern.
    static Fingerprint fingerprint(std::uint32_t h1, std::uint32_t h2, std::uint32_t h3,
                                   std::uint32_t h4) {
        return {static_cast<std::uint64_t>(h1) << 31 | h2, static_cast<std::uint64_t>(h3) << 31 | h4};
    }

    static std::uint64_t hash_of(const Fingerprint& f) {
        return f.hi ^ (f.lo * 0x9e3779b97f4a7c15ULL);
    }

    // Adds `f` unless it is held; returns true when it was already held.
    bool mark(const Fingerprint& f);

    // A hint that `f` will be marked soon: loads its first slot into cache.
    void prefetch(const Fingerprint& f) const {
        if (!slots_.empty()) vtl::prefetch(&slots_[home_slot(hash_of(f), shift_)]);
    }

    std::size_t size() const noexcept { return elements_.size(); }

private:
    struct Element {
        std::uint64_t hi;
        std::uint64_t lo;
        std::uint64_t hash;
    };

    // First slot to probe in a table of 2^(64 - shift) slots. Fibonacci
    // hashing: the top bits of the product depend on every bit of the hash,
    // so fingerprints that differ only in their high bits still spread.
    static std::size_t home_slot(std::uint64_t hash, int shift) {
        return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> shift);
    }

    void grow();

    std::vector<Element> elements_;
    std::vector<std::uint64_t> slots_;
    int shift_ = 64;  // 64 - log2(slots_.size()); unused while slots_ is empty
};

#endif
