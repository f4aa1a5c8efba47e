// The call frame around every registered routine.
//
// host::call<cpp_name>(args...) is the whole body of an entry
// `_Vantrel_cpp_name`. In this order it
//   1. keeps R's `stop` symbol, looked up on the entry's first call;
//   2. enters Rcpp's random-number-generator scope;
//   3. converts the R arguments to the native function's parameter types with
//      Rcpp's own conversions (and so Rcpp's messages), from the LAST argument
//      to the FIRST, so that with several bad arguments the last one is named;
//   4. calls the native function; 5. wraps its result (void gives NULL);
//   6. leaves the scope and returns.
// A failure is caught, copied into plain buffers, and only after every C++
// object of the call is gone is it raised in R as a condition
//   list(message, call, cppstack = NULL), class c(kind, "C++Error", "error", "condition")
// where `call` is the call of the R function that made the .Call. An R error
// met inside a conversion (as.character, as.list) continues unchanged; an
// interrupt taken by a long loop (vtl::Interrupted, vtl/interrupt.h) is
// raised as R's own interrupt.
#ifndef VANTREL_HOST_FRAME_H
#define VANTREL_HOST_FRAME_H

#include <Rcpp.h>

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace host {

// What a failed call leaves behind: plain data only, so that raising it in R
// (a longjmp) skips no destructor.
struct Failure {
    enum Type { none, interrupt, unwind, condition, unknown } type = none;
    SEXP token = R_NilValue;  // R unwind continuation, for Type::unwind
    char kind[256] = {};      // error kind, e.g. "Rcpp::exception"
    char message[8192] = {};  // truncated if longer
};

// Classifies the exception being handled; call only inside a catch block.
void record_current_exception(Failure& failure) noexcept;

// Raises `failure` in R; `stop` is the entry's cached symbol. Never returns.
[[noreturn]] void raise(const Failure& failure, SEXP stop);

template <class T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

template <auto F>
struct Routine;

template <class R, class... P, R (*F)(P...)>
struct Routine<F> {
    static constexpr std::size_t arity = sizeof...(P);
    using Params = std::tuple<Plain<P>...>;

    template <std::size_t K>
    static void convert(std::tuple<std::optional<Plain<P>>...>& out,
                        const SEXP (&in)[arity ? arity : 1]) {
        using T = std::tuple_element_t<K, Params>;
        std::get<K>(out).emplace(Rcpp::as<T>(in[K]));
    }

    // Built-in comma operators sequence left to right: argument arity-1
    // converts first, argument 0 last.
    template <std::size_t... I>
    static SEXP run(const SEXP (&in)[arity ? arity : 1], std::index_sequence<I...>) {
        std::tuple<std::optional<Plain<P>>...> args;
        ((void)0, ..., convert<arity - 1 - I>(args, in));
        if constexpr (std::is_void_v<R>) {
            F(std::move(*std::get<I>(args))...);
            return R_NilValue;
        } else {
            return Rcpp::wrap(F(std::move(*std::get<I>(args))...));
        }
    }
};

template <auto F, class... S>
SEXP call(S... sexp) {
    static SEXP stop_symbol = Rf_install("stop");
    using Info = Routine<F>;
    static_assert(sizeof...(S) == Info::arity, "entry and routine differ in arity");
    Failure failure;
    SEXP result = R_NilValue;
    {
        Rcpp::RObject keep;
        try {
            Rcpp::RNGScope rng_scope;
            const SEXP in[Info::arity ? Info::arity : 1] = {sexp...};
            keep = Info::run(in, std::make_index_sequence<Info::arity>{});
        } catch (...) {
            record_current_exception(failure);
        }
        result = keep;
    }
    if (failure.type != Failure::none) raise(failure, stop_symbol);
    return result;
}

}  // namespace host

#endif
