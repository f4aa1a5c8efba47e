// cpp_hash_strings, cpp_key_hash, cpp_seen_*: R vectors in,
// plain values to the key encoder, the hashes and the seen set, R vectors out.
#include <cstdint>
#include <string_view>
#include <vector>

#include "vtl/error.h"
#include "vtl/interrupt.h"
#include "host/handle.h"
#include "host/protect.h"
#include "host/results.h"
#include "host/routines.h"
#include "keys/fnv_hash.h"
#include "keys/key_encoder.h"
#include "keys/prefetch.h"
#include "keys/seen_set.h"

namespace {

// Appends the UTF-8 form of the non-NA string `text`. Translated text lives
// in R's transient stack: released per string, so that a long column of
// such strings does not pile up.
void add_utf8(vtl::KeyEncoder& key, SEXP text) {
    const void* top = vmaxget();
    const std::string_view utf8 = host::utf8_text(text);
    key.add_string(utf8.data(), static_cast<std::uint32_t>(utf8.size()));
    vmaxset(top);
}

struct KeyColumn {
    enum Kind { integer, real, string } kind;
    const void* data;
};

KeyColumn key_column(SEXP x) {
    switch (TYPEOF(x)) {
    case INTSXP:
    case LGLSXP:
        return {KeyColumn::integer, host::data_of(x)};
    case REALSXP:
        return {KeyColumn::real, host::data_of(x)};
    case STRSXP:
        return {KeyColumn::string, host::data_of(x)};
    default:
        throw vtl::Error("key columns must be numeric, integer, logical or character");
    }
}

void add_value(vtl::KeyEncoder& key, const KeyColumn& column, R_xlen_t row) {
    switch (column.kind) {
    case KeyColumn::integer:
        key.add_integer(static_cast<const int*>(column.data)[row]);
        break;
    case KeyColumn::real: {
        const double v = static_cast<const double*>(column.data)[row];
        if (ISNAN(v) && R_IsNA(v))
            key.add_double_na();
        else
            key.add_double(v);
        break;
    }
    case KeyColumn::string: {
        SEXP text = static_cast<const SEXP*>(column.data)[row];
        if (text == NA_STRING)
            key.add_string_na();
        else
            add_utf8(key, text);
        break;
    }
    }
}

}  // namespace

SEXP cpp_hash_strings(CharacterVector x) {
    const R_xlen_t n = x.size();
    IntegerVector out = host::new_vector<INTSXP>(n);
    if (n == 0) return out;
    const SEXP* strings = host::strings_of(x);
    int* h = INTEGER(out);
    for (R_xlen_t i = 0; i < n; ++i)
        h[i] = strings[i] == NA_STRING
                   ? NA_INTEGER
                   : static_cast<int>(vtl::fnv1a32(R_CHAR(strings[i])) & 0x7fffffffu);
    return out;
}

SEXP cpp_key_hash(List columns) {
    const R_xlen_t ncol = columns.size();
    if (ncol == 0) throw vtl::Error("no key columns");
    const R_xlen_t n = Rf_xlength(VECTOR_ELT(columns, 0));
    for (R_xlen_t k = 1; k < ncol; ++k)
        if (Rf_xlength(VECTOR_ELT(columns, k)) != n)
            throw vtl::Error("key columns differ in length");
    // Column types matter only once a row is encoded: with no rows, any go.
    std::vector<KeyColumn> key_columns;
    if (n > 0) {
        key_columns.reserve(static_cast<std::size_t>(ncol));
        for (R_xlen_t k = 0; k < ncol; ++k) key_columns.push_back(key_column(VECTOR_ELT(columns, k)));
    }
    IntegerVector h1 = host::new_vector<INTSXP>(n), h2 = host::new_vector<INTSXP>(n),
                  h3 = host::new_vector<INTSXP>(n), h4 = host::new_vector<INTSXP>(n);
    int *p1 = INTEGER(h1), *p2 = INTEGER(h2), *p3 = INTEGER(h3), *p4 = INTEGER(h4);
    // The strings of a column lie scattered over R's heap: ask for those of
    // rows a little ahead while this row is encoded.
    std::vector<const SEXP*> string_columns;
    for (const KeyColumn& column : key_columns)
        if (column.kind == KeyColumn::string) string_columns.push_back(static_cast<const SEXP*>(column.data));
    constexpr R_xlen_t ahead = 8;
    vtl::KeyEncoder key;
    for (R_xlen_t i = 0; i < n; ++i) {
        // A row costs tens of nanoseconds, microseconds when its text is long.
        if (i % vtl::poll_stride == 0) vtl::poll_interrupt();
        if (i + ahead < n)
            for (const SEXP* strings : string_columns) {
                const char* text = reinterpret_cast<const char*>(strings[i + ahead]);
                vtl::prefetch(text);
                vtl::prefetch(text + 64);
            }
        key.clear();
        for (const KeyColumn& column : key_columns) add_value(key, column, i);
        const vtl::KeyFingerprint f = vtl::key_fingerprint(key.data(), key.size());
        p1[i] = f.h1;
        p2[i] = f.h2;
        p3[i] = f.h3;
        p4[i] = f.h4;
    }
    return host::named_list({{"h1", h1}, {"h2", h2}, {"h3", h3}, {"h4", h4}});
}

SEXP cpp_seen_new() { return host::make_handle<SeenSet>(); }

namespace {

// One logical per record of a batch of fingerprints, from `op(set, h1, h2,
// h3, h4, n, out)` on the set of `handle`. The arrays are checked before any
// record reaches the set, so that a refused call touches none.
template <class Op>
SEXP each_fingerprint(SEXP handle, IntegerVector h1, IntegerVector h2, IntegerVector h3,
                      IntegerVector h4, Op op) {
    host::check_handle_type(handle);
    const R_xlen_t n = h1.size();
    if (h2.size() < n) throw vtl::Error("h2 is shorter than h1");
    if (h3.size() < n) throw vtl::Error("h3 is shorter than h1");
    if (h4.size() < n) throw vtl::Error("h4 is shorter than h1");
    Rcpp::LogicalVector out = host::new_logical(n, 0);
    if (n == 0) return out;
    // The address cannot change during the call, so one test covers every record.
    SeenSet& set = host::handle_object<SeenSet>(handle);
    op(set, static_cast<const std::uint32_t*>(host::data_of(h1)),
       static_cast<const std::uint32_t*>(host::data_of(h2)),
       static_cast<const std::uint32_t*>(host::data_of(h3)),
       static_cast<const std::uint32_t*>(host::data_of(h4)), static_cast<std::size_t>(n),
       LOGICAL(out));
    return out;
}

}  // namespace

SEXP cpp_seen_mark(SEXP handle, IntegerVector h1, IntegerVector h2, IntegerVector h3,
                   IntegerVector h4) {
    return each_fingerprint(handle, h1, h2, h3, h4,
                            [](SeenSet& set, const std::uint32_t* a, const std::uint32_t* b,
                               const std::uint32_t* c, const std::uint32_t* d, std::size_t n,
                               int* out) { set.mark_each(a, b, c, d, n, out); });
}

SEXP cpp_seen_contains(SEXP handle, IntegerVector h1, IntegerVector h2, IntegerVector h3,
                       IntegerVector h4) {
    return each_fingerprint(handle, h1, h2, h3, h4,
                            [](const SeenSet& set, const std::uint32_t* a, const std::uint32_t* b,
                               const std::uint32_t* c, const std::uint32_t* d, std::size_t n,
                               int* out) { set.contains_each(a, b, c, d, n, out); });
}

SEXP cpp_seen_merge(SEXP handle, SEXP other) {
    host::check_handle_type(handle);
    host::check_handle_type(other);
    host::handle_object<SeenSet>(handle).merge(host::handle_object<SeenSet>(other));
    return R_NilValue;
}

// The set itself is the one count of its fingerprints: nothing in R mirrors it.
SEXP cpp_seen_size(SEXP handle) {
    host::check_handle_type(handle);
    const SeenSet& set = host::handle_object<SeenSet>(handle);
    return host::new_double(1, static_cast<double>(set.size()));
}
