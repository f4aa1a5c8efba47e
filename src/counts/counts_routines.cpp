// Placeholder until this subsystem lands.
#include "host/error.h"
#include "host/routines.h"

SEXP cpp_counts_new(int) { throw vtl::Error("not implemented yet"); }
SEXP cpp_counts_add(SEXP, CharacterVector, IntegerVector, NumericVector, NumericVector) { throw vtl::Error("not implemented yet"); }
SEXP cpp_counts_groups(SEXP) { throw vtl::Error("not implemented yet"); }
SEXP cpp_counts_table(SEXP) { throw vtl::Error("not implemented yet"); }
void cpp_counts_save(SEXP, std::string) { throw vtl::Error("not implemented yet"); }
SEXP cpp_counts_load(std::string) { throw vtl::Error("not implemented yet"); }
