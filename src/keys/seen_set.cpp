#include "keys/seen_set.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "vtl/error.h"
#include "vtl/interrupt.h"
#include "keys/prefetch.h"

namespace {

// Records between the load of a slot's line and its use: enough to cover a
// memory access, few enough that the lines are still cached.
constexpr std::size_t ahead = 16;

// Slots beyond which no table grows: 2^32 - 1 fingerprints fit at half load.
constexpr std::uint64_t max_slots = std::uint64_t{1} << 33;

}  // namespace

SeenSet::Table::~Table() {
#if defined(__linux__)
    if (span_ != 0) {
        munmap(base_, span_);
        return;
    }
#endif
    std::free(base_);
}

void SeenSet::Table::swap(Table& other) noexcept {
    std::swap(slots, other.slots);
    std::swap(count, other.count);
    std::swap(base_, other.base_);
    std::swap(span_, other.span_);
}

void SeenSet::Table::allocate(std::size_t n) {
    if (n >= (SIZE_MAX - (std::size_t{4} << 20)) / sizeof(Slot)) throw std::bad_alloc();
    const std::size_t bytes = (n + 1) * sizeof(Slot);
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer watches the bounds of malloc'd tables only.)
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (bytes >= huge_page) {
        // One huge page more than needed, for a start on a huge page
        // boundary; the pages outside the table are never touched.
        const std::size_t span = bytes + huge_page;
        void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base);
        void* start = reinterpret_cast<void*>((at + huge_page - 1) & ~std::uintptr_t{huge_page - 1});
        madvise(start, bytes, MADV_HUGEPAGE);  // a hint; the table works without it
        base_ = base;
        span_ = span;
        slots = static_cast<Slot*>(start);
        count = n;
        return;
    }
#endif
    void* base = std::malloc(bytes + cache_line);
    if (!base) throw std::bad_alloc();
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base);
    base_ = base;
    slots = reinterpret_cast<Slot*>((at + cache_line - 1) & ~std::uintptr_t{cache_line - 1});
    std::memset(slots, 0, bytes);
    count = n;
}

void SeenSet::mark_each(const std::uint32_t* h1, const std::uint32_t* h2, const std::uint32_t* h3,
                        const std::uint32_t* h4, std::size_t n, int* seen) {
    if (n == 0) return;
    if (table_.count == 0) make_room();  // the first record is new
    // The table in locals: stores to `seen` could otherwise alias them.
    Slot* slots = table_.slots;
    std::size_t mask = table_.count - 1;
    int shift = shift_;
    std::size_t left = room();
    std::size_t added = 0;
    auto first_slot = [&](std::size_t i) {
        return slots + home_slot(hash_of(fingerprint(h1[i], h2[i], h3[i], h4[i])), shift);
    };
    for (std::size_t i = 0; i < n && i < ahead; ++i) vtl::prefetch(first_slot(i));
    for (std::size_t i = 0; i < n; ++i) {
        if (i % vtl::poll_stride == 0) vtl::poll_interrupt();  // between whole records
        if (i + ahead < n) vtl::prefetch(first_slot(i + ahead));
        const Fingerprint f = fingerprint(h1[i], h2[i], h3[i], h4[i]);
        const std::uint64_t key = f.hi | held_bit;
        const std::uint64_t hash = hash_of(f);
        Slot* slot = probe(slots, mask, home_slot(hash, shift), key, f.lo);
        if (slot->hi != 0) {
            seen[i] = 1;
            continue;
        }
        seen[i] = 0;
        ++added;
        if (left == 0) {
            // The rest of the batch, at the share of new records met so far.
            const double rest = static_cast<double>(n - i - 1) * static_cast<double>(added) /
                                static_cast<double>(i + 1);
            make_room(1 + static_cast<std::size_t>(rest < 1e18 ? rest : 1e18));
            slots = table_.slots;
            mask = table_.count - 1;
            shift = shift_;
            left = room();
            slot = probe(slots, mask, home_slot(hash, shift), key, f.lo);
            // The lines asked for so far belong to the old table.
            for (std::size_t j = i + 1; j < n && j <= i + ahead; ++j) vtl::prefetch(first_slot(j));
        }
        *slot = Slot{key, f.lo};
        ++size_;
        --left;
    }
}

void SeenSet::contains_each(const std::uint32_t* h1, const std::uint32_t* h2,
                            const std::uint32_t* h3, const std::uint32_t* h4, std::size_t n,
                            int* held) const {
    if (table_.count == 0) {
        for (std::size_t i = 0; i < n; ++i) held[i] = 0;
        return;
    }
    const Slot* slots = table_.slots;
    const std::size_t mask = table_.count - 1;
    auto first_slot = [&](std::size_t i) {
        return slots + home_slot(hash_of(fingerprint(h1[i], h2[i], h3[i], h4[i])), shift_);
    };
    for (std::size_t i = 0; i < n && i < ahead; ++i) vtl::prefetch(first_slot(i));
    for (std::size_t i = 0; i < n; ++i) {
        if (i % vtl::poll_stride == 0) vtl::poll_interrupt();
        if (i + ahead < n) vtl::prefetch(first_slot(i + ahead));
        const Fingerprint f = fingerprint(h1[i], h2[i], h3[i], h4[i]);
        const Slot* slot = probe(slots, mask, home_slot(hash_of(f), shift_), f.hi | held_bit, f.lo);
        held[i] = slot->hi != 0;
    }
}

void SeenSet::merge(const SeenSet& other) {
    if (&other == this || other.size_ == 0) return;
    if (other.size_ > max_size - size_) throw vtl::Error("seen set is full");
    // Room for all of them as if none were held yet: each growth re-places
    // the same fingerprints, so a throw or an interrupt here changes nothing.
    while (room() < other.size_) make_room(other.size_ - room());
    Slot* slots = table_.slots;
    const std::size_t mask = table_.count - 1;
    for (std::size_t k = 0; k < other.table_.count; ++k) {
        const Slot s = other.table_.slots[k];
        if (s.hi == 0) continue;
        const Fingerprint f{s.hi & ~held_bit, s.lo};
        Slot* slot = probe(slots, mask, home_slot(hash_of(f), shift_), s.hi, s.lo);
        if (slot->hi != 0) continue;
        *slot = s;
        ++size_;
    }
}

void SeenSet::make_room(std::size_t expected) {
    if (size_ == max_size) throw vtl::Error("seen set is full");
    const std::size_t doubled = table_.count == 0 ? min_slots : 2 * table_.count;
    std::size_t count = doubled;
    while (count < max_slots && count < 8 * table_.count && count / 2 < size_ + expected) count *= 2;
    Table fresh;
    try {
        fresh.allocate(count);
    } catch (const std::bad_alloc&) {
        if (count == doubled) throw;
        count = doubled;
        fresh.allocate(count);
    }
    int shift = 64;
    for (std::size_t c = count; c > 1; c >>= 1) --shift;
    const std::size_t mask = count - 1;
    // Every old slot is written somewhere: an empty one to the slot past the
    // table, which it leaves empty. No branch on the slot's state, whose
    // outcome is a coin toss at this load.
    Slot* const to = fresh.slots;
    const Slot* const from = table_.slots;
    for (std::size_t k = 0; k < table_.count; ++k) {
        if (k % vtl::poll_stride == 0) vtl::poll_interrupt();  // `fresh` goes, the set stays
        const Slot s = from[k];
        const std::size_t home = home_slot(hash_of(Fingerprint{s.hi & ~held_bit, s.lo}), shift);
        const std::size_t empty = std::size_t{0} - static_cast<std::size_t>(s.hi == 0);
        std::size_t i = (home & ~empty) | (count & empty);
        while (to[i].hi != 0) i = (i + 1) & mask;
        to[i] = s;
    }
    table_.swap(fresh);
    shift_ = shift;
}
