# Progress in a batch job: nothing unless asked, and then plain lines in the
# log, never a bar redrawn line after line.

run_script <- function(code) {
  script <- tempfile(fileext = ".R")
  err <- tempfile()
  out <- tempfile()
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "library(Vantrel)", code), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = out, stderr = err)
  list(status = status, err = readLines(err, warn = FALSE), out = readLines(out, warn = FALSE))
}

test_that("a batch job shows no progress by default and plain lines when asked", {
  skip_under_valgrind()
  setup <- c("x <- simulate_records(20000, seed = 1)",
             "options(cli.progress_show_after = 0)")
  quiet <- run_script(c(setup, "res <- screen_records(x)", "cat('rows', nrow(res), '\\n')"))
  expect_identical(quiet$status, 0L)
  expect_identical(quiet$out, "rows 20000 ")
  expect_identical(quiet$err, character())
  asked <- run_script(c(setup, "res <- screen_records(x, progress = TRUE)",
                        "cat('rows', nrow(res), '\\n')"))
  expect_identical(asked$status, 0L)
  expect_identical(asked$out, "rows 20000 ")
  n_tests <- length(screening_tests()) - 1L  # no institutions given
  expect_gte(length(asked$err), 2L)
  expect_lte(length(asked$err), n_tests + 1L)
  expect_match(asked$err[1], sprintf("^Screening 1/%d: invalid$", n_tests))
  expect_match(asked$err[length(asked$err)], "^Screening done in [0-9]+ s$")
  # plain text: no carriage return, no bar characters
  expect_false(any(grepl("[\r\u2580-\u259f]", asked$err)))
})

test_that("the plain ticker writes at most a line per interval", {
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  tick <- Vantrel:::plain_ticker(c("a", "b", "c"), every_s = 3600)
  lines <- character()
  withCallingHandlers({
    tick("a")
    tick("b")
    tick("c")
    tick(NULL)
  }, message = function(m) {
    lines <<- c(lines, sub("\n$", "", conditionMessage(m)))
    invokeRestart("muffleMessage")
  })
  expect_identical(lines[1], "Screening 1/3: a")
  expect_length(lines, 2L)
  expect_match(lines[2], "^Screening done in [0-9]+ s$")
})
