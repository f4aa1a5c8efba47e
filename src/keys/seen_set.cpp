#include "keys/seen_set.h"

#include <limits>

#include "vtl/error.h"

namespace {

constexpr std::uint64_t slot_of(std::uint64_t hash, std::size_t index) {
    return (hash >> 32) << 32 | (static_cast<std::uint64_t>(index) + 1);
}

// Iterations between a prefetch and the use of its line: enough to cover a
// memory access, few enough that the lines are still cached.
constexpr std::size_t prefetch_distance = 16;

}  // namespace

bool SeenSet::mark(const Fingerprint& f) {
    const std::uint64_t hash = hash_of(f);
    const std::uint64_t tag = hash >> 32;
    if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home_slot(hash, shift_);; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) break;
            if (slot >> 32 == tag) {
                const Element& e = elements_[(slot & 0xffffffffu) - 1];
                if (e.hi == f.hi && e.lo == f.lo) return true;
            }
        }
    }
    // Not held: make room first, so that a failed allocation changes nothing.
    constexpr std::size_t max_elements = std::numeric_limits<std::uint32_t>::max();
    if (elements_.size() == max_elements) throw vtl::Error("seen set is full");
    if (2 * (elements_.size() + 1) > slots_.size()) grow();
    elements_.push_back({f.hi, f.lo, hash});
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home_slot(hash, shift_);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot_of(hash, elements_.size() - 1);
    return false;
}

void SeenSet::grow() {
    const std::size_t count = slots_.empty() ? 16 : 2 * slots_.size();
    std::vector<std::uint64_t> bigger(count, 0);
    int shift = 64;
    for (std::size_t c = count; c > 1; c >>= 1) --shift;
    // Placed as in mark(), by the stored hash.
    const std::size_t mask = count - 1;
    const std::size_t count_held = elements_.size();
    for (std::size_t k = 0; k < count_held; ++k) {
        if (k + prefetch_distance < count_held)
            vtl::prefetch(&bigger[home_slot(elements_[k + prefetch_distance].hash, shift)]);
        const std::uint64_t hash = elements_[k].hash;
        std::size_t i = home_slot(hash, shift);
        while (bigger[i] != 0) i = (i + 1) & mask;
        bigger[i] = slot_of(hash, k);
    }
    slots_.swap(bigger);
    shift_ = shift;
}
