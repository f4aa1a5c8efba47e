# Runs every bench/bench-*.R (or those whose name matches the first argument)
# and prints one table: routine, workload, our time, peer, peer time, ratio
# (peer time / our time), threads.
suppressPackageStartupMessages(library(Vantrel))
source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
files <- sort(list.files("bench", pattern = "^bench-.*\\.R$", full.names = TRUE))
if (length(args)) files <- files[grepl(args[1], basename(files))]
for (f in files) {
  message("running ", f)
  sys.source(f, envir = new.env(parent = globalenv()))
}
tab <- do.call(rbind, .bench$rows)
if (is.null(tab)) quit(status = 0)
fmt <- function(x) ifelse(is.na(x), "", formatC(x, format = "g", digits = 3))
out <- data.frame(routine = tab$routine, workload = tab$workload,
                  ours_s = fmt(tab$ours_s), peer = ifelse(is.na(tab$peer), "", tab$peer),
                  peer_s = fmt(tab$peer_s), ratio = fmt(tab$ratio), threads = tab$threads,
                  note = tab$note)
cat(sprintf("Vantrel benchmarks, %s, %d cores\n", format(Sys.time(), "%Y-%m-%d"),
            parallel::detectCores()))
cat("| ", paste(names(out), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---", ncol(out)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(out)))
  cat("| ", paste(unlist(out[i, ]), collapse = " | "), " |\n", sep = "")
