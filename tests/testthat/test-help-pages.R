# The installed help: every page rendered from its Markdown (no raw links or
# backticks reach the reader), and the package page opens with screening.

help_text <- function(rd) {
  out <- tempfile()
  on.exit(unlink(out))
  tools::Rd2txt(rd, out = out, options = list(underline_titles = FALSE))
  paste(readLines(out, warn = FALSE), collapse = "\n")
}

installed_help <- function() {
  lib <- dirname(system.file(package = "Vantrel"))
  tools::Rd_db("Vantrel", lib.loc = lib)
}

test_that("no installed help page holds unrendered Markdown", {
  db <- installed_help()
  expect_gt(length(db), 20)
  for (name in names(db)) {
    # code rendered as code (‘names[i]’) is no Markdown
    text <- gsub("\u2018[^\u2019]*\u2019|'[^'\n]*'", "", help_text(db[[name]]))
    # a Markdown link left as text: [polygon_index()] or [ne_countries]
    links <- regmatches(text, gregexpr("\\[[A-Za-z][A-Za-z0-9_.]*(\\(\\))?\\]", text))[[1]]
    expect_identical(links, character(), info = name)
    # inline code left as text: `"id"`
    ticks <- regmatches(text, gregexpr("`[^`\n]*`", text))[[1]]
    expect_identical(ticks, character(), info = name)
  }
})

test_that("the check is not blind: a page of raw Markdown is caught", {
  rd <- tools::parse_Rd(textConnection(c(
    "\\name{x}", "\\title{X}", "\\description{See [polygon_index()] and `\"id\"`.}")))
  text <- help_text(rd)
  expect_match(text, "[polygon_index()]", fixed = TRUE)
  expect_match(text, "`\"id\"`", fixed = TRUE)
})

test_that("the package's help page starts with screening", {
  db <- installed_help()
  page <- db[["Vantrel-package.Rd"]]
  text <- help_text(page)
  title <- tools:::.Rd_get_metadata(page, "title")
  expect_match(title, "^Vantrel: screen", ignore.case = TRUE)
  desc <- sub("(?s).*?Description:\\s*", "", text, perl = TRUE)
  expect_match(substr(desc, 1, 200), "screen", ignore.case = TRUE)
  for (f in c("screen_records", "screen_file", "screen_report", "screening_tests"))
    expect_match(text, f, fixed = TRUE, info = f)
})

test_that("the vignettes are installed with their output", {
  info <- tools::getVignetteInfo("Vantrel")
  if (!nrow(info)) skip("installed without vignettes (an install of the source folder by hand)")
  expect_true("screening" %in% info[, "Topic"])
  v <- vignette("screening", package = "Vantrel")
  expect_s3_class(v, "vignette")
  expect_true(file.exists(file.path(v$Dir, "doc", v$PDF)))
  expect_match(v$PDF, "\\.html$")
})
