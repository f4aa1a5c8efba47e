# What the HTML report of a screening shows, as plain data that adds up:
# the counts per test, per data set and per species, and a bounded sample of
# flagged records with their reasons. screen_report() makes one part from a
# result in memory; screen_file() makes one per chunk and merges them, so
# that the report of a download never holds the download. Merging parts
# gives the part of the records together, whatever the chunks.

# Records on the map at most, and example records per test.
report_markers_max <- 10000L
report_examples <- 5L

# The columns of a record that the page shows, from the input's own columns
# (text as read; for sf, the geometry's coordinates).
report_fields <- function(x, plan, call) {
  cols <- plan$columns
  text <- function(role) {
    v <- if (is.null(cols[[role]])) NULL else x[[cols[[role]]]]
    if (is.null(v)) rep(NA_character_, nrow(x)) else as.character(v)
  }
  xy <- plot_coords(x, plan, call)
  data.frame(id = record_ids(x),
             species = text("species"), dataset = text("dataset"), country = text("country"),
             date = text("date"), lon = xy$lon, lat = xy$lat, stringsAsFactors = FALSE)
}

# The sample key of records at 1-based positions `row`: a hash of the
# position, so that "the lowest keys" is a sample spread over the whole
# input, the same for any cut into chunks.
sample_key <- function(row) as.double(hash_strings(sprintf("%.0f", row)))

# The report part of records: `fields` from report_fields(), `flags` a list
# of their flag columns by test (TRUE, FALSE, NA), `row` their positions in
# the input and `reasons` a function of the selected positions (within
# these records) that gives a data frame (pos, test, reason).
report_part <- function(fields, flags, row, reasons, cap = report_markers_max) {
  tests <- names(flags)
  n <- length(row)
  m <- matrix(vapply(flags, function(v) v %in% TRUE, logical(n)), nrow = n, ncol = length(tests),
              dimnames = list(NULL, tests))
  any <- rowSums(m) > 0
  first <- first_flag(m)
  groups <- function(g) {
    g <- ifelse(is.na(g) | !nzchar(g), "(none)", g)
    d <- data.table::as.data.table(m * 1)
    data.table::set(d, j = c("key", "records", "flagged"), value = list(g, rep(1, n), any * 1))
    d <- d[, lapply(.SD, sum), by = "key", .SDcols = c("records", "flagged", tests)]
    as.data.frame(d)
  }
  key <- sample_key(row)
  cand <- which(any)
  hits <- m[cand, , drop = FALSE]
  colnames(hits) <- paste0("flag_", tests)
  sample <- data.frame(key = key[cand], row = as.double(row[cand]), fields[cand, , drop = FALSE],
                       first = first[cand], hits, check.names = FALSE,
                       stringsAsFactors = FALSE, row.names = NULL)
  sample <- select_sample(sample, tests, cap)
  pos <- match(sample$row, row)
  why <- if (length(pos)) reasons(pos) else data.frame(pos = integer(), test = character(),
                                                        reason = character())
  why <- why[why$test %in% tests & m[cbind(why$pos, match(why$test, tests))], , drop = FALSE]
  list(records = n, flagged = sum(any), tests = tests,
       test_flagged = colSums(m), test_first = vapply(tests, function(t) sum(first == t), 0),
       by_dataset = groups(fields$dataset), by_species = groups(fields$species),
       sample = sample,
       reasons = sorted_reasons(data.frame(row = as.double(row[why$pos]), test = why$test,
                                           reason = why$reason, stringsAsFactors = FALSE),
                                tests))
}

# Reasons by record, then in the order of the tests.
sorted_reasons <- function(r, tests) {
  r <- r[order(r$row, match(r$test, tests), method = "radix"), , drop = FALSE]
  rownames(r) <- NULL
  r
}

# The flagged records a part keeps: the `report_markers_max` lowest keys,
# and for each test the `report_examples` lowest keys among those it
# flagged, so that a rare flag has its examples however many others there
# are. Kept from the union of two parts, they are what would be kept from
# the records of both.
select_sample <- function(s, tests, cap = report_markers_max) {
  s <- s[order(s$key, s$row, method = "radix"), , drop = FALSE]
  keep <- seq_len(nrow(s)) <= cap
  for (t in paste0("flag_", tests))
    keep[which(s[[t]])[seq_len(min(report_examples, sum(s[[t]])))]] <- TRUE
  s <- s[keep, , drop = FALSE]
  rownames(s) <- NULL
  s
}

# Two parts as one: counts added, groups summed, the sample selected again.
merge_report_parts <- function(a, b, cap = report_markers_max) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  if (!identical(a$tests, b$tests)) stop("internal: report parts of different tests")
  sum_groups <- function(x, y) {
    d <- data.table::rbindlist(list(x, y))
    as.data.frame(d[, lapply(.SD, sum), by = "key"])
  }
  sample <- select_sample(rbind(a$sample, b$sample), a$tests, cap)
  reasons <- rbind(a$reasons, b$reasons)
  list(records = a$records + b$records, flagged = a$flagged + b$flagged, tests = a$tests,
       test_flagged = a$test_flagged + b$test_flagged,
       test_first = a$test_first + b$test_first,
       by_dataset = sum_groups(a$by_dataset, b$by_dataset),
       by_species = sum_groups(a$by_species, b$by_species),
       sample = sample,
       reasons = sorted_reasons(reasons[reasons$row %in% sample$row, , drop = FALSE], a$tests))
}

# The report part of a result (of screen_records(), or of one chunk of a
# download) whose records are at positions `row` of the input.
result_report_part <- function(res, row, call, whole = TRUE, cap = report_markers_max) {
  plan <- attr(res, "screen")$plan
  tests <- result_tests(res)
  flags <- lapply(tests, function(t) res[[paste0("flag_", t)]])
  names(flags) <- tests
  report_part(report_fields(res, plan, call), flags, row,
              function(pos) result_reasons(res, pos, call, whole), cap = cap)
}

# The reasons of the records at positions `pos` of a result, one row per
# flag raised, as screen_reasons() gives them (flag_reasons()).
result_reasons <- function(res, pos, call, whole = TRUE) {
  tests <- result_tests(res)
  flags <- lapply(tests, function(t) pos[res[[paste0("flag_", t)]][pos] %in% TRUE])
  names(flags) <- tests
  why <- flag_reasons(res, flags, default_threads(), call, whole)
  data.frame(pos = why$row, test = why$test, reason = why$reason, stringsAsFactors = FALSE)
}
