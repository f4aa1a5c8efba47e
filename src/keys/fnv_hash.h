// 32-bit FNV-1a over a zero-terminated byte string. Plain C++, no state.
#ifndef VANTREL_KEYS_FNV_HASH_H
#define VANTREL_KEYS_FNV_HASH_H

#include <cstdint>

namespace vtl {

inline std::uint32_t fnv1a32(const char* text) {
    std::uint32_t h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= *p;
        h *= 16777619u;  // wraps modulo 2^32
    }
    return h;
}

}  // namespace vtl

#endif
