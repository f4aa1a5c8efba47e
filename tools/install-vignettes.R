# Builds the vignettes with the package just installed in LIB and installs
# them there, as R CMD INSTALL of a built tarball would: the HTML, the R
# code and the sources in doc/, and the index that vignette() and
# browseVignettes() read (Meta/vignette.rds). R CMD INSTALL of a source
# folder installs the sources only, so vignette("screening", package =
# "Vantrel") would find nothing.
# Usage: Rscript tools/install-vignettes.R LIB
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
.libPaths(c(lib, .libPaths()))
pkg_dir <- file.path(lib, "Vantrel")
doc <- file.path(pkg_dir, "doc")
dir.create(doc, showWarnings = FALSE)
sources <- list.files("vignettes", pattern = "\\.Rmd$", full.names = TRUE)
work <- tempfile("vantrel-vignettes-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
invisible(file.copy(sources, work))
invisible(tools:::loadVignetteBuilder(".", mustwork = TRUE))
for (f in file.path(work, basename(sources))) {
  made <- tools::buildVignette(f, dir = work, weave = TRUE, tangle = TRUE, quiet = TRUE)
  invisible(file.copy(c(file.path(work, basename(made)), f), doc, overwrite = TRUE))
}
# R's own step of an install from a built package: the index of what doc/
# holds.
tools:::.install_package_vignettes2(".", pkg_dir)
got <- tools::getVignetteInfo("Vantrel", lib.loc = lib)
if (!all(nzchar(got[, "PDF"])))
  stop("vignettes without output: ", paste(got[!nzchar(got[, "PDF"]), "File"], collapse = ", "))
cat(sprintf("vignettes: %s\n", paste(got[, "PDF"], collapse = ", ")))
