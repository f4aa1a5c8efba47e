// What the library sets up for the whole process when R loads it: the
// interrupt check of the long loops (vtl/interrupt.h) and the fork handler
// of the thread rule (vtl/threads.h). Both are process-wide settings, not
// objects; nothing here holds memory.
#include <R_ext/Utils.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "vtl/interrupt.h"
#include "vtl/threads.h"

namespace host {
namespace {

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R's check jumps when the user has interrupted; inside R_ToplevelExec the
// jump ends there, so the loop learns of it as a value and can unwind its
// C++ frames. R has then taken the interrupt, and the call frame raises it
// again once the call's C++ objects are gone (Failure::interrupt).
bool interrupt_requested() { return !R_ToplevelExec(check_user_interrupt, nullptr); }

#ifndef _WIN32
void in_forked_child() { vtl::enter_forked_child(); }
#endif

}  // namespace

void prepare_process() {
    vtl::set_interrupt_check(&interrupt_requested);
#ifndef _WIN32
    // Once per load of the library; glibc drops the handler when the library
    // is unloaded, so a later fork never calls into unmapped code.
    static const bool registered = pthread_atfork(nullptr, nullptr, &in_forked_child) == 0;
    (void)registered;
#endif
}

}  // namespace host
