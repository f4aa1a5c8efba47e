// Library entry. It stays at the top of src/, where R looks for sources; the
// routine table lives in host/init.cpp, the process-wide set-up (interrupt
// check, fork handler) in host/process.cpp.
#include <R_ext/Rdynload.h>

namespace host {
void register_routines(DllInfo* dll);
void prepare_process();
}  // namespace host

extern "C" void R_init_Vantrel(DllInfo* dll) {
    host::register_routines(dll);
    host::prepare_process();
}
