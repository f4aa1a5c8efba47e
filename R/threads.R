#' Number of worker threads available
#'
#' The largest team of worker threads the parallel runtime offers (its
#' `OMP_NUM_THREADS` / `OMP_THREAD_LIMIT` settings apply). A `threads` argument
#' above it is cut to it; one below 1 runs a single thread.
#'
#' @return A single integer, at least 1.
#' @seealso The `threads` argument of [within_distance()], [locate_polygon()],
#'   [near_border()], [outlier_dist()] and [cell_dist()].
#' @examples
#' max_threads()
#' @export
max_threads <- function() cpp_max_threads()

# Default of every `threads` argument.
default_threads <- function() {
  opt <- getOption("Vantrel.threads")
  if (is.null(opt)) cpp_max_threads() else opt
}
