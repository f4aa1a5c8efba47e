# The per-species tests of records in memory, spread over future workers:
# the records cut into shards by a stable hash of the species (whole species
# per shard, input order kept), each shard screened by screen_run_species()
# on a worker, the flags put back in record order. Identical to
# screen_run_species() on all records at once.
run_species_on_workers <- function(rec, plan, call = NULL) {
  if (!"outlier" %in% plan$run) return(list())
  sid <- shard_of(rec$species, rec$n, 2L * worker_count(), 0)
  groups <- split(seq_len(rec$n), sid)
  rec <- shard_fields(rec)
  plan$reference <- NULL
  items <- lapply(groups, function(i) records_subset(rec, i))
  # No work folder here: the jobs' registries of a batchtools plan go in one
  # beside the working folder's, removed at the end.
  dir <- tempfile(".vantrel-futures-", tmpdir = getwd())
  restore <- registry_options(dir)
  on.exit({
    options(restore)
    unlink(dir, recursive = TRUE)
  })
  res <- file_map(items, "species_shard", list(plan = plan, threads = NULL, call = call),
                  sizes = lengths(groups))
  out <- rep(NA, rec$n)
  for (j in seq_along(groups)) out[groups[[j]]] <- res[[j]]
  list(outlier = out)
}

species_shard <- function(rec, job) {
  screen_run_species(rec, job$plan, worker_threads(job$threads))$outlier
}
