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
// A loop whose pieces take less than about a microsecond polls every
// poll_stride pieces, not at each: the clock read would show. A loop whose
// pieces differ widely in cost (an edge that spans one grid cell or
// thousands) counts its work with a WorkPoll instead.
#ifndef VANTREL_VTL_INTERRUPT_H
#define VANTREL_VTL_INTERRUPT_H

#include <chrono>
#include <cstdint>

#include "vtl/error.h"
#include "vtl/threads.h"

namespace vtl {

// true when the user asked to stop; called on the calling thread only.
using InterruptCheck = bool (*)();

constexpr std::chrono::milliseconds poll_interval{100};

// Pieces between polls of a loop of cheap pieces: a poll (a clock read) then
// costs well under 0.1 % of pieces of 20 ns, and pieces of up to 100 us still
// answer within half a second.
constexpr std::int64_t poll_stride = 4096;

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

// Polls once per 2^16 units of work (a unit: a step of a few nanoseconds,
// such as one grid cell visited), for loops whose steps differ in cost.
class WorkPoll {
public:
    void add(std::uint64_t units) {
        done_ += units;
        if (done_ >= units_per_poll) {
            done_ = 0;
            poll_interrupt();
        }
    }

private:
    static constexpr std::uint64_t units_per_poll = std::uint64_t{1} << 16;
    std::uint64_t done_ = 0;
};

}  // namespace vtl

#endif
