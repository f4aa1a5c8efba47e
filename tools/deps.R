# Installs the R packages a make target needs, when they are missing: Debian's
# prebuilt r-cran-* packages when running as root on Debian, otherwise (and
# for what Debian lacks) from the repositories this R installation is set up
# with, getOption("repos").
# Usage: Rscript tools/deps.R <set> ...   (sets: build, test, bench, demo, docs, check)
sets <- list(
  build = c("Rcpp", "parallelly", "cli", "maps", "rworldxtra", "countrycode", "data.table", "fs",
            "future", "processx", "progressr", "htmltools", "jsonlite", "leaflet",
            "knitr", "rmarkdown"),
  test  = c("Rcpp", "parallelly", "cli", "testthat", "bit64", "callr", "geosphere", "maps",
            "rworldxtra", "countrycode", "spData", "sf", "knitr", "rmarkdown", "data.table", "fs",
            "processx", "tibble", "future", "future.apply", "progressr", "future.batchtools",
            "nanoparquet", "brew", "batchtools", "htmltools", "jsonlite", "leaflet", "png"),
  bench = c("Rcpp", "parallelly", "bench", "geosphere", "RANN", "sf", "spData", "maps",
            "rworldxtra", "countrycode",
            "data.table", "zoo", "future", "future.apply", "future.batchtools"),
  demo  = c("Rcpp", "parallelly", "cli", "maps", "rworldxtra", "countrycode", "data.table", "fs",
            "future", "processx", "progressr", "htmltools", "jsonlite", "leaflet",
            "knitr", "rmarkdown"),
  docs  = c("roxygen2"),
  check = NULL  # every package DESCRIPTION names (R CMD check --as-cran wants them all)
)

# The packages of DESCRIPTION's Depends, Imports, LinkingTo and Suggests, less
# R and the packages that come with it.
described_packages <- function(path = "DESCRIPTION") {
  fields <- read.dcf(path, fields = c("Depends", "Imports", "LinkingTo", "Suggests"))
  names <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  base <- rownames(installed.packages(priority = "base"))
  setdiff(names[nzchar(names)], c("R", base))
}

# The configured repositories; an unset or placeholder CRAN entry is refused
# with what to do, since installing from it would ask interactively or fail.
configured_repos <- function(repos = getOption("repos")) {
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (!length(repos))
    stop("no package repository is set up for this R installation ",
         "(getOption(\"repos\") is unset or \"@CRAN@\"); set one, for example in ",
         "~/.Rprofile or the site profile: options(repos = c(CRAN = \"<address of a CRAN mirror>\"))",
         call. = FALSE)
  repos
}

have <- function(p) requireNamespace(p, quietly = TRUE)

install_missing <- function(want) {
  missing <- want[!vapply(want, have, logical(1))]
  if (!length(missing)) return(invisible(TRUE))
  is_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  if (is_root && nzchar(Sys.which("apt-get"))) {
    # Fresh lists first: a machine's lists may be older than the archive.
    system2("apt-get", c("update", "-qq"))
    debs <- paste0("r-cran-", tolower(missing))
    known <- vapply(debs, function(d)
      length(suppressWarnings(system2("apt-cache", c("show", d), stdout = TRUE,
                                      stderr = FALSE))) > 0, logical(1))
    if (any(known)) {
      Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
      system2("apt-get", c("install", "-y", "-qq", debs[known]))
    }
    missing <- missing[!vapply(missing, have, logical(1))]
  }
  if (length(missing)) {
    repos <- configured_repos()
    lib <- Sys.getenv("R_LIBS_USER")
    if (!nzchar(lib) || !dir.exists(lib)) lib <- .libPaths()[1]
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    install.packages(missing, lib = lib, repos = repos)
  }
  still <- want[!vapply(want, have, logical(1))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
  invisible(TRUE)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  sets$check <- described_packages()
  unknown <- setdiff(args, names(sets))
  if (length(unknown)) {
    message("unknown set: ", paste(unknown, collapse = ", "), "; sets: ",
            paste(names(sets), collapse = ", "))
    quit(status = 2)
  }
  ok <- tryCatch(install_missing(unique(unlist(sets[if (length(args)) args else "build"]))),
                 error = function(e) {
                   message("deps: ", conditionMessage(e))
                   FALSE
                 })
  if (!isTRUE(ok)) quit(status = 1)
}
