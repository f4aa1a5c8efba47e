# screen_reasons() on every flag of a 1e6-record screening, against the
# screening itself: the reasons are worked out on request, for the flagged
# records only, and should take at most a fifth of the screening's time
# (ratio = screening / reasons, at least 5).
n <- 1e6
records <- simulate_records(n, seed = 1)
inst <- attr(records, "institutions")
all_cores <- ns$cpp_max_threads()
screened <- function(threads) screen_records(records, institutions = inst, threads = threads,
                                             progress = FALSE)
res <- screened(all_cores)
flags <- sum(vapply(grep("^flag_", names(res), value = TRUE),
                    function(f) sum(res[[f]], na.rm = TRUE), 0))
work <- sprintf("1e6 simulated records, %s flags", format(flags, big.mark = ","))
for (threads in unique(c(all_cores, 1L))) {
  t_screen <- time_it(screened(threads), reps = if (threads == 1L) 1 else 3, warmup = FALSE)
  t_reasons <- time_it(screen_reasons(res, threads = threads), reps = if (threads == 1L) 1 else 3,
                       warmup = threads == all_cores)
  bench_row("screen_reasons", work, t_reasons, "screen_records, same records", t_screen,
            threads, sprintf("reasons take %.0f %% of the screening (at most 20 %%)",
                             100 * t_reasons / t_screen))
}
