#' Reference data for screening
#'
#' The places that [screen_records()] tests records against: country polygons
#' (which also stand for land), national capitals, country and province
#' centroids, and optionally institutions (museums, herbaria, zoos) that the
#' user gives. The object holds plain data only, so it can be saved or sent
#' to another R process; the native indexes over it are built on first use in
#' each process and kept for the session.
#'
#' @param countries Country polygons, or `NULL` for the default: Natural
#'   Earth's countries at 1:10 m, read from the installed rworldxtra package
#'   (see Countries). An `sf` object of (multi)polygons
#'   in longitude/latitude on WGS 84 with a column of ISO 3166-1 alpha-2 codes
#'   (`iso2`, `iso_a2`, `ISO2` or `countryCode`) and optionally `name`, or rings
#'   as made by [polygon_rings()] with an extra element `iso2` (one code per
#'   feature) and optionally `name`, `iso3` and `iso2_also` (such as the
#'   lighter 1:50 m set [ne_countries]). Features with a missing code count as
#'   land but hold no country.
#' @param capitals,centroids,institutions Point sets: data frames with
#'   longitude and latitude columns (`lon`/`lat`, `longitude`/`latitude`,
#'   `decimalLongitude`/`decimalLatitude` or `x`/`y`) and optionally `name` and
#'   `iso2`; an `sf` object of points; or a two-column matrix. `NULL` takes the
#'   default: the national capitals of `maps::world.cities` (see Capitals),
#'   the centroids of [ne_centroids], and no institutions.
#' @return An object of class `vantrel_reference`: a list with `countries`
#'   (per feature `iso2`, `iso3`, `name`, `iso2_also`; the rings `x`, `y`,
#'   `ring_start`, `ring_feature` of polygons you gave, or `source`, the
#'   package data the default rings are read from in each process),
#'   `capitals`, `centroids`, `institutions`
#'   (data frames with `name`, `iso2`, `lon`, `lat`; institutions may be
#'   `NULL`) and `id`, a digest of the content that keys the indexes built
#'   from it.
#' @section Countries:
#' The default countries are Natural Earth's admin-0 countries at 1:10 m, as
#' the rworldxtra package holds them (`countriesHigh`; 253 features, 536,000
#' vertices): islands of a few square kilometres are land there (369 of 1 to
#' 10 km², where the 1:50 m set holds 17), so a record on a small island is
#' not "at sea". They are read from the installed package on first use in
#' each process (about half a second) and not copied into the reference,
#' which holds their codes and names. Where Natural Earth writes no ISO code
#' although ISO gives one, the code is set: Åland AX, Western Sahara EH,
#' Namibia `"NA"`. Features without a code of their own count under the
#' country ISO counts them in, or that surrounds them (`iso2_also`): Kosovo
#' RS, Northern Cyprus, the Cyprus buffer zone and the British bases CY,
#' Somaliland SO, Baikonur KZ, Guantanamo Bay CU, the Indian Ocean
#' Territories and the Coral Sea Islands AU, Clipperton FR. Siachen and the
#' Korean demilitarised zone count under none: a record there is not tested
#' by the country test (`NA`). Morocco's feature holds the north of Western
#' Sahara (Laayoune), so EH is accepted there too. French overseas
#' departments (GF, GP, MQ, RE, YT) and Svalbard (SJ) lie in the features of
#' France and Norway: records stated with their own codes are not tested.
#' @section Capitals:
#' The capitals are the entries of `maps::world.cities` marked `capital ==
#' 1`, read at run time from the installed maps package, each with the ISO2
#' code of its country (read from the country's name by the countrycode
#' package). A few entries so marked are towns named like the
#' capital, not capitals (a second San Jose in Costa Rica, of 32,000
#' people, 160 km from the capital): of the entries of one country and one
#' name, only the most populous is kept. Countries with several capitals
#' keep every one, and those whose other capitals maps does not mark get
#' them: Benin (Cotonou), Bolivia (La Paz), Burundi (Gitega), Chile
#' (Valparaiso), Ivory Coast (Abidjan), the Netherlands (The Hague), South
#' Africa (Cape Town, Bloemfontein), Sri Lanka (Kotte), Swaziland (Lobamba)
#' and Tanzania (Dar es Salaam): seats of government or parliament where
#' records are placed "in the capital" as often as in the first.
#' @section Centroids:
#' The centroid of a country or province is the planar centroid, in plain
#' longitude and latitude degrees, of its largest polygon (by area in square
#' degrees): what `sf::st_centroid()` gives with s2 switched off, applied to
#' the largest part. Gazetteers and geocoding tools that place a record
#' "somewhere in country X" use this planar centroid; computed on the sphere,
#' dozens of centroids move by more than 5 km (Russia's by about 500 km).
#' Pass your own set as `centroids` if your data were placed by another rule.
#' @section Licences:
#' Natural Earth is in the public domain (CC0). The 1:10 m countries are
#' read at run time from the rworldxtra package (GPL >= 2) and the capitals
#' from the maps package (GPL-2), which Vantrel imports; no copy of either is
#' shipped with Vantrel.
#' @seealso [screen_records()], [ne_countries], [ne_centroids].
#' @examples
#' ref <- reference_data()
#' ref
#' head(ref$capitals)
#' # add institutions to test against
#' museums <- data.frame(name = c("Museum A", "Herbarium B"),
#'                       lon = c(13.3795, -0.1763), lat = c(52.5304, 51.4967))
#' reference_data(institutions = museums)
#' # the lighter 1:50 m countries
#' reference_data(countries = ne_countries)
#' @export
#' @md
reference_data <- function(countries = NULL, capitals = NULL, centroids = NULL,
                           institutions = NULL) {
  call <- sys.call()
  if (is.null(countries) && is.null(capitals) && is.null(centroids) &&
      is.null(institutions))
    return(default_reference())
  ref <- default_reference()
  if (!is.null(countries)) ref$countries <- country_part(countries, call)
  if (!is.null(capitals)) ref$capitals <- point_part(capitals, "capitals", call)
  if (!is.null(centroids)) ref$centroids <- point_part(centroids, "centroids", call)
  if (!is.null(institutions))
    ref$institutions <- point_part(institutions, "institutions", call)
  new_reference(ref)
}

#' Natural Earth country polygons and centroids
#'
#' Natural Earth's admin-0 countries and admin-1 provinces at 1:50 m (the
#' `countries50` and `states50` sets of package rnaturalearthdata; public
#' domain), built by the script `data-raw/reference.R` in the package
#' sources. `ne_centroids` are the default centroids of [reference_data()];
#' `ne_countries` is a lighter set of countries than the default 1:10 m
#' ones (`reference_data(countries = ne_countries)`), whose small islands
#' lie at sea.
#'
#' `ne_countries` is a list: the rings of the polygons as [polygon_rings()]
#' makes them (`x`, `y`: longitude and latitude of the vertices, degrees;
#' `ring_start`, 0-based offsets; `ring_feature`, 1-based feature of each
#' ring) and, per feature, `iso2` (ISO 3166-1 alpha-2; Namibia is the string
#' `"NA"`), `iso3`, `name`, and `iso2_also`: for the features without an ISO
#' code of their own (Kosovo, N. Cyprus, Somaliland, ...), the code of the
#' country under which ISO counts them, which the country test accepts there.
#'
#' `ne_centroids` is a data frame with one row per country feature and per
#' province (Natural Earth gives provinces at this scale for Australia,
#' Brazil, Canada and the United States): `name`, `iso2`, `level`
#' (`"country"` or `"province"`), `lon` and `lat` of the centroid, the planar
#' centroid of the largest polygon (see [reference_data()]).
#' @format See Details.
#' @source Natural Earth, <https://www.naturalearthdata.com/>, through the
#'   rnaturalearthdata package.
#' @name ne_countries
#' @aliases ne_centroids
#' @docType data
#' @keywords datasets
#' @md
NULL

# The default reference, built once per process: the countries of Natural
# Earth at 1:10 m from the installed rworldxtra package, the capitals from
# the installed maps package, the bundled centroids.
default_reference <- function() {
  ref <- .vantrel_cache$default_reference
  if (!is.null(ref)) return(ref)
  centroids <- Vantrel::ne_centroids
  ref <- new_reference(list(
    countries = natural_earth_10m()$features,
    capitals = national_capitals(),
    centroids = centroids[c("name", "iso2", "lon", "lat", "level")],
    institutions = NULL))
  .vantrel_cache$default_reference <- ref
  ref
}

# ------------------------------------------------------------ countries --

# Natural Earth's admin-0 countries at 1:10 m, as the rworldxtra package
# holds them (countriesHigh): small islands of a few square kilometres are
# land there, where the 1:50 m polygons put them at sea. The rings are read
# from the installed package once per process and never travel: the
# reference holds the features' codes and names and `source`, which names
# what to read (see country_rings()).
natural_earth_10m <- function() {
  got <- .vantrel_cache$natural_earth_10m
  if (!is.null(got)) return(got)
  e <- new.env(parent = emptyenv())
  utils::data("countriesHigh", package = "rworldxtra", envir = e)
  sp <- e$countriesHigh
  d <- sp@data
  parts <- lapply(sp@polygons, function(f) lapply(f@Polygons, function(p) p@coords))
  rings <- unlist(parts, recursive = FALSE)
  size <- vapply(rings, nrow, integer(1))
  xy <- do.call(rbind, rings)
  a3 <- as.character(d$ADM0_A3)
  iso2 <- as.character(d$ISO_A2)
  iso2[iso2 %in% c("-99", "")] <- NA_character_
  # Natural Earth writes -99 where ISO gives a code all the same, and
  # Namibia's "NA" reads as missing.
  own <- match(a3, names(ne10_own_code))
  iso2[!is.na(own)] <- ne10_own_code[own[!is.na(own)]]
  also <- unname(ne10_also[a3])
  got <- list(
    rings = list(x = unname(xy[, 1]), y = unname(xy[, 2]), ring_start = c(0L, cumsum(size)),
                 ring_feature = rep(seq_along(parts), lengths(parts))),
    features = list(source = ne10_source(), iso2 = iso2, iso3 = as.character(d$ISO_A3),
                    name = as.character(d$ADMIN),
                    iso2_also = also))
  .vantrel_cache$natural_earth_10m <- got
  got
}

# What the default countries are read from, with the version: processes
# with the same installed package agree on the reference's id.
ne10_source <- function() {
  sprintf("rworldxtra %s countriesHigh", utils::packageVersion("rworldxtra"))
}

# ISO codes that these Natural Earth features have but do not carry.
ne10_own_code <- c(ALD = "AX", SAH = "EH", NAM = "NA")

# A second code the country test accepts in a feature: for the features
# without an ISO code of their own, the country in which ISO counts them (or
# that surrounds them); Siachen and the no man's lands of Korea count under
# none. Morocco's feature holds the north of Western Sahara (Laayoune).
ne10_also <- c(KOS = "RS", CYN = "CY", CNM = "CY", SOL = "SO", ESB = "CY", WSB = "CY",
               KAB = "KZ", USG = "CU", IOA = "AU", CSI = "AU", CLP = "FR", MAR = "EH")

# The rings of the reference's countries: given by the user, or read from
# the package that `source` names.
country_rings <- function(countries) {
  if (!is.null(countries$x)) return(countries[c("x", "y", "ring_start", "ring_feature")])
  if (!identical(countries$source, ne10_source()))
    stop(sprintf("internal: countries from %s, but %s is installed", countries$source,
                 ne10_source()))
  natural_earth_10m()$rings
}

# ------------------------------------------------------------- capitals --

# The national capitals of maps::world.cities (capital == 1), each with the
# ISO2 code of its country. A few entries marked capital are towns named
# like the capital (a second San Jose in Costa Rica, of 32,000 people):
# of one name in one country only the most populous is kept. Countries with
# several capitals get the others too (second_capitals).
national_capitals <- function() {
  cities <- maps::world.cities
  cap <- cities[cities$capital == 1L, ]
  cap <- cap[order(-cap$pop), ]
  cap <- cap[!duplicated(cap[c("country.etc", "name")]), ]
  key <- paste(cities$country.etc, cities$name)
  more <- cities[key %in% paste(second_capitals$country, second_capitals$name), ]
  more <- more[order(-more$pop), ]
  more <- more[!duplicated(more[c("country.etc", "name")]), ]
  first <- rep(c(TRUE, FALSE), c(nrow(cap), nrow(more)))
  cap <- rbind(cap, more)
  cap <- cap[order(cap$country.etc, !first, -cap$pop), ]
  # Micronesia: countrycode reads it as the region; the Netherlands
  # Antilles' capital, Willemstad, is Curacao's.
  iso2 <- countrycode::countrycode(as.character(cap$country.etc), "country.name", "iso2c",
                                   custom_match = c(Micronesia = "FM",
                                                    "Netherlands Antilles" = "CW"))
  data.frame(name = as.character(cap$name), iso2 = iso2, lon = as.double(cap$long),
             lat = as.double(cap$lat), stringsAsFactors = FALSE, row.names = NULL)
}

# The other capitals of countries that have several (seats of government or
# parliament, or a constitutional capital beside the one maps marks), as
# maps::world.cities names them.
second_capitals <- data.frame(
  country = c("Benin", "Bolivia", "Burundi", "Chile", "Ivory Coast", "Netherlands",
              "South Africa", "South Africa", "Sri Lanka", "Swaziland", "Tanzania"),
  name = c("Cotonou", "La Paz", "Gitega", "Valparaiso", "Abidjan", "s-Gravenhage",
           "Cape Town", "Bloemfontein", "Kotte", "Lobamba", "Dar es Salaam"),
  stringsAsFactors = FALSE)

new_reference <- function(parts) {
  parts$id <- NULL
  parts <- parts[c("countries", "capitals", "centroids", "institutions")]
  names(parts) <- c("countries", "capitals", "centroids", "institutions")
  structure(c(parts, list(id = content_digest(parts))), class = "vantrel_reference")
}

# A digest of plain data, stable across processes that hold the same data.
content_digest <- function(x) {
  f <- tempfile("vantrel-ref-")
  on.exit(unlink(f))
  con <- file(f, "wb")
  serialize(x, con, xdr = TRUE, version = 3L)
  close(con)
  unname(tools::md5sum(f))
}

#' @export
#' @md
print.vantrel_reference <- function(x, ...) {
  co <- x$countries
  level <- x$centroids$level
  cat(sprintf(paste0("<reference data: %s country features (%s vertices), %s capitals, ",
                     "%s centroids (%s countries, %s provinces), %s institutions>\n"),
              format_count(length(co$name)), format_count(length(country_rings(co)$x)),
              format_count(NROW(x$capitals)), format_count(NROW(x$centroids)),
              format_count(sum(level %in% "country")),
              format_count(sum(level %in% "province")),
              format_count(NROW(x$institutions))))
  invisible(x)
}

# ---------------------------------------------------------------- parts --

# Point sets as data frames with name, iso2, lon, lat.
point_part <- function(p, arg, call) {
  if (inherits(p, "sf") || inherits(p, "sfc")) {
    check_crs(p, arg, "the reference", call)
    xy <- sf::st_coordinates(p)
    nm <- if (inherits(p, "sf") && "name" %in% names(p)) as.character(p[["name"]]) else NULL
    iso <- if (inherits(p, "sf")) find_column(p, c("iso2", "iso_a2", "ISO2", "countryCode"))
    p <- data.frame(lon = xy[, 1], lat = xy[, 2])
    if (!is.null(nm)) p$name <- nm
    if (!is.null(iso)) p$iso2 <- iso
  }
  if (is.matrix(p) && is.numeric(p) && ncol(p) == 2L)
    p <- data.frame(lon = p[, 1], lat = p[, 2])
  if (!is.data.frame(p))
    abort(sprintf("`%s` must be a data frame of points, an sf object or a two-column matrix, not %s",
                  arg, describe(p)), call)
  p <- as.data.frame(p)
  pairs <- list(c("lon", "lat"), c("long", "lat"), c("longitude", "latitude"),
                c("decimalLongitude", "decimalLatitude"), c("x", "y"))
  hit <- Filter(function(pr) all(pr %in% names(p)), pairs)
  if (!length(hit))
    abort(sprintf("`%s` needs longitude and latitude columns (lon and lat), not %s",
                  arg, paste(names(p), collapse = ", ")), call)
  lon <- as_numeric_arg(p[[hit[[1]][1]]], paste0(arg, "$", hit[[1]][1]), call)
  lat <- as_numeric_arg(p[[hit[[1]][2]]], paste0(arg, "$", hit[[1]][2]), call)
  out <- data.frame(
    name = if ("name" %in% names(p)) as.character(p$name) else rep(NA_character_, nrow(p)),
    iso2 = if ("iso2" %in% names(p)) as.character(p$iso2) else rep(NA_character_, nrow(p)),
    lon = lon, lat = lat, stringsAsFactors = FALSE)
  if ("level" %in% names(p)) out$level <- as.character(p$level)
  out
}

country_part <- function(x, call) {
  if (inherits(x, "sf")) {
    check_crs(x, "countries", "the reference", call)
    iso2 <- find_column(x, c("iso2", "iso_a2", "ISO2", "countryCode"))
    if (is.null(iso2))
      abort("`countries` needs a column of ISO2 codes (iso2, iso_a2, ISO2 or countryCode)",
            call)
    name <- find_column(x, c("name", "NAME", "name_long"))
    rings <- polygon_rings(x)
  } else if (is.list(x) && all(c("x", "y", "ring_start", "ring_feature", "iso2") %in% names(x))) {
    rings <- x
    iso2 <- as.character(x$iso2)
    name <- if (!is.null(x$name)) as.character(x$name) else x$names
  } else {
    abort(sprintf(paste("`countries` must be an sf object of polygons with an ISO2 column,",
                        "or rings with x, y, ring_start, ring_feature and iso2, not %s"),
                  describe(x)), call)
  }
  rings <- as_rings(rings, call)
  n_features <- if (length(rings$ring_feature)) max(rings$ring_feature) else 0L
  if (length(iso2) != n_features)
    abort(sprintf("`countries` must hold one ISO2 code per feature (%d), not %d",
                  n_features, length(iso2)), call)
  iso2 <- toupper(trimws(iso2))
  iso2[iso2 %in% c("", "-99")] <- NA_character_
  if (is.null(name)) name <- ifelse(is.na(iso2), sprintf("feature %d", seq_len(n_features)), iso2)
  list(x = rings$x, y = rings$y, ring_start = rings$ring_start,
       ring_feature = rings$ring_feature, iso2 = iso2,
       iso3 = if (!is.null(x$iso3)) as.character(x$iso3) else rep(NA_character_, n_features),
       name = as.character(name),
       iso2_also = if (length(x$iso2_also) == n_features) as.character(x$iso2_also)
                   else rep(NA_character_, n_features))
}

find_column <- function(x, candidates) {
  hit <- intersect(candidates, names(x))
  if (length(hit)) as.character(x[[hit[1]]]) else NULL
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# --------------------------------------------------------------- indexes --

# Native indexes built from reference data, once per process: an environment
# per reference id. Only a few references are kept.
.vantrel_cache <- new.env(parent = emptyenv())

reference_index <- function(reference, part, iso2 = NULL) {
  slot <- reference_slot(reference)
  name <- if (part == "country") paste0("country:", iso2) else part
  idx <- slot[[name]]
  if (!is.null(idx)) return(idx)
  idx <- switch(part,
    countries = polygon_index(country_rings(reference$countries), cell = 0.25,
                              extent = c(-180, 180, -90, 90), names = reference$countries$name),
    country = country_index(reference$countries, iso2),
    capitals = point_index(reference$capitals$lon, reference$capitals$lat),
    centroids = point_index(reference$centroids$lon, reference$centroids$lat),
    institutions = point_index(reference$institutions$lon, reference$institutions$lat))
  assign(name, idx, envir = slot)
  idx
}

reference_slot <- function(reference) {
  slots <- .vantrel_cache$slots
  if (is.null(slots)) slots <- .vantrel_cache$slots <- list()
  slot <- slots[[reference$id]]
  if (!is.null(slot)) return(slot)
  slot <- new.env(parent = emptyenv())
  slots[[reference$id]] <- slot
  if (length(slots) > 4L) slots <- slots[-1L]
  .vantrel_cache$slots <- slots
  slot
}

# The polygons of one country (the features holding its ISO2 code, or
# counted under it), with its own index: how far a record lies from its
# stated country, not from any coast or border.
country_index <- function(countries, iso2) {
  feats <- which(countries$iso2 %in% iso2 | countries$iso2_also %in% iso2)
  rings <- country_rings(countries)
  take_rings <- which(rings$ring_feature %in% feats)
  starts <- rings$ring_start
  take <- unlist(lapply(take_rings, function(r) seq.int(starts[r] + 1L, length.out = starts[r + 1L] - starts[r])))
  sizes <- starts[take_rings + 1L] - starts[take_rings]
  # Small cells: near_border() measures every edge of the cells it visits.
  polygon_index(list(x = rings$x[take], y = rings$y[take], ring_start = c(0L, cumsum(sizes)),
                     ring_feature = rep(1L, length(sizes))), cell = 0.25)
}
