/*
 * Carries a C++ exception over into R in two stages. record_current_exception sorts the exception
 * by type and copies what is needed into a Failure; raise later builds the R condition from those
 * buffers and signals it. Interrupts and suspended R jumps carry no text and go back to R
 * directly.
 */
#include "host/frame.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

#include "vtl/error.h"

namespace host {
namespace {

void copy_text(char* dst, std::size_t size, const char* src) {
    if (!src) src = "";
    // strncpy adds no terminator when src fills the space, so the last byte is set by hand: a size
    // of 256 keeps at most 255 characters.
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

void copy_type_name(char* dst, std::size_t size, const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // Falls back to the mangled name if demangling fails. The copy must precede the free, which
    // accepts null.
    copy_text(dst, size, status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
}

// The call of the closure from which .Call was made. .Call itself pushes no
// function context, so a closure evaluated here sits directly on top of the
// caller's context, and sys.call(-1) inside it names the caller. At top level
// there is no caller and the result is NULL.
SEXP calling_closure_call() {
    // Builds function() if (sys.nframe() > 1) sys.call(-1). Called from f(), the probe is frame 2
    // and gets f(); at top level it is frame 1 and gives NULL.
    SEXP probe = PROTECT(Rf_allocSExp(CLOSXP));
    SEXP depth = PROTECT(Rf_lang1(Rf_install("sys.nframe")));
    SEXP test = PROTECT(Rf_lang3(Rf_install(">"), depth, Rf_ScalarInteger(1)));
    SEXP caller = PROTECT(Rf_lang2(Rf_install("sys.call"), Rf_ScalarInteger(-1)));
    SEXP body = PROTECT(Rf_lang3(Rf_install("if"), test, caller));
    SET_FORMALS(probe, R_NilValue);
    SET_BODY(probe, body);
    SET_CLOENV(probe, R_BaseEnv);
    SEXP expr = PROTECT(Rf_lang1(probe));
    SEXP call = Rf_eval(expr, R_BaseEnv);
    UNPROTECT(6);
    return call;
}

SEXP make_condition(const Failure& failure) {
    SEXP call = PROTECT(calling_closure_call());
    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
    // The new string goes straight into the protected list, so it needs no PROTECT of its own.
    SET_VECTOR_ELT(condition, 0, Rf_mkString(failure.message));
    SET_VECTOR_ELT(condition, 1, call);
    SET_VECTOR_ELT(condition, 2, R_NilValue);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(condition, R_NamesSymbol, names);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    // The most specific class comes first, so R handlers can match the kind, any C++ error or any
    // error.
    SET_STRING_ELT(classes, 0, Rf_mkChar(failure.kind));
    SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    UNPROTECT(4);
    return condition;
}

// What Rcpp gives for a throw of a non-standard type.
SEXP make_try_error(const char* text) {
    SEXP message = PROTECT(Rf_mkString(text));
    SEXP expr = PROTECT(Rf_lang2(Rf_install("simpleError"), message));
    SEXP simple = PROTECT(Rf_eval(expr, R_GlobalEnv));
    SEXP out = PROTECT(Rf_mkString(text));
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("try-error"));
    Rf_setAttrib(out, Rf_install("condition"), simple);
    UNPROTECT(4);
    return out;
}

}  // namespace

void record_current_exception(Failure& failure) noexcept {
    try {
        // Rethrows the exception in flight so that the handlers can sort it; with none in flight
        // this would terminate the process.
        throw;
    } catch (Rcpp::internal::InterruptedException&) {
        failure.type = Failure::interrupt;
    } catch (vtl::Interrupted&) {
        failure.type = Failure::interrupt;
    } catch (Rcpp::LongjumpException& e) {
        failure.type = Failure::unwind;
        failure.token = e.token;  // kept alive by R_PreserveObject until resumed
    } catch (vtl::Error& e) {
        failure.type = Failure::condition;
        copy_text(failure.kind, sizeof failure.kind, "Rcpp::exception");
        copy_text(failure.message, sizeof failure.message, e.what());
    } catch (vtl::TypeError& e) {
        failure.type = Failure::condition;
        copy_text(failure.kind, sizeof failure.kind, "Rcpp::not_compatible");
        copy_text(failure.message, sizeof failure.message, e.what());
    } catch (std::exception& e) {
        failure.type = Failure::condition;
        // typeid sees the dynamic type through the reference: a std::bad_alloc is reported as
        // class std::bad_alloc.
        copy_type_name(failure.kind, sizeof failure.kind, typeid(e));
        copy_text(failure.message, sizeof failure.message, e.what());
    } catch (...) {
        failure.type = Failure::unknown;
        copy_text(failure.message, sizeof failure.message, "c++ exception (unknown reason)");
    }
}

void raise(const Failure& failure, SEXP stop) {
    switch (failure.type) {
    case Failure::interrupt:
        Rf_onintr();
        break;
    case Failure::unwind:
        Rcpp::internal::resumeJump(failure.token);
        break;
    default:
        break;
    }
    // The try-error string is not a condition, so stop() uses its text as the message of an
    // ordinary error.
    SEXP payload = failure.type == Failure::unknown ? make_try_error(failure.message)
                                                    : make_condition(failure);
    PROTECT(payload);
    // Lookup starts in the base environment, so a stop defined by the user is not picked up.
    SEXP expr = PROTECT(Rf_lang2(stop, payload));
    Rf_eval(expr, R_BaseEnv);
    UNPROTECT(2);
    // stop() leaves by a jump; this call keeps the noreturn promise for the compiler.
    Rf_error("unreachable: stop() returned");
}

}  // namespace host
