#' Polygon rings for the polygon index
#'
#' Flattens polygon features into the vertex and ring vectors that the polygon
#' index is built from: all vertices one after another, 0-based ring offsets
#' and a 1-based feature id per ring. Every ring of a feature, holes included,
#' carries the feature's id; a point lies in a feature when it lies inside an
#' odd number of the feature's rings. Rings are passed as they come (sf rings
#' are closed, which the index accepts).
#'
#' Two inputs are understood:
#' * an `sf` or `sfc` object whose geometries are POLYGON or MULTIPOLYGON
#'   (the sf package must be installed for an `sf` data frame): one feature per
#'   geometry, named by `name_col` (a column of the `sf` object) or else by the
#'   row names (`sf`) or element names (`sfc`), or by their positions;
#' * a `"map"` object of the maps package, as made by
#'   `maps::map(database, fill = TRUE, plot = FALSE)`: polygons separated by
#'   `NA` rows, one name per polygon. Polygons are grouped into features by
#'   the part of their name before the first `":"` (for the world database,
#'   the country), in order of first appearance.
#'
#' @param x An `sf`, `sfc` or `"map"` object.
#' @param name_col For an `sf` object, the name of the column holding the
#'   feature names, or `NULL`.
#' @details An `sf` or `sfc` object must be in longitude and latitude on
#'   WGS 84 (EPSG:4326 or OGC:CRS84) or have no CRS; any other CRS is an error
#'   that says to transform it with `sf::st_transform(x, 4326)`.
#' @return A list with `x` and `y` (double vectors of vertex coordinates),
#'   `ring_start` (integer, 0-based, one more entry than there are rings, the
#'   last being the number of vertices), `ring_feature` (integer, 1-based
#'   feature id of each ring) and `names` (character, one per feature; feature
#'   id `i` is `names[i]`).
#' @examples
#' square <- list(x = c(0, 4, 4, 0, NA, 1, 2, 2, 1), y = c(0, 0, 4, 4, NA, 1, 1, 2, 2),
#'                names = c("land:outer", "land:lake"))
#' class(square) <- "map"
#' polygon_rings(square)
#' if (requireNamespace("sf", quietly = TRUE) && requireNamespace("spData", quietly = TRUE)) {
#'   rings <- polygon_rings(spData::world, name_col = "name_long")
#'   head(rings$names)
#' }
polygon_rings <- function(x, name_col = NULL) flatten_polygons(x, name_col, sys.call())

# polygon_rings() in the call of the exported function that needs the rings.
flatten_polygons <- function(x, name_col, call) {
  if (inherits(x, "map")) return(map_rings(x, call))
  if (!is.null(name_col) &&
      (!is.character(name_col) || length(name_col) != 1L || is.na(name_col)))
    abort("`name_col` must be a single column name, or NULL", call)
  if (inherits(x, "sf")) {
    if (!requireNamespace("sf", quietly = TRUE))
      abort("the sf package is needed for an sf object", call)
    check_crs(x, "x", "the polygon index", call)
    names <- if (is.null(name_col)) row.names(x) else as.character(column_of(x, name_col, call))
    return(sfc_rings(sf::st_geometry(x), names, call))
  }
  if (inherits(x, "sfc")) {
    check_crs(x, "x", "the polygon index", call)
    names <- names(x)
    if (is.null(names)) names <- as.character(seq_along(x))
    return(sfc_rings(x, names, call))
  }
  abort(sprintf("`x` must be an sf, sfc or map object (of package maps), not %s",
                describe(x)), call)
}

# One list of ring matrices per geometry.
sfc_rings <- function(geometry, names, call) {
  rings <- lapply(unclass(geometry), function(g) {
    if (inherits(g, "POLYGON")) return(unclass(g))
    if (inherits(g, "MULTIPOLYGON")) return(unlist(unclass(g), recursive = FALSE))
    abort(sprintf("the geometries must be POLYGON or MULTIPOLYGON, not %s", class(g)[2]),
          call)
  })
  feature <- rep(seq_along(rings), lengths(rings))
  rings <- unlist(rings, recursive = FALSE)
  size <- vapply(rings, nrow, integer(1))
  list(x = as.double(unlist(lapply(rings, function(m) m[, 1]))),
       y = as.double(unlist(lapply(rings, function(m) m[, 2]))),
       ring_start = c(0L, cumsum(size)),
       ring_feature = feature,
       names = as.character(names))
}

map_rings <- function(m, call) {
  if (length(m$x) != length(m$y))
    abort("the map's x and y differ in length", call)
  gap <- is.na(m$x) | is.na(m$y)
  polygon <- cumsum(gap) + 1L
  keep <- !gap
  polygon <- polygon[keep]
  n_polygons <- if (length(m$x)) sum(gap) + 1L else 0L
  if (length(m$names) != n_polygons)
    abort("the map needs one name per polygon (use maps::map(fill = TRUE))", call)
  size <- tabulate(polygon, nbins = n_polygons)
  region <- sub(":.*", "", m$names)
  names <- unique(region)
  # Drop empty polygons (two NA rows in a row).
  used <- size > 0
  list(x = as.double(m$x[keep]),
       y = as.double(m$y[keep]),
       ring_start = c(0L, cumsum(size[used])),
       ring_feature = match(region, names)[used],
       names = names)
}
