// The routine table (host/routine_list.h), registered with dynamic symbol
// lookup off. Each entry `_Vantrel_<name>` is the call frame (host/frame.h)
// around the native function of the same name.
#include <R_ext/Rdynload.h>

#include <cstddef>

#include "host/frame.h"
#include "host/routines.h"

namespace {

template <class F>
struct ArityOf;
template <class R, class... P>
struct ArityOf<R(P...)> {
    static constexpr std::size_t value = sizeof...(P);
};

}  // namespace

#define VANTREL_ROUTINE(name, n)                       \
    static_assert(ArityOf<decltype(name)>::value == n, \
                  #name ": host/routine_list.h and host/routines.h differ in arity");
#include "host/routine_list.h"
#undef VANTREL_ROUTINE

// Parameters and arguments of an entry, by arity; a row of an arity not
// listed here fails to compile.
#define VANTREL_PARAMS_0
#define VANTREL_PARAMS_1 SEXP a1
#define VANTREL_PARAMS_2 VANTREL_PARAMS_1, SEXP a2
#define VANTREL_PARAMS_3 VANTREL_PARAMS_2, SEXP a3
#define VANTREL_PARAMS_4 VANTREL_PARAMS_3, SEXP a4
#define VANTREL_PARAMS_5 VANTREL_PARAMS_4, SEXP a5
#define VANTREL_PARAMS_6 VANTREL_PARAMS_5, SEXP a6
#define VANTREL_PARAMS_7 VANTREL_PARAMS_6, SEXP a7
#define VANTREL_ARGS_0
#define VANTREL_ARGS_1 a1
#define VANTREL_ARGS_2 VANTREL_ARGS_1, a2
#define VANTREL_ARGS_3 VANTREL_ARGS_2, a3
#define VANTREL_ARGS_4 VANTREL_ARGS_3, a4
#define VANTREL_ARGS_5 VANTREL_ARGS_4, a5
#define VANTREL_ARGS_6 VANTREL_ARGS_5, a6
#define VANTREL_ARGS_7 VANTREL_ARGS_6, a7

#define VANTREL_ROUTINE(name, n)                                \
    extern "C" SEXP _Vantrel_##name(VANTREL_PARAMS_##n) {       \
        return host::call<name>(VANTREL_ARGS_##n);              \
    }
#include "host/routine_list.h"
#undef VANTREL_ROUTINE

#define VANTREL_ROUTINE(name, n) {"_Vantrel_" #name, (DL_FUNC)&_Vantrel_##name, n},
static const R_CallMethodDef routine_table[] = {
#include "host/routine_list.h"
    {nullptr, nullptr, 0}};
#undef VANTREL_ROUTINE

namespace host {
void register_routines(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, routine_table, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
}  // namespace host
