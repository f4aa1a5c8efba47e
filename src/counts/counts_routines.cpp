// cpp_counts_new, cpp_counts_add, cpp_counts_groups, cpp_counts_table,
// cpp_counts_save, cpp_counts_load: R vectors to the counts store and back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "counts/counts_file.h"
#include "counts/counts_store.h"
#include "vtl/error.h"
#include "host/handle.h"
#include "host/results.h"
#include "host/routines.h"

namespace {

// Group ids of the R strings met so far in one call, by the address of the
// string object: direct-mapped, a newer string takes the slot of an older one.
// R keeps one object per distinct string and the group vector keeps them
// alive for the whole call, so an address always stands for the same bytes
// and a hit needs no hashing of the name.
class StringIds {
public:
    explicit StringIds(R_xlen_t records) {
        std::size_t size = 16;
        while (size < max_size && static_cast<R_xlen_t>(size) < records) size *= 2;
        strings_.assign(size, nullptr);
        ids_.assign(size, -1);
        shift_ = 64;
        for (std::size_t s = size; s > 1; s /= 2) --shift_;
    }

    std::int32_t& slot_for(SEXP string, bool& hit) {
        const std::size_t i = slot(string);
        hit = strings_[i] == string;
        strings_[i] = string;
        return ids_[i];
    }

private:
    static constexpr std::size_t max_size = 4096;
    std::size_t slot(SEXP string) const {
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(string));
        return static_cast<std::size_t>(((address >> 3) * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    std::vector<SEXP> strings_;
    std::vector<std::int32_t> ids_;
    int shift_;
};

}  // namespace

SEXP cpp_counts_new(int cap) {
    if (cap < 0) throw vtl::Error("cap must be non-negative");
    return host::make_handle<CountsStore>(cap);
}

SEXP cpp_counts_add(SEXP handle, CharacterVector group, IntegerVector key, NumericVector lon,
                    NumericVector lat) {
    host::check_handle_type(handle);
    const R_xlen_t n = group.size();
    if (key.size() != n) throw vtl::Error("group and key differ in length");
    const R_xlen_t m = lon.size();
    if (m > 0 && (m != n || lat.size() != n))
        throw vtl::Error("lon and lat must match group in length");
    Rcpp::LogicalVector out = host::new_logical(n, 0);

    const SEXP* names = STRING_PTR_RO(group);
    const int* keys = INTEGER(key);
    const double* x = m > 0 ? REAL(lon) : nullptr;
    const double* y = m > 0 ? REAL(lat) : nullptr;
    int* is_new = LOGICAL(out);

    // Records go in blocks: first every record of the block is checked and
    // its group found (groups are created in record order, as one by one),
    // then the block's counts are added with look-ahead and its pairs
    // sampled. A failing record ends the block there, so exactly the records
    // before it are applied when the error is raised.
    constexpr R_xlen_t block = 4096;
    std::vector<std::uint64_t> count_keys(static_cast<std::size_t>(std::min(n, block)));
    CountsStore* store = nullptr;  // validity-tested when the first record reaches it
    SEXP previous = nullptr;       // group string of the previous record
    std::int32_t previous_id = -1;
    StringIds seen(n);
    for (R_xlen_t start = 0; start < n; start += block) {
        const R_xlen_t end = std::min(n, start + block);
        R_xlen_t stop = end;
        for (R_xlen_t i = start; i < end; ++i) {
            const SEXP g = names[i];
            if (g == NA_STRING || keys[i] < 0) {  // NA_INTEGER is negative
                stop = i;
                break;
            }
            if (!store) store = &host::handle_object<CountsStore>(handle);
            // R keeps one string object per distinct string: the same object
            // is the same group without a lookup.
            if (g != previous) {
                bool hit = false;
                std::int32_t& id = seen.slot_for(g, hit);
                if (!hit)
                    id = store->intern_group(
                        std::string_view(R_CHAR(g), static_cast<std::size_t>(LENGTH(g))));
                previous_id = id;
                previous = g;
            }
            count_keys[static_cast<std::size_t>(i - start)] =
                CountsStore::count_key(previous_id, keys[i]);
        }
        if (store) {
            const auto applied = static_cast<std::size_t>(stop - start);
            store->add_records(count_keys.data(), applied, is_new + start);
            if (m > 0)
                for (R_xlen_t i = start; i < stop; ++i)
                    store->sample_pair(
                        static_cast<std::int32_t>(count_keys[static_cast<std::size_t>(i - start)] >> 32),
                        x[i], y[i]);
        }
        if (stop < end) throw vtl::Error("groups and keys must not be missing");
    }
    return out;
}

SEXP cpp_counts_groups(SEXP handle) {
    host::check_handle_type(handle);
    const CountsStore& store = host::handle_object<CountsStore>(handle);
    const std::size_t groups = store.group_count();
    // Only a foreign counts file can hold names or samples that R cannot take.
    const std::size_t int_max = static_cast<std::size_t>(std::numeric_limits<int>::max());
    for (std::size_t g = 0; g < groups; ++g) {
        const std::string& name = store.group_name(g);
        if (std::memchr(name.data(), '\0', name.size()))
            throw vtl::Error("a group name holds a nul byte");
        if (name.size() > int_max) throw vtl::Error("a group name is too long for R");
        if (store.points_of(g).size() > int_max)
            throw vtl::Error("a group holds too many pairs to count in R");
    }
    SEXP names = Rcpp::unwindProtect([&]() -> SEXP {
        SEXP v = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(groups)));
        for (std::size_t g = 0; g < groups; ++g) {
            const std::string& name = store.group_name(g);
            SET_STRING_ELT(v, static_cast<R_xlen_t>(g),
                           Rf_mkCharLenCE(name.data(), static_cast<int>(name.size()), CE_NATIVE));
        }
        UNPROTECT(1);
        return v;
    });
    Rcpp::CharacterVector name_vector(names);
    Rcpp::IntegerVector points = host::new_integer(static_cast<R_xlen_t>(groups), 0);
    int* p = INTEGER(points);
    for (std::size_t g = 0; g < groups; ++g) p[g] = static_cast<int>(store.points_of(g).size());
    return host::named_list({{"name", name_vector}, {"points", points}});
}

SEXP cpp_counts_table(SEXP handle) {
    host::check_handle_type(handle);
    const CountsStore& store = host::handle_object<CountsStore>(handle);
    const std::vector<vtl::CountMap::Entry> rows = store.count_map().sorted_entries();
    const auto n = static_cast<R_xlen_t>(rows.size());
    Rcpp::IntegerVector group = host::new_integer(n, 0);
    Rcpp::IntegerVector key = host::new_integer(n, 0);
    Rcpp::NumericVector count = host::new_double(n, 0.0);
    int* g = INTEGER(group);
    int* k = INTEGER(key);
    double* c = REAL(count);
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::uint64_t ck = rows[static_cast<std::size_t>(i)].key;
        // Wraps like the 32-bit halves themselves; only keys from a foreign
        // file reach the top bit.
        g[i] = vtl::signed_half(static_cast<std::uint32_t>((ck >> 32) + 1));
        k[i] = vtl::signed_half(static_cast<std::uint32_t>(ck));
        c[i] = rows[static_cast<std::size_t>(i)].count;
    }
    return host::named_list({{"group", group}, {"key", key}, {"count", count}});
}

void cpp_counts_save(SEXP handle, std::string path) {
    host::check_handle_type(handle);
    const CountsStore& store = host::handle_object<CountsStore>(handle);
    vtl::save_counts_file(store, path);
}

SEXP cpp_counts_load(std::string path) {
    // Built completely before it gets a handle: a failed load leaves nothing.
    return host::make_handle<CountsStore>(vtl::load_counts_file(path));
}
