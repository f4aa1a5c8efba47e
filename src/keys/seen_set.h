// SeenSet: the record fingerprints met so far, across calls. Plain C++.
//
// A fingerprint is (hi, lo), two 64-bit halves built from a record's four
// 31-bit key values (fingerprint()). Two are equal when both halves are.
// Its hash is hi XOR (lo * 0x9e3779b97f4a7c15) mod 2^64.
//
// Layout: one power-of-two table of 16-byte slots, at most half full, probed
// linearly, aligned so that four slots share a cache line. A slot holds the
// fingerprint itself: hi with bit 63 set, which no hi has (h1 << 31 reaches
// bit 62 at most), then lo; an all-zero slot is empty. A lookup reads one
// probe run and nothing else, so on a large table it costs one cache miss,
// which mark_each() hides by loading the slots of records a little ahead.
// Growing (make_room()) re-places every fingerprint, hashing each once: no
// hash is stored. Old slots are read in order, and since a start slot is the
// top bits of a product, the start slots in the bigger table follow nearly
// the same order: the writes land near-sequentially.
//
// Invariants: every fingerprint held has exactly one slot and none is held
// twice; the set only grows. merge() is all or nothing: the room for every
// fingerprint of the other set is made first (which may throw, or stop at an
// interrupt, leaving the contents as they were), then they are placed
// without any step that can fail or stop. mark_each() leaves the set unchanged by a
// record whose insertion throws (std::bad_alloc, or vtl::Error when
// 2^32 - 1 fingerprints are held); the records before it stay in the set.
// It polls for an interrupt (vtl/interrupt.h) between records and while the
// table grows: vtl::Interrupted likewise leaves the records before the one
// under way in the set, and no later one.
// Not thread-safe: one caller at a time, never shared with workers.
#ifndef VANTREL_KEYS_SEEN_SET_H
#define VANTREL_KEYS_SEEN_SET_H

#include <cstddef>
#include <cstdint>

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

    // Adds the fingerprints of records 0 .. n-1 of the four value arrays, in
    // order: seen[i] becomes 1 when record i's was held (by the set or by an
    // earlier record of the batch), else 0 (it is added).
    void mark_each(const std::uint32_t* h1, const std::uint32_t* h2, const std::uint32_t* h3,
                   const std::uint32_t* h4, std::size_t n, int* seen);

    // held[i] becomes 1 when record i's fingerprint is in the set, else 0;
    // the set is not changed.
    void contains_each(const std::uint32_t* h1, const std::uint32_t* h2, const std::uint32_t* h3,
                       const std::uint32_t* h4, std::size_t n, int* held) const;

    // Adds every fingerprint of `other` (another set).
    void merge(const SeenSet& other);

    std::size_t size() const noexcept { return size_; }

private:
    struct Slot {
        std::uint64_t hi;  // the fingerprint's hi with held_bit set; 0 when empty
        std::uint64_t lo;
    };
    static constexpr std::uint64_t held_bit = std::uint64_t{1} << 63;
    static constexpr std::size_t min_slots = 16;
    static constexpr std::size_t max_size = 0xffffffffu;  // "seen set is full" beyond
    static constexpr std::size_t cache_line = 64;        // bytes

    // The slots' memory, all zero when made: `count` slots, then one more
    // that stays empty, aligned to a cache line. On Linux a table of 2 MiB or
    // more is a mapping of its own on 2 MiB pages, where the system allows:
    // its lookups miss the TLB far less, it arrives zeroed, and it costs one
    // page fault per 2 MiB instead of 512.
    class Table {
    public:
        Table() = default;
        Table(const Table&) = delete;
        Table& operator=(const Table&) = delete;
        ~Table();
        // Makes this (empty) table one of `n` empty slots; throws
        // std::bad_alloc, leaving it empty.
        void allocate(std::size_t n);
        void swap(Table& other) noexcept;
        Slot* slots = nullptr;
        std::size_t count = 0;  // 0 or a power of two

    private:
        void* base_ = nullptr;
        std::size_t span_ = 0;  // bytes mapped at base_; 0 when from malloc
    };

    // First slot to probe in a table of 2^(64 - shift) slots. Fibonacci
    // hashing: the top bits of the product depend on every bit of the hash,
    // so fingerprints that differ only in their high bits still spread.
    static std::size_t home_slot(std::uint64_t hash, int shift) {
        return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> shift);
    }

    // The slot of the run from slot `k` that holds the fingerprint (key =
    // its hi with held_bit, lo), else the empty slot that ends the run.
    template <class S>  // Slot or const Slot
    static S* probe(S* slots, std::size_t mask, std::size_t k, std::uint64_t key,
                    std::uint64_t lo) {
        for (;; k = (k + 1) & mask) {
            S* s = slots + k;
            if ((s->hi == key && s->lo == lo) || s->hi == 0) return s;
        }
    }

    // Insertions left before the table must grow (or the set is full).
    std::size_t room() const noexcept {
        const std::size_t limit = table_.count / 2 < max_size ? table_.count / 2 : max_size;
        return limit - size_;
    }

    // Makes room for one more fingerprint, or throws "seen set is full".
    // The table at least doubles (the first has min_slots); when `expected`
    // fingerprints are about to arrive it grows by up to 8 times at once, so
    // that a large batch into a small set moves fewer fingerprints and
    // touches less memory. Changes nothing when it throws (vtl::Interrupted
    // included).
    void make_room(std::size_t expected = 1);

    Table table_;
    int shift_ = 64;  // 64 - log2(table_.count); unused while the table is empty
    std::size_t size_ = 0;
};

#endif
