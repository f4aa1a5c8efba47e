// cpp_valid_coords, cpp_geodesic_m.
#include "geo/geodesy.h"
#include "geo/lon_lat.h"
#include "vtl/error.h"
#include "vtl/interrupt.h"
#include "host/results.h"
#include "host/routines.h"

// Range ends count as valid, so 180 and -90 pass. NA, NaN and infinite values give FALSE rather
// than NA, because the finiteness test fails first.
SEXP cpp_valid_coords(NumericVector lon, NumericVector lat) {
    vtl::check_lon_lat(lon.size(), lat.size());
    const R_xlen_t n = lon.size();
    Rcpp::LogicalVector out = host::new_logical(n, 0);
    const double* x = REAL(lon);
    const double* y = REAL(lat);
    int* valid = LOGICAL(out);
    for (R_xlen_t i = 0; i < n; ++i)
        valid[i] = vtl::is_finite(x[i]) && vtl::is_finite(y[i]) && x[i] >= -180 && x[i] <= 180 &&
                   y[i] >= -90 && y[i] <= 90;
    return out;
}

// Works element by element without recycling, so four vectors of one length are required.
SEXP cpp_geodesic_m(NumericVector lon1, NumericVector lat1, NumericVector lon2, NumericVector lat2) {
    const R_xlen_t n = lon1.size();
    if (lat1.size() != n || lon2.size() != n || lat2.size() != n)
        throw vtl::Error("coordinate vectors differ in length");
    // The result starts as NA and pairs with a non-finite coordinate are skipped, so they stay NA.
    // A finite pair whose iteration does not converge gets NaN from geodesic_m() instead.
    Rcpp::NumericVector out = host::new_double(n, NA_REAL);
    const double *x1 = REAL(lon1), *y1 = REAL(lat1), *x2 = REAL(lon2), *y2 = REAL(lat2);
    double* d = REAL(out);
    // A pair costs 0.5 us, and up to 15 us when it does not converge.
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i % vtl::poll_stride == 0) vtl::poll_interrupt();
        if (vtl::is_finite(x1[i]) && vtl::is_finite(y1[i]) && vtl::is_finite(x2[i]) &&
            vtl::is_finite(y2[i]))
            d[i] = vtl::geodesic_m(x1[i], y1[i], x2[i], y2[i]);
    }
    return out;
}
