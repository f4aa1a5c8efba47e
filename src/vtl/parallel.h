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
//    per thread and no thread starts another chunk; after the team has joined
//    the first kept exception (lowest thread number) is rethrown on the
//    calling thread, where the call frame reports it to R;
//  - before each chunk it takes, the calling thread polls for an interrupt
//    (vtl/interrupt.h); on one, it is kept like any other failure, so the
//    chunks under way finish, the team joins and vtl::Interrupted follows.
// After a failure or an interrupt the results are partly written: drop them.
//
// Iterations 0 .. n-1 are handed out dynamically in chunks of `chunk`
// consecutive indices to a team of `team` threads, or of one thread per chunk
// when there are fewer chunks. A team of one runs the chunks in order on the
// calling thread and starts no parallel region (in a forked child no region
// may start, vtl/threads.h). Results must not depend
// on the team size or on which thread runs which chunk.
#ifndef VANTREL_VTL_PARALLEL_H
#define VANTREL_VTL_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "vtl/interrupt.h"
#include "vtl/threads.h"

namespace vtl {

struct NoScratch {};

// body(i, thread, scratch) for i in [0, n); scratch = make_scratch(), made
// once by each thread and reused for all of its iterations.
template <class MakeScratch, class Body>
void parallel_for(std::int64_t n, int team, std::int64_t chunk,
                  MakeScratch make_scratch, Body body) {
    if (n <= 0) return;
    if (chunk < 1) chunk = 1;
    const std::int64_t chunks = (n - 1) / chunk + 1;
    // A thread with no chunk to take would only cost its start-up, which on
    // a busy machine can outweigh a small call's whole work.
    if (team > chunks) team = static_cast<int>(chunks);
    using Scratch = decltype(make_scratch());
    auto run_chunk = [&](std::int64_t k, int t, Scratch& scratch) {
        const std::int64_t end = std::min(n, (k + 1) * chunk);
        for (std::int64_t i = k * chunk; i < end; ++i) body(i, t, scratch);
    };

    if (team <= 1) {
        Scratch scratch = make_scratch();
        for (std::int64_t k = 0; k < chunks; ++k) {
            poll_interrupt();
            run_chunk(k, 0, scratch);
        }
        return;
    }

    std::vector<std::exception_ptr> failure(static_cast<std::size_t>(team));
    // Relaxed: the flag only makes threads skip work; the join orders the rest.
    std::atomic<bool> stop{false};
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
            stop.store(true, std::memory_order_relaxed);
        }
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (std::int64_t k = 0; k < chunks; ++k) {
            if (stop.load(std::memory_order_relaxed)) continue;
            try {
                if (t == 0) poll_interrupt();
                run_chunk(k, t, *scratch);
            } catch (...) {
                failure[t] = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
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
