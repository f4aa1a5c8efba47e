// Stopping a long call at the user's request. Plain C++.
//
// The host gives the library, once at load, a function that tells whether the
// user has asked to stop (in R: Ctrl-C, or SIGINT). A long loop calls
// poll_interrupt() between pieces of its work. On the calling thread, and at
// most once per poll_interval of wall time (so that polling costs a clock
// read), it asks that function and throws vtl::Interrupted when the answer is
// yes; the C++ objects of the call unwind, and the call frame raises the
// interrupt in R. Worker threads never ask: inside a thread team only thread
// 0, the calling thread, polls, and vtl::parallel_for stops the team (the
// chunks under way finish, the team joins, then the exception continues).
// Without a function installed (the bare benchmark loops, the fuzzer) polling
// does nothing.
//
// A loop whose pieces take less than about a microsecond polls every so many
// pieces, not at each: the clock read would show.
#ifndef VANTREL_VTL_INTERRUPT_H
#define VANTREL_VTL_INTERRUPT_H

#include <chrono>

#include "vtl/error.h"
#include "vtl/threads.h"

namespace vtl {

// true when the user asked to stop; called on the calling thread only.
using InterruptCheck = bool (*)();

constexpr std::chrono::milliseconds poll_interval{100};

namespace detail {
// Written once at load, then only read. next_poll is read and written by the
// calling thread alone.
inline InterruptCheck interrupt_check = nullptr;
inline std::chrono::steady_clock::time_point next_poll{};
}  // namespace detail

inline void set_interrupt_check(InterruptCheck check) noexcept {
    detail::interrupt_check = check;
}

inline void poll_interrupt() {
    if (!detail::interrupt_check || thread_number() != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < detail::next_poll) return;
    detail::next_poll = now + poll_interval;
    if (detail::interrupt_check()) throw Interrupted();
}

}  // namespace vtl

#endif
