# Reading a GBIF download as a stream of lines: plain, gzip (also bzip2 and
# xz) or zip-compressed text, cut into chunks of whole lines without ever
# holding more than a chunk. The lines are copied as bytes; fread parses
# them later, chunk by chunk, on the workers.

# The connection to the occurrence text of `path`: a zip archive is read
# through unz() (one member streamed, nothing unpacked to disk), anything
# else through gzfile(), which also reads uncompressed, bzip2 and xz files.
open_download <- function(path, call) {
  magic <- readBin(path, "raw", 4L)
  if (!length(magic)) abort(sprintf("`path`: %s is empty", path), call)
  if (identical(magic, as.raw(c(0x50, 0x4b, 0x03, 0x04)))) {
    member <- zip_member(path, call)
    return(list(con = unz(path, member, open = "rb"), member = member))
  }
  list(con = gzfile(path, open = "rb"), member = NULL)
}

# The occurrence file inside a GBIF zip: the only member of a simple CSV
# download, or occurrence.txt of a Darwin Core archive.
zip_member <- function(path, call) {
  files <- tryCatch(utils::unzip(path, list = TRUE),
                    error = function(e) abort(sprintf("`path`: %s is not a readable zip archive (%s)",
                                                      path, conditionMessage(e)), call))
  files <- files[files$Length > 0 & !grepl("/$", files$Name), , drop = FALSE]
  if (nrow(files) == 1L) return(files$Name)
  hit <- files$Name[basename(files$Name) == "occurrence.txt"]
  if (length(hit) == 1L) return(hit)
  abort(sprintf("`path`: the zip archive %s holds %s; unzip the occurrence file and give its path",
                path, if (nrow(files)) paste(utils::head(files$Name, 8L), collapse = ", ")
                      else "no file"), call)
}

# A reader of whole lines over a binary connection, in blocks of 4 MB: a
# block goes whole into the chunk it belongs to, and only the block where a
# chunk ends is cut, so that each byte is copied about once.
line_reader <- function(con, block = 4194304L) {
  r <- new.env(parent = emptyenv())
  r$con <- con
  r$block <- block
  r$pending <- raw()      # bytes read, not yet handed out
  r$eof <- FALSE
  r$last <- newline       # the last byte read
  r
}

newline <- as.raw(10L)

# The next block (the bytes left from the last one first); NULL at the end.
# A last line without its newline gets one.
reader_next <- function(r) {
  if (length(r$pending)) {
    b <- r$pending
    r$pending <- raw()
    return(b)
  }
  if (r$eof) return(NULL)
  b <- readBin(r$con, "raw", r$block)
  if (!length(b)) {
    r$eof <- TRUE
    return(if (r$last != newline) newline)
  }
  r$last <- b[length(b)]
  b
}

# The header line: its bytes (a UTF-8 byte order mark dropped), which head
# every chunk file, so that fread checks each line's fields against it, and
# the column names.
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
  names <- strsplit(text, "\t", fixed = TRUE)[[1]]
  if (length(names) < 2L)
    abort(sprintf(paste("`path`: the first line of %s is not a tab-separated header;",
                        "screen_file() reads GBIF's simple CSV download (tab-separated, one record a line)"),
                  path), call)
  if (h[length(h)] != newline) h <- c(h, newline)
  list(bytes = h, names = names)
}

# Copies the rest of the input into chunk files of `chunk_size` lines each
# (the last one shorter), each headed by `header` (bytes), named by
# `chunk_path(i)`. `tick(i)` is called after each chunk. Returns the lines of
# each chunk.
copy_chunks <- function(r, header, chunk_size, chunk_path, tick = NULL) {
  lines <- numeric()
  con <- NULL
  have <- 0
  on.exit(if (!is.null(con)) close(con))
  finish <- function() {
    close(con)
    con <<- NULL
    lines[length(lines) + 1L] <<- have
    if (!is.null(tick)) tick(length(lines))
    have <<- 0
  }
  repeat {
    b <- reader_next(r)
    if (is.null(b)) break
    if (is.null(con)) {
      con <- file(chunk_path(length(lines) + 1L), "wb")
      writeBin(header, con)
    }
    nl <- grepRaw(newline, b, fixed = TRUE, all = TRUE)
    if (have + length(nl) < chunk_size) {
      writeBin(b, con)
      have <- have + length(nl)
      next
    }
    cut <- nl[chunk_size - have]
    writeBin(b[seq_len(cut)], con)
    have <- chunk_size
    finish()
    if (cut < length(b)) r$pending <- b[(cut + 1L):length(b)]
  }
  if (!is.null(con)) {
    if (have > 0) finish() else {
      close(con)
      con <- NULL
      unlink(chunk_path(length(lines) + 1L))
    }
  }
  lines
}
