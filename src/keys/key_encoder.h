// The byte encoding of one record key, and its fingerprint.
//
// A key is the row's values, column by column, each written as a one-letter
// tag and its bytes, with no separator (the tags keep it unambiguous):
//   'i' + 4 bytes  integer or logical, little-endian two's complement (NA too)
//   'd' + 8 bytes  double, little-endian IEEE binary64, -0.0 written as +0.0
//   'A'            double, R's NA          'N'  double, any other NaN
//   's' + 4 + L    string: byte length L little-endian, then its UTF-8 bytes
//   'S'            NA string
// Every multi-byte field is written byte by byte, so the encoding (and every
// hash of it) is the same on every host. The caller tells R's NA from other
// NaNs and hands strings over already in UTF-8; this class knows nothing of R.
//
// The buffer is reused across rows: clear() keeps its storage. One encoder
// per thread.
#ifndef VANTREL_KEYS_KEY_ENCODER_H
#define VANTREL_KEYS_KEY_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "keys/murmur_hash.h"

namespace vtl {

class KeyEncoder {
public:
    void clear() noexcept { size_ = 0; }

    void add_integer(std::int32_t value) {
        unsigned char* p = extend(5);
        p[0] = 'i';
        put_le32(p + 1, static_cast<std::uint32_t>(value));
    }

    // Any NaN is written as 'N'; R's NA goes through add_double_na().
    void add_double(double value) {
        if (value != value) {
            *extend(1) = 'N';
            return;
        }
        if (value == 0) value = 0.0;  // -0.0 and +0.0 encode alike
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);  // the IEEE bit pattern
        unsigned char* p = extend(9);
        p[0] = 'd';
        put_le32(p + 1, static_cast<std::uint32_t>(bits));
        put_le32(p + 5, static_cast<std::uint32_t>(bits >> 32));
    }

    void add_double_na() { *extend(1) = 'A'; }

    void add_string_na() { *extend(1) = 'S'; }

    // `bytes` is the UTF-8 form of the string, `length` its byte count.
    void add_string(const char* bytes, std::uint32_t length) {
        unsigned char* p = extend(5 + static_cast<std::size_t>(length));
        p[0] = 's';
        put_le32(p + 1, length);
        if (length) std::memcpy(p + 5, bytes, length);
    }

    const unsigned char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return size_; }

private:
    static void put_le32(unsigned char* p, std::uint32_t v) {
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
        p[2] = static_cast<unsigned char>(v >> 16);
        p[3] = static_cast<unsigned char>(v >> 24);
    }

    // Room for `count` more bytes at the end; returns where they go.
    unsigned char* extend(std::size_t count) {
        const std::size_t need = size_ + count;
        if (need > bytes_.size()) bytes_.resize(need > 2 * bytes_.size() ? need : 2 * bytes_.size());
        unsigned char* p = bytes_.data() + size_;
        size_ = need;
        return p;
    }

    std::vector<unsigned char> bytes_;
    std::size_t size_ = 0;  // bytes of the current key; bytes_.size() is the capacity
};

// Fingerprint of an encoded key: four 31-bit slices of two MurmurHash64A
// values A and B (seeds below); bits 62 and 63 of each are dropped.
//   h1 = A bits 31..61, h2 = A bits 0..30, h3 = B bits 31..61, h4 = B bits 0..30
// Each lies in 0 .. 2^31 - 1.
struct KeyFingerprint {
    std::int32_t h1, h2, h3, h4;
};

constexpr std::uint64_t key_seed_a = 0x8445d61a4e774912ULL;
constexpr std::uint64_t key_seed_b = 0x3c6ef372fe94f82bULL;

inline KeyFingerprint key_fingerprint(const unsigned char* bytes, std::size_t length) {
    const HashPair h = murmur64a_pair(bytes, length, key_seed_a, key_seed_b);
    auto slice = [](std::uint64_t x) { return static_cast<std::int32_t>(x & 0x7fffffffu); };
    return {slice(h.a >> 31), slice(h.a), slice(h.b >> 31), slice(h.b)};
}

}  // namespace vtl

#endif
