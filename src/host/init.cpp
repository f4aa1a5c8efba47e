// The routine table: 27 .Call routines in their documented order, registered
// with dynamic symbol lookup off. Each entry is the call frame (frame.h) around
// the native function of the same name.
#include <R_ext/Rdynload.h>

#include "host/frame.h"
#include "host/routines.h"

#define ENTRY0(name) \
    extern "C" SEXP _Vantrel_##name() { return host::call<name>(); }
#define ENTRY1(name) \
    extern "C" SEXP _Vantrel_##name(SEXP a) { return host::call<name>(a); }
#define ENTRY2(name) \
    extern "C" SEXP _Vantrel_##name(SEXP a, SEXP b) { return host::call<name>(a, b); }
#define ENTRY3(name)                                           \
    extern "C" SEXP _Vantrel_##name(SEXP a, SEXP b, SEXP c) { \
        return host::call<name>(a, b, c);                      \
    }
#define ENTRY4(name)                                                   \
    extern "C" SEXP _Vantrel_##name(SEXP a, SEXP b, SEXP c, SEXP d) { \
        return host::call<name>(a, b, c, d);                           \
    }
#define ENTRY5(name)                                                           \
    extern "C" SEXP _Vantrel_##name(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) { \
        return host::call<name>(a, b, c, d, e);                                \
    }
#define ENTRY6(name)                                                                   \
    extern "C" SEXP _Vantrel_##name(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f) { \
        return host::call<name>(a, b, c, d, e, f);                                     \
    }
#define ENTRY7(name)                                                              \
    extern "C" SEXP _Vantrel_##name(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, \
                                    SEXP g) {                                     \
        return host::call<name>(a, b, c, d, e, f, g);                             \
    }

ENTRY2(cpp_valid_coords)
ENTRY2(cpp_point_index)
ENTRY5(cpp_point_within)
ENTRY3(cpp_point_nearest)
ENTRY4(cpp_geodesic_m)
ENTRY6(cpp_polygon_index)
ENTRY4(cpp_polygon_locate)
ENTRY5(cpp_polygon_near)
ENTRY0(cpp_max_threads)
ENTRY1(cpp_polygon_info)
ENTRY1(cpp_counts_new)
ENTRY5(cpp_counts_add)
ENTRY1(cpp_counts_groups)
ENTRY1(cpp_counts_table)
ENTRY2(cpp_counts_save)
ENTRY1(cpp_counts_load)
ENTRY1(cpp_hash_strings)
ENTRY1(cpp_key_hash)
ENTRY0(cpp_seen_new)
ENTRY5(cpp_seen_mark)
ENTRY5(cpp_outlier_dist)
ENTRY7(cpp_cell_dist)
ENTRY2(cpp_lag_cov)
ENTRY3(cpp_window_outlier_counts)
ENTRY4(cpp_spatiotemporal_mean)
ENTRY1(cpp_counts_info)
ENTRY1(cpp_seen_size)

#define ROW(name, n) {"_Vantrel_" #name, (DL_FUNC)&_Vantrel_##name, n}

static const R_CallMethodDef routine_table[] = {
    ROW(cpp_valid_coords, 2),
    ROW(cpp_point_index, 2),
    ROW(cpp_point_within, 5),
    ROW(cpp_point_nearest, 3),
    ROW(cpp_geodesic_m, 4),
    ROW(cpp_polygon_index, 6),
    ROW(cpp_polygon_locate, 4),
    ROW(cpp_polygon_near, 5),
    ROW(cpp_max_threads, 0),
    ROW(cpp_polygon_info, 1),
    ROW(cpp_counts_new, 1),
    ROW(cpp_counts_add, 5),
    ROW(cpp_counts_groups, 1),
    ROW(cpp_counts_table, 1),
    ROW(cpp_counts_save, 2),
    ROW(cpp_counts_load, 1),
    ROW(cpp_hash_strings, 1),
    ROW(cpp_key_hash, 1),
    ROW(cpp_seen_new, 0),
    ROW(cpp_seen_mark, 5),
    ROW(cpp_outlier_dist, 5),
    ROW(cpp_cell_dist, 7),
    ROW(cpp_lag_cov, 2),
    ROW(cpp_window_outlier_counts, 3),
    ROW(cpp_spatiotemporal_mean, 4),
    ROW(cpp_counts_info, 1),
    ROW(cpp_seen_size, 1),
    {nullptr, nullptr, 0}};

namespace host {
void register_routines(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, routine_table, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
}  // namespace host
