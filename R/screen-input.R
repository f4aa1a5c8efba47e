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
  date = c("eventdate", "date", "verbatimeventdate"),
  dataset = c("datasetkey", "dataset", "datasetid", "datasetname", "collectioncode"),
  uncertainty = c("coordinateuncertaintyinmeters", "coordinateuncertainty", "uncertainty",
                  "uncertainty_m"),
  basis = c("basisofrecord", "basis", "recordtype"),
  issue = c("issue", "issues", "flags"),
  year = c("year", "yr"),
  month = c("month", "mo"),
  day = c("day", "dd")
)

# The roles a column can be mapped to, as arguments of screen_records().
column_roles <- names(role_synonyms)

# The roles whose column the call named itself (not left to its default): a
# named column that is absent is an error, an absent default only skips.
explicit_columns <- function(env) {
  column_roles[vapply(column_roles, function(r) !eval(call("missing", as.name(r)), env), NA)]
}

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
  optional <- setdiff(column_roles, c("lon", "lat"))
  named_absent <- optional[vapply(optional, function(a)
    !is.null(cols[[a]]) && !cols[[a]] %in% names && a %in% settings$explicit, NA)]
  if (length(named_absent))
    abort(paste(vapply(named_absent, function(a) missing_column_text(a, cols[[a]], names), ""),
                collapse = "; "), call)
  absent <- character()
  for (arg in optional) {
    if (!is.null(cols[[arg]]) && !cols[[arg]] %in% names) {
      absent[[arg]] <- cols[[arg]]
      cols[arg] <- list(NULL)
    }
  }
  # The tests that cannot run, and why. A need "date|year" is met by either.
  skipped <- character()
  for (test in settings$tests) {
    lost <- Filter(function(need) all(vapply(need, function(a) is.null(cols[[a]]), NA)),
                   strsplit(test_needs(test), "|", fixed = TRUE))
    if (length(lost)) {
      why <- vapply(unlist(lost), function(a) {
        if (a %in% names(absent)) sprintf("no column %s for `%s`", absent[[a]], a)
        else sprintf("`%s` is NULL", a)
      }, "")
      skipped[[test]] <- paste(why, collapse = ", ")
    }
  }
  if (settings$tests_given && length(skipped)) {
    needed <- unlist(strsplit(unlist(lapply(names(skipped), test_needs)), "|", fixed = TRUE))
    lost_cols <- names(absent)[names(absent) %in% needed]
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
    when <- if (!is.null(cols$date)) cols$date else if (!is.null(cols$year)) ".date"
    # Specimens of one collecting event share species, place and day: their
    # catalogue numbers tell them apart (".specimen").
    specimen <- if ("catalogNumber" %in% names) ".specimen"
    key <- unlist(c(cols["species"], xy, when, specimen), use.names = FALSE)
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
  # The columns the key reads (the pseudo-columns read others).
  plan$key_reads <- c(setdiff(key, c(".date", ".specimen", ".lon", ".lat")),
                      if (".specimen" %in% key) intersect(specimen_columns, names))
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
    no_coord <- is.na(lon) | is.na(lat)
  } else {
    lon <- parse_number(col("lon"), cols$lon, call)
    lat <- parse_number(col("lat"), cols$lat, call)
    no_coord <- is_empty(col("lon"), lon) | is_empty(col("lat"), lat)
  }
  country <- parse_country(col("country"), plan$reference)
  rec <- c(list(n = n), place_fields(lon, lat), list(no_coord = no_coord,
              species = parse_text(col("species")), country = country,
              dataset = parse_text(col("dataset")),
              uncertainty_m = if (!is.null(cols$uncertainty))
                parse_number(col("uncertainty"), cols$uncertainty, call),
              basis = parse_basis(col("basis")), issue = parse_text(col("issue"))))
  date_text <- NULL
  if (!is.null(cols$date) || !is.null(cols$year)) {
    d <- if (is.null(cols$date)) list(day = rep(NA_integer_, n), kind = rep("missing", n))
         else parse_event_date(col("date"), cols$date, call)
    # An empty eventDate: the date that year, month and day give.
    empty <- which(d$kind == "missing")
    if (length(empty) && !is.null(cols$year)) {
      part <- function(role) if (is.null(cols[[role]])) NULL else col(role)[empty]
      parts <- parse_ymd(part("year"), part("month"), part("day"))
      d$day[empty] <- parts$day
      d$kind[empty] <- parts$kind
      date_text <- list(rows = empty, text = parts$text)
    }
    rec$day <- d$day
    rec$date_kind <- d$kind
  }
  if ("duplicate" %in% plan$run) {
    rec[c("key", "key_complete")] <- duplicate_key(x, plan, rec, date_text)
  }
  structure(rec, class = "vantrel_records", unknown_countries = attr(country, "unknown"))
}

# The coordinates of records as the tests read them: `valid`, and
# `real_place`, valid, not (0, 0) and lon != lat, a coordinate that can stand
# for a place (for placed(), of the place tests, only (0, 0) is none).
place_fields <- function(lon, lat) {
  valid <- valid_coords(lon, lat)
  list(lon = lon, lat = lat, valid = valid, real_place = valid & lon != lat)
}

# The key of the duplicate test and whether each record has all of it: a
# record lacking a key field (no species, no date, no valid coordinate or
# one at (0, 0)) is not tested. The date of a record with an empty eventDate
# is the one its year, month and day give (".date" when there is no
# eventDate column).
duplicate_key <- function(x, plan, rec, date_text) {
  names <- plan$key
  pseudo <- names %in% c(".date", ".specimen")
  kplan <- plan
  kplan$key <- names[!pseudo]
  key <- vector("list", length(names))
  key[!pseudo] <- key_columns(x, kplan, rec$lon, rec$lat)
  date_at <- which(names == ".date" | names %in% plan$columns$date)
  for (k in date_at) {
    v <- if (pseudo[k]) rep(NA_character_, rec$n) else key[[k]]
    if (!is.null(date_text)) v[date_text$rows] <- ifelse(is.na(v[date_text$rows]),
                                                         date_text$text, v[date_text$rows])
    key[[k]] <- v
  }
  # A record without a catalogue number is compared on the other fields.
  at <- which(names == ".specimen")
  if (length(at)) {
    kplan$key <- intersect(specimen_columns, names(x))
    parts <- key_columns(x, kplan, rec$lon, rec$lat)
    key[[at]] <- specimen_identity(parts[[1]], if (length(parts) > 1L) parts[[2]])
  }
  complete <- !Reduce(`|`, lapply(key, is.na))
  xy <- c(plan$columns$lon, plan$columns$lat, if (plan$sf_input) c(".lon", ".lat"))
  # (0, 0) and lon == lat stand for no place: records there are no copies.
  if (any(names %in% xy)) complete <- complete & rec$real_place
  list(key, complete)
}

specimen_columns <- c("catalogNumber", "institutionCode")

# The specimen a catalogue number names, as "OWNER:NUMBER": a leading code
# of letters is the owner ("BCN-1933", as a data set republishing a
# herbarium's sheets writes it), else the record's institutionCode ("1933"
# at BCN); separators and leading zeros do not count. "" without a number.
specimen_identity <- function(catalog, institution = NULL) {
  if (is.null(institution)) institution <- rep(NA_character_, length(catalog))
  # Observations share an empty number: each pair is worked out once.
  pair <- paste(catalog, institution, sep = "\r")
  first <- which(!duplicated(pair))
  text <- toupper(trimws(catalog[first]))
  text[is.na(text)] <- ""
  inst <- toupper(trimws(institution[first]))
  inst[is.na(inst)] <- ""
  coded <- grepl("^[A-Z]+[^A-Z0-9]*[0-9]", text)
  owner <- ifelse(coded, sub("^([A-Z]+).*$", "\\1", text), inst)
  number <- gsub("[^A-Z0-9]", "", ifelse(coded, sub("^[A-Z]+", "", text), text))
  number <- sub("^0+(?=.)", "", number, perl = TRUE)
  id <- ifelse(nzchar(number), paste0(owner, ":", number), "")
  id[match(pair, pair[first])]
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

# Numbers (coordinates, uncertainties): numbers, or text as GBIF's simple CSV
# may give them (a comma as decimal mark is read too). Unparseable text
# becomes NA: an invalid coordinate.
parse_number <- function(v, column, call) {
  if (is.factor(v)) v <- as.character(v)
  if (is.numeric(v)) return(as.double(v))
  if (is.logical(v) && all(is.na(v))) return(rep(NA_real_, length(v)))
  if (!is.character(v))
    abort(sprintf("column %s must hold numbers or text, not %s", column, describe(v)), call)
  # as.double() reads numbers within blanks; only a decimal comma needs help.
  out <- suppressWarnings(as.double(v))
  comma <- which(is.na(out) & grepl(",", v, fixed = TRUE))
  if (length(comma)) {
    t <- trimws(v[comma])
    ok <- grepl("^[-+]?[0-9]*,[0-9]+$", t)
    out[comma[ok]] <- as.double(sub(",", ".", t[ok], fixed = TRUE))
  }
  out
}

# Which values of a column are empty: NA (not NaN, which is a value that is
# no number), or text of blanks only. `number`: the column as parse_number()
# read it, if it was; text that is a number is not empty.
is_empty <- function(v, number = NULL) {
  if (is.factor(v)) v <- as.character(v)
  if (!is.character(v)) return(is.na(v) & !is.nan(v))
  out <- is.na(v)
  maybe <- which(!out & (if (is.null(number)) TRUE else is.na(number)))
  out[maybe] <- !nzchar(trimws(v[maybe]))
  out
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

# countryCode: ISO 3166-1 alpha-2 (any case), alpha-3, or an English country
# name. "NA" is Namibia, never missing. Values that are none of these become
# NA; the distinct ones are attribute "unknown", for one message per call.
parse_country <- function(v, reference) {
  if (is.null(v)) return(NULL)
  v <- parse_text(v)
  u <- unique(v)
  code <- country_codes(u, reference)
  out <- if (identical(code, u)) v else code[match(v, u)]
  unknown <- u[!is.na(u) & is.na(code)]
  if (length(unknown)) attr(out, "unknown") <- unknown
  out
}

# Codes first (GBIF writes alpha-2), then alpha-3, then names: the
# reference's own (Natural Earth's), then the English names and variants the
# countrycode package matches ("United States", "Viet Nam", "Ivory Coast").
country_codes <- function(u, reference) {
  co <- reference$countries
  key <- toupper(trimws(u))
  code <- ifelse(nchar(key) == 2L & key %in% known_iso2(co), key, NA_character_)
  three <- which(is.na(code) & nchar(key) == 3L)
  if (length(three)) {
    cl <- countrycode::codelist
    code[three] <- co$iso2[match(key[three], co$iso3)]
    left <- three[is.na(code[three])]
    code[left] <- cl$iso2c[match(key[left], cl$iso3c)]
  }
  named <- which(is.na(code) & !is.na(u))
  if (length(named)) {
    at <- match(tolower(trimws(u[named])), tolower(co$name))
    code[named] <- ifelse(is.na(co$iso2[at]), co$iso2_also[at], co$iso2[at])
    left <- named[is.na(code[named])]
    if (length(left))
      code[left] <- countrycode::countrycode(u[left], "country.name", "iso2c", warn = FALSE)
  }
  code
}

# Alpha-2 codes taken as they are: ISO's, the reference's, and GBIF's own
# XK (Kosovo), XZ (international waters) and ZZ (unknown).
known_iso2 <- function(countries) {
  c(countrycode::codelist$iso2c[!is.na(countrycode::codelist$iso2c)],
    countries$iso2[!is.na(countries$iso2)], "XK", "XZ", "ZZ")
}

# One message for the country values that are no code or name, up to ten
# of them shown.
tell_unknown_countries <- function(unknown, column, call, capped = FALSE) {
  if (!length(unknown)) return(invisible())
  total <- length(unknown)
  shown <- utils::head(unknown, 10L)
  text <- sprintf(paste("`country`: %s value%s of column %s %s no country code or name known",
                        "here; %s records are not tested for their country: %s%s\n"),
                  paste0(if (capped) "over " else "", format_count(total)),
                  if (total == 1) "" else "s", column,
                  if (total == 1) "is" else "are", if (total == 1) "its" else "their",
                  paste0("\"", shown, "\"", collapse = ", "),
                  if (total > length(shown)) ", ..." else "")
  message(structure(class = c("vantrel_unknown_countries", "message", "condition"),
                    list(message = text, call = call, values = unknown)))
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

# year, month and day (Darwin Core's, as GBIF interprets them) of records
# with an empty eventDate: the date at the precision they give (a year, a
# month or a day). No year: missing. A value that is no whole number, a
# month outside 1 to 12, or a day the month lacks: unparseable. Also the
# date as ISO text, the key of the duplicate test.
parse_ymd <- function(year, month, day) {
  y <- whole_numbers(year)
  m <- whole_numbers(month, length(y$value))
  d <- whole_numbers(day, length(y$value))
  n <- length(y$value)
  kind <- rep("missing", n)
  has_y <- !is.na(y$value) | y$bad
  kind[has_y] <- "year"
  kind[has_y & (!is.na(m$value) | m$bad)] <- "month"
  kind[kind == "month" & (!is.na(d$value) | d$bad)] <- "day"
  bad <- has_y & (y$bad | !(y$value %in% 1:9999) |
                    (kind %in% c("month", "day") & (m$bad | !(m$value %in% 1:12))) |
                    (kind == "day" & (d$bad | !(d$value %in% 1:31))))
  kind[bad] <- "unparseable"
  text <- ifelse(kind == "missing", NA_character_,
                 ifelse(kind == "year", sprintf("%04.0f", y$value),
                        ifelse(kind == "month", sprintf("%04.0f-%02.0f", y$value, m$value),
                               sprintf("%04.0f-%02.0f-%02.0f", y$value, m$value, d$value))))
  # Unparseable parts keep their text, so that copies still meet.
  text[bad] <- paste(y$text, m$text, d$text, sep = "-")[bad]
  iso <- parse_iso_dates(ifelse(bad, NA_character_, text))
  day <- iso$day
  day[bad] <- NA_integer_
  # 2019-02-30: the text is read, the day is not.
  kind[!bad & kind != "missing" & iso$kind == "unparseable"] <- "unparseable"
  list(day = day, kind = kind, text = text)
}

# A column of whole numbers given as numbers or text: the values (NA where
# empty) and which are present but no whole number.
whole_numbers <- function(v, n = length(v)) {
  if (is.null(v)) return(list(value = rep(NA_real_, n), bad = logical(n), text = rep("", n)))
  if (is.factor(v)) v <- as.character(v)
  text <- if (is.character(v)) trimws(v) else as.character(v)
  value <- if (is.numeric(v)) as.double(v) else suppressWarnings(as.double(text))
  empty <- is_empty(v)
  bad <- !empty & (is.na(value) | value != round(value))
  value[bad | empty] <- NA_real_
  text[is.na(text)] <- ""
  list(value = value, bad = bad, text = text)
}

# basisOfRecord in GBIF's form: upper case, words joined by "_" (Darwin
# Core's "FossilSpecimen" is FOSSIL_SPECIMEN).
parse_basis <- function(v) {
  if (is.null(v)) return(NULL)
  v <- parse_text(v)
  u <- unique(v)
  norm <- basis_name(u)
  if (identical(norm, u)) v else norm[match(v, u)]
}

basis_name <- function(u) {
  toupper(gsub("[ -]+", "_", gsub("([a-z])([A-Z])", "\\1_\\2", trimws(u))))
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
  out <- rep(NA_character_, length(v))
  finite <- is.finite(v)
  odd <- which(!finite & !is.na(v))  # Inf and -Inf; NaN is NA
  out[odd] <- as.character(v[odd])
  is_whole <- finite & v == trunc(v) & abs(v) < 2^53
  whole <- which(is_whole)
  out[whole] <- sprintf("%.0f", v[whole])
  rest <- which(finite & !is_whole)
  for (digits in 15:17) {
    if (!length(rest)) break
    text <- sprintf(paste0("%.", digits, "g"), v[rest])
    same <- as.double(text) == v[rest] | digits == 17L
    out[rest[same]] <- text[same]
    rest <- rest[!same]
  }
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
  # "YYYY-MM-DDTHH:MM" is the shortest date-time: plain dates need no pattern.
  long <- which(nchar(u, "bytes") >= 16L)
  if (!length(long)) return(v)
  m <- regmatches(u[long], regexec(paste0("^([0-9]{4}-[0-9]{2}-[0-9]{2})[T ]([0-9]{2}:[0-9]{2})",
                                          "(:[0-9]{2}([.,][0-9]+)?)?(Z|[+-][0-9]{2}(:?[0-9]{2})?)?$"),
                                   u[long], useBytes = TRUE))
  matched <- lengths(m) > 0
  hit <- long[matched]
  if (!length(hit)) return(v)
  parts <- do.call(rbind, m[matched])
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
