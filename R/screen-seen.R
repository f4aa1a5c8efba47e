# A run's use of a caller's seen set. The run marks its records in a set of
# its own and looks the caller's up without changing it; the caller's set
# takes the run's records only once the run has succeeded (stage_commit()),
# so that a run that fails or is interrupted leaves it as it was, and a
# retry flags what a first run would.

seen_stage <- function(seen = NULL) list(base = seen, set = seen_set())

# The duplicate flags of a batch, in order after every batch marked before:
# a record is a duplicate when the caller's set holds it or the run met it.
stage_mark <- function(stage, fingerprints, call = NULL) {
  dup <- test_duplicate(fingerprints, stage$set)
  if (!is.null(stage$base)) {
    held <- seen_contains(stage$base, fingerprints, call)
    dup[held & !is.na(dup)] <- TRUE
  }
  dup
}

stage_commit <- function(stage, call) {
  if (!is.null(stage$base)) seen_merge(stage$base, stage$set, call)
  invisible()
}
