# screen_file(reasons =): the reasons of screen_reasons() on the whole file
# in memory, written beside the output, whole or not at all.

reasons_download <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      x <- simulate_records(20000, seed = 12)
      path <- tempfile(fileext = ".csv")
      data.table::fwrite(x[setdiff(names(x), "fault")], path, sep = "\t", quote = FALSE, na = "")
      d <- data.table::fread(path, sep = "\t", quote = "", na.strings = "",
                             colClasses = "character", encoding = "UTF-8", showProgress = FALSE)
      inst <- attr(x, "institutions")
      ref <- suppressMessages(screen_records(d, institutions = inst, progress = FALSE))
      cache <<- list(path = path, data = d, institutions = inst, why = screen_reasons(ref))
    }
    cache
  }
})

read_reasons <- function(file) {
  # gzip read by R itself: fread would need R.utils for it
  con <- gzfile(file, "rt")
  text <- readLines(con, warn = FALSE)
  close(con)
  as.data.frame(data.table::fread(text = text, sep = ",", na.strings = "", showProgress = FALSE,
                                  colClasses = c(row = "integer", line = "integer",
                                                 id = "character", test = "character",
                                                 reason = "character")))
}

test_that("the reasons file holds the reasons of screen_reasons(screen_records())", {
  b <- reasons_download()
  expect_true(all(c("duplicate", "outlier", "sea", "country", "capital", "rounded") %in% b$why$test))
  plans <- list(sequential = quote(future::sequential))
  if (!under_sanitizer() && !under_valgrind())
    plans$multisession <- quote(future::tweak(future::multisession, workers = 2))
  old_libs <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(Sys.setenv(R_LIBS = old_libs), add = TRUE)
  for (name in names(plans)) {
    strategy <- eval(plans[[name]])
    old <- future::plan(strategy)
    for (chunk in c(1700, 20000)) {
      dir <- tempfile()
      dir.create(dir)
      why_file <- file.path(dir, if (chunk == 1700) "why.csv.gz" else "why.csv")
      suppressMessages(screen_file(b$path, file.path(dir, "out.tsv"), chunk_size = chunk,
                                   institutions = b$institutions, reasons = why_file,
                                   progress = FALSE))
      got <- read_reasons(why_file)
      expect_identical(names(got), c("row", "line", "id", "test", "reason"))
      expect_identical(got$line, got$row + 1L)
      expect_identical(got[c("row", "id", "test", "reason")], b$why, info = paste(name, chunk))
      expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                      c("out.tsv", basename(why_file)))
    }
    future::plan(old)
  }
})

test_that("blank lines shift the reasons' lines but not their rows", {
  b <- reasons_download()
  lines <- readLines(b$path)
  # blank lines and lines of spaces in some chunks and not in others
  blank_after <- c(3, 1000, 1001, 4500, 9000, 15000)
  with_blanks <- character()
  for (k in seq_along(lines)) {
    with_blanks <- c(with_blanks, lines[k])
    if (k %in% blank_after) with_blanks <- c(with_blanks, if (k %% 2) "" else "   ")
  }
  dir <- tempfile()
  dir.create(dir)
  path <- file.path(dir, "blanks.csv")
  writeLines(with_blanks, path)
  why <- file.path(dir, "why.csv")
  suppressMessages(screen_file(path, file.path(dir, "out.tsv"), chunk_size = 1700,
                               institutions = b$institutions, reasons = why, progress = FALSE))
  got <- read_reasons(why)
  expect_identical(got[c("row", "id", "test", "reason")], b$why)
  id_col <- match("gbifID", strsplit(lines[1], "\t")[[1]])
  at_line <- vapply(strsplit(with_blanks[got$line], "\t"), `[`, "", id_col)
  expect_identical(at_line, got$id)
  expect_true(any(got$line != got$row + 1L))
})

test_that("duplicates of an earlier batch read so in the reasons file too", {
  b <- reasons_download()
  d <- b$data
  dir <- tempfile()
  dir.create(dir)
  half <- nrow(d) %/% 2
  files <- c(file.path(dir, "a.csv"), file.path(dir, "b.csv"))
  data.table::fwrite(d[seq_len(half)], files[1], sep = "\t", quote = FALSE, na = "")
  data.table::fwrite(d[-seq_len(half)], files[2], sep = "\t", quote = FALSE, na = "")
  seen_f <- seen_set()
  seen_r <- seen_set()
  for (k in 1:2) {
    out <- file.path(dir, sprintf("out%d.tsv", k))
    why <- file.path(dir, sprintf("why%d.csv", k))
    suppressMessages(screen_file(files[k], out, chunk_size = 3000, tests = "duplicate",
                                 seen = seen_f, reasons = why, progress = FALSE))
    part <- if (k == 1) d[seq_len(half)] else d[-seq_len(half)]
    ref <- screen_reasons(screen_records(part, tests = "duplicate", seen = seen_r,
                                         progress = FALSE))
    expect_identical(read_reasons(why)[c("row", "id", "test", "reason")], ref)
    if (k == 2) expect_true(any(ref$reason == "seen in an earlier batch"))
  }
})

test_that("a failed run leaves no reasons file, and `reasons` is checked first", {
  b <- reasons_download()
  dir <- tempfile()
  dir.create(dir)
  why <- file.path(dir, "why.csv")
  # a line cut short half-way: the run fails after reading
  lines <- readLines(b$path)
  bad <- file.path(dir, "bad.csv")
  writeLines(c(lines[1:5000], sub("\t.*$", "", lines[5001]), lines[5002:6000]), bad)
  e <- condition_of(suppressMessages(screen_file(bad, file.path(dir, "out.tsv"),
                                                 chunk_size = 1000, reasons = why,
                                                 progress = FALSE)))
  expect_s3_class(e, "vantrel_input_error")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "bad.csv")
  writeLines("old", why)
  cases <- list(
    list(why, "vantrel_output_exists", "`reasons`: .* exists"),
    list(file.path(dir, "no", "why.csv"), "vantrel_error", "`reasons`: the folder .* does not exist"),
    list(file.path(dir, "why.parquet"), "vantrel_error", "name it .csv or .csv.gz"),
    list(file.path(dir, "out.tsv"), "vantrel_error", "`reasons` must not be `out`"),
    list(3, "vantrel_error", "`reasons` must be a file path"))
  for (case in cases) {
    e <- condition_of(screen_file(b$path, file.path(dir, "out.tsv"), reasons = case[[1]],
                                  progress = FALSE))
    expect_s3_class(e, case[[2]])
    expect_match(conditionMessage(e), case[[3]])
  }
  expect_identical(readLines(why), "old")
  expect_false(file.exists(file.path(dir, "out.tsv")))
})
