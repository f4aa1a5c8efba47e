# Helpers for the counts store tests: a counts file builder and references.

# 64-bit little-endian fields. `x` must be a whole number exact in a double;
# negative values are two's complement.
u32_bytes <- function(v) as.raw((v %/% 256^(0:3)) %% 256)
i64_bytes <- function(x) {
  hi <- floor(x / 2^32)
  c(u32_bytes(x - hi * 2^32), u32_bytes(hi %% 2^32))
}
f64_bytes <- function(x) writeBin(as.double(x), raw(), size = 8, endian = "little")
count_key_bytes <- function(group, key) c(u32_bytes(key), u32_bytes(group))

# The bytes of a counts file. `groups`: list of list(name, pairs) with pairs a
# numeric vector lon1, lat1, lon2, ...; `L` or `P` in a group override its
# length fields. `entries`: list of c(group id, key, count). `G` and `K`
# override the counts, `magic` the magic.
counts_file_bytes <- function(cap = 0, groups = list(), entries = list(),
                              G = length(groups), K = length(entries), magic = "VTLNT001") {
  group_bytes <- lapply(groups, function(g) {
    name <- if (is.raw(g$name)) g$name else charToRaw(g$name)
    pairs <- if (is.null(g$pairs)) numeric() else g$pairs
    c(i64_bytes(if (is.null(g$L)) length(name) else g$L), name,
      i64_bytes(if (is.null(g$P)) length(pairs) / 2 else g$P), f64_bytes(pairs))
  })
  entry_bytes <- lapply(entries, function(e) c(count_key_bytes(e[1], e[2]), f64_bytes(e[3])))
  c(charToRaw(magic), i64_bytes(cap), i64_bytes(G), unlist(group_bytes),
    i64_bytes(K), unlist(entry_bytes))
}

write_bytes <- function(bytes, path = tempfile(fileext = ".bin")) {
  writeBin(bytes, path)
  path
}

read_bytes <- function(path) readBin(path, "raw", file.size(path))

fixture <- function(name) test_path("fixtures", name)

# Both listings of a store.
counts_listing <- function(h) list(groups = cpp_counts_groups(h), table = cpp_counts_table(h))

# Reference for cpp_counts_add on a fresh store, written plainly in R:
# per-(group, key) counts in order of first appearance of the group, then by
# key, and per group the first `cap` distinct pairs (`==` comparison).
counts_reference <- function(group, key, lon, lat, cap) {
  names <- unique(group)
  gid <- match(group, names)
  first <- !duplicated(data.frame(gid, key))
  tab <- aggregate(list(count = rep(1, length(key))), list(key = key, group = gid), sum)
  tab <- tab[order(tab$group, tab$key), ]
  points <- vapply(names, function(nm) {
    i <- which(group == nm)
    kept <- list()
    for (j in i) {
      if (length(kept) >= cap) break
      same <- vapply(kept, function(p) isTRUE(p[1] == lon[j] && p[2] == lat[j]), logical(1))
      if (!any(same)) kept[[length(kept) + 1]] <- c(lon[j], lat[j])
    }
    length(kept)
  }, integer(1), USE.NAMES = FALSE)
  list(is_new = first,
       groups = list(name = names, points = points),
       table = list(group = as.integer(tab$group), key = as.integer(tab$key),
                    count = as.double(tab$count)))
}

# The bytes cpp_counts_save writes for a store.
saved_bytes <- function(h) {
  f <- tempfile()
  on.exit(unlink(f))
  cpp_counts_save(h, f)
  read_bytes(f)
}

# A store whose file is about `entries` * 16 bytes.
big_store <- function(entries) {
  h <- cpp_counts_new(1L)
  cpp_counts_add(h, rep("g", entries), seq_len(entries), numeric(), numeric())
  h
}

# The files in a folder, hidden ones included.
folder_files <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))

# Runs `expr` in a new Rscript whose files may not grow beyond `fsize` bytes
# (prlimit). A write beyond the limit fails as on a full disk when the
# signal for it is ignored (`ignore_signal`), else the kernel kills the
# process. Returns the exit status, with what the process printed as
# attribute "output".
run_with_file_limit <- function(expr, fsize, ignore_signal) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(Vantrel))",
               deparse(expr)), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- sprintf("%sexec prlimit --fsize=%.0f %s --vanilla %s 2>&1",
                     if (ignore_signal) "trap '' XFSZ; " else "", fsize, shQuote(rscript),
                     shQuote(script))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
  status <- attr(output, "status")
  structure(if (is.null(status)) 0L else status, output = output)
}
