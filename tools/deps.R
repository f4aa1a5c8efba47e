# Installs the R packages a make target needs, when they are missing: Debian's
# prebuilt r-cran-* packages when running as root on Debian, CRAN otherwise.
# Usage: Rscript tools/deps.R <set>   (sets: build, test, bench, demo)
sets <- list(
  build = c("Rcpp", "cli", "maps"),
  test  = c("Rcpp", "cli", "testthat", "callr", "geosphere", "maps", "spData", "sf", "knitr",
            "rmarkdown", "data.table", "tibble"),
  bench = c("Rcpp", "bench", "geosphere", "RANN", "sf", "spData", "maps",
            "data.table", "zoo"),
  demo  = c("Rcpp", "cli", "maps", "data.table")
)
args <- commandArgs(trailingOnly = TRUE)
want <- unique(unlist(sets[if (length(args)) args else "build"]))
have <- function(p) requireNamespace(p, quietly = TRUE)
missing <- want[!vapply(want, have, logical(1))]
if (!length(missing)) quit(status = 0)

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
  lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib) || !dir.exists(lib)) lib <- .libPaths()[1]
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  install.packages(missing, lib = lib, repos = "https://cloud.r-project.org")
}
still <- want[!vapply(want, have, logical(1))]
if (length(still)) {
  message("could not install: ", paste(still, collapse = ", "))
  quit(status = 1)
}
