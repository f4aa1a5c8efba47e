# Reading a GBIF download as a stream of lines: plain, gzip, bzip2, xz or
# zip-compressed text, cut into chunks of whole lines without ever holding
# more than a chunk. The lines are copied as bytes; fread parses them later,
# chunk by chunk, on the workers. Every byte is accounted for: R's decoders
# return short data from a damaged stream, so a compressed download is also
# tested to its end (CRC-32 and length) by its own tool, alongside the copy,
# and the run goes on only when the test passed.

# The connection to the occurrence text of `path`, its kind, and the test of
# a compressed download under way. A zip archive is read through unz() (one
# member streamed, nothing unpacked to disk), gzip, bzip2 and xz through
# gzfile().
open_download <- function(path, call) {
  check_regular_file(path, call)
  magic <- readBin(path, "raw", 6L)
  if (!length(magic)) abort(sprintf("`path`: %s is empty", path), call)
  kind <- download_kind(magic)
  member <- size <- NULL
  if (kind == "zip") {
    files <- zip_members(path, call)
    member <- zip_member(files, path, call)
    size <- files$Length[files$Name == member][1]
    con <- unz(path, member, open = "rb")
  } else {
    con <- if (kind == "plain") file(path, open = "rb") else gzfile(path, open = "rb")
  }
  list(con = con, member = member, kind = kind, size = size,
       check = start_download_check(path, kind, member, call))
}

# A pipe or a device is read once, and the format test would eat its first
# bytes: only a file on disk is read.
check_regular_file <- function(path, call) {
  type <- as.character(fs::file_info(path, follow = TRUE)$type)
  if (identical(type, "file")) return(invisible())
  what <- switch(type, FIFO = "a named pipe (FIFO)", character_device = "a character device",
                 block_device = "a block device", socket = "a socket", directory = "a folder",
                 "not a regular file")
  abort(sprintf("`path`: %s is %s; screen_file() reads a download saved as a file: save it first",
                path, what), call, "vantrel_input_error")
}

download_kind <- function(magic) {
  starts <- function(bytes) length(magic) >= length(bytes) &&
    identical(magic[seq_along(bytes)], as.raw(bytes))
  if (starts(c(0x50, 0x4b, 0x03, 0x04))) "zip"
  else if (starts(c(0x1f, 0x8b))) "gzip"
  else if (starts(c(0x42, 0x5a, 0x68))) "bzip2"
  else if (starts(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))) "xz"
  else "plain"
}

zip_members <- function(path, call) {
  tryCatch(utils::unzip(path, list = TRUE),
           error = function(e) abort(sprintf("`path`: %s is not a readable zip archive (%s)",
                                             path, conditionMessage(e)), call, "vantrel_input_error"))
}

# The occurrence file inside a GBIF zip: the only member of a simple CSV
# download, or occurrence.txt of a Darwin Core archive.
zip_member <- function(files, path, call) {
  files <- files[files$Length > 0 & !grepl("/$", files$Name), , drop = FALSE]
  if (nrow(files) == 1L) return(files$Name)
  hit <- files$Name[basename(files$Name) == "occurrence.txt"]
  if (length(hit) == 1L) return(hit)
  abort(sprintf("`path`: the zip archive %s holds %s; unzip the occurrence file and give its path",
                path, if (nrow(files)) paste(utils::head(files$Name, 8L), collapse = ", ")
                      else "no file"), call)
}

# ------------------------------------------------- the integrity test --

# Each compressed kind is tested by the tool that writes it, which checks
# every member's CRC-32 and length and the end of the stream: `gzip -t` and
# the like read the file in a process of their own, on another core, while
# this one copies it (measured in bench/bench-download-check.R).
download_tools <- list(gzip = c("gzip", "-t"), bzip2 = c("bzip2", "-t"), xz = c("xz", "-t"),
                       zip = c("unzip", "-tqq"))

start_download_check <- function(path, kind, member, call) {
  if (kind == "plain") return(NULL)
  tool <- download_tools[[kind]]
  if (!nzchar(Sys.which(tool[1])))
    abort(sprintf(paste("`path`: %s is %s-compressed, and the %s program that tests it to its end",
                        "is missing: install it, or give the download uncompressed"),
                  path, kind, tool[1]), call, "vantrel_input_error")
  check <- new.env(parent = emptyenv())
  check$proc <- processx::process$new(tool[1], c(tool[-1], path, member), stdout = "|",
                                      stderr = "2>&1", cleanup = TRUE)
  check$kind <- kind
  check$path <- path
  check$member <- member
  check
}

# Waits for the test (once); a failed one is an error naming the file and
# the fault.
finish_download_check <- function(check, call) {
  if (is.null(check)) return(invisible())
  if (is.null(check$status)) {
    check$proc$wait()
    check$status <- check$proc$get_exit_status()
    check$text <- paste(check$proc$read_all_output_lines(), collapse = " ")
  }
  if (identical(check$status, 0L)) return(invisible())
  download_damaged(check$path, damage_reason(check$kind, check$text, check$member), call)
}

stop_download_check <- function(check) {
  if (!is.null(check) && check$proc$is_alive()) check$proc$kill()
}

# The fault in the tool's words, shortened to what a user can act on.
damage_reason <- function(kind, text, member) {
  text <- trimws(gsub("\\s+", " ", text))
  truncated <- grepl("unexpected end|ends unexpectedly|end of input|truncated", text,
                     ignore.case = TRUE)
  crc <- grepl("crc", text, ignore.case = TRUE)
  stream <- sprintf("%s stream", kind)
  reason <- if (kind == "zip" && crc) sprintf("bad CRC in %s", member)
            else if (kind == "zip" && truncated) sprintf("%s is cut short", member)
            else if (truncated) sprintf("truncated %s", stream)
            else if (crc) sprintf("bad CRC in the %s", stream)
            else sprintf("damaged %s", if (kind == "zip") member else stream)
  sprintf("%s (%s: %s)", reason, download_tools[[kind]][1], text)
}

download_damaged <- function(path, reason, call) {
  abort(sprintf(paste("`path`: %s is damaged: %s; nothing was written:",
                      "download it again"), path, reason), call, "vantrel_input_error")
}

# ---------------------------------------------------------- the lines --

# A reader of whole lines over the download, in blocks of 4 MB: each block
# handed out ends at a line's end (the rest waits for the next block), goes
# whole into the chunk it belongs to, and only the block where a chunk ends
# is cut, so that each byte is copied about twice. Lines ending in CR alone
# (old Mac files) are read as lines; lines of spaces become blank lines,
# which fread skips, so that they are skipped as blank lines are without
# changing any line's number.
line_reader <- function(con, block = 4194304L, fail = NULL) {
  r <- new.env(parent = emptyenv())
  r$con <- con
  r$block <- block
  r$pending <- raw()      # whole lines read, not yet handed out
  r$carry <- raw()        # the start of a line whose end is not read yet
  r$eof <- FALSE
  r$cr_only <- NA         # decided on the first line
  r$bytes <- 0            # bytes read from the connection
  # What a warning of the decoder means: the download is damaged.
  r$fail <- if (is.null(fail)) function(msg) stop(msg, call. = FALSE) else fail
  r
}

newline <- as.raw(10L)
carriage_return <- as.raw(13L)
space <- as.raw(32L)

reader_next <- function(r) {
  if (length(r$pending)) {
    b <- r$pending
    r$pending <- raw()
    return(b)
  }
  repeat {
    if (r$eof) return(NULL)
    b <- read_block(r)
    if (!length(b)) {
      r$eof <- TRUE
      b <- r$carry
      r$carry <- raw()
      if (!length(b)) return(NULL)
      if (is.na(r$cr_only) && isTRUE(cr_only_lines(b))) b[b == carriage_return] <- newline
      # A last line without its newline gets one.
      return(blank_space_lines(c(b, newline)))
    }
    if (length(r$carry)) b <- c(r$carry, b)
    if (is.na(r$cr_only)) r$cr_only <- cr_only_lines(b)
    if (isTRUE(r$cr_only)) b[b == carriage_return] <- newline
    end <- last_newline(b)
    if (!end) {
      r$carry <- b  # a line longer than a block: read on
      next
    }
    r$carry <- if (end < length(b)) b[(end + 1L):length(b)] else raw()
    return(blank_space_lines(if (end < length(b)) b[seq_len(end)] else b))
  }
}

read_block <- function(r) {
  failed <- NULL
  b <- withCallingHandlers(readBin(r$con, "raw", r$block), warning = function(w) {
    failed <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!is.null(failed)) r$fail(failed)
  r$bytes <- r$bytes + length(b)
  b
}

# Whether the first line ends in a CR that no LF follows; NA while the byte
# after the first CR is not read yet.
cr_only_lines <- function(b) {
  cr <- grepRaw(carriage_return, b, fixed = TRUE)
  lf <- grepRaw(newline, b, fixed = TRUE)
  if (!length(cr) || (length(lf) && lf < cr)) return(if (length(lf)) FALSE else NA)
  if (cr == length(b)) return(NA)
  b[cr + 1L] != newline
}

last_newline <- function(b) {
  n <- length(b)
  if (!n) return(0L)
  if (b[n] == newline) return(n)
  from <- max(1L, n - 65535L)
  at <- which(b[from:n] == newline)
  if (length(at)) return(from - 1L + at[length(at)])
  at <- grepRaw(newline, b, fixed = TRUE, all = TRUE)
  if (length(at)) at[length(at)] else 0L
}

# Lines of whole lines `b` that hold only spaces (and CRs) made empty. Such
# lines are rare: only a line starting with a space or a CR is looked at.
blank_space_lines <- function(b) {
  starts <- c(if (b[1] == space || b[1] == carriage_return) 1L,
              grepRaw(c(newline, space), b, fixed = TRUE, all = TRUE) + 1L,
              grepRaw(c(newline, carriage_return), b, fixed = TRUE, all = TRUE) + 1L)
  if (!length(starts)) return(b)
  drop <- integer()
  for (s in sort(starts)) {
    e <- grepRaw(newline, b, offset = s, fixed = TRUE)
    if (!length(e) || e == s) next
    line <- s:(e - 1L)
    if (all(b[line] == space | b[line] == carriage_return)) drop <- c(drop, line)
  }
  if (length(drop)) b[-drop] else b
}

# The header line: its bytes (a UTF-8 byte order mark dropped), which head
# every chunk file, so that fread checks each line's fields against it, and
# the column names. The names are split as fread splits every line: a tab
# at the end makes an empty last column.
reader_header <- function(r, path, call) {
  b <- reader_next(r)
  if (is.null(b)) abort(sprintf("`path`: %s is empty", path), call)
  at <- grepRaw(newline, b, fixed = TRUE)
  h <- b[seq_len(at)]
  if (at < length(b)) r$pending <- b[(at + 1L):length(b)]
  if (length(h) >= 3L && identical(h[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) h <- h[-(1:3)]
  if (any(h == as.raw(0L)))
    abort(sprintf("`path`: the first line of %s holds a NUL byte; is it a text file?", path), call)
  text <- rawToChar(h)
  text <- sub("\r?\n$", "", text)
  Encoding(text) <- "UTF-8"
  names <- field_split(text)
  if (length(names) < 2L)
    abort(sprintf(paste("`path`: the first line of %s is not a tab-separated header;",
                        "screen_file() reads GBIF's simple CSV download (tab-separated, one record a line)"),
                  path), call)
  list(bytes = h, names = names)
}

# The tab-separated fields of one line, an empty one after a last tab kept.
field_split <- function(text) {
  f <- strsplit(paste0(text, "\t."), "\t", fixed = TRUE, useBytes = TRUE)[[1]]
  f <- f[-length(f)]
  Encoding(f) <- Encoding(text)
  f
}

# Copies the rest of the input into chunk files of `chunk_size` lines each
# (the last one shorter), each headed by `header` (bytes), named by
# `chunk_path(i)`; every file is checked to hold what was written to it.
# `tick(i)` is called after each chunk. Returns the lines of each chunk. A
# NUL byte, which no text holds and R's strings cannot, is an error naming
# its line of `path`.
copy_chunks <- function(r, header, chunk_size, chunk_path, tick = NULL, call = NULL,
                        path = "the download") {
  lines <- numeric()
  out <- NULL
  have <- 0
  on.exit(if (!is.null(out$con)) close(out$con))
  repeat {
    b <- reader_next(r)
    if (is.null(b)) break
    nl <- grepRaw(newline, b, fixed = TRUE, all = TRUE)
    nul <- grepRaw(as.raw(0L), b, fixed = TRUE)
    if (length(nul))
      abort(sprintf("`path`: line %.0f of %s holds a NUL byte; is the download damaged?",
                    2 + sum(lines) + have + sum(nl < nul), path), call, "vantrel_input_error")
    # The block's lines from `from` (after `used` of them) go to the chunks,
    # each cut where its last line ends.
    from <- 1L
    used <- 0L
    while (from <= length(b)) {
      if (is.null(out)) {
        out <- open_checked(chunk_path(length(lines) + 1L), call)
        write_checked(out, header)
      }
      need <- chunk_size - have
      if (length(nl) - used < need) {
        write_checked(out, if (from == 1L) b else b[from:length(b)])
        have <- have + length(nl) - used
        break
      }
      cut <- nl[used + need]
      write_checked(out, b[from:cut])
      close_checked(out, call)
      out <- NULL
      lines[length(lines) + 1L] <- chunk_size
      if (!is.null(tick)) tick(length(lines))
      have <- 0
      used <- used + need
      from <- cut + 1L
    }
  }
  if (!is.null(out)) {
    close_checked(out, call)
    lines[length(lines) + 1L] <- have
    if (!is.null(tick)) tick(length(lines))
    out <- NULL
  }
  lines
}
