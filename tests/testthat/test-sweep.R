# Argument sweep: no argument value, however wrong, may crash or hang a
# routine. Every call below either returns or raises an R error; each runs in a
# child process so that a crash fails the test instead of killing the run.

valid_outcomes <- local({
  calls <- Map(make_call, names(valid_calls), valid_calls)
  outcomes <- if (under_valgrind()) run_calls_here(calls) else run_calls(calls)
  names(outcomes) <- names(valid_calls)
  outcomes
})

test_that("every valid call returns (the fixtures are right)", {
  for (name in names(valid_calls))
    expect_identical(valid_outcomes[[name]]$status, "value",
                     info = paste(name, valid_outcomes[[name]]$text))
})

sweep_calls <- function(routines = names(valid_calls)) {
  calls <- list()
  add <- function(call) calls[[length(calls) + 1]] <<- call
  for (name in routines) {
    args <- valid_calls[[name]]
    for (k in seq_along(args)) {
      for (v in names(sweep_values)) {
        bad <- args
        bad[k] <- list(sweep_values[[v]])
        add(make_call(name, bad))
      }
      if (name %in% handle_routines && k == 1 || is_literal_scalar(args[[k]])) next
      for (v in names(recycled_values)) {
        bad <- args
        bad[[k]] <- call("rep_len", recycled_values[[v]], call("length", args[[k]]))
        add(make_call(name, bad))
      }
    }
  }
  # each key column of cpp_key_hash in turn
  for (v in names(sweep_values)) for (k in 1:3) {
    columns <- list(c(1, 2, 3), c("a", "b", "c"), 1:3)
    columns[k] <- list(sweep_values[[v]])
    add(make_call("cpp_key_hash", list(columns)))
  }
  calls
}

test_that("every argument of every routine, replaced by each bad value, never crashes or hangs", {
  skip_under_valgrind()
  calls <- sweep_calls()
  outcomes <- run_calls(calls)
  expect_no_breakage(calls, outcomes)
})

test_that("handles of every kind, revived and foreign, are refused without a crash", {
  made <- c("kd", "poly", "counts", "seen")
  dead <- c(paste0("revived_", made), "null_pointer")
  cases <- expand.grid(routine = handle_routines, kind = c(made, dead, "foreign"),
                       stringsAsFactors = FALSE)
  calls <- Map(function(routine, kind) {
    args <- valid_calls[[routine]]
    args[[1]] <- as.name(kind)
    make_call(routine, args)
  }, cases$routine, cases$kind)
  outcomes <- if (under_valgrind()) run_calls_here(unname(calls)) else run_calls(unname(calls))
  expect_no_breakage(calls, outcomes)
  for (i in seq_along(calls)) {
    own <- cases$kind[i] == handle_kind_of[[cases$routine[i]]]
    info <- paste(deparse_call(calls[[i]]), outcomes[[i]]$text)
    if (own) {
      expect_identical(outcomes[[i]]$status, "value", info = info)
    } else {
      # every one of these calls uses the object, so each must be refused
      expect_identical(outcomes[[i]]$status, "error", info = info)
      if (cases$kind[i] %in% dead)
        expect_identical(outcomes[[i]]$text, "external pointer is not valid", info = info)
    }
  }
})
