# Shared test helpers.

# The condition an expression raises (or NULL).
condition_of <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# Thread counts to compare: 1, 2 and the machine's maximum (never hard-coded).
thread_counts <- function() unique(c(1L, 2L, cpp_max_threads()))

# Runs `code` (a function) in a child R process with this package loaded and
# returns its value; a crash of the child fails the calling test.
in_child <- function(code, ...) {
  callr::r(function(code, libs, ...) {
    .libPaths(libs)
    library(Vantrel)
    code(...)
  }, args = list(code = code, libs = .libPaths(), ...))
}
