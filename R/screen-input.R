# From the user's columns to the plain vectors the tests read: the column
# mapping checked against the names present (the plan), then each chunk of
# records parsed the way GBIF downloads need (coordinates as text, Namibia's
# "NA", empty strings, partial ISO 8601 dates and intervals).

# The mapped roles and the words that look like each role's column, for the
# "did you mean" of a missing column.
role_synonyms <- list(
  species = c("species", "scientificname", "acceptedscientificname", "taxon", "name"),
  lon = c("decimallongitude", "longitude", "long", "lon", "lng", "x"),
  lat = c("decimallatitude", "latitude", "lat", "y"),
  country = c("countrycode", "country", "iso2", "iso_a2", "countrycodeiso"),
  date = c("eventdate", "date", "verbatimeventdate", "year"),
  dataset = c("datasetkey", "dataset", "datasetid", "datasetname", "collectioncode")
)

# Columns among `names` that look like the column `wanted` of `role`.
look_alikes <- function(wanted, role, names) {
  low <- tolower(names)
  syn <- role_synonyms[[role]]
  hit <- names[low %in% syn | low == tolower(wanted)]
  close <- names[utils::adist(tolower(wanted), low)[1, ] <= 2]
  unique(c(hit, close))
}

missing_column_text <- function(arg, wanted, names) {
  alike <- look_alikes(wanted, arg, names)
  sprintf("`%s`: column %s not found%s", arg, wanted,
          if (length(alike)) sprintf("; did you mean %s?", paste(alike, collapse = " or "))
          else sprintf("; columns: %s", paste(utils::head(names, 12L), collapse = ", ")))
}

screen_plan <- function(settings, names, call, quiet = FALSE, sf_input = FALSE) {
  cols <- settings$columns
  for (arg in c("lon", "lat")) {
    if (sf_input) break
    if (is.null(cols[[arg]]))
      abort(sprintf("`%s` must name the column of %s", arg,
                    if (arg == "lon") "longitudes" else "latitudes"), call)
    if (!cols[[arg]] %in% names) abort(missing_column_text(arg, cols[[arg]], names), call)
  }
  if (sf_input) cols$lon <- cols$lat <- NULL
  absent <- character()
  for (arg in c("species", "country", "date", "dataset")) {
    if (!is.null(cols[[arg]]) && !cols[[arg]] %in% names) {
      absent[[arg]] <- cols[[arg]]
      cols[arg] <- list(NULL)
    }
  }
  # The tests that cannot run, and why.
  skipped <- character()
  for (test in settings$tests) {
    need <- test_needs(test)
    lost <- need[vapply(need, function(a) is.null(cols[[a]]), logical(1))]
    if (length(lost)) {
      why <- vapply(lost, function(a) {
        if (a %in% names(absent)) sprintf("no column %s for `%s`", absent[[a]], a)
        else sprintf("`%s` is NULL", a)
      }, "")
      skipped[[test]] <- paste(why, collapse = ", ")
    }
  }
  if (settings$tests_given && length(skipped)) {
    lost_cols <- names(absent)[names(absent) %in% unlist(lapply(names(skipped), test_needs))]
    if (length(lost_cols))
      abort(paste(vapply(lost_cols, function(a) missing_column_text(a, absent[[a]], names), ""),
                  collapse = "; "), call)
  }
  run <- setdiff(settings$tests, names(skipped))
  if ("institution" %in% run && !NROW(settings$reference$institutions)) {
    if (settings$tests_given && "institution" %in% settings$tests)
      abort("the institution test needs `institutions`: reference points such as museums and herbaria",
            call)
    run <- setdiff(run, "institution")
  }
  # Tests skipped for a column the user switched off are not worth a message.
  told <- skipped[grepl("no column", skipped)]
  if (length(told) && !quiet) {
    by_reason <- split(names(told), unname(told))
    text <- paste(vapply(names(by_reason), function(r)
      sprintf("%s (%s)", paste(by_reason[[r]], collapse = ", "), r), ""), collapse = "; ")
    message(structure(class = c("vantrel_skipped_tests", "message", "condition"),
                      list(message = paste0("Skipped tests: ", text, "\n"), call = call,
                           skipped = told)))
  }
  key <- settings$key
  if (is.null(key)) {
    # sf input: the coordinates of the geometry (".lon", ".lat").
    xy <- if (sf_input) list(lon = ".lon", lat = ".lat") else cols[c("lon", "lat")]
    key <- unlist(c(cols["species"], xy, cols["date"]), use.names = FALSE)
  } else {
    gone <- setdiff(key, names)
    if (length(gone))
      abort(sprintf("`key`: column %s not found", paste(gone, collapse = ", ")), call)
  }
  plan <- settings
  plan$columns <- cols
  plan$run <- run
  plan$skipped <- skipped
  plan$key <- key
  plan$flag_columns <- paste0("flag_", run)
  plan$sf_input <- sf_input
  class(plan) <- c("vantrel_screen_plan", class(settings))
  plan
}

# ----------------------------------------------------------------- parse --

screen_prepare <- function(x, plan, call) {
  n <- nrow(x)
  cols <- plan$columns
  col <- function(role) if (is.null(cols[[role]])) NULL else x[[cols[[role]]]]
  if (plan$sf_input) {
    xy <- sf_coordinates(x, call)
    lon <- xy[, 1]
    lat <- xy[, 2]
  } else {
    lon <- parse_coord(col("lon"), cols$lon, call)
    lat <- parse_coord(col("lat"), cols$lat, call)
  }
  rec <- list(n = n, lon = lon, lat = lat, valid = valid_coords(lon, lat),
              species = parse_text(col("species")),
              country = parse_country(col("country"), plan$reference),
              dataset = parse_text(col("dataset")))
  if (!is.null(cols$date)) {
    d <- parse_event_date(col("date"), cols$date, call)
    rec$day <- d$day
    rec$date_kind <- d$kind
  }
  if ("duplicate" %in% plan$run) rec$key <- key_columns(x, plan, lon, lat)
  structure(rec, class = "vantrel_records")
}

records_subset <- function(rec, i) {
  if (is.logical(i)) i <- which(i)
  out <- lapply(unclass(rec), function(v) {
    if (is.null(v)) return(v)
    if (is.list(v)) return(lapply(v, `[`, i))
    v[i]
  })
  out$n <- length(i)
  structure(out, class = "vantrel_records")
}

# The inverse of records_subset(): records of several pieces, in order.
records_bind <- function(pieces) {
  pieces <- unname(Filter(Negate(is.null), pieces))
  if (length(pieces) == 1L) return(pieces[[1]])
  fields <- setdiff(names(unclass(pieces[[1]])), "n")
  out <- list(n = sum(vapply(pieces, function(p) as.double(p$n), 0)))
  for (f in fields) {
    parts <- lapply(pieces, `[[`, f)
    if (all(vapply(parts, is.null, NA))) next
    out[[f]] <- if (f == "key") {
      lapply(seq_along(parts[[1]]), function(k) do.call(c, lapply(parts, `[[`, k)))
    } else {
      do.call(c, parts)
    }
  }
  out$n <- as.integer(out$n)
  structure(out[c("n", fields[fields %in% names(out)])], class = "vantrel_records")
}

# Coordinates: numbers, or text as GBIF's simple CSV may give them (a comma
# as decimal mark is read too). Unparseable text becomes NA, i.e. invalid.
parse_coord <- function(v, column, call) {
  if (is.factor(v)) v <- as.character(v)
  if (is.numeric(v)) return(as.double(v))
  if (is.logical(v) && all(is.na(v))) return(rep(NA_real_, length(v)))
  if (!is.character(v))
    abort(sprintf("column %s must hold numbers or text, not %s", column, describe(v)), call)
  v <- trimws(v)
  comma <- grepl("^[-+]?[0-9]*,[0-9]+$", v)
  v[comma] <- sub(",", ".", v[comma], fixed = TRUE)
  suppressWarnings(as.double(v))
}

# Text columns: factors as their labels, empty strings missing.
parse_text <- function(v) {
  if (is.null(v)) return(NULL)
  v <- as.character(v)
  # Few distinct values in a download: clean each once.
  u <- unique(v)
  blank <- !is.na(u) & !nzchar(trimws(u))
  if (!any(blank)) return(v)
  v[v %in% u[blank]] <- NA_character_
  v
}

# countryCode: ISO 3166-1 alpha-2, in any case; alpha-3 codes known to the
# reference are mapped to alpha-2. "NA" is Namibia, never missing.
parse_country <- function(v, reference) {
  if (is.null(v)) return(NULL)
  v <- parse_text(v)
  u <- unique(v)
  code <- toupper(trimws(u))
  three <- !is.na(code) & nchar(code) == 3L
  if (any(three)) {
    co <- reference$countries
    code[three] <- co$iso2[match(code[three], co$iso3)]
  }
  if (identical(code, u)) v else code[match(v, u)]
}

sf_coordinates <- function(x, call) {
  check_crs(x, "x", "screening", call)
  geom <- sf::st_geometry(x)
  if (!all(sf::st_geometry_type(geom) == "POINT"))
    abort("`x` must hold POINT geometries", call)
  xy <- matrix(NA_real_, length(geom), 2L)
  empty <- sf::st_is_empty(geom)
  if (any(!empty)) xy[!empty, ] <- sf::st_coordinates(geom[!empty])[, 1:2, drop = FALSE]
  xy
}

# eventDate: ISO 8601 text (a full date with or without a time, "2019-05",
# "2019", or an interval "start/end" of those, whose start is taken), or Date /
# POSIXct values. Returns the start day (days since 1970-01-01) and the
# precision of the date: "day" (one calendar day), "month", "year",
# "interval" (more than one day), "missing" or "unparseable".
parse_event_date <- function(v, column, call) {
  n <- length(v)
  if (inherits(v, "POSIXt")) {
    day <- as.integer(floor(unclass(as.Date(v))))
    return(list(day = day, kind = ifelse(is.na(day), "missing", "day")))
  }
  if (inherits(v, "Date")) {
    day <- as.integer(floor(unclass(v)))
    return(list(day = day, kind = ifelse(is.na(day), "missing", "day")))
  }
  if (is.factor(v)) v <- as.character(v)
  if (is.logical(v) && all(is.na(v))) v <- as.character(v)
  if (!is.character(v))
    abort(sprintf("column %s must hold ISO 8601 dates as text, Date or POSIXct values, not %s",
                  column, describe(v)), call)
  # Downloads repeat few distinct dates: parse each once.
  u <- unique(v)
  pu <- parse_iso_dates(u)
  at <- match(v, u)
  list(day = pu$day[at], kind = pu$kind[at])
}

parse_iso_dates <- function(u) {
  u <- trimws(u)
  kind <- rep("unparseable", length(u))
  kind[is.na(u) | !nzchar(u)] <- "missing"
  todo <- kind != "missing"
  slash <- regexpr("/", u, fixed = TRUE)
  start <- ifelse(slash > 0, substr(u, 1L, slash - 1L), u)
  end <- ifelse(slash > 0, substr(u, slash + 1L, nchar(u)), NA_character_)
  s <- parse_iso_start(start)
  # An end may leave out what it shares with the start ("2019-05-01/03").
  short <- !is.na(end) & !is.na(s$kind) & nchar(end) < nchar(s$date_text)
  end[short] <- paste0(substr(s$date_text[short], 1L,
                              nchar(s$date_text[short]) - nchar(end[short])), end[short])
  e <- parse_iso_start(end)
  day <- s$first
  ok <- todo & !is.na(s$kind) & (is.na(end) | (!is.na(e$kind)))
  kind[ok] <- s$kind[ok]
  interval <- ok & !is.na(end)
  last <- e$last
  bad_order <- interval & last < s$first
  kind[bad_order] <- "unparseable"
  one_day <- interval & !bad_order & s$first == last
  kind[interval & !bad_order & !one_day] <- "interval"
  kind[one_day] <- "day"
  day[kind %in% c("missing", "unparseable")] <- NA_integer_
  list(day = as.integer(day), kind = kind)
}

# One ISO 8601 date (or date-time) of day, month or year precision: its
# first and last day, its precision, and the date part of the text.
parse_iso_start <- function(t) {
  n <- length(t)
  first <- last <- rep(NA_integer_, n)
  kind <- rep(NA_character_, n)
  date_text <- sub("[T ].*$", "", t)
  full <- grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", date_text) &
    (date_text == t | grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}(:[0-9]{2}){0,2}([.,][0-9]+)?(Z|[+-][0-9]{2}(:?[0-9]{2})?)?$", t))
  month <- grepl("^[0-9]{4}-[0-9]{2}$", t)
  year <- grepl("^[0-9]{4}$", t)
  if (any(full)) {
    d <- as.integer(as.Date(date_text[full], format = "%Y-%m-%d", optional = TRUE))
    # as.Date() rolls "2019-02-30" over silently on some platforms: check.
    back <- format(as.Date(d, origin = "1970-01-01"), "%Y-%m-%d")
    d[is.na(back) | back != date_text[full]] <- NA_integer_
    first[full] <- last[full] <- d
    kind[full][!is.na(d)] <- "day"
  }
  if (any(month)) {
    y <- as.integer(substr(t[month], 1L, 4L))
    m <- as.integer(substr(t[month], 6L, 7L))
    good <- m >= 1L & m <= 12L
    f <- as.integer(as.Date(sprintf("%04d-%02d-01", y, pmin(pmax(m, 1L), 12L))))
    nxt <- as.integer(as.Date(sprintf("%04d-%02d-01", y + (m == 12L), m %% 12L + 1L)))
    f[!good] <- NA_integer_
    first[month] <- f
    last[month] <- ifelse(good, nxt - 1L, NA_integer_)
    kind[month][good] <- "month"
  }
  if (any(year)) {
    y <- as.integer(t[year])
    first[year] <- as.integer(as.Date(sprintf("%04d-01-01", y)))
    last[year] <- as.integer(as.Date(sprintf("%04d-12-31", y)))
    kind[year] <- "year"
  }
  list(first = first, last = last, kind = kind, date_text = date_text)
}

# The key columns for duplicates, normalised so that the same record gives
# the same fingerprint whatever type a reader guessed for a column (the text
# of screen_file(), or what fread or read.delim made of it): the mapped
# coordinates as parsed numbers, numbers at full precision, Dates as ISO
# text, date-times (POSIXct, or ISO 8601 text with a time) as the UTC
# instant they name, everything else as text. A date-time written without
# an offset is taken as UTC, as data.table::fread() reads it.
key_columns <- function(x, plan, lon, lat) {
  lapply(plan$key, function(name) {
    if (identical(name, plan$columns$lon) || (plan$sf_input && name == ".lon")) return(lon)
    if (identical(name, plan$columns$lat) || (plan$sf_input && name == ".lat")) return(lat)
    v <- x[[name]]
    if (inherits(v, "Date")) return(format(v, "%Y-%m-%d"))
    if (inherits(v, "POSIXt")) return(format_instant(v))
    if (is.factor(v)) v <- as.character(v)
    # fread's 64-bit integers: their digits, as read, by bit64's method (a
    # double's bits otherwise).
    if (inherits(v, "integer64") && requireNamespace("bit64", quietly = TRUE)) v <- as.character(v)
    else if (is.numeric(v)) v <- format_number(v)
    v <- as.character(v)
    v[!is.na(v) & !nzchar(v)] <- NA_character_
    instants_of_text(v)
  })
}

# Numbers as text that does not depend on their storage type (integer 3 and
# double 3 agree) and loses no digit: whole numbers written out in full, the
# rest with the fewest significant digits (15 to 17) that read back as the
# same double.
format_number <- function(v) {
  v <- as.double(v)
  v[v == 0] <- 0  # -0 and 0 agree
  out <- as.character(v)
  whole <- which(is.finite(v) & v == trunc(v) & abs(v) < 2^53)
  out[whole] <- sprintf("%.0f", v[whole])
  rest <- which(is.finite(v) & !(seq_along(v) %in% whole))
  for (digits in 15:17) {
    if (!length(rest)) break
    text <- sprintf(paste0("%.", digits, "g"), v[rest])
    same <- as.double(text) == v[rest] | digits == 17L
    out[rest[same]] <- text[same]
    rest <- rest[!same]
  }
  out[is.na(v)] <- NA_character_
  out
}

# A date-time as its UTC instant: "2019-05-01T08:30:00", with the fraction
# of a second to the microsecond where it has one ("...:00.25").
format_instant <- function(v) {
  secs <- round(as.double(as.POSIXct(v)) * 1e6) / 1e6
  whole <- floor(secs)
  out <- format(as.POSIXct(whole, origin = "1970-01-01", tz = "UTC"), "%Y-%m-%dT%H:%M:%S",
                tz = "UTC")
  frac <- secs - whole
  part <- which(!is.na(frac) & frac > 0)
  out[part] <- paste0(out[part], sub("^0", "", sub("0+$", "", sprintf("%.6f", frac[part]))))
  out[is.na(secs)] <- NA_character_
  out
}

# ISO 8601 date-times in text ("2019-05-01T10:30:00+02:00", "...Z", or with
# no offset) as format_instant() writes their instant; other text as it is.
instants_of_text <- function(v) {
  u <- unique(v)
  m <- regmatches(u, regexec(paste0("^([0-9]{4}-[0-9]{2}-[0-9]{2})[T ]([0-9]{2}:[0-9]{2})",
                                    "(:[0-9]{2}([.,][0-9]+)?)?(Z|[+-][0-9]{2}(:?[0-9]{2})?)?$"),
                             u, useBytes = TRUE))
  hit <- which(lengths(m) > 0)
  if (!length(hit)) return(v)
  parts <- do.call(rbind, m[hit])
  secs <- ifelse(nzchar(parts[, 4]), sub(",", ".", parts[, 4], fixed = TRUE), ":00")
  t <- as.POSIXct(paste0(parts[, 2], " ", parts[, 3], secs), format = "%Y-%m-%d %H:%M:%OS",
                  tz = "UTC")
  zone <- sub(":", "", parts[, 6], fixed = TRUE)
  sign <- ifelse(startsWith(zone, "-"), -1, 1)
  offset <- ifelse(nzchar(zone) & zone != "Z",
                   sign * (as.numeric(substr(zone, 2L, 3L)) * 3600 +
                             ifelse(nchar(zone) >= 5L, as.numeric(substr(zone, 4L, 5L)), 0) * 60),
                   0)
  fixed <- format_instant(t - offset)
  keep <- !is.na(fixed)
  u_new <- u
  u_new[hit[keep]] <- fixed[keep]
  u_new[match(v, u)]
}
