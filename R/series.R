#' Lag covariances of a series
#'
#' The covariance of the series with itself shifted by 1, 2, ..., `max_lag`
#' steps, each over the overlapping pairs with their own means (as
#' `cov(x[-(1:k)], x[1:(n - k)])`). A periodic series, such as the counts of
#' coordinates per bin when records were rounded to a grid, shows peaks at the
#' period.
#'
#' @param x A numeric series. Missing values are not dropped: they make the
#'   lags that include them missing.
#' @param max_lag The largest lag, a whole number from 0 to `length(x)`.
#' @return A numeric vector of length `max_lag`; `NA` for lags with fewer than
#'   two pairs.
#' @examples
#' lag_cov(c(1, 2, 3, 4, 5), max_lag = 3)
#' x <- rep(c(5, 0, 0, 0), 25)     # period 4
#' round(lag_cov(x, 8) / var(x), 2)
#' @export
lag_cov <- function(x, max_lag = 10L) {
  call <- sys.call()
  x <- as_numeric_arg(x, "x", call)
  max_lag <- scalar_int(max_lag, "max_lag", call, lo = 0L)
  # The result has max_lag elements whatever the length of x: a huge lag would
  # allocate gigabytes of NA.
  if (max_lag > length(x))
    abort(sprintf("`max_lag` must be at most the length of `x` (%s), not %s",
                  format_count(length(x)), format_count(max_lag)), call)
  native(cpp_lag_cov(x, max_lag), call, "compute the lag covariances")
}

#' Count how often each value is above its window's upper fence
#'
#' Slides a window of `window + 1` consecutive values along the series. In each
#' window the upper fence is the third quartile plus `k` times the
#' interquartile range (quartiles as [stats::quantile()] computes them by
#' default, over the window's non-missing values); every value above the fence
#' is counted. A value that is high compared with its neighbourhood is counted
#' in many of the windows that hold it.
#'
#' @param x A numeric series, for example the number of records per day.
#' @param window The window's length minus one, a whole number from 0.
#' @param k The fence's multiple of the interquartile range.
#' @return An integer vector of the length of `x`: for each value the number of
#'   windows (0 to `window + 1`) in which it lies above the fence; all 0 when
#'   `window` is not below `length(x)`.
#' @examples
#' daily <- c(5, 6, 4, 5, 40, 6, 5, 4, 6, 5)
#' window_outlier_counts(daily, window = 4)
#' @export
window_outlier_counts <- function(x, window, k = 1.5) {
  call <- sys.call()
  native(cpp_window_outlier_counts(as_numeric_arg(x, "x", call),
                                   scalar_int(window, "window", call, lo = 0L),
                                   scalar_num(k, "k", call)),
         call, "count the values above their windows' fences")
}

#' Mean space-and-time distance of each record
#'
#' Gives every record its mean combined distance to all records of the call,
#' itself included. The time gap of a pair is scaled so that the largest time
#' gap weighs as much as the largest spatial distance; the sum of the spatial
#' distance and the scaled gap is rounded to a whole number before averaging.
#' A record far from the others in space, in time, or both, gets a high mean.
#' The cost grows with the square of the number of records.
#'
#' @param lon,lat Coordinates: longitude and latitude in degrees, or planar x
#'   and y with `planar = TRUE`; recycled with `time`.
#' @param time Time of each record: numbers, `Date` or `POSIXct`.
#' @param planar Measure space as the Euclidean distance in the units of the
#'   coordinates instead of great-circle kilometres.
#' @param group The group of each record (any vector, recycled), or `NULL`
#'   for one group. Each group is measured on its own: the means, the largest
#'   distance and the largest time gap are taken within the group. Records of
#'   a missing group (`NA`, or an empty string) get `NaN`.
#' @return A numeric vector with one element per record; `NaN` for records with
#'   missing coordinates, which take no part in the means of the others.
#'   Missing times drop only the time terms.
#' @examples
#' spatiotemporal_mean(lon = c(10, 10.1, 10.2, 10.1), lat = c(50, 50.1, 50, 50.05),
#'                     time = as.Date(c("2020-05-01", "2020-05-03", "2020-05-02", "1920-05-02")))
#' spatiotemporal_mean(lon = c(0, 1, 0, 3), lat = 0, time = c(0, 10, 0, 1), planar = TRUE,
#'                     group = c("a", "a", "b", "b"))
#' @export
spatiotemporal_mean <- function(lon, lat, time, planar = FALSE, group = NULL) {
  call <- sys.call()
  if (inherits(time, "POSIXlt")) time <- as.POSIXct(time)
  if (inherits(time, c("Date", "POSIXct"))) time <- as.double(unclass(time))
  args <- recycle(list(lon = as_numeric_arg(lon, "lon", call),
                       lat = as_numeric_arg(lat, "lat", call),
                       time = as_numeric_arg(time, "time", call)), call)
  planar <- scalar_flag(planar, "planar", call)
  n <- length(args$lon)
  what <- "compute the space-time means"
  if (is.null(group))
    return(native(cpp_spatiotemporal_mean(args$lon, args$lat, args$time, planar), call, what))
  layout <- group_layout(group, n, call)
  o <- layout$order
  out <- rep(NaN, n)
  for (g in seq_along(layout$sizes)) {
    rows <- o[(layout$start[g] + 1L):layout$start[g + 1L]]
    out[rows] <- native(cpp_spatiotemporal_mean(args$lon[rows], args$lat[rows],
                                                args$time[rows], planar), call, what)
  }
  out
}
