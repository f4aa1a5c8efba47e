# The build's own files, where the source tree is at hand (make test; not in
# R CMD check, which copies the tests alone): the generated routine wrappers.

source_root <- function() {
  root <- normalizePath(file.path(testthat::test_path(), "..", ".."), mustWork = FALSE)
  if (!file.exists(file.path(root, "tools", "gen-routines.R")))
    skip("the source tree is not at hand")
  root
}

tool <- function(root, file) {
  env <- new.env()
  sys.source(file.path(root, "tools", file), env)
  env
}

test_that("R/routines.R is what tools/gen-routines.R makes of the routine list", {
  root <- source_root()
  gen <- tool(root, "gen-routines.R")
  expect_identical(readLines(file.path(root, "R", "routines.R")), gen$routines_text(root),
                   info = "run Rscript tools/gen-routines.R")
  # the installed table is the list, row by row, and so are the wrappers
  rows <- gen$routine_rows(root)
  registered <- getDLLRegisteredRoutines("Vantrel")$.Call
  expect_identical(names(registered), paste0("_Vantrel_", rows$name))
  expect_identical(unname(vapply(registered, function(r) r$numParameters, 0L)), rows$arity)
  ns <- asNamespace("Vantrel")
  expect_identical(vapply(rows$name, function(n) length(formals(get(n, ns))), 0L,
                          USE.NAMES = FALSE), rows$arity)
})

test_that("the generator refuses a list row whose arity its declaration does not have", {
  root <- source_root()
  gen <- tool(root, "gen-routines.R")
  fake <- tempfile("vtl-root")
  dir.create(file.path(fake, "src", "host"), recursive = TRUE)
  on.exit(unlink(fake, recursive = TRUE))
  file.copy(file.path(root, "src", "host", "routines.h"), file.path(fake, "src", "host"))
  writeLines(c("// a comment", "VANTREL_ROUTINE(cpp_max_threads, 0)",
               "VANTREL_ROUTINE(cpp_lag_cov, 3)"),
             file.path(fake, "src", "host", "routine_list.h"))
  expect_error(gen$routines_text(fake),
               "cpp_lag_cov: the routine list says 3 arguments, its declaration has 2")
  writeLines("VANTREL_ROUTINE(cpp_not_declared, 1)", file.path(fake, "src", "host", "routine_list.h"))
  expect_error(gen$routines_text(fake), "declares no cpp_not_declared")
})
