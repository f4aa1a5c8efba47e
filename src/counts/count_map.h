// CountMap: unsigned 64-bit count key -> double count.
//
// Layout: open addressing with linear probing on one flat vector of
// (key, count) slots, so a new key costs no allocation of its own and a lookup
// is one probe run, usually within one cache line.
//
// Invariants:
//  - the slot count is 0 or a power of two, and at most half the slots are
//    used, so every probe run ends at an empty slot;
//  - an empty slot holds the key `empty_key` (all ones). Keys made by the
//    store never have that value (group ids stay below 2^31) and the file
//    reader refuses it, but the map takes every key: an entry under it is
//    kept beside the slots;
//  - every key is present at most once; entries are never removed.
// Hashing: a fixed function of the key at first, so that every process lays
// out the same keys alike; a table written in slot order (the counts file)
// then loads with near-sequential inserts. A key set that produces a probe
// run longer than `long_run` (which a good hash practically never does below
// half load, but a file crafted against the fixed function would) switches
// the map, once, to a seed that cannot be predicted (hash_seed.h), so each
// insertion costs at most about `long_run` probes before the switch and
// expected constant time after it.
// Iteration order is slot order, then the all-ones entry: it depends on the
// insertion history and the seed, and is part of no contract.
//
// Growing may throw std::bad_alloc; it happens before anything is inserted,
// so a failed insertion leaves the map as it was, and after
// make_room_for_one() the next insertion cannot fail. Not safe for
// concurrent writers; concurrent const use is fine.
#ifndef VANTREL_COUNTS_COUNT_MAP_H
#define VANTREL_COUNTS_COUNT_MAP_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "counts/hash_seed.h"

namespace vtl {

class CountMap {
public:
    struct Entry {
        std::uint64_t key;
        double count;
    };
    static constexpr std::uint64_t empty_key = ~std::uint64_t{0};

    std::size_t size() const { return used_ + (has_empty_key_ ? 1 : 0); }

    // Room for `n` entries in total without rehashing.
    void reserve(std::size_t n) {
        if (n > max_entries) throw std::length_error("counts map too large");
        std::size_t want = min_slots;
        while (want < 2 * n) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

    // Room for one more entry: afterwards add_one() and insert() of one key
    // cannot fail. May throw std::bad_alloc, leaving the map as it was.
    void make_room_for_one() {
        if (2 * (used_ + 1) > slots_.size())
            rehash(slots_.empty() ? min_slots : 2 * slots_.size());
    }

    // Where `key`'s probe run starts (null while the map has no slots), for
    // a batch loop to hand to the prefetch builtin itself: GCC drops a
    // prefetch that sits in a function of its own, since such a function
    // has no effect.
    const void* probe_start(std::uint64_t key) const {
        return slots_.empty() ? nullptr : first_slot(key);
    }

    // Adds 1.0 to the count of `key`, creating the entry at 0 first; true
    // when the entry was created.
    bool add_one(std::uint64_t key) {
        if (key == empty_key) {
            const bool created = !has_empty_key_;
            if (created) empty_key_count_ = 0.0;
            has_empty_key_ = true;
            empty_key_count_ += 1.0;
            return created;
        }
        make_room_for_one();
        Entry& slot = slots_[place(key)];
        const bool created = slot.key == empty_key;
        if (created) {
            slot = Entry{key, 0.0};
            ++used_;
        }
        slot.count += 1.0;
        return created;
    }

    // insert() for entries[0 .. n-1] in order.
    void insert_each(const Entry* entries, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
#if defined(__GNUC__) || defined(__clang__)
            if (i + ahead < n && !slots_.empty())
                __builtin_prefetch(first_slot(entries[i + ahead].key));
#endif
            insert(entries[i].key, entries[i].count);
        }
    }

    // Inserts (key, count) unless the key is present; true when inserted.
    bool insert(std::uint64_t key, double count) {
        if (key == empty_key) {
            if (has_empty_key_) return false;
            has_empty_key_ = true;
            empty_key_count_ = count;
            return true;
        }
        make_room_for_one();
        Entry& slot = slots_[place(key)];
        if (slot.key != empty_key) return false;
        slot = Entry{key, count};
        ++used_;
        return true;
    }

    // The count of `key`, or nullptr.
    const double* find(std::uint64_t key) const {
        if (key == empty_key) return has_empty_key_ ? &empty_key_count_ : nullptr;
        if (slots_.empty()) return nullptr;
        std::size_t steps = 0;
        const Entry& slot = slots_[locate(key, steps)];
        return slot.key == empty_key ? nullptr : &slot.count;
    }

    // f(key, count) for every entry, in iteration order.
    template <class F>
    void for_each(F&& f) const {
        for (const Entry& slot : slots_)
            if (slot.key != empty_key) f(slot.key, slot.count);
        if (has_empty_key_) f(empty_key, empty_key_count_);
    }

    // Every entry, ascending by key.
    std::vector<Entry> sorted_entries() const {
        std::vector<Entry> rows;
        rows.reserve(size());
        for_each([&rows](std::uint64_t key, double count) { rows.push_back(Entry{key, count}); });
        if (rows.size() < 1024) {
            std::sort(rows.begin(), rows.end(),
                      [](const Entry& a, const Entry& b) { return a.key < b.key; });
            return rows;
        }
        // Least significant byte first; a byte that is the same in every key
        // (the high bytes of both halves, mostly) costs no pass.
        std::vector<std::array<std::size_t, 256>> histogram(8);
        for (auto& h : histogram) h.fill(0);
        for (const Entry& e : rows)
            for (int d = 0; d < 8; ++d) ++histogram[d][(e.key >> (8 * d)) & 0xffu];
        std::vector<Entry> scratch(rows.size());
        for (int d = 0; d < 8; ++d) {
            std::array<std::size_t, 256>& h = histogram[d];
            if (*std::max_element(h.begin(), h.end()) == rows.size()) continue;
            std::size_t offset = 0;
            for (std::size_t& c : h) {
                const std::size_t here = c;
                c = offset;
                offset += here;
            }
            for (const Entry& e : rows) scratch[h[(e.key >> (8 * d)) & 0xffu]++] = e;
            rows.swap(scratch);
        }
        return rows;
    }

private:
    static constexpr std::size_t min_slots = 16;
    // A large table misses the cache on almost every new key; asking for the
    // slot this many keys ahead overlaps the misses.
    static constexpr std::size_t ahead = 16;
    static constexpr std::size_t long_run = 256;
    static constexpr std::size_t max_entries = (std::size_t{1} << (sizeof(std::size_t) * 8 - 2)) /
                                               sizeof(Entry);

    // Murmur3's 64-bit finalizer of the seeded key: count keys differ mostly
    // in their low bits and in the group half, and every input bit must reach
    // the slot index.
    static std::uint64_t mix(std::uint64_t k, std::uint64_t seed) {
        k ^= seed;
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ULL;
        k ^= k >> 33;
        return k;
    }
    std::uint64_t mix(std::uint64_t k) const { return mix(k, seed_); }

    const Entry* first_slot(std::uint64_t key) const {
        return slots_.data() + (mix(key) & (slots_.size() - 1));
    }

    // Slot holding `key`, or the empty slot where it belongs; `steps` counts
    // the probes past the first. Needs slots.
    std::size_t locate(std::uint64_t key, std::size_t& steps) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = mix(key) & mask;
        while (slots_[i].key != key && slots_[i].key != empty_key) {
            i = (i + 1) & mask;
            ++steps;
        }
        return i;
    }

    // locate() for a change of the map: after a long run, seed and retry.
    // Never throws: without the memory to reseed, the long run still holds
    // the right slot.
    std::size_t place(std::uint64_t key) {
        std::size_t steps = 0;
        const std::size_t i = locate(key, steps);
        if (steps <= long_run || seeded_) return i;
        try {
            rehash(slots_.size(), true);
        } catch (const std::bad_alloc&) {
            return i;
        }
        steps = 0;
        return locate(key, steps);
    }

    // Moves every entry to a new table of `slot_count` slots, switching to a
    // seeded hash when asked to or when the fixed hash meets a long run. The
    // map changes only once the new table is complete.
    void rehash(std::size_t slot_count, bool switch_seed = false) {
        bool seeded = seeded_ || switch_seed;
        for (;;) {
            std::vector<Entry> fresh(slot_count, Entry{empty_key, 0.0});
            const std::uint64_t seed =
                seeded && !seeded_ ? address_seed(fresh.data()) ^ address_seed(this) : seed_;
            if (fill(fresh, seed, seeded)) {
                slots_.swap(fresh);
                seed_ = seed;
                seeded_ = seeded;
                return;
            }
            seeded = true;
        }
    }

    // Inserts every entry of slots_ into `fresh` under `seed`; false when an
    // unseeded fill meets a long run.
    bool fill(std::vector<Entry>& fresh, std::uint64_t seed, bool seeded) const {
        const std::size_t mask = fresh.size() - 1;
        for (const Entry& e : slots_) {
            if (e.key == empty_key) continue;
            std::size_t i = mix(e.key, seed) & mask;
            for (std::size_t steps = 0; fresh[i].key != empty_key; ++steps) {
                if (steps > long_run && !seeded) return false;
                i = (i + 1) & mask;
            }
            fresh[i] = e;
        }
        return true;
    }

    std::uint64_t seed_ = 0;
    bool seeded_ = false;
    std::vector<Entry> slots_;
    std::size_t used_ = 0;  // entries in slots_
    bool has_empty_key_ = false;
    double empty_key_count_ = 0.0;
};

}  // namespace vtl

#endif
