# screen_report() on 1,000,000 simulated records: the time to write the page,
# its size, and the time headless Chromium takes to open it and run its
# scripts (the map with 10,000 markers on the reference's countries), when
# chromium is installed. VANTREL_BENCH_REPORT_RECORDS sets the records.
source(file.path("tests", "testthat", "helper-browser.R"))
n_report <- as.numeric(Sys.getenv("VANTREL_BENCH_REPORT_RECORDS", "1e6"))
load_before <- if (file.exists("/proc/loadavg")) readLines("/proc/loadavg") else "?"
res <- screen_records(simulate_records(n_report, seed = 1), progress = FALSE)
page <- tempfile(fileext = ".html")
write_s <- time_it(screen_report(res, page), reps = 1)
size_mb <- file.size(page) / 2^20
workload <- sprintf("%s records, %s flagged", formatC(n_report, format = "d", big.mark = ","),
                    format(sum(res$flagged), big.mark = ","))
bench_row("screen_report", workload, write_s,
          note = sprintf("page %.1f MB; load %s", size_mb,
                         paste(strsplit(load_before, " ")[[1]][1:3], collapse = " ")))
if (nzchar(chromium_path())) {
  opened <- vapply(1:3, function(i) chromium_open(page, "dom")$seconds, 0)
  bench_row("report page in chromium", workload, stats::median(opened),
            note = sprintf("headless, to the DOM after the scripts; page %.1f MB", size_mb))
}
unlink(page)
