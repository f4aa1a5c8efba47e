#' Index polygon features
#'
#' Builds a grid index over polygon features (rings with holes) for
#' [locate_polygon()] and [near_border()]. Coordinates are longitude (x) and
#' latitude (y) in degrees; a point belongs to a feature when it lies inside an
#' odd number of the feature's rings (holes are rings of the same feature).
#'
#' Features must not overlap for exact answers (the countries of a map do
#' not). Where features overlap, a point near the overlap, in a grid cell that
#' a ring edge crosses, may be given a feature that does not contain it.
#'
#' @param x The polygons: an `sf` or `sfc` object of (multi)polygons in
#'   longitude and latitude on WGS 84 (EPSG:4326 or OGC:CRS84; another CRS is
#'   refused: transform it with `sf::st_transform(x, 4326)`), a map of
#'   package `maps` drawn with `fill = TRUE`, or rings as made by
#'   [polygon_rings()] (a list with `x`, `y`, `ring_start` and
#'   `ring_feature`). Vertices of which a tenth or more have a latitude beyond
#'   +-90 are refused (swapped, or not degrees).
#' @param cell Side of a grid cell in degrees. The default gives about one
#'   cell per ring edge, between 0.05 and 5 degrees.
#' @param extent `c(xmin, xmax, ymin, ymax)` of the grid; points outside it are
#'   in no feature. The default is the bounding box of the vertices.
#' @param names Feature names: a character vector with one name per feature,
#'   or for an `sf` data frame the name of one of its columns (a single string
#'   is always taken as a column name there). The default takes the names that
#'   [polygon_rings()] reports, if any.
#' @return A polygon index: an object of class `vantrel_polygon_index`.
#' @seealso [locate_polygon()], [near_border()], [polygon_info()].
#' @examples
#' # two unit squares side by side, the second with a hole
#' rings <- list(x = c(0, 1, 1, 0,  1, 2, 2, 1,  1.4, 1.6, 1.6, 1.4),
#'               y = c(0, 0, 1, 1,  0, 0, 1, 1,  0.4, 0.4, 0.6, 0.6),
#'               ring_start = c(0, 4, 8, 12), ring_feature = c(1, 2, 2))
#' squares <- polygon_index(rings, cell = 0.25, names = c("west", "east"))
#' squares
#' locate_polygon(squares, lon = c(0.5, 1.2, 1.5, 3), lat = 0.5, value = "name")
#' near_border(squares, lon = 0.5, lat = 0.5, dist_m = 60000)
#'
#' if (requireNamespace("sf", quietly = TRUE) &&
#'     requireNamespace("spData", quietly = TRUE)) {
#'   world <- polygon_index(spData::world, names = "name_long")
#'   locate_polygon(world, lon = c(2.35, 13.4, -30), lat = c(48.86, 52.52, 40),
#'                  value = "name")
#' }
#' @export
polygon_index <- function(x, cell = NULL, extent = NULL, names = NULL) {
  call <- sys.call()
  rings <- as_rings(x, call)
  if (inherits(x, "data.frame") && is.character(names) && length(names) == 1L)
    names <- as.character(column_of(x, names, call))
  n_features <- if (length(rings$ring_feature)) max(rings$ring_feature) else 0L
  if (is.null(names)) names <- rings$names
  if (!is.null(names)) {
    if (!is.atomic(names))
      abort(sprintf("`names` must be a character vector, not %s", describe(names)), call)
    names <- as.character(names)
    if (length(names) != n_features)
      abort(sprintf("`names` must hold one name per feature (%d), not %d",
                    n_features, length(names)), call)
  }
  if (is.null(extent)) {
    ok <- is.finite(rings$x) & is.finite(rings$y)
    extent <- if (any(ok)) c(range(rings$x[ok]), range(rings$y[ok])) else c(0, 0, 0, 0)
  }
  extent <- as_numeric_arg(extent, "extent", call)
  if (length(extent) != 4L || !all(is.finite(extent)) || extent[2] < extent[1] ||
      extent[4] < extent[3])
    abort(paste("`extent` must be c(xmin, xmax, ymin, ymax), finite numbers with",
                "xmin <= xmax and ymin <= ymax"), call)
  if (is.null(cell)) cell <- default_cell(extent, length(rings$x))
  cell <- scalar_num(cell, "cell", call)
  if (!(is.finite(cell) && cell > 0)) abort("`cell` must be a positive number of degrees", call)
  cells <- max(1, ceiling((extent[2] - extent[1]) / cell)) *
    max(1, ceiling((extent[4] - extent[3]) / cell))
  handle <- native(cpp_polygon_index(rings$x, rings$y, rings$ring_start, rings$ring_feature,
                                     cell, extent),
                   call, "build the polygon index",
                   hint = sprintf("its grid has %s cells of %g degrees: choose a larger `cell`",
                                  if (is.finite(cells)) format(cells, digits = 3) else "countless",
                                  cell))
  structure(list(handle = handle, n_features = n_features, features = names,
                 extent = extent),
            class = "vantrel_polygon_index")
}

# About one cell per vertex over the extent, rounded to a tidy value.
default_cell <- function(extent, n_vertices) {
  area <- max((extent[2] - extent[1]) * (extent[4] - extent[3]), 1e-6)
  raw <- sqrt(area / max(n_vertices, 1))
  tidy <- c(0.05, 0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5)
  tidy[which.min(abs(log(tidy / raw)))]
}

# Rings from any accepted polygon input, checked for shape.
as_rings <- function(x, call) {
  if (inherits(x, c("sf", "sfc", "map"))) {
    x <- flatten_polygons(x, NULL, call)
  } else if (!is.list(x) || !all(c("x", "y", "ring_start", "ring_feature") %in% names(x))) {
    abort(sprintf(paste("`x` must be an sf or sfc object, a map of package maps,",
                        "or rings with x, y, ring_start and ring_feature, not %s"),
                  describe(x)), call)
  }
  rings <- list(x = as_numeric_arg(x$x, "x$x", call), y = as_numeric_arg(x$y, "x$y", call),
                ring_start = as_index_arg(x$ring_start, "ring_start", call),
                ring_feature = as_index_arg(x$ring_feature, "ring_feature", call),
                names = x$names)
  if (length(rings$x) != length(rings$y))
    abort("the rings' `x` and `y` differ in length", call)
  if (length(rings$ring_start) != length(rings$ring_feature) + 1L)
    abort("the rings' `ring_start` must have one more entry than `ring_feature`", call)
  if (anyNA(rings$ring_start) || any(rings$ring_start < 0L) ||
      any(rings$ring_start > length(rings$x)) || is.unsorted(rings$ring_start))
    abort(sprintf("the rings' `ring_start` must rise from 0 to at most %d", length(rings$x)),
          call)
  if (anyNA(rings$ring_feature) || any(rings$ring_feature < 1L))
    abort("the rings' `ring_feature` must be feature numbers from 1", call)
  # A ring of one vertex has no edge and is skipped, whatever its vertex.
  size <- diff(rings$ring_start)
  bad <- which(size > 1L & !ring_is_finite(rings))
  if (length(bad))
    abort(sprintf("ring %d (of feature %d) has a missing or infinite vertex", bad[1],
                  rings$ring_feature[bad[1]]), call)
  check_degrees(rings$x, rings$y, "polygon vertices", call, c("x (longitude)", "y (latitude)"))
  rings
}

# Per ring, whether all its vertices are finite.
ring_is_finite <- function(rings) {
  n <- length(rings$ring_feature)
  bad <- which(!(is.finite(rings$x) & is.finite(rings$y)))
  ring <- findInterval(bad - 1L, rings$ring_start)  # ring_start[r] <= vertex < ring_start[r + 1]
  !seq_len(n) %in% ring[ring >= 1L & ring <= n]
}

# Whole non-negative numbers as integers (offsets, 1-based ids).
as_index_arg <- function(x, arg, call) {
  if (is.integer(x) && !is.factor(x)) return(x)
  if (is.numeric(x) && !is.factor(x) && all(is.na(x) | (x == round(x) & abs(x) <= .Machine$integer.max)))
    return(as.integer(x))
  abort(sprintf("`%s` must hold whole numbers, not %s", arg, describe(x)), call)
}

#' @export
print.vantrel_polygon_index <- function(x, ...) {
  if (!handle_is_valid(x$handle)) {
    cat("<polygon index; not valid (restored from a file)>\n")
    return(invisible(x))
  }
  info <- native(cpp_polygon_info(x$handle), sys.call(), "describe the polygon index")
  cat(sprintf("<polygon index of %s features, %s edges, %g-degree cells over [%g, %g] x [%g, %g]>\n",
              format_count(x$n_features), format_count(info$n_edges), info$cell,
              x$extent[1], x$extent[2], x$extent[3], x$extent[4]))
  if (length(x$features)) {
    shown <- utils::head(x$features, 6L)
    cat("features:", paste(shown, collapse = ", "),
        if (length(x$features) > 6L) "..." else "", "\n")
  }
  invisible(x)
}

#' Which feature holds each point?
#'
#' @param index A polygon index made by [polygon_index()].
#' @param lon,lat Longitudes and latitudes of the points, degrees; recycled to
#'   a common length.
#' @param value `"id"` for feature numbers (position in the polygons given to
#'   [polygon_index()]) or `"name"` for feature names.
#' @param threads Worker threads; see [max_threads()].
#' @return An integer vector of feature numbers or a character vector of
#'   names; `NA` for points in no feature, outside the index's extent or with
#'   missing coordinates. Features must not overlap for exact answers; see
#'   [polygon_index()].
#' @examples
#' sq <- polygon_index(list(x = c(0, 1, 1, 0), y = c(0, 0, 1, 1),
#'                          ring_start = c(0, 4), ring_feature = 1), cell = 0.5)
#' locate_polygon(sq, lon = c(0.5, 2, NA), lat = 0.5)
#' @export
locate_polygon <- function(index, lon, lat, value = c("id", "name"),
                           threads = default_threads()) {
  call <- sys.call()
  handle <- check_object(index, "vantrel_polygon_index", "index", "polygon_index", call)
  if (identical(value, c("id", "name"))) value <- "id"
  if (!is.character(value) || length(value) != 1L || !value %in% c("id", "name"))
    abort("`value` must be \"id\" or \"name\"", call)
  xy <- coords_arg(lon, lat, call)
  id <- native(cpp_polygon_locate(handle, xy$lon, xy$lat, threads_arg(threads, call)), call,
               "search the polygon index")
  id[id == 0L] <- NA_integer_
  if (value == "id") return(id)
  if (is.null(index$features))
    abort("the index has no feature names; give `names` to polygon_index()", call)
  index$features[id]
}

#' Is a point near a feature boundary?
#'
#' For each point, whether some polygon edge comes within `dist_m` metres
#' (ellipsoidal distance, inclusive). The search does not wrap across the
#' antimeridian, except within reach of a pole, where every longitude is
#' searched.
#'
#' @inheritParams locate_polygon
#' @param dist_m The distance in metres, a single number; zero, negative or
#'   missing finds nothing. A distance of at least 20,003,931.46 m (half a
#'   meridian, the longest distance on the ellipsoid) finds every point with
#'   finite coordinates, as long as the index holds an edge. The name must be
#'   given in full (`dist` is refused), so that a distance in kilometres
#'   cannot pass unnoticed.
#' @return A logical vector with one element per point; `FALSE` for points
#'   with missing coordinates.
#' @examples
#' sq <- polygon_index(list(x = c(0, 1, 1, 0), y = c(0, 0, 1, 1),
#'                          ring_start = c(0, 4), ring_feature = 1), cell = 0.5)
#' near_border(sq, lon = c(0.5, 0.99), lat = 0.5, dist_m = 5000)
#' @export
near_border <- function(index, lon, lat, dist_m, threads = default_threads()) {
  distance_query(cpp_polygon_near, index, "vantrel_polygon_index", "polygon_index",
                 lon, lat, dist_m, threads, sys.call(), "search the polygon index")
}

#' Nearest point of a feature boundary
#'
#' For each point, the nearest point of the polygon edges of the index (the
#' coasts and borders of a country index) and its ellipsoidal distance. On
#' each edge the point measured is the closest in a plane scaled by the
#' cosine of the query's latitude (the edge taken the short way round, so an
#' edge across the antimeridian counts as near), and the distance equals
#' [geodesic_dist()] to the point returned. The grid of the index keeps the
#' search to the cells around the point, nearest first, widened ring by
#' ring (round the globe for an index 360 degrees wide) until no cell left
#' can hold a nearer edge.
#'
#' @inheritParams locate_polygon
#' @return A data frame with one row per point and the columns `dist_m`
#'   (metres; `Inf` for missing coordinates or an index without edges) and
#'   `lon`, `lat` (the boundary point; `NA` then).
#' @examples
#' sq <- polygon_index(list(x = c(0, 1, 1, 0), y = c(0, 0, 1, 1),
#'                          ring_start = c(0, 4), ring_feature = 1), cell = 0.5)
#' nearest_border(sq, lon = c(0.5, 3), lat = 0.5)
#' @export
nearest_border <- function(index, lon, lat, threads = default_threads()) {
  call <- sys.call()
  handle <- check_object(index, "vantrel_polygon_index", "index", "polygon_index", call)
  xy <- coords_arg(lon, lat, call)
  res <- native(cpp_polygon_nearest_edge(handle, xy$lon, xy$lat, threads_arg(threads, call)),
                call, "search the polygon index")
  data.frame(dist_m = res$dist_m, lon = res$lon, lat = res$lat)
}

#' Describe a polygon index
#'
#' @param index A polygon index made by [polygon_index()].
#' @return A list: `cell` (cell side, degrees), `n_edges` (stored ring edges),
#'   `n_boundary_cells` (grid cells holding an edge), `n_features` and
#'   `extent`.
#' @examples
#' sq <- polygon_index(list(x = c(0, 1, 1, 0), y = c(0, 0, 1, 1),
#'                          ring_start = c(0, 4), ring_feature = 1), cell = 0.5)
#' polygon_info(sq)
#' @export
polygon_info <- function(index) {
  call <- sys.call()
  handle <- check_object(index, "vantrel_polygon_index", "index", "polygon_index", call)
  c(native(cpp_polygon_info(handle), call, "describe the polygon index"), list(n_features = index$n_features, extent = index$extent))
}
