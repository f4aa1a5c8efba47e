# R/polygon-index.R and R/polygon-rings.R: polygon input of every accepted
# kind, feature names, and the polygons and CRSs that are refused.

square_rings <- function() {
  # feature 1: unit square; feature 2: the square east of it, with a hole
  list(x = c(0, 1, 1, 0, 1, 2, 2, 1, 1.4, 1.6, 1.6, 1.4),
       y = c(0, 0, 1, 1, 0, 0, 1, 1, 0.4, 0.4, 0.6, 0.6),
       ring_start = c(0, 4, 8, 12), ring_feature = c(1, 2, 2))
}

test_that("polygon features come back as ids or names, NA for none", {
  idx <- polygon_index(square_rings(), cell = 0.25, names = c("west", "east"))
  lon <- c(0.5, 1.2, 1.5, 3, NA)
  expect_identical(locate_polygon(idx, lon, 0.5), c(1L, 2L, NA, NA, NA))
  expect_identical(locate_polygon(idx, lon, 0.5, value = "name"),
                   c("west", "east", NA, NA, NA))
  expect_identical(near_border(idx, c(0.5, 0.999), 0.5, dist_m = 1000), c(FALSE, TRUE))
  info <- polygon_info(idx)
  expect_identical(info[c("cell", "n_edges", "n_features")],
                   list(cell = 0.25, n_edges = 12, n_features = 2L))

  no_names <- polygon_index(square_rings(), cell = 0.5)
  expect_error(locate_polygon(no_names, 0.5, 0.5, value = "name"), "no feature names")
  cases <- list(
    list(quote(polygon_index(square_rings(), names = "one")),
         "`names` must hold one name per feature (2), not 1"),
    list(quote(polygon_index(data.frame(x = 1))), paste(
      "`x` must be an sf or sfc object, a map of package maps, or rings with x, y,",
      "ring_start and ring_feature, not a data frame")),
    list(quote(polygon_index(square_rings(), cell = 0)),
         "`cell` must be a positive number of degrees"),
    list(quote(polygon_index(square_rings(), cell = Inf)),
         "`cell` must be a positive number of degrees"),
    list(quote(polygon_index(square_rings(), extent = c(0, Inf, 0, 1))), paste(
      "`extent` must be c(xmin, xmax, ymin, ymax), finite numbers with xmin <= xmax",
      "and ymin <= ymax")),
    list(quote(near_border(idx, 1, 1, dist = 1000)),
         "give the distance in metres as `dist_m`, not `dist`")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(e), case[[2]])
    expect_identical(conditionCall(e), case[[1]])
  }
})

test_that("rings must be well formed, with finite vertices", {
  bad <- square_rings()
  bad$ring_start <- c(0, 4, 20, 12)
  expect_error(polygon_index(bad), "must rise from 0 to at most 12")
  bad <- square_rings()
  bad$y[10] <- NA   # a vertex of the hole, ring 3 of feature 2
  expect_identical(conditionMessage(condition_of(polygon_index(bad, cell = 0.5))),
                   "ring 3 (of feature 2) has a missing or infinite vertex")
  # a one-vertex ring has no edge: its vertex is never read
  one <- list(x = c(0, 1, 1, NA), y = c(0, 0, 1, NA), ring_start = c(0, 3, 4),
              ring_feature = c(1, 1))
  expect_identical(locate_polygon(polygon_index(one, cell = 0.5,
                                                extent = c(0, 1, 0, 1)), 0.9, 0.1), 1L)
})

test_that("vertices with swapped or projected coordinates are refused", {
  r <- square_rings()
  far <- r
  far$x <- r$y * 10 - 60       # within +-90
  far$y <- r$x * 50 + 40       # up to 140
  e <- condition_of(polygon_index(far))
  expect_identical(conditionMessage(e), paste(
    "6 of 12 polygon vertices have a latitude beyond +-90 while every longitude lies within",
    "+-90: x (longitude) and y (latitude) look swapped"))
  far$x <- far$x * 1e5
  expect_match(conditionMessage(condition_of(polygon_index(far))),
               "they do not look like longitude and latitude in degrees$")
})

test_that("sf polygons and maps are accepted", {
  skip_if_not_installed("sf")
  skip_if_not_installed("spData")
  world <- polygon_index(spData::world, names = "name_long")
  expect_identical(locate_polygon(world, c(2.35, 13.4, -30), c(48.86, 52.52, 40), value = "name"),
                   c("France", "Germany", NA))
  skip_if_not_installed("maps")
  m <- maps::map("world", regions = c("France", "Italy"), fill = TRUE, plot = FALSE)
  both <- polygon_index(m)
  expect_identical(locate_polygon(both, c(2.35, 12.5, -30), c(48.86, 41.9, 40), value = "name"),
                   c("France", "Italy", NA))
})

test_that("sf input must be longitude and latitude on WGS 84", {
  skip_if_not_installed("sf")
  sq <- sf::st_polygon(list(rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1), c(0, 0))))
  at <- function(crs) sf::st_sf(name = "sq", geometry = sf::st_sfc(sq, crs = crs))
  # the same square in every accepted form: no CRS, EPSG:4326, OGC:CRS84
  for (x in list(sf::st_sfc(sq), at(4326), at("OGC:CRS84"), sf::st_geometry(at(4326))))
    expect_identical(locate_polygon(polygon_index(x, cell = 0.5), 0.5, 0.5), 1L)
  cases <- list(
    list(quote(polygon_index(at(3857))), "EPSG:3857 (WGS 84 / Pseudo-Mercator)"),
    list(quote(polygon_index(sf::st_geometry(at(3857)))), "EPSG:3857 (WGS 84 / Pseudo-Mercator)"),
    list(quote(polygon_index(at(4269))), "EPSG:4269 (NAD83)"),
    list(quote(polygon_rings(at(32632))), "EPSG:32632 (WGS 84 / UTM zone 32N)")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_identical(class(e), c("vantrel_error", "vantrel_crs_error", "error", "condition"))
    expect_identical(conditionCall(e), case[[1]])
    expect_identical(conditionMessage(e), sprintf(paste(
      "`x` is in the CRS %s; the polygon index needs longitude and latitude on WGS 84",
      "(EPSG:4326): transform it with sf::st_transform(x, 4326)"), case[[2]]))
  }
})

test_that("a feature-name column that is not there is named, with the columns there are", {
  skip_if_not_installed("sf")
  skip_if_not_installed("spData")
  listed <- paste("iso_a2, name_long, continent, region_un, subregion, type, area_km2, pop,",
                  "lifeExp, gdpPercap")
  cases <- list(quote(polygon_index(spData::world, names = "iso2")),
                quote(polygon_rings(spData::world, name_col = "iso2")))
  for (call in cases) {
    e <- condition_of(eval(call))
    expect_identical(conditionMessage(e), paste("column iso2 not found; columns:", listed))
    expect_identical(conditionCall(e), call)
  }
  r <- polygon_rings(spData::world, name_col = "iso_a2")
  expect_identical(r$names, spData::world$iso_a2)
})
