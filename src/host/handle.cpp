/*
 * Checks that an R value is an external pointer and words the refusal when its kind word is not
 * the wanted one; the pointer test comes first because only an external pointer has an address to
 * read.
 */
#include "host/handle.h"

#include <cstring>
#include <string>

namespace host {

void check_handle_type(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP)
        throw vtl::TypeError(std::string("Expecting an external pointer: [type=") +
                             Rf_type2char(TYPEOF(handle)) + "].");
}

const char* kind_name(std::uint64_t word) {
    if (word == HandleKind<vtl::KdTree3>::word) return HandleKind<vtl::KdTree3>::name;
    if (word == HandleKind<vtl::PolygonIndex>::word) return HandleKind<vtl::PolygonIndex>::name;
    if (word == HandleKind<CountsStore>::word) return HandleKind<CountsStore>::name;
    if (word == HandleKind<SeenSet>::word) return HandleKind<SeenSet>::name;
    // An unknown word means a foreign pointer, so the refusal then names only the wanted kind.
    return nullptr;
}

void refuse_kind(const void* address, const char* wanted) {
    std::uint64_t word;
    std::memcpy(&word, address, sizeof word);
    const char* held = kind_name(word);
    std::string message = std::string("handle does not hold ") + wanted;
    if (held) message += std::string(": it holds ") + held;
    throw vtl::TypeError(message);
}

}  // namespace host
