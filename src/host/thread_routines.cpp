// cpp_max_threads. The thread rule itself, and why a forked child runs one
// thread, is written at vtl/threads.h.
#include "host/routines.h"
#include "vtl/threads.h"

int cpp_max_threads() {
    const int m = vtl::max_threads();
    return m < 1048576 ? m : 1048576;
}
