// libFuzzer target for the counts file reader (make fuzz).
//
// Any bytes must end in a store or in vtl::Error: never a crash, a hang, or
// an allocation out of proportion to the input. Each input is read twice,
// from a seekable stream (size known) and from a stream that cannot seek
// (storage grows as bytes arrive); both must agree. A store that loads holds
// counts of its own groups only, is written back and read again and must
// come back equal, and takes one more record of each group.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "counts/counts_file.h"
#include "vtl/error.h"

namespace {

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

ssize_t read_bytes(void* cookie, char* out, std::size_t n) {
    auto* b = static_cast<Bytes*>(cookie);
    const std::size_t take = n < b->size - b->pos ? n : b->size - b->pos;
    std::memcpy(out, b->data + b->pos, take);
    b->pos += take;
    return static_cast<ssize_t>(take);
}

// Every count belongs to a group of the store.
bool counts_of_own_groups(const CountsStore& store) {
    bool own = true;
    store.count_map().for_each([&](std::uint64_t key, double) {
        if (key >> 32 >= store.group_count()) own = false;
    });
    return own;
}

std::optional<CountsStore> read_from(std::FILE* file) {
    if (!file) std::abort();
    std::optional<CountsStore> store;
    try {
        store.emplace(vtl::read_counts(file, "input"));
    } catch (const vtl::Error&) {
    }
    std::fclose(file);
    return store;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_store(const CountsStore& a, const CountsStore& b) {
    if (a.pair_cap() != b.pair_cap() || a.group_count() != b.group_count()) return false;
    for (std::size_t g = 0; g < a.group_count(); ++g) {
        if (a.group_name(g) != b.group_name(g)) return false;
        const auto& pa = a.points_of(g);
        const auto& pb = b.points_of(g);
        if (pa.size() != pb.size()) return false;
        for (std::size_t i = 0; i < pa.size(); ++i)
            if (!same_bits(pa[i].lon, pb[i].lon) || !same_bits(pa[i].lat, pb[i].lat)) return false;
    }
    if (a.count_map().size() != b.count_map().size()) return false;
    bool same = true;
    a.count_map().for_each([&](std::uint64_t key, double count) {
        const double* other = b.count_map().find(key);
        if (!other || !same_bits(*other, count)) same = false;
    });
    return same;
}

// One more record of each group and of a new group counts each of them once
// more, through the plain-views batch.
bool adds_one_each(CountsStore& store) {
    const std::string fresh = "\x01fresh group";
    std::vector<std::string_view> names;
    for (std::size_t g = 0; g < store.group_count(); ++g) {
        if (store.group_name(g) == fresh) return true;  // the file took the name
        names.push_back(store.group_name(g));
    }
    names.push_back(fresh);
    const std::int32_t key = 7;
    std::vector<std::optional<double>> before;
    for (std::size_t g = 0; g < names.size(); ++g) {
        const double* c = store.count_map().find(CountsStore::count_key(static_cast<std::int32_t>(g), key));
        before.push_back(c ? std::optional<double>(*c) : std::nullopt);
    }
    const std::vector<std::int32_t> keys(names.size(), key);
    std::vector<int> is_new(names.size(), 0);
    store.add_batch(names.size(), names.data(), keys.data(), nullptr, nullptr, is_new.data());
    if (store.group_count() != names.size()) return false;
    for (std::size_t g = 0; g < names.size(); ++g) {
        const double* c = store.count_map().find(CountsStore::count_key(static_cast<std::int32_t>(g), key));
        const double want = before[g] ? *before[g] + 1.0 : 1.0;
        if (!c || is_new[g] != (before[g] ? 0 : 1) || !same_bits(*c, want)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes unseekable{data, size, 0};
    cookie_io_functions_t io{};
    io.read = read_bytes;
    std::optional<CountsStore> streamed = read_from(fopencookie(&unseekable, "rb", io));
    if (size == 0) {  // fmemopen refuses an empty buffer
        if (streamed) std::abort();
        return 0;
    }
    std::optional<CountsStore> store =
        read_from(fmemopen(const_cast<std::uint8_t*>(data), size, "rb"));
    if (streamed.has_value() != store.has_value()) std::abort();
    if (!store) return 0;
    if (!same_store(*store, *streamed) || !counts_of_own_groups(*store)) std::abort();

    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (!out) std::abort();
    const bool written = vtl::write_counts(*store, out);
    std::fclose(out);
    if (!written) std::abort();
    std::optional<CountsStore> again = read_from(fmemopen(buffer, length, "rb"));
    std::free(buffer);
    if (!again || !same_store(*store, *again)) std::abort();
    if (!adds_one_each(*store)) std::abort();
    return 0;
}
