// cpp_counts_new, cpp_counts_add, cpp_counts_groups, cpp_counts_table,
// cpp_counts_save, cpp_counts_load, cpp_counts_info: R vectors to the counts
// store and back.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "counts/counts_file.h"
#include "counts/counts_store.h"
#include "vtl/error.h"
#include "vtl/interrupt.h"
#include "host/handle.h"
#include "host/protect.h"
#include "host/results.h"
#include "host/routines.h"

namespace {

// The groups of a character vector: R keeps one string object per distinct
// string, so the object stands for its bytes.
const void* group_id(const void* strings, std::size_t i) {
    return static_cast<const SEXP*>(strings)[i];
}
// Takes the length from the string object, so no terminator is searched for. The view borrows R's
// bytes and holds only while that string object is alive; during a batch the group vector keeps it
// so.
std::string_view group_name(const void* string) {
    const SEXP g = static_cast<SEXP>(const_cast<void*>(string));
    return std::string_view(R_CHAR(g), static_cast<std::size_t>(LENGTH(g)));
}

}  // namespace

SEXP cpp_counts_new(int cap) {
    // A missing cap is refused too, since NA_INTEGER is the smallest int; zero is accepted.
    if (cap < 0) throw vtl::Error("cap must be non-negative");
    return host::make_handle<CountsStore>(cap);
}

SEXP cpp_counts_add(SEXP handle, CharacterVector group, IntegerVector key, NumericVector lon,
                    NumericVector lat) {
    host::check_handle_type(handle);
    const R_xlen_t n = group.size();
    if (key.size() != n) throw vtl::Error("group and key differ in length");
    const R_xlen_t m = lon.size();
    // An empty lon means the batch carries no coordinates, and the store then gets null for both
    // pointers. Otherwise lon and lat need one value per record.
    if (m > 0 && (m != n || lat.size() != n))
        throw vtl::Error("lon and lat must match group in length");
    Rcpp::LogicalVector out = host::new_logical(n, 0);
    // Must come before the first-record test below, which reads element 0 of both vectors. An
    // empty batch therefore has only the type of its handle checked.
    if (n == 0) return out;
    // NA_STRING is a single object in R, so a missing group can be found by comparing pointers,
    // without looking at any bytes.
    const CountsStore::GroupSource groups{host::data_of(group), group_id, group_name, NA_STRING};
    const auto* keys = static_cast<const std::int32_t*>(host::data_of(key));
    // Records reach the store in order, so a bad first record is named before
    // the handle is tested.
    if (group_id(groups.groups, 0) == NA_STRING || keys[0] < 0)  // NA_INTEGER is negative
        throw vtl::Error("groups and keys must not be missing");
    CountsStore& store = host::handle_object<CountsStore>(handle);
    const double* x = m > 0 ? static_cast<const double*>(host::data_of(lon)) : nullptr;
    const double* y = m > 0 ? static_cast<const double*>(host::data_of(lat)) : nullptr;
    // Results go straight into the memory of out. The inputs are passed as bare pointers into R
    // vectors, which the arguments of this call keep alive until it returns.
    store.add_batch(static_cast<std::size_t>(n), groups, keys, x, y, LOGICAL(out));
    return out;
}

SEXP cpp_counts_groups(SEXP handle) {
    host::check_handle_type(handle);
    const CountsStore& store = host::handle_object<CountsStore>(handle);
    const std::size_t groups = store.group_count();
    // Only a foreign counts file can hold names or samples that R cannot take.
    const std::size_t int_max = static_cast<std::size_t>(std::numeric_limits<int>::max());
    // Runs over all groups before any R vector is made. The narrowing casts to int further down,
    // for name lengths and pair counts, rely on these limits.
    for (std::size_t g = 0; g < groups; ++g) {
        const std::string& name = store.group_name(g);
        if (std::memchr(name.data(), '\0', name.size()))
            throw vtl::Error("a group name holds a nul byte");
        if (name.size() > int_max) throw vtl::Error("a group name is too long for R");
        if (store.points_of(g).size() > int_max)
            throw vtl::Error("a group holds too many pairs to count in R");
    }
    // R's allocators report failure with a long jump, which would skip C++ destructors, so these
    // calls run inside unwind_protect.
    SEXP names = host::unwind_protect([&]() -> SEXP {
        SEXP v = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(groups)));
        for (std::size_t g = 0; g < groups; ++g) {
            const std::string& name = store.group_name(g);
            // The explicit length means the stored name needs no terminator. CE_NATIVE labels the
            // bytes as native encoding and converts nothing.
            SET_STRING_ELT(v, static_cast<R_xlen_t>(g),
                           Rf_mkCharLenCE(name.data(), static_cast<int>(name.size()), CE_NATIVE));
        }
        UNPROTECT(1);
        return v;
    });
    // The vector comes back no longer protected, so it has to be wrapped here, before the next
    // allocation can trigger a collection.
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
        if (i % vtl::poll_stride == 0) vtl::poll_interrupt();
        // The high half of the count key is the zero-based group id and the low half the key. For
        // example, 8589934599 is 2 << 32 | 7, which gives group 3, counted from one as R does, and
        // key 7.
        const std::uint64_t ck = rows[static_cast<std::size_t>(i)].key;
        // Wraps like the 32-bit halves themselves; only keys from a foreign
        // file reach the top bit.
        g[i] = vtl::signed_half(static_cast<std::uint32_t>((ck >> 32) + 1));
        k[i] = vtl::signed_half(static_cast<std::uint32_t>(ck));
        c[i] = rows[static_cast<std::size_t>(i)].count;
    }
    return host::named_list({{"group", group}, {"key", key}, {"count", count}});
}

SEXP cpp_counts_info(SEXP handle) {
    host::check_handle_type(handle);
    const CountsStore& store = host::handle_object<CountsStore>(handle);
    // Sizes are returned as doubles because an R integer ends at 2147483647, while a double is
    // exact for whole numbers up to 2^53.
    const auto scalar = [](double v) -> SEXP { return host::new_double(1, v); };
    Rcpp::NumericVector cap = scalar(store.pair_cap());
    Rcpp::NumericVector groups = scalar(static_cast<double>(store.group_count()));
    Rcpp::NumericVector entries = scalar(static_cast<double>(store.count_map().size()));
    Rcpp::NumericVector records = scalar(store.record_count());
    return host::named_list(
        {{"cap", cap}, {"groups", groups}, {"entries", entries}, {"records", records}});
}

void cpp_counts_save(SEXP handle, std::string path) {
    host::check_handle_type(handle);
    const CountsStore& store = host::handle_object<CountsStore>(handle);
    vtl::save_counts_file(store, path);
}

// Makes a new store with its own handle instead of filling an existing one. Its cap is the one
// stored in the file.
SEXP cpp_counts_load(std::string path) {
    // Built completely before it gets a handle: a failed load leaves nothing.
    return host::make_handle<CountsStore>(vtl::load_counts_file(path));
}
