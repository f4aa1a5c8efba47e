// The floor for cpp_seen_mark: the same open-addressing probe (16-byte slots
// holding the fingerprint, start slot from the same hash, linear probing, the
// same look-ahead) as a bare loop over a plain array of fingerprints, into a
// table made at its final size in the same way (on Linux a fresh mapping on
// 2 MiB pages): no R vectors, no growth, no checks.
#include <Rcpp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "keys/seen_set.h"

namespace {

struct Slot {
    std::uint64_t hi;  // top bit set when the slot is used
    std::uint64_t lo;
};

struct BareLoop {
    std::vector<SeenSet::Fingerprint> keys;
    std::vector<int> seen;
    void* block = nullptr;
    std::size_t mapped = 0;  // bytes mapped at block; 0 when from calloc
    Slot* slots = nullptr;
    std::size_t mask = 0;
    int shift = 64;
    void release() {
#if defined(__linux__)
        if (mapped) munmap(block, mapped);
        else
#endif
            std::free(block);
        block = nullptr;
        mapped = 0;
    }
    ~BareLoop() { release(); }
};

// The probe, its look-ahead `ahead` records (0: none) and the insertion of
// new fingerprints; the number already held.
double run(BareLoop& b, int ahead) {
    const std::size_t n = b.keys.size(), d = static_cast<std::size_t>(ahead);
    const SeenSet::Fingerprint* k = b.keys.data();
    Slot* slots = b.slots;
    const std::size_t mask = b.mask;
    const int shift = b.shift;
    auto first = [&](std::size_t i) {
        return static_cast<std::size_t>((SeenSet::hash_of(k[i]) * 0x9e3779b97f4a7c15ULL) >> shift);
    };
    int* seen = b.seen.data();
    std::size_t held = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (d && i + d < n) __builtin_prefetch(slots + first(i + d));
        const std::uint64_t key = k[i].hi | std::uint64_t{1} << 63, lo = k[i].lo;
        std::size_t j = first(i);
        while (!(slots[j].hi == key && slots[j].lo == lo) && slots[j].hi != 0) j = (j + 1) & mask;
        const bool found = slots[j].hi != 0;
        if (!found) slots[j] = Slot{key, lo};
        seen[i] = found;
        held += found;
    }
    return static_cast<double>(held);
}

}  // namespace

// The fingerprints of h1 .. h4 in a plain array, and room for their table.
// [[Rcpp::export]]
SEXP bare_loop_new(Rcpp::IntegerVector h1, Rcpp::IntegerVector h2, Rcpp::IntegerVector h3,
                   Rcpp::IntegerVector h4) {
    auto* b = new BareLoop;
    const std::size_t n = h1.size();
    b->keys.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        b->keys[i] = SeenSet::fingerprint(h1[i], h2[i], h3[i], h4[i]);
    b->seen.resize(n);
    return Rcpp::XPtr<BareLoop>(b, true);
}

// A new empty table, at most half full once every fingerprint is in, then
// the loop.
// [[Rcpp::export]]
double bare_loop_fresh(SEXP ptr, int ahead) {
    Rcpp::XPtr<BareLoop> b(ptr);
    b->release();
    std::size_t count = 16;
    while (count < 2 * b->keys.size()) count *= 2;
    const std::size_t bytes = count * sizeof(Slot), huge_page = std::size_t{2} << 20;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= huge_page) {
        void* m = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) Rcpp::stop("out of memory");
        b->block = m;
        b->mapped = bytes + huge_page;
        b->slots = reinterpret_cast<Slot*>((reinterpret_cast<std::uintptr_t>(m) + huge_page - 1) &
                                           ~std::uintptr_t{huge_page - 1});
        madvise(b->slots, bytes, MADV_HUGEPAGE);
    }
#endif
    if (!b->block) {
        b->block = std::calloc(bytes + 64, 1);
        if (!b->block) Rcpp::stop("out of memory");
        b->slots = reinterpret_cast<Slot*>((reinterpret_cast<std::uintptr_t>(b->block) + 63) &
                                           ~std::uintptr_t{63});
    }
    b->mask = count - 1;
    b->shift = 64;
    for (std::size_t c = count; c > 1; c >>= 1) --b->shift;
    return run(*b, ahead);
}

// The loop again over the table the last fresh run left.
// [[Rcpp::export]]
double bare_loop_again(SEXP ptr, int ahead) {
    Rcpp::XPtr<BareLoop> b(ptr);
    if (!b->slots) Rcpp::stop("no table yet");
    return run(*b, ahead);
}
