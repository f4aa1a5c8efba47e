// Placeholder until this subsystem lands.
#include "host/error.h"
#include "host/routines.h"

SEXP cpp_outlier_dist(NumericVector, NumericVector, IntegerVector, int, int) { throw vtl::Error("not implemented yet"); }
SEXP cpp_cell_dist(NumericVector, NumericVector, NumericVector, IntegerVector, bool, double, int) { throw vtl::Error("not implemented yet"); }
SEXP cpp_lag_cov(NumericVector, int) { throw vtl::Error("not implemented yet"); }
SEXP cpp_window_outlier_counts(NumericVector, int, double) { throw vtl::Error("not implemented yet"); }
SEXP cpp_spatiotemporal_mean(NumericVector, NumericVector, NumericVector, bool) { throw vtl::Error("not implemented yet"); }
