// R result objects for the routine adapters, allocated through
// host/protect.h: a failed allocation reaches the frame as a C++ exception,
// so the C++ objects of the call are released before the error continues in
// R. Calling thread only.
#ifndef VANTREL_HOST_RESULTS_H
#define VANTREL_HOST_RESULTS_H

#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "host/protect.h"

namespace host {

inline Rcpp::LogicalVector new_logical(R_xlen_t n, int fill) {
    Rcpp::LogicalVector v = new_vector<LGLSXP>(n);
    std::fill(LOGICAL(v), LOGICAL(v) + n, fill);
    return v;
}

inline Rcpp::IntegerVector new_integer(R_xlen_t n, int fill) {
    Rcpp::IntegerVector v = new_vector<INTSXP>(n);
    std::fill(INTEGER(v), INTEGER(v) + n, fill);
    return v;
}

inline Rcpp::NumericVector new_double(R_xlen_t n, double fill) {
    Rcpp::NumericVector v = new_vector<REALSXP>(n);
    std::fill(REAL(v), REAL(v) + n, fill);
    return v;
}

// A list of the given elements under the given names, in order.
inline Rcpp::List named_list(std::initializer_list<std::pair<const char*, SEXP>> items) {
    SEXP list = unwind_protect([&]() -> SEXP {
        const R_xlen_t n = static_cast<R_xlen_t>(items.size());
        SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
        R_xlen_t i = 0;
        for (const auto& item : items) {
            SET_VECTOR_ELT(out, i, item.second);
            SET_STRING_ELT(names, i, Rf_mkChar(item.first));
            ++i;
        }
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
    return Rcpp::List(list);
}

}  // namespace host

#endif
