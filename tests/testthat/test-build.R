# The build's own files, where the source tree is at hand (make test; not in
# R CMD check, which copies the tests alone): the generated routine wrappers,
# the dependency installer, and no registry address anywhere.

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

test_that("the dependency installer takes the configured repositories, and says how to set one", {
  root <- source_root()
  deps <- tool(root, "deps.R")
  set_one <- "options\\(repos = c\\(CRAN = "
  for (unset in list(NULL, c(CRAN = "@CRAN@"), character(0), c(CRAN = "")))
    expect_error(deps$configured_repos(unset), set_one)
  mirror <- c(CRAN = "file:///srv/mirror", extra = "@CRAN@")
  expect_identical(deps$configured_repos(mirror), mirror[1])
})

test_that("no file of the repository names a package registry's address", {
  root <- source_root()
  files <- if (dir.exists(file.path(root, ".git")) || file.exists(file.path(root, ".git"))) {
    suppressWarnings(system2("git", c("-C", root, "ls-files"), stdout = TRUE, stderr = FALSE))
  } else character(0)
  skip_if(!length(files), "no git listing of the tree")
  text_files <- files[!grepl("\\.(bin|png|rds|rda|vtc|gz|zip)$", files)]
  hits <- character(0)
  for (f in text_files) {
    path <- file.path(root, f)
    if (!file.exists(path)) next
    lines <- readLines(path, warn = FALSE, encoding = "UTF-8")
    # a repository given as an address, in R, in a shell line or a make rule
    bad <- grepl("repos\\s*=\\s*[^#]*[A-Za-z]+://", lines, perl = TRUE) |
      grepl("--repos(itory)?[= ][^ ]*://", lines) |
      (grepl("^(tools|\\.ci)/|^Makefile$|^DESCRIPTION$", f) & grepl("[A-Za-z]+://", lines))
    if (any(bad)) hits <- c(hits, sprintf("%s:%d: %s", f, which(bad), trimws(lines[bad])))
  }
  expect(length(hits) == 0, paste(c("registry addresses:", hits), collapse = "\n"))
})
