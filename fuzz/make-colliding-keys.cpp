// Writes a counts file whose count keys all share one probe start under the
// count map's fixed hash (Murmur3's 64-bit finalizer), for tables of up to
// 2^18 slots: without the switch to a seeded hash, loading it takes time
// quadratic in the number of keys. The keys are ones a store could make: one
// group, "g", and record keys below 2^31.
// Usage: make-colliding-keys <entries> <output file>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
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
    put(1, f);  // G
    put(1, f);  // L
    std::fputc('g', f);
    put(0, f);  // P
    put(entries, f);
    const std::uint64_t mask = (std::uint64_t{1} << 18) - 1;
    std::uint64_t found = 0;
    for (std::uint64_t key = 0; found < entries && key < (std::uint64_t{1} << 31); ++key) {
        if ((mix(key) & mask) != 0) continue;  // group 0: the count key is the key
        put(key, f);
        put(0x3ff0000000000000ULL, f);  // 1.0
        ++found;
    }
    return found == entries && std::fclose(f) == 0 ? 0 : 1;
}
