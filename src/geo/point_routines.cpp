// Placeholder until this subsystem lands.
#include "host/error.h"
#include "host/routines.h"

SEXP cpp_point_index(NumericVector, NumericVector) { throw vtl::Error("not implemented yet"); }
SEXP cpp_point_within(SEXP, NumericVector, NumericVector, double, int) { throw vtl::Error("not implemented yet"); }
SEXP cpp_point_nearest(SEXP, NumericVector, NumericVector) { throw vtl::Error("not implemented yet"); }
