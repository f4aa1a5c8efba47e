// NameIndex: byte string -> signed 32-bit id, for names kept elsewhere.
//
// Layout: open addressing with linear probing on one flat vector of
// (32-bit hash, id) slots. The names themselves live once, in the owner's
// vector (position = id), and each lookup is handed that vector: no
// allocation per name here, and a lookup touches one probe run plus the one
// name it compares.
//
// Invariants: the slot count is 0 or a power of two (at most 2^32, enough for
// every id below 2^31); at most half the slots are used; an empty slot has
// id -1; each id is present once, under the hash of names[id].
// The hash is seeded per index (hash_seed.h), depends on the host's byte
// order, and never leaves the process.
// Not safe for concurrent writers; concurrent const use is fine.
#ifndef VANTREL_COUNTS_NAME_INDEX_H
#define VANTREL_COUNTS_NAME_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "counts/hash_seed.h"

namespace vtl {

class NameIndex {
public:
    NameIndex() : seed_(address_seed(this)) {}

    std::uint32_t hash(std::string_view name) const {
        const std::uint64_t m = 0x9e3779b97f4a7c15ULL;
        const char* p = name.data();
        const std::size_t n = name.size();
        std::uint64_t h = seed_ ^ ((n + 1) * m);
        if (n >= 8) {
            // Whole words, then the last 8 bytes (overlapping): no byte loop.
            std::size_t i = 0;
            for (; i + 8 < n; i += 8) h = step(h, load(p + i, 8));
            h = step(h, load(p + n - 8, 8));
        } else if (n >= 4) {
            h = step(h, (load(p, 4) << 32) | load(p + n - 4, 4));
        } else if (n > 0) {
            const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
            h = step(h, (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1));
        }
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<std::uint32_t>(h);
    }

    // Id of `name` (whose hash is `h`) among `names`, or -1.
    std::int32_t find(std::string_view name, std::uint32_t h,
                      const std::vector<std::string>& names) const {
        if (slots_.empty()) return -1;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.id < 0) return -1;
            if (s.hash == h && names[static_cast<std::size_t>(s.id)] == name) return s.id;
        }
    }

    // Grows if needed so that the next insert() cannot fail.
    void prepare_insert() {
        if (2 * (used_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    }

    // Records `id` under hash `h`. The name must be absent and
    // prepare_insert() must have been called since the last insert().
    void insert(std::uint32_t h, std::int32_t id) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask;
        while (slots_[i].id >= 0) i = (i + 1) & mask;
        slots_[i] = Slot{h, id};
        ++used_;
    }

    std::size_t size() const { return used_; }

private:
    static std::uint64_t load(const char* p, std::size_t bytes) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, bytes);  // host order: the hash stays in the process
        return w;
    }
    // The shift before the multiply matters: a multiply carries only upwards,
    // so without it a difference in the top bit would pass every step
    // unchanged, whatever the seed, and names could be made to collide.
    static std::uint64_t step(std::uint64_t h, std::uint64_t w) {
        h ^= w;
        h ^= h >> 32;
        h *= 0x9e3779b97f4a7c15ULL;
        return h ^ (h >> 29);
    }

    struct Slot {
        std::uint32_t hash;
        std::int32_t id;
    };

    void rehash(std::size_t slot_count) {
        std::vector<Slot> old(slot_count, Slot{0, -1});
        old.swap(slots_);
        used_ = 0;
        for (const Slot& s : old)
            if (s.id >= 0) insert(s.hash, s.id);
    }

    std::uint64_t seed_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

}  // namespace vtl

#endif
