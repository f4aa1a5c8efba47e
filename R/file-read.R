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

# A reader of lines over the download, in blocks of 4 MB: a block goes whole
# into the chunk it belongs to, and only the block where a chunk ends is cut,
# so that each byte is copied about once. Lines ending in CR alone (old Mac
# files) are read as lines; lines of spaces become blank lines, which fread
# skips, so that they are skipped as blank lines are without changing any
# line's number. A block is held back only in the rare cases that need the
# next one: a first line longer than a block, or a line of spaces so far at
# its end.
line_reader <- function(con, block = 4194304L, fail = NULL) {
  r <- new.env(parent = emptyenv())
  r$con <- con
  r$block <- block
  r$pending <- raw()      # bytes read, not yet handed out
  r$carry <- raw()        # bytes held back until the next block is read
  r$eof <- FALSE
  r$last <- newline       # the last byte handed out
  r$cr_only <- NA         # decided on the first line end
  r$bytes <- 0            # bytes read from the connection
  # What a warning of the decoder means: the download is damaged.
  r$fail <- if (is.null(fail)) function(msg) stop(msg, call. = FALSE) else fail
  r
}

newline <- as.raw(10L)
carriage_return <- as.raw(13L)
space <- as.raw(32L)

# The next block (the bytes left from the last one first); NULL at the end.
# A last line without its newline gets one.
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
      if (!length(b)) return(if (r$last != newline) newline)
      if (is.na(r$cr_only) && isTRUE(cr_only_lines(b))) b[b == carriage_return] <- newline
      if (b[length(b)] != newline) b <- c(b, newline)
      return(blank_space_lines(b, r))
    }
    if (length(r$carry)) {
      b <- c(r$carry, b)
      r$carry <- raw()
    }
    if (is.na(r$cr_only)) {
      r$cr_only <- cr_only_lines(b)
      if (is.na(r$cr_only)) {
        r$carry <- b
        next
      }
    }
    if (r$cr_only) b[b == carriage_return] <- newline
    b <- blank_space_lines(b, r)
    if (!length(b)) next
    r$last <- b[length(b)]
    return(b)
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

# Whether the first line ends in a CR that no LF follows; NA while no line
# end, or not the byte after the first CR, is read yet.
cr_only_lines <- function(b) {
  cr <- grepRaw(carriage_return, b, fixed = TRUE)
  lf <- grepRaw(newline, b, fixed = TRUE)
  if (!length(cr) || (length(lf) && lf < cr)) return(if (length(lf)) FALSE else NA)
  if (cr == length(b)) return(NA)
  b[cr + 1L] != newline
}

# Block `b` with its lines that hold only spaces (and CRs) made empty; a line
# of spaces still open at its end is held back in r$carry. Only a line that
# starts with a space or a CR is looked at: such lines are rare.
blank_space_lines <- function(b, r) {
  starts <- c(if (r$last == newline && (b[1] == space || b[1] == carriage_return)) 1L,
              grepRaw(c(newline, space), b, fixed = TRUE, all = TRUE) + 1L,
              grepRaw(c(newline, carriage_return), b, fixed = TRUE, all = TRUE) + 1L)
  if (!length(starts)) return(b)
  blank <- function(at) all(b[at] == space | b[at] == carriage_return)
  drop <- integer()
  for (s in sort(starts)) {
    if (s > length(b)) next
    e <- grepRaw(newline, b, offset = s, fixed = TRUE)
    if (!length(e)) {
      if (blank(s:length(b))) {
        r$carry <- b[s:length(b)]
        b <- b[seq_len(s - 1L)]
      }
      break
    }
    if (e > s && blank(s:(e - 1L))) drop <- c(drop, s:(e - 1L))
  }
  if (length(drop)) b[-drop] else b
}

# The header line: its bytes (a UTF-8 byte order mark dropped), which head
# every chunk file, so that fread checks each line's fields against it, and
# the column names. The names are split as fread splits every line: a tab
# at the end makes an empty last column.
reader_header <- function(r, path, call) {
  h <- raw()
  repeat {
    b <- reader_next(r)
    if (is.null(b)) break
    at <- grepRaw(newline, b, fixed = TRUE)
    if (length(at)) {
      h <- c(h, b[seq_len(at)])
      if (at < length(b)) r$pending <- b[(at + 1L):length(b)]
      break
    }
    h <- c(h, b)
  }
  if (!length(h)) abort(sprintf("`path`: %s is empty", path), call)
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
