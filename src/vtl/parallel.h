// The one parallel-loop pattern of the library. Plain C++ (OpenMP only).
//
// Contract, for every caller:
//  - everything that can fail for a bad argument is checked, and every result
//    is allocated, on the calling thread before the loop starts;
//  - the body reads shared inputs that nobody modifies during the loop and
//    writes only its own result elements, or state owned by its thread number;
//  - the body never calls into R;
//  - nothing escapes a worker: an exception thrown by make_scratch() or by the
//    body (in practice std::bad_alloc while growing scratch storage) is kept
//    per thread, the thread skips its remaining iterations, and after the team
//    has joined the first kept exception (lowest thread number) is rethrown on
//    the calling thread, where the call frame reports it to R.
//
// Iterations 0 .. n-1 are handed out dynamically in chunks of `chunk`
// consecutive indices to a team of exactly `team` threads. Results must not
// depend on the team size or on which thread runs which chunk.
#ifndef VANTREL_VTL_PARALLEL_H
#define VANTREL_VTL_PARALLEL_H

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "vtl/threads.h"

namespace vtl {

struct NoScratch {};

// body(i, thread, scratch) for i in [0, n); scratch = make_scratch(), made
// once by each thread and reused for all of its iterations.
template <class MakeScratch, class Body>
void parallel_for(std::int64_t n, int team, std::int64_t chunk,
                  MakeScratch make_scratch, Body body) {
    if (n <= 0) return;
    if (team < 1) team = 1;
    std::vector<std::exception_ptr> failure(static_cast<std::size_t>(team));
    using Scratch = decltype(make_scratch());
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
#endif
    {
        const int t = thread_number();
        std::optional<Scratch> scratch;
        try {
            scratch.emplace(make_scratch());
        } catch (...) {
            failure[t] = std::current_exception();
        }
#ifdef _OPENMP
#pragma omp for schedule(dynamic, chunk)
#endif
        for (std::int64_t i = 0; i < n; ++i) {
            if (failure[t]) continue;
            try {
                body(i, t, *scratch);
            } catch (...) {
                failure[t] = std::current_exception();
            }
        }
    }
    for (const auto& f : failure)
        if (f) std::rethrow_exception(f);
}

// body(i, thread) for i in [0, n), without per-thread scratch.
template <class Body>
void parallel_for(std::int64_t n, int team, std::int64_t chunk, Body body) {
    parallel_for(n, team, chunk, [] { return NoScratch{}; },
                 [&body](std::int64_t i, int t, NoScratch&) { body(i, t); });
}

}  // namespace vtl

#endif
