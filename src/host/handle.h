// Object handles: R external pointers that own one native object each.
//
// Invariants of a handle made here:
//  - its address is a heap Boxed<T>: a kind word followed by the object; tag
//    and protected value are R's NULL and it has no attributes;
//  - exactly one handle owns each object; the finalizer (registered with the
//    at-exit flag off) clears the address, then deletes the box, once;
//  - the address is null after finalization or after R restores the handle
//    from a saved workspace or file, and stays null.
// The kind word lets a routine refuse a handle of another kind (or a foreign
// external pointer) instead of reading it as its own kind. There is no
// registry of objects. Handles are made, tested and finalized on the R thread.
#ifndef VANTREL_HOST_HANDLE_H
#define VANTREL_HOST_HANDLE_H

#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "host/protect.h"
#include "vtl/error.h"

class CountsStore;
class SeenSet;
namespace vtl {
class KdTree3;
class PolygonIndex;
}  // namespace vtl

namespace host {

// Kind words are arbitrary 64-bit constants, unlikely to open a foreign object.
template <class T>
struct HandleKind;
template <>
struct HandleKind<vtl::KdTree3> {
    static constexpr std::uint64_t word = 0x56544c4b44545233ULL;
    static constexpr const char* name = "a point index";
};
template <>
struct HandleKind<vtl::PolygonIndex> {
    static constexpr std::uint64_t word = 0x56544c504f4c5949ULL;
    static constexpr const char* name = "a polygon index";
};
template <>
struct HandleKind<CountsStore> {
    static constexpr std::uint64_t word = 0x56544c434f554e54ULL;
    static constexpr const char* name = "a counts store";
};
template <>
struct HandleKind<SeenSet> {
    static constexpr std::uint64_t word = 0x56544c5345454e53ULL;
    static constexpr const char* name = "a seen set";
};

template <class T>
struct Boxed {
    std::uint64_t kind = HandleKind<T>::word;
    T object;
    template <class... A>
    explicit Boxed(A&&... args) : object(std::forward<A>(args)...) {}
};

// Clear, then delete.
template <class T>
void finalize(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) return;
    auto* box = static_cast<Boxed<T>*>(R_ExternalPtrAddr(handle));
    if (!box) return;
    R_ClearExternalPtr(handle);
    delete box;
}

// Constructs the object completely, then hands it to a new handle. If
// construction fails nothing is left; if R cannot make the handle, the object
// is freed before the error continues.
template <class T, class... A>
SEXP make_handle(A&&... args) {
    std::unique_ptr<Boxed<T>> box(new Boxed<T>(std::forward<A>(args)...));
    SEXP handle = unwind_protect([&]() -> SEXP {
        SEXP p = PROTECT(R_MakeExternalPtr(box.get(), R_NilValue, R_NilValue));
        R_RegisterCFinalizerEx(p, &finalize<T>, FALSE);
        UNPROTECT(1);
        return p;
    });
    box.release();
    return handle;
}

// Type test: "Expecting an external pointer: [type=%s]." (Rcpp::not_compatible).
void check_handle_type(SEXP handle);

// Name of the kind whose word `word` is, or nullptr.
const char* kind_name(std::uint64_t word);

[[noreturn]] void refuse_kind(const void* address, const char* wanted);

// Validity test ("external pointer is not valid"), then the kind test; call at
// each use of the object, after check_handle_type.
template <class T>
T& handle_object(SEXP handle) {
    void* address = R_ExternalPtrAddr(handle);
    if (!address) throw vtl::Error("external pointer is not valid");
    // A foreign address need not be aligned: read its first word bytewise.
    std::uint64_t kind;
    std::memcpy(&kind, address, sizeof kind);
    if (kind != HandleKind<T>::word) refuse_kind(address, HandleKind<T>::name);
    return static_cast<Boxed<T>*>(address)->object;
}

}  // namespace host

#endif
