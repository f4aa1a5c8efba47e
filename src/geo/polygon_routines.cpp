// Placeholder until this subsystem lands.
#include "host/error.h"
#include "host/routines.h"

SEXP cpp_polygon_index(NumericVector, NumericVector, IntegerVector, IntegerVector, double, NumericVector) { throw vtl::Error("not implemented yet"); }
SEXP cpp_polygon_locate(SEXP, NumericVector, NumericVector, int) { throw vtl::Error("not implemented yet"); }
SEXP cpp_polygon_near(SEXP, NumericVector, NumericVector, double, int) { throw vtl::Error("not implemented yet"); }
SEXP cpp_polygon_info(SEXP) { throw vtl::Error("not implemented yet"); }
