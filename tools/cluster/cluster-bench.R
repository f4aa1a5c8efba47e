# The benchmarks of bench/ whose name matches the first argument, on the
# cluster of tools/cluster/cluster.sh, with Vantrel from VANTREL_LIB (this
# process only, as a user's session would have it).
.libPaths(c(Sys.getenv("VANTREL_LIB"), .libPaths()))
source(file.path("bench", "run.R"))
