# The report page in a real browser (headless Chromium): the map shows the
# flagged records and the countries, the page is drawn, and it asks for
# nothing beyond itself.

browser_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      res <- screen_records(simulate_records(6000, seed = 8), progress = FALSE)
      page <- tempfile(fileext = ".html")
      screen_report(res, page)
      cache <<- list(res = res, page = page)
    }
    cache
  }
})

test_that("the page's map holds a marker per drawn record and the country polygons", {
  skip_without_chromium()
  f <- browser_fixture()
  got <- chromium_open(f$page, "dom")
  expect_identical(got$status, 0L)
  dom <- got$dom
  on_map <- f$res$flagged & valid_coords(f$res$decimalLongitude, f$res$decimalLatitude)
  drawable <- sum(on_map)
  # markers are the interactive paths; the countries are drawn as paths
  # that do not take clicks
  markers <- gregexpr("<path class=\"leaflet-interactive\"", dom, fixed = TRUE)[[1]]
  expect_identical(sum(markers > 0), drawable)
  paths <- gregexpr("<path ", dom, fixed = TRUE)[[1]]
  expect_gt(sum(paths > 0) - drawable, 200)
  expect_match(dom, "fill=\"#f4f1ea\"", fixed = TRUE)
  # the legend and the layer control were built by the page's scripts
  expect_match(dom, "first flag (on the map)", fixed = TRUE)
  expect_match(dom, "leaflet-control-layers", fixed = TRUE)
  for (t in unique(Vantrel:::first_flag(Vantrel:::flag_matrix(f$res))[on_map]))
    expect_match(dom, sprintf("fill=\"%s\"", Vantrel:::flag_colour(t)),
                                   fixed = TRUE, info = t)
  expect_identical(got$requests, character())
})

test_that("the page is drawn: the map's sea, land and markers are on the screenshot", {
  skip_without_chromium()
  skip_if_not_installed("png")
  f <- browser_fixture()
  got <- chromium_open(f$page, "png", width = 1200, height = 1700)
  expect_false(is.null(got$png))
  img <- png::readPNG(got$png)
  expect_identical(dim(img)[1:2], c(1700L, 1200L))
  rgb <- img[, , 1:3]
  share_near <- function(col) {
    v <- grDevices::col2rgb(col)[, 1] / 255
    mean(abs(rgb[, , 1] - v[1]) < 0.03 & abs(rgb[, , 2] - v[2]) < 0.03 &
           abs(rgb[, , 3] - v[3]) < 0.03)
  }
  white <- mean(rgb[, , 1] > 0.98 & rgb[, , 2] > 0.98 & rgb[, , 3] > 0.98)
  expect_lt(white, 0.9)
  expect_gt(share_near("#dbe7f0"), 0.02)   # the sea behind the map
  expect_gt(share_near("#f4f1ea"), 0.01)   # the land
  expect_gt(share_near(Vantrel:::flag_colour("sea")), 0.0001)  # markers of the sea test
  colours <- length(unique(as.vector(round(rgb[, , 1] * 15) * 256 + round(rgb[, , 2] * 15) * 16 +
                                       round(rgb[, , 3] * 15))))
  expect_gt(colours, 50)
  expect_identical(got$requests, character())
})

test_that("the net log shows a page that reaches out: the check is not blind", {
  skip_without_chromium()
  page <- tempfile(fileext = ".html")
  on.exit(unlink(page))
  writeLines(c("<html><body><img src=\"http://tiles.example.org/1/2/3.png\">",
               "<script src=\"https://cdn.example.com/lib.js\"></script></body></html>"), page)
  got <- chromium_open(page, "dom")
  expect_setequal(got$requests, c("http://tiles.example.org/1/2/3.png",
                                  "https://cdn.example.com/lib.js"))
})
