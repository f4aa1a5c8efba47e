// Reference loops for the key hashing benchmark: the encoded keys of a table
// laid end to end, and bare MurmurHash64A loops over exactly those bytes.
#include <Rcpp.h>

#include <cstdint>
#include <cstring>

#include "keys/key_encoder.h"
#include "keys/murmur_hash.h"

// Encodes every row of `columns` (integer, double or ASCII character columns
// without NA) and returns list(bytes, start): row i is bytes[start[i] .. start[i+1]).
// [[Rcpp::export]]
Rcpp::List encode_rows(Rcpp::List columns) {
    const R_xlen_t n = Rf_xlength(columns[0]);
    vtl::KeyEncoder key;
    std::vector<unsigned char> all;
    Rcpp::NumericVector start(n + 1);
    for (R_xlen_t i = 0; i < n; ++i) {
        key.clear();
        for (R_xlen_t k = 0; k < columns.size(); ++k) {
            SEXP x = columns[k];
            switch (TYPEOF(x)) {
            case INTSXP: key.add_integer(INTEGER(x)[i]); break;
            case REALSXP: key.add_double(REAL(x)[i]); break;
            default: {
                SEXP s = STRING_ELT(x, i);
                key.add_string(CHAR(s), static_cast<std::uint32_t>(LENGTH(s)));
            }
            }
        }
        all.insert(all.end(), key.data(), key.data() + key.size());
        start[i + 1] = static_cast<double>(all.size());
    }
    Rcpp::RawVector bytes(all.size());
    if (!all.empty()) std::memcpy(RAW(bytes), all.data(), all.size());
    return Rcpp::List::create(bytes, start);
}

namespace {

// Applies `hash(bytes, len)` to every row and folds the results into a checksum.
template <class Hash>
double hash_rows(const Rcpp::RawVector& bytes, const Rcpp::NumericVector& start, Hash hash) {
    const unsigned char* b = RAW(bytes);
    std::uint64_t sum = 0;
    for (R_xlen_t i = 0; i + 1 < start.size(); ++i) {
        const std::size_t from = static_cast<std::size_t>(start[i]);
        sum += hash(b + from, static_cast<std::size_t>(start[i + 1]) - from);
    }
    return static_cast<double>(sum >> 11);
}

}  // namespace

// Both seeds, one murmur64a pass each per row.
// [[Rcpp::export]]
double murmur_two_passes(Rcpp::RawVector bytes, Rcpp::NumericVector start) {
    return hash_rows(bytes, start, [](const unsigned char* p, std::size_t len) {
        return vtl::murmur64a(p, len, vtl::key_seed_a) ^ vtl::murmur64a(p, len, vtl::key_seed_b);
    });
}

// Both seeds in one fused pass per row (what cpp_key_hash uses).
// [[Rcpp::export]]
double murmur_fused(Rcpp::RawVector bytes, Rcpp::NumericVector start) {
    return hash_rows(bytes, start, [](const unsigned char* p, std::size_t len) {
        const vtl::HashPair h = vtl::murmur64a_pair(p, len, vtl::key_seed_a, vtl::key_seed_b);
        return h.a ^ h.b;
    });
}
