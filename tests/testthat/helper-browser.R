# Headless Chromium (Debian's chromium) for the pages the package writes.
# The resolver maps every host name to "not found", so nothing leaves the
# machine; the net log records what the page asked for.

chromium_path <- function() {
  for (name in c("chromium", "chromium-browser")) {
    path <- Sys.which(name)
    if (nzchar(path)) return(unname(path))
  }
  ""
}

skip_without_chromium <- function() {
  if (!nzchar(chromium_path())) skip("chromium is not installed")
  if (!requireNamespace("processx", quietly = TRUE)) skip("processx is not installed")
}

# Opens `page` (a local file) and returns what was asked for: the DOM after
# the page's scripts ran ("dom"), a screenshot ("png", a file) or both, the
# requests the page made (URL and scheme, from the net log) and the seconds
# it took.
chromium_open <- function(page, what = c("dom", "png"), width = 1280, height = 2000,
                          timeout = 120) {
  what <- match.arg(what)
  dir <- tempfile("chromium-")
  dir.create(dir)
  netlog <- file.path(dir, "netlog.json")
  shot <- file.path(dir, "page.png")
  args <- c("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--host-resolver-rules=MAP * ~NOTFOUND", paste0("--user-data-dir=", file.path(dir, "profile")),
            paste0("--log-net-log=", netlog), sprintf("--window-size=%d,%d", width, height),
            if (what == "dom") "--dump-dom" else paste0("--screenshot=", shot),
            paste0("file://", normalizePath(page)))
  t0 <- proc.time()[["elapsed"]]
  # The browser runs without the sanitizer runtime that the suite's R may
  # have preloaded: it tests the page, and chromium stalls under it.
  env <- unclass(Sys.getenv())
  env <- env[names(env) != "LD_PRELOAD"]
  run <- processx::run(chromium_path(), args, error_on_status = FALSE, timeout = timeout,
                       env = env)
  seconds <- proc.time()[["elapsed"]] - t0
  list(dom = if (what == "dom") run$stdout, png = if (what == "png" && file.exists(shot)) shot,
       requests = page_requests(netlog), seconds = seconds, status = run$status)
}

# The URLs the page asked for. The browser's own background requests (its
# update and account checks) have no origin; the page's have its own, which
# for a file is the opaque origin "null".
page_requests <- function(netlog) {
  if (!file.exists(netlog)) return(character())
  log <- jsonlite::read_json(netlog)
  start <- log$constants$logEventTypes$URL_REQUEST_START_JOB
  urls <- character()
  for (e in log$events) {
    p <- e$params
    if (identical(e$type, start) && !is.null(p$url) && !identical(p$initiator, "not an origin"))
      urls <- c(urls, p$url)
  }
  unique(urls)
}
