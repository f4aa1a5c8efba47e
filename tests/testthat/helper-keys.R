# Independent R references for the record keys: the key encoding built with
# writeBin(), MurmurHash64A and FNV-1a in exact arithmetic on 16-bit limbs.

# A 64-bit unsigned number is four 16-bit limbs, least significant first.
u64_hex <- function(hex) {
  digits <- strtoi(strsplit(sub("^0x", "", hex), "")[[1]], 16L)
  value <- rev(digits)
  vapply(0:3, function(k) sum(value[4 * k + 1:4] * 16^(0:3)), numeric(1))
}
u64_num <- function(x) { out <- numeric(4); for (k in 1:4) { out[k] <- x %% 65536; x <- x %/% 65536 }; out }
u64_xor <- function(a, b) as.numeric(bitwXor(as.integer(a), as.integer(b)))
u64_mul <- function(a, b) {
  out <- numeric(4); acc <- 0
  for (k in 1:4) {
    acc <- acc + sum(a[1:k] * b[k:1])
    out[k] <- acc %% 65536
    acc <- acc %/% 65536
  }
  out
}
u64_shr <- function(a, s) {
  q <- s %/% 16; r <- s %% 16
  padded <- c(a, 0, 0, 0, 0)
  vapply(1:4, function(k) {
    (padded[k + q] %/% 2^r + (padded[k + q + 1] * 2^(16 - r)) %% 65536) %% 65536
  }, numeric(1))
}
u64_bytes <- function(b) {  # up to 8 raw bytes, little-endian
  v <- c(as.numeric(b), numeric(8 - length(b)))
  v[c(1, 3, 5, 7)] + 256 * v[c(2, 4, 6, 8)]
}

ref_murmur64a <- function(bytes, seed) {
  m <- u64_hex("c6a4a7935bd1e995")
  len <- length(bytes)
  h <- u64_xor(seed, u64_mul(u64_num(len), m))
  nblocks <- len %/% 8
  for (b in seq_len(nblocks)) {
    k <- u64_bytes(bytes[(b - 1) * 8 + 1:8])
    k <- u64_mul(k, m)
    k <- u64_xor(k, u64_shr(k, 47))
    k <- u64_mul(k, m)
    h <- u64_mul(u64_xor(h, k), m)
  }
  if (len %% 8) h <- u64_mul(u64_xor(h, u64_bytes(bytes[(nblocks * 8 + 1):len])), m)
  h <- u64_xor(h, u64_shr(h, 47))
  h <- u64_mul(h, m)
  u64_xor(h, u64_shr(h, 47))
}

low31 <- function(x) as.integer(x[1] + (x[2] %% 32768) * 65536)

ref_fingerprint <- function(bytes) {
  a <- ref_murmur64a(bytes, u64_hex("8445d61a4e774912"))
  b <- ref_murmur64a(bytes, u64_hex("3c6ef372fe94f82b"))
  c(low31(u64_shr(a, 31)), low31(a), low31(u64_shr(b, 31)), low31(b))
}

# Encoding of one value of a key column.
ref_encode_value <- function(v) {
  le <- function(x, size) writeBin(x, raw(), size = size, endian = "little")
  if (is.character(v)) {
    if (is.na(v)) return(charToRaw("S"))
    b <- charToRaw(enc2utf8(v))
    return(c(charToRaw("s"), le(length(b), 4), b))
  }
  if (is.integer(v) || is.logical(v)) return(c(charToRaw("i"), le(as.integer(v), 4)))
  if (is.nan(v)) return(charToRaw("N"))
  if (is.na(v)) return(charToRaw("A"))
  if (v == 0) v <- 0
  c(charToRaw("d"), le(v, 8))
}

ref_encode_row <- function(columns, i)
  do.call(c, lapply(columns, function(col) ref_encode_value(unclass(col)[[i]])))

# The cpp_key_hash result by reference, as a list h1..h4.
ref_key_hash <- function(columns) {
  n <- length(columns[[1]])
  f <- vapply(seq_len(n), function(i) ref_fingerprint(ref_encode_row(columns, i)), integer(4))
  f <- matrix(f, nrow = 4)
  list(h1 = f[1, ], h2 = f[2, ], h3 = f[3, ], h4 = f[4, ])
}

ref_fnv1a31 <- function(s) {
  if (is.na(s)) return(NA_integer_)
  hi <- 0x811c; lo <- 0x9dc5           # h as two 16-bit halves
  for (b in as.integer(charToRaw(s))) {
    lo <- bitwXor(lo, b)
    # h * 16777619 = h * (2^24 + 403) mod 2^32
    low <- lo * 403
    high <- (hi * 403 + (lo * 256) %% 65536 + low %/% 65536) %% 65536
    hi <- high; lo <- low %% 65536
  }
  as.integer((hi %% 32768) * 65536 + lo)
}

# Marks all of a key_hash-like list in `set`.
mark_all <- function(set, h) cpp_seen_mark(set, h$h1, h$h2, h$h3, h$h4)
