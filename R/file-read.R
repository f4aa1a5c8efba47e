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

# A reader of whole lines over a binary connection. The bytes read ahead of
# the lines handed out are kept as a list of blocks with the positions of
# their newlines, so that cutting a chunk copies each byte once.
line_reader <- function(con) {
  r <- new.env(parent = emptyenv())
  r$con <- con
  r$blocks <- list()      # raw blocks not yet handed out
  r$newlines <- list()    # positions of "\n" in each block
  r$buffered <- 0         # newlines in the blocks
  r$eof <- FALSE
  r$bytes <- 0            # bytes handed out
  r$lines <- 0            # lines handed out
  r
}

newline <- as.raw(10L)

# Reads until at least `n` lines are buffered or the input ends. A last line
# without its newline gets one.
reader_fill <- function(r, n) {
  while (r$buffered < n && !r$eof) {
    avg <- if (r$lines > 0) r$bytes / r$lines else 1024
    want <- min(64e6, max(1e6, (n - r$buffered) * avg * 1.02))
    b <- readBin(r$con, "raw", want)
    if (!length(b)) {
      r$eof <- TRUE
      last <- if (length(r$blocks)) r$blocks[[length(r$blocks)]] else raw()
      if (length(last) && last[length(last)] != newline) reader_push(r, newline)
      break
    }
    reader_push(r, b)
  }
}

reader_push <- function(r, b) {
  nl <- grepRaw(newline, b, fixed = TRUE, all = TRUE)
  r$blocks[[length(r$blocks) + 1L]] <- b
  r$newlines[[length(r$newlines) + 1L]] <- nl
  r$buffered <- r$buffered + length(nl)
}

# Hands out the next `n` lines (fewer at the end) as a list of raw blocks,
# newlines included, with their number as attribute "lines"; NULL when the
# input is exhausted.
reader_take <- function(r, n) {
  reader_fill(r, n)
  if (!r$buffered) return(NULL)
  n <- min(n, r$buffered)
  counts <- lengths(r$newlines)
  j <- which(cumsum(counts) >= n)[1]
  k <- n - sum(counts[seq_len(j - 1L)])
  cut <- r$newlines[[j]][k]
  b <- r$blocks[[j]]
  out <- c(r$blocks[seq_len(j - 1L)], list(b[seq_len(cut)]))
  rest_nl <- r$newlines[[j]][-seq_len(k)] - cut
  keep <- seq_len(length(r$blocks) - j) + j
  if (cut < length(b)) {
    r$blocks <- c(list(b[(cut + 1L):length(b)]), r$blocks[keep])
    r$newlines <- c(list(rest_nl), r$newlines[keep])
  } else {
    r$blocks <- r$blocks[keep]
    r$newlines <- r$newlines[keep]
  }
  r$buffered <- r$buffered - n
  r$lines <- r$lines + n
  r$bytes <- r$bytes + sum(lengths(out))
  attr(out, "lines") <- n
  out
}

# The header line: its bytes (a UTF-8 byte order mark dropped), which head
# every chunk file, so that fread checks each line's fields against it, and
# the column names.
reader_header <- function(r, path, call) {
  h <- reader_take(r, 1L)
  if (is.null(h)) abort(sprintf("`path`: %s is empty", path), call)
  h <- unlist(h)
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
  list(bytes = h, names = names)
}

# Copies the rest of the input into chunk files of `chunk_size` lines each
# (the last one shorter), each headed by `header` (bytes), named by
# `chunk_path(i)`. `tick(i)` is called after each chunk. Returns the lines of
# each chunk.
copy_chunks <- function(r, header, chunk_size, chunk_path, tick = NULL) {
  lines <- numeric()
  repeat {
    blocks <- reader_take(r, chunk_size)
    if (is.null(blocks)) break
    i <- length(lines) + 1L
    con <- file(chunk_path(i), "wb")
    writeBin(header, con)
    for (b in blocks) writeBin(b, con)
    close(con)
    lines[i] <- attr(blocks, "lines")
    if (!is.null(tick)) tick(i)
  }
  lines
}
