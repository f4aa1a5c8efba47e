// Per-object hash seeds.
//
// The counts maps hash keys and names read from files that anyone may hand
// the library. With a fixed hash function a file could be crafted so that
// every key lands in one probe run, and loading it would take quadratic time.
// Each map therefore mixes a seed taken from its own address into its hash:
// with address-space layout randomisation the seed differs from process to
// process and cannot be known in advance. It is no cryptographic guarantee,
// and it makes the maps' iteration order (which no contract fixes) differ
// between processes.
#ifndef VANTREL_COUNTS_HASH_SEED_H
#define VANTREL_COUNTS_HASH_SEED_H

#include <cstdint>

namespace vtl {

inline std::uint64_t address_seed(const void* object) {
    std::uint64_t s = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    s ^= s >> 31;
    s *= 0x9e3779b97f4a7c15ULL;
    s ^= s >> 29;
    s *= 0xbf58476d1ce4e5b9ULL;
    return s ^ (s >> 32);
}

}  // namespace vtl

#endif
