#include "host/routines.h"
#include "vtl/threads.h"

int cpp_max_threads() {
    const int m = vtl::max_threads();
    return m < 1048576 ? m : 1048576;
}
