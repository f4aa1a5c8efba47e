// The worker-thread rule shared by every parallel routine. Plain C++.
//
// With M the OpenMP runtime's current maximum (omp_get_max_threads, which
// follows OMP_NUM_THREADS and the like): a request above 0 gives
// min(request, M) threads; 0, a negative request or R's integer NA (the most
// negative int) gives 1. Without OpenMP, M is 1.
#ifndef VANTREL_VTL_THREADS_H
#define VANTREL_VTL_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vtl {

inline int max_threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

inline int team_size(int requested) {
    if (requested <= 0) return 1;
    const int m = max_threads();
    return requested < m ? requested : m;
}

inline int thread_number() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

}  // namespace vtl

#endif
