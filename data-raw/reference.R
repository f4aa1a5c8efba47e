# Builds the reference data shipped in data/ from Natural Earth at 1:50 m, as
# the rnaturalearthdata package holds it (public domain, CC0):
#   data/ne_countries.rda  country polygons as plain rings, one feature per
#                          Natural Earth admin-0 feature, with ISO codes
#   data/ne_centroids.rda  centroids of the countries and of the provinces
#                          (states50: the first-level units Natural Earth
#                          gives at this scale, for AU, BR, CA and US)
# Capitals are not shipped: they come from maps::world.cities at run time;
# nor are the default countries, Natural Earth at 1:10 m, read from the
# rworldxtra package at run time (ne_countries is the lighter 1:50 m set).
#
# Run from the package root: Rscript data-raw/reference.R
# Needs sf (and its sp support) and rnaturalearthdata; the package itself
# needs neither at run time.
suppressPackageStartupMessages(library(sf))
sf_use_s2(FALSE)

countries <- st_as_sf(rnaturalearthdata::countries50)
states <- st_as_sf(rnaturalearthdata::states50)

# Natural Earth writes a missing code as "-99" in some releases; Namibia's
# code is the string "NA" and must stay one.
code <- function(v) {
  v <- as.character(v)
  v[v %in% c("-99", "")] <- NA_character_
  v
}

# Rings of one (multi)polygon as a list of two-column matrices: the outer
# ring of each polygon, then its holes, as sf stores them (closed rings).
geometry_rings <- function(g) {
  if (inherits(g, "POLYGON")) return(unclass(g))
  unlist(unclass(g), recursive = FALSE)
}

flatten <- function(geometry) {
  rings <- lapply(geometry, geometry_rings)
  feature <- rep(seq_along(rings), lengths(rings))
  rings <- unlist(rings, recursive = FALSE)
  size <- vapply(rings, nrow, integer(1))
  list(x = unlist(lapply(rings, function(m) m[, 1]), use.names = FALSE),
       y = unlist(lapply(rings, function(m) m[, 2]), use.names = FALSE),
       ring_start = c(0L, cumsum(size)),
       ring_feature = feature)
}

# The centroid of a feature: the planar centroid, in plain longitude and
# latitude degrees, of its largest polygon by planar area (square degrees),
# holes taken into account. This is what sf::st_centroid() gives with s2 off,
# applied to the largest part; geocoders and gazetteers that place a record
# "somewhere in country X" use the planar one.
largest_part_centroid <- function(geometry) {
  out <- t(vapply(seq_along(geometry), function(i) {
    parts <- st_cast(st_sfc(geometry[[i]]), "POLYGON")
    parts <- st_set_crs(parts, NA)            # planar area and centroid
    best <- parts[which.max(st_area(parts))]
    as.vector(st_coordinates(st_centroid(best)))
  }, numeric(2)))
  colnames(out) <- c("lon", "lat")
  out
}

d <- st_drop_geometry(countries)
iso2 <- code(d$iso_a2)
iso3 <- code(d$iso_a3)
# Features without an ISO code of their own (Kosovo, N. Cyprus, Somaliland,
# ...) stay land under their own names. Natural Earth's adm0_a3_is says under
# which ISO country they are counted; its ISO2 code is accepted for them.
also3 <- code(d$adm0_a3_is)
iso2_also <- ifelse(is.na(iso2), iso2[match(also3, iso3)], NA_character_)
stopifnot(!anyDuplicated(iso2[!is.na(iso2)]), "NA" %in% iso2)

rings <- flatten(st_geometry(countries))
ne_countries <- c(rings, list(
  iso2 = iso2, iso3 = iso3, name = as.character(d$name),
  iso2_also = iso2_also))

cc <- largest_part_centroid(st_geometry(countries))
sd <- st_drop_geometry(states)
pc <- largest_part_centroid(st_geometry(states))
ne_centroids <- data.frame(
  name = c(as.character(d$name), as.character(sd$name)),
  iso2 = c(iso2, code(sd$iso_a2)),
  level = rep(c("country", "province"), c(nrow(d), nrow(sd))),
  lon = c(cc[, "lon"], pc[, "lon"]),
  lat = c(cc[, "lat"], pc[, "lat"]),
  stringsAsFactors = FALSE)

save(ne_countries, file = "data/ne_countries.rda", compress = "xz", compression_level = 9,
     version = 2)
save(ne_centroids, file = "data/ne_centroids.rda", compress = "xz", compression_level = 9,
     version = 2)
cat(sprintf("ne_countries: %d features, %d rings, %d vertices; ne_centroids: %d rows\n",
            length(ne_countries$name), length(ne_countries$ring_feature),
            length(ne_countries$x), nrow(ne_centroids)))
