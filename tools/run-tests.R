# Runs the test suite against the package installed in the given library and
# prints the closing line "N passed, N failed"; exits non-zero on any failure.
# Usage: Rscript tools/run-tests.R <lib> [filter]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
filter <- if (length(args) > 1 && nzchar(args[2])) args[2] else NULL
res <- testthat::test_dir("tests/testthat", package = "Vantrel",
                          load_package = "installed", filter = filter,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
r <- as.data.frame(res)
passed <- sum(r$passed)
failed <- sum(r$failed) + sum(r$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
