#include "keys/seen_set.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <stdlib.h>
#include <sys/mman.h>
#endif

#include "host/error.h"
#include "keys/prefetch.h"

namespace {

// Records between the load of a slot's line and its use: enough to cover a
// memory access, few enough that the lines are still cached.
constexpr std::size_t ahead = 16;

}  // namespace

SeenSet::Slot* SeenSet::zeroed_slots(std::size_t count, std::unique_ptr<void, Release>& block) {
    const std::size_t bytes = count * sizeof(Slot);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A large table is probed at random: on 2 MiB pages its lookups miss the
    // TLB far less, and it costs one page fault per 2 MiB instead of 512.
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (bytes >= huge_page) {
        void* p = nullptr;
        if (posix_memalign(&p, huge_page, bytes) != 0) throw std::bad_alloc();
        block.reset(p);
        madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without it the table still works
        std::memset(p, 0, bytes);
        return static_cast<Slot*>(p);
    }
#endif
    block.reset(std::malloc(bytes + cache_line));
    if (!block) throw std::bad_alloc();
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block.get());
    Slot* slots = reinterpret_cast<Slot*>((at + cache_line - 1) & ~std::uintptr_t{cache_line - 1});
    std::memset(slots, 0, bytes);
    return slots;
}

bool SeenSet::mark(const Fingerprint& f) {
    const std::uint64_t key = f.hi | held_bit;
    const std::uint64_t hash = hash_of(f);
    Slot* slot = nullptr;
    if (capacity_ != 0) {
        slot = probe(slots_, capacity_ - 1, home_slot(hash, shift_), key, f.lo);
        if (slot->hi != 0) return true;
    }
    if (room() == 0) {
        make_room();
        slot = probe(slots_, capacity_ - 1, home_slot(hash, shift_), key, f.lo);
    }
    *slot = Slot{key, f.lo};
    ++size_;
    return false;
}

void SeenSet::mark_each(const std::uint32_t* h1, const std::uint32_t* h2, const std::uint32_t* h3,
                        const std::uint32_t* h4, std::size_t n, int* seen) {
    if (n == 0) return;
    if (capacity_ == 0) make_room();  // the first record is new
    // The table in locals: stores to `seen` could otherwise alias them.
    Slot* slots = slots_;
    std::size_t mask = capacity_ - 1;
    int shift = shift_;
    std::size_t left = room();
    auto first_slot = [&](std::size_t i) {
        return slots + home_slot(hash_of(fingerprint(h1[i], h2[i], h3[i], h4[i])), shift);
    };
    for (std::size_t i = 0; i < n && i < ahead; ++i) vtl::prefetch(first_slot(i));
    for (std::size_t i = 0; i < n; ++i) {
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
        if (left == 0) {
            make_room();
            slots = slots_;
            mask = capacity_ - 1;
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

void SeenSet::make_room() {
    if (size_ == max_size) throw vtl::Error("seen set is full");
    const std::size_t count = capacity_ == 0 ? min_slots : 2 * capacity_;
    if (count > (SIZE_MAX - cache_line) / sizeof(Slot)) throw std::bad_alloc();
    std::unique_ptr<void, Release> block;
    Slot* fresh = zeroed_slots(count, block);
    int shift = 64;
    for (std::size_t c = count; c > 1; c >>= 1) --shift;
    const std::size_t mask = count - 1;
    for (std::size_t k = 0; k < capacity_; ++k) {
        const Slot s = slots_[k];
        if (s.hi == 0) continue;
        std::size_t i = home_slot(hash_of(Fingerprint{s.hi & ~held_bit, s.lo}), shift);
        while (fresh[i].hi != 0) i = (i + 1) & mask;
        fresh[i] = s;
    }
    block_ = std::move(block);
    slots_ = fresh;
    capacity_ = count;
    shift_ = shift;
}
