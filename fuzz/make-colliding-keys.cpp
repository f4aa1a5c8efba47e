// Writes a counts file whose count keys all share one probe start under the
// count map's fixed hash (Murmur3's 64-bit finalizer), for tables of up to
// 2^30 slots: without the switch to a seeded hash, loading it takes time
// quadratic in the number of keys.
// Usage: make-colliding-keys <entries> <output file>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::uint64_t inverse(std::uint64_t a) {  // of an odd number, mod 2^64
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}

std::uint64_t unmix(std::uint64_t k) {
    k ^= k >> 33;
    k *= inverse(0xc4ceb9fe1a85ec53ULL);
    k ^= k >> 33;
    k *= inverse(0xff51afd7ed558ccdULL);
    k ^= k >> 33;
    return k;
}

void put(std::uint64_t v, std::FILE* f) {
    for (int i = 0; i < 8; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xffu), f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::uint64_t entries = std::strtoull(argv[1], nullptr, 10);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 1;
    std::fwrite("VTLNT001", 1, 8, f);
    put(0, f);  // cap
    put(0, f);  // G
    put(entries, f);
    for (std::uint64_t j = 1; j <= entries; ++j) {
        put(unmix(j << 30), f);
        put(0x3ff0000000000000ULL, f);  // 1.0
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
