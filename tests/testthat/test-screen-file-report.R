# screen_file(report =): the page of a download, made from counts and a
# sample kept per chunk, is the page screen_report() makes of the same
# records in memory; a failed run leaves none.

report_download <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      x <- simulate_records(12000, seed = 21)
      x$gbifID <- sprintf("%.0f", 4e9 + seq_len(nrow(x)))
      path <- tempfile(fileext = ".csv")
      data.table::fwrite(x[setdiff(names(x), "fault")], path, sep = "\t", quote = FALSE, na = "")
      cache <<- list(path = path)
    }
    cache
  }
})

read_text <- function(path) {
  data.table::fread(path, sep = "\t", quote = "", na.strings = "", colClasses = "character",
                    encoding = "UTF-8", showProgress = FALSE)
}

page_text <- function(file) paste(readLines(file, encoding = "UTF-8"), collapse = "\n")

# Two pages the same, or the first line where they differ (a diff of pages
# of megabytes is no help).
expect_same_page <- function(got, want, info = NULL) {
  a <- strsplit(got, "\n", fixed = TRUE)[[1]]
  b <- strsplit(want, "\n", fixed = TRUE)[[1]]
  at <- which(a[seq_len(min(length(a), length(b)))] != b[seq_len(min(length(a), length(b)))])
  first <- if (length(at)) substr(paste(a[at[1]], "\n vs \n", b[at[1]]), 1, 400) else ""
  expect_true(identical(got, want), label = paste("the same page;", first), info = info)
}

# A chunk holds neither the record a duplicate copies nor an outlier's
# species: their reasons in the download's page are the rule's words.
mask_chunk_reasons <- function(page) {
  page <- gsub("copy of row [0-9]+( \\([^)]*\\))?|seen in an earlier batch|the same key as an earlier record of the download",
               "DUPLICATE", page)
  gsub("[0-9.,]+ k?m from the nearest other record of [^(<]+\\(row [0-9]+\\)|far from every other record of its species",
       "OUTLIER", page)
}

test_that("the report of a download is the page of its records screened in memory", {
  d <- report_download()
  for (tests in list(setdiff(screening_tests(), c("duplicate", "outlier", "institution")),
                     NULL)) {
    res <- screen_records(read_text(d$path), tests = tests, progress = FALSE)
    want <- tempfile(fileext = ".html")
    screen_report(res, want)
    for (chunk in if (is.null(tests)) 2999 else c(1000, 4999, 50000)) {
      out <- tempfile(fileext = ".tsv")
      page <- tempfile(fileext = ".html")
      args <- list(d$path, out, chunk_size = chunk, progress = FALSE, report = page)
      if (!is.null(tests)) args$tests <- tests
      suppressMessages(do.call(screen_file, args))
      if (is.null(tests)) {
        expect_same_page(mask_chunk_reasons(page_text(page)), mask_chunk_reasons(page_text(want)),
                         info = chunk)
      } else {
        expect_same_page(page_text(page), page_text(want), info = chunk)
      }
      unlink(c(out, page))
    }
    unlink(want)
  }
})

test_that("the report on future workers is the same page", {
  if (under_sanitizer() || under_valgrind()) skip("no worker processes under a checker")
  d <- report_download()
  old_libs <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(Sys.setenv(R_LIBS = old_libs), add = TRUE)
  pages <- character()
  for (strategy in list(future::sequential, future::tweak(future::multisession, workers = 2))) {
    old <- future::plan(strategy)
    out <- tempfile(fileext = ".tsv")
    page <- tempfile(fileext = ".html")
    suppressMessages(screen_file(d$path, out, chunk_size = 3000, progress = FALSE, report = page))
    future::plan(old)
    pages <- c(pages, page_text(page))
    unlink(c(out, page))
  }
  expect_same_page(pages[1], pages[2])
})

test_that("a failed run leaves no report, and an existing one needs overwrite", {
  d <- report_download()
  dir <- tempfile("report-run-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # a line with a field too many near the end fails the run after most chunks
  lines <- readLines(d$path)
  lines[length(lines) - 5] <- paste0(lines[length(lines) - 5], "\textra")
  bad <- file.path(dir, "bad.csv")
  writeLines(lines, bad)
  page <- file.path(dir, "report.html")
  out <- file.path(dir, "out.tsv")
  e <- condition_of(suppressMessages(screen_file(bad, out, chunk_size = 2000, progress = FALSE,
                                                 report = page)))
  expect_s3_class(e, "vantrel_input_error")
  expect_false(file.exists(page))
  expect_false(file.exists(out))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "bad.csv")

  writeLines("old", page)
  e <- condition_of(suppressMessages(screen_file(d$path, out, progress = FALSE, report = page)))
  expect_s3_class(e, "vantrel_output_exists")
  expect_match(conditionMessage(e), "`report`", fixed = TRUE)
  expect_identical(readLines(page), "old")
  expect_false(file.exists(out))
  suppressMessages(screen_file(d$path, out, progress = FALSE, report = page, overwrite = TRUE))
  expect_match(page_text(page), "<!DOCTYPE html>", fixed = TRUE)

  out2 <- file.path(dir, "o2.tsv")
  e <- condition_of(screen_file(d$path, out2, progress = FALSE, reasons = file.path(dir, "a.csv"),
                                report = file.path(dir, "a.csv")))
  expect_s3_class(e, "vantrel_error")
  expect_match(conditionMessage(e), "`report` must not be `reasons`", fixed = TRUE)
  for (case in list(list(out2, "neither `path` nor `out`"), list(d$path, "neither `path` nor `out`"), list(dir, "is a folder"),
                    list(file.path(dir, "none", "r.html"), "does not exist"),
                    list(NA_character_, "`report` must be a file path"))) {
    e <- condition_of(screen_file(d$path, out2, progress = FALSE,
                                  report = case[[1]]))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
    expect_identical(e$call[[1]], quote(screen_file))
  }
})
