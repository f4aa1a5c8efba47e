// The library's own failure types. Plain C++: the core throws them, the call
// frame (host/frame.h) turns them into R conditions.
//
//   vtl::Error        a routine's own check failed; reaches R with the error
//                     kind "Rcpp::exception".
//   vtl::TypeError    an argument or handle is of the wrong type; reaches R
//                     with the error kind "Rcpp::not_compatible".
//   vtl::Interrupted  the user asked the call to stop (vtl/interrupt.h);
//                     reaches R as an interrupt, as Ctrl-C in R code does.
//
// Any other std::exception (std::bad_alloc, std::length_error, ...) reaches R
// under its own demangled type name.
#ifndef VANTREL_VTL_ERROR_H
#define VANTREL_VTL_ERROR_H

#include <exception>
#include <stdexcept>
#include <string>

namespace vtl {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class TypeError : public std::runtime_error {
public:
    explicit TypeError(const std::string& message) : std::runtime_error(message) {}
};

class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace vtl

#endif
