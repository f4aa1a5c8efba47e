#' Distances of each point to the other points of its group
#'
#' For every point, the mean and the smallest great-circle distance in
#' kilometres to the other points of its group (for example its species), over
#' every pair: an exact test for points far from the rest of their group.
#' Points at the same coordinates are not each other's partners.
#'
#' Points with invalid coordinates (see [valid_coords()]: missing, not finite,
#' or outside \[-180, 180\] and \[-90, 90\]) are left out: they take no part
#' in the means of the others, and their own results are `NA`.
#'
#' @param lon,lat Longitudes and latitudes in degrees; recycled to a common
#'   length.
#' @param group The group of each point (any vector, recycled); `NULL` puts
#'   all points in one group. Points of a missing group (`NA`, or an empty
#'   string) get `NaN` and `Inf`. A group may hold at most 99,999 points with
#'   valid coordinates; see [cell_dist()] for larger ones.
#' @param threads Worker threads; see [max_threads()].
#' @param big_group Groups of at least this many points are spread over all
#'   threads one at a time; smaller groups run one per thread. It changes the
#'   speed only, never the result.
#' @return A data frame in the order of the points, with the columns `mean_km`
#'   (`NaN` for a point without partners) and `min_km` (`Inf` without
#'   partners); both `NA` for a point with invalid coordinates.
#' @examples
#' lon <- c(10, 10.5, 11, 80, -60, -60.2, 500)
#' lat <- c(50, 50.2, 49.8, 20, -10, -10.1, 50)
#' outlier_dist(lon, lat, group = c("a", "a", "a", "a", "b", "b", "a"))
#' @export
outlier_dist <- function(lon, lat, group = NULL, threads = default_threads(),
                         big_group = 2000L) {
  call <- sys.call()
  xy <- coords_arg(lon, lat, call)
  n <- length(xy$lon)
  valid <- native(cpp_valid_coords(xy$lon, xy$lat), call, "test the coordinates")
  layout <- group_layout(group, n, call, keep = valid)
  if (any(layout$sizes > 99999L)) {
    big <- which.max(layout$sizes)
    abort(sprintf(paste("group %s has %s points; the exact test takes at most 99,999 per",
                        "group (use cell_dist() on grid cells instead)"),
                  group_label(group, layout, big), format_count(layout$sizes[big])), call)
  }
  o <- layout$order
  res <- native(cpp_outlier_dist(xy$lon[o], xy$lat[o], layout$start,
                                 threads_arg(threads, call),
                                 scalar_int(big_group, "big_group", call, lo = 0L)),
                call, "measure the distances within the groups")
  group_result(res, o, n, valid)
}

# Routine results in group order back in the caller's order, with the
# columns' units: points left out get NaN and Inf, invalid ones NA.
group_result <- function(res, order, n, valid) {
  out <- data.frame(mean_km = unsort(res$mean, order, n, NaN),
                    min_km = unsort(res$min, order, n, Inf))
  out[!valid, ] <- NA_real_
  out
}

group_label <- function(group, layout, g) {
  if (is.null(group)) return("(all points)")
  sQuote(as.character(group[layout$order[layout$start[g] + 1L]]), FALSE)
}

#' Distances between grid cells of a group
#'
#' The statistics of [outlier_dist()] for cells that stand for many points:
#' for every cell, the mean and the smallest great-circle distance in
#' kilometres to the other cells of its group. In the weighted mode every pair
#' counts with the product of the cells' counts, the cell itself included (at
#' distance `self_dist_km`), and each weighted distance is rounded to a whole
#' number before it is summed. There is no limit on the size of a group. Cells
#' whose centres are invalid coordinates (see [valid_coords()]) are left out,
#' as in [outlier_dist()]: their results are `NA`.
#'
#' @param lon,lat Cell centres in degrees; recycled to a common length.
#' @param count Weight of each cell (for example its number of records),
#'   used in the weighted mode; recycled.
#' @param group The group of each cell, or `NULL` for one group. Cells of a
#'   missing group (`NA`, or an empty string) get `NaN` and `Inf`.
#' @param weighted Weight pairs of cells by their counts.
#' @param self_dist_km Distance in km used, in the weighted mode, for a cell
#'   with itself and for cells with the same centre. The name must be given in
#'   full.
#' @param threads Worker threads; see [max_threads()].
#' @return A data frame in the order of the cells, with the columns `mean_km`
#'   and `min_km`. Unweighted: the mean and the smallest positive distance to
#'   the other cells (`NaN` and `Inf` when there is none). Weighted: the sum of
#'   the rounded weighted distances over the whole group divided by the sum of
#'   the weights, and the smallest rounded weighted distance.
#' @examples
#' # one-degree cells of a species, with record counts
#' cells <- data.frame(lon = c(10.5, 11.5, 10.5, 60.5), lat = c(50.5, 50.5, 49.5, 20.5),
#'                     n = c(40, 25, 30, 1))
#' cell_dist(cells$lon, cells$lat, count = cells$n, weighted = TRUE)
#' @export
cell_dist <- function(lon, lat, count = 1, group = NULL, weighted = FALSE,
                      self_dist_km = 0, threads = default_threads()) {
  call <- sys.call()
  refuse_abbreviation(call, "self_dist_km", "km")
  args <- recycle(list(lon = as_numeric_arg(lon, "lon", call),
                       lat = as_numeric_arg(lat, "lat", call),
                       count = as_numeric_arg(count, "count", call)), call)
  n <- length(args$lon)
  valid <- native(cpp_valid_coords(args$lon, args$lat), call, "test the coordinates")
  layout <- group_layout(group, n, call, keep = valid)
  o <- layout$order
  res <- native(cpp_cell_dist(args$lon[o], args$lat[o], args$count[o], layout$start,
                              scalar_flag(weighted, "weighted", call),
                              scalar_num(self_dist_km, "self_dist_km", call),
                              threads_arg(threads, call)),
                call, "measure the distances between the cells")
  group_result(res, o, n, valid)
}
