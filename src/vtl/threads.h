// The worker-thread rule shared by every parallel routine. Plain C++.
//
// With M the OpenMP runtime's current maximum (omp_get_max_threads, which
// follows OMP_NUM_THREADS and the like): a request above 0 gives
// min(request, M) threads; 0, a negative request or R's integer NA (the most
// negative int) gives 1. Without OpenMP, M is 1.
//
// In a child made by fork() M is 1, whatever the parent had: the runtime's
// pool of threads does not survive fork, so a team started in the child would
// wait for ever on threads that exist only in the parent. The host's fork
// handler (host/process.cpp) marks the child; that is the only writer, and it
// runs before the child has any other thread.
//
// The R default of every `threads` argument, default_threads() in
// R/threads.R, is at most the processors the process may use; a larger
// explicit request is the caller's choice and still gets min(request, M).
#ifndef VANTREL_VTL_THREADS_H
#define VANTREL_VTL_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vtl {

namespace detail {
inline bool forked_child = false;
}

// Called in the child of a fork, before it runs anything else of the library.
inline void enter_forked_child() noexcept { detail::forked_child = true; }

inline int max_threads() {
    if (detail::forked_child) return 1;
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
