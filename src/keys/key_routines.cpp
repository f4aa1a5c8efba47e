// Placeholder until this subsystem lands.
#include "host/error.h"
#include "host/routines.h"

SEXP cpp_hash_strings(CharacterVector) { throw vtl::Error("not implemented yet"); }
SEXP cpp_key_hash(List) { throw vtl::Error("not implemented yet"); }
SEXP cpp_seen_new() { throw vtl::Error("not implemented yet"); }
SEXP cpp_seen_mark(SEXP, IntegerVector, IntegerVector, IntegerVector, IntegerVector) { throw vtl::Error("not implemented yet"); }
