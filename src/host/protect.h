// R calls that may jump, made safe for C++ frames: protected allocation and
// the data of vectors, strings included. R reports a failure (an exhausted
// allocation, an error inside ALTREP or a translation) by a longjmp, which
// would skip the destructors of the C++ objects of a call; these helpers turn
// it into Rcpp's unwind exception, which the call frame (host/frame.h)
// resumes as the R error once those objects are gone. Calling thread only.
#ifndef VANTREL_HOST_PROTECT_H
#define VANTREL_HOST_PROTECT_H

#include <Rcpp.h>

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace host {

// Runs `body`, which calls into R, and returns what it returns. `body` must
// own nothing that needs destroying: a jump out of R leaves it at once.
template <class Body>
auto unwind_protect(Body&& body) -> decltype(body()) {
    using B = std::remove_reference_t<Body>;
    using Out = decltype(body());
    if constexpr (std::is_void_v<Out>) {
        Rcpp::unwindProtect(
            [](void* b) -> SEXP {
                (*static_cast<B*>(b))();
                return R_NilValue;
            },
            static_cast<void*>(&body));
    } else {
        Out out{};
        auto run = [&] { out = body(); };
        unwind_protect(run);
        return out;
    }
}

// An R vector of `n` elements of type RTYPE (not filled).
template <int RTYPE>
Rcpp::Vector<RTYPE> new_vector(R_xlen_t n) {
    return Rcpp::Vector<RTYPE>(unwind_protect([n] { return Rf_allocVector(RTYPE, n); }));
}

// The data of any vector; for an ALTREP vector R may allocate to give it.
inline const void* data_of(SEXP x) {
    return unwind_protect([x] { return DATAPTR_RO(x); });
}

// The elements of a character vector (CHARSXPs, NA_STRING for NA).
inline const SEXP* strings_of(SEXP x) { return static_cast<const SEXP*>(data_of(x)); }

// The text of a non-NA string in UTF-8. ASCII and UTF-8 text is the string's
// own; other text is translated into R's transient stack, so a long loop
// over such strings releases it (vmaxget() before, vmaxset() after each).
inline std::string_view utf8_text(SEXP text) {
    const char* bytes = R_CHAR(text);
    const std::size_t length = static_cast<std::size_t>(LENGTH(text));
    unsigned char high = 0;
    for (std::size_t j = 0; j < length; ++j) high |= static_cast<unsigned char>(bytes[j]);
    if (high < 0x80 || Rf_getCharCE(text) == CE_UTF8) return {bytes, length};
    return unwind_protect([text] { return Rf_translateCharUTF8(text); });
}

}  // namespace host

#endif
