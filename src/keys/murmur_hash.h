// MurmurHash64A (Austin Appleby's 64-bit MurmurHash2 for 64-bit platforms).
// Plain C++, no state; safe from any thread.
//
// The values are stored by callers and compared across processes and hosts,
// so byte order belongs to the definition: blocks are read as little-endian
// numbers byte by byte (compilers fold the shifts into one load on
// little-endian hosts), never by copying host integers.
#ifndef VANTREL_KEYS_MURMUR_HASH_H
#define VANTREL_KEYS_MURMUR_HASH_H

#include <cstddef>
#include <cstdint>

namespace vtl {

namespace murmur {

constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
constexpr int r = 47;

inline std::uint64_t load_le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24 |
           static_cast<std::uint64_t>(p[4]) << 32 | static_cast<std::uint64_t>(p[5]) << 40 |
           static_cast<std::uint64_t>(p[6]) << 48 | static_cast<std::uint64_t>(p[7]) << 56;
}

// The 1 to 7 trailing bytes as one little-endian number.
inline std::uint64_t load_le_tail(const unsigned char* p, std::size_t count) {
    std::uint64_t t = 0;
    for (std::size_t j = 0; j < count; ++j) t |= static_cast<std::uint64_t>(p[j]) << (8 * j);
    return t;
}

// The block mix does not depend on the seed.
inline std::uint64_t mix_block(std::uint64_t k) {
    k *= m;
    k ^= k >> r;
    return k * m;
}

inline std::uint64_t finish(std::uint64_t h) {
    h ^= h >> r;
    h *= m;
    return h ^ (h >> r);
}

}  // namespace murmur

inline std::uint64_t murmur64a(const unsigned char* data, std::size_t len, std::uint64_t seed) {
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(len) * murmur::m);
    const unsigned char* end = data + (len & ~static_cast<std::size_t>(7));
    for (; data != end; data += 8) {
        h ^= murmur::mix_block(murmur::load_le64(data));
        h *= murmur::m;
    }
    if (len & 7) {
        h ^= murmur::load_le_tail(data, len & 7);
        h *= murmur::m;
    }
    return murmur::finish(h);
}

struct HashPair {
    std::uint64_t a;
    std::uint64_t b;
};

// murmur64a(data, len, seed_a) and murmur64a(data, len, seed_b) in one pass:
// each block is loaded and mixed once and folded into both states.
inline HashPair murmur64a_pair(const unsigned char* data, std::size_t len, std::uint64_t seed_a,
                               std::uint64_t seed_b) {
    const std::uint64_t mixed_len = static_cast<std::uint64_t>(len) * murmur::m;
    std::uint64_t ha = seed_a ^ mixed_len;
    std::uint64_t hb = seed_b ^ mixed_len;
    const unsigned char* end = data + (len & ~static_cast<std::size_t>(7));
    for (; data != end; data += 8) {
        const std::uint64_t k = murmur::mix_block(murmur::load_le64(data));
        ha = (ha ^ k) * murmur::m;
        hb = (hb ^ k) * murmur::m;
    }
    if (len & 7) {
        const std::uint64_t t = murmur::load_le_tail(data, len & 7);
        ha = (ha ^ t) * murmur::m;
        hb = (hb ^ t) * murmur::m;
    }
    return {murmur::finish(ha), murmur::finish(hb)};
}

}  // namespace vtl

#endif
