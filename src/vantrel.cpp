// Library entry. It stays at the top of src/, where R looks for sources; the
// routine table lives in host/init.cpp.
#include <R_ext/Rdynload.h>

namespace host {
void register_routines(DllInfo* dll);
}

extern "C" void R_init_Vantrel(DllInfo* dll) { host::register_routines(dll); }
