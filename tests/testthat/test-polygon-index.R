# The polygon grid index: construction, locate, near_edge and their routines.

world_extent <- c(-180, 180, -90, 90)

test_that("edge extraction: open and closed rings, short rings, repeated vertices", {
  sq <- rect(0, 0, 4, 4)
  open <- index_of(rings_of(list(list(sq))), 1, c(0, 4, 0, 4))
  closed <- index_of(rings_of(list(list(rbind(sq, sq[1, ])))), 1, c(0, 4, 0, 4))
  repeated <- index_of(rings_of(list(list(sq[c(1, 1, 2, 3, 3, 3, 4), ]))), 1, c(0, 4, 0, 4))
  for (h in list(open, closed, repeated))
    expect_identical(cpp_polygon_info(h), list(cell = 1, n_edges = 4, n_boundary_cells = 12))
  p <- c(0.5, 2, 3.9, 2, 4)
  q <- c(0.5, 2, 3.9, 4, 4.1)
  expect_identical(cpp_polygon_locate(open, p, q, 1L), c(1L, 1L, 1L, 1L, 0L))
  expect_identical(cpp_polygon_locate(closed, p, q, 1L), cpp_polygon_locate(open, p, q, 1L))

  # Rings of one vertex or none add nothing; two distinct vertices give two
  # opposite edges.
  one <- list(x = c(5, 1, 2), y = c(5, 1, 3), ring_start = c(0L, 1L, 1L, 3L),
              ring_feature = c(7L, 8L, 2L))
  h <- index_of(one, 1, c(0, 10, 0, 10))
  expect_identical(cpp_polygon_info(h)$n_edges, 2)
  expect_identical(cpp_polygon_locate(h, c(5, 1.5, 1, 1.5), c(5, 1.5, 1, 2), 1L), c(0L, 0L, 2L, 2L))
})

test_that("grid dimensions round up, and an empty extent has one column", {
  # One thin rectangle across the extent: its horizontal edges touch every
  # column of row 0, so the boundary cells count the columns.
  r <- rings_of(list(list(rect(-1, 0.2, 20, 0.4))))
  expect_identical(cpp_polygon_info(index_of(r, 1, c(0, 10.5, 0, 1)))$n_boundary_cells, 11)
  expect_identical(cpp_polygon_info(index_of(r, 1, c(0, 10, 0, 1)))$n_boundary_cells, 10)
  expect_identical(cpp_polygon_info(index_of(r, 1, c(0, 0, 0, 1)))$n_boundary_cells, 1)
  # A reversed extent of less than a cell still gives one column.
  expect_identical(cpp_polygon_info(index_of(r, 1, c(0, -0.5, 0, 1)))$n_boundary_cells, 1)
})

test_that("cell features: holes, overlaps, rows without crossings, polygons beyond the extent", {
  holed <- index_of(rings_of(list(list(rect(0, 0, 10, 10), rect(3.7, 3.7, 6.3, 6.3)))), 1,
                    c(0, 10, 0, 10))
  # (5, 5) lies in an interior cell inside the hole; (1.5, 1.5) in the solid part.
  expect_identical(cpp_polygon_locate(holed, c(5, 1.5), c(5, 1.5), 1L), c(0L, 1L))
  # A boundary cell whose centre is in the solid part: a point in the hole
  # crosses the hole's edge (0), a point on that edge is on the feature (1).
  expect_identical(cpp_polygon_locate(holed, c(3.9, 3.7, 3.6), c(5.5, 5.5, 5.5), 1L),
                   c(0L, 1L, 1L))

  overlap <- index_of(rings_of(list(list(rect(0, 0, 6, 6)), list(rect(4.7, 4.7, 10, 10)))), 1,
                      c(0, 10, 0, 10))
  # Interior cell in both features: the smaller id.
  expect_identical(cpp_polygon_locate(overlap, 5.5, 5.5, 1L), 1L)
  # Boundary cell whose centre is in feature 1 only, point in both: the
  # crossed feature 2.
  expect_identical(cpp_polygon_locate(overlap, 4.9, 5.5, 1L), 2L)

  # The scan line of row 0 (y = 0.509...) misses this strip, so row 0 keeps
  # no feature; points in the strip are found by the walk in the cell.
  strip <- index_of(rings_of(list(list(rect(2, 0.1, 8, 0.3)))), 1, c(0, 10, 0, 10))
  expect_identical(cpp_polygon_locate(strip, c(5, 5, 5), c(0.2, 0.6, 0.05), 1L), c(1L, 0L, 0L))

  # A polygon reaching beyond the extent: crossings outside the grid count,
  # points outside the extent get 0, points on its border are located.
  big <- index_of(rings_of(list(list(rect(-5, -5, 5, 5)))), 1, c(0, 10, 0, 10))
  expect_identical(cpp_polygon_locate(big, c(2.5, 0.5, 7, -1, 0, 10, 10.0000001),
                                      c(2.5, 0.5, 7, 1, 0, 0, 1), 1L),
                   c(1L, 1L, 0L, 0L, 1L, 0L, 0L))
})

test_that("locate: points on edges, shared vertices, cell centres", {
  a <- list(rect(0, 0, 5, 5))
  b <- list(rect(5, 0, 10, 5))
  ab <- index_of(rings_of(list(a, b)), 1, c(0, 10, 0, 10))
  ba <- index_of(rings_of(list(b, a), ids = 2:1), 1, c(0, 10, 0, 10))
  # On the shared edge and on the shared vertices the lower edge id decides,
  # that is the ring given first.
  p <- c(5, 5, 5, 7, 2)
  q <- c(2, 5, 0, 2, 2)
  expect_identical(cpp_polygon_locate(ab, p, q, 1L), c(1L, 1L, 1L, 2L, 1L))
  expect_identical(cpp_polygon_locate(ba, p, q, 1L), c(2L, 2L, 2L, 2L, 1L))

  # A point equal to the shifted centre of its boundary cell gets that
  # cell's feature.
  tri <- index_of(rings_of(list(list(cbind(c(2.2, 9, 2.2), c(3.2, 3.2, 9))))), 1,
                  c(0, 10, 0, 10))
  cx <- ((2 + 0.5) + 0.0137391128) * 1 + 0
  cy <- ((3 + 0.5) + 0.0092718453) * 1 + 0
  expect_identical(cpp_polygon_locate(tri, c(cx, 2.1), c(cy, cy), 1L), c(1L, 0L))
})

test_that("locate: more than 8 features crossed at once uses the overflow table", {
  # Feature 1 covers the cell; features 2 .. 10 are nested with their left
  # edges between the cell centre (x = 3.51) and the point (x = 3.99).
  nested <- function(k) lapply(seq_len(k), function(i) list(rect(3.5 + 0.05 * i, 1, 9, 9)))
  eight <- index_of(rings_of(c(list(list(rect(0, 0, 10, 10))), nested(8))), 1, c(0, 10, 0, 10))
  nine <- index_of(rings_of(c(list(list(rect(0, 0, 10, 10))), nested(9))), 1, c(0, 10, 0, 10))
  # Eight crossed features fit the set: the smallest crossed one (2). A
  # ninth overflows it: the flag table answers the centre's feature (1),
  # which was not crossed.
  expect_identical(cpp_polygon_locate(eight, 3.99, 5.5, 1L), 2L)
  expect_identical(cpp_polygon_locate(nine, 3.99, 5.5, 1L), 1L)
  # After the overflow the on-edge test still answers at once.
  last <- list(list(rect(3.99, 5.5, 9, 9)))
  on <- index_of(rings_of(c(list(list(rect(0, 0, 10, 10))), nested(9), last)), 1,
                 c(0, 10, 0, 10))
  expect_identical(cpp_polygon_locate(on, 3.995, 5.5, 1L), 11L)
  for (t in thread_counts())
    expect_identical(cpp_polygon_locate(nine, c(3.99, 3.52, 0.5), c(5.5, 5.5, 0.5), t),
                     c(1L, 1L, 1L))
})

test_that("the overflow table is sized by the cell's features, not by the largest id", {
  skip_under_valgrind()
  skip_if_not_installed("callr")
  # The feature covering the cell has the largest id R allows, so a table of
  # every id would take 2 GB per lookup. Twelve nested features have their
  # left edges between the cell centre (x = 3.51) and the points, so most
  # points cross more than 8 at once; the narrower a feature, the smaller its
  # id, so that the answers vary.
  set.seed(8)
  right <- sample(c(runif(10, 3.975, 3.999), 3.9, 3.93))
  nested <- lapply(1:12, function(i) list(rect(3.5 + 0.03 * i, 1, right[i], 9)))
  r <- rings_of(c(list(list(rect(0, 0, 10, 10))), nested),
                ids = c(.Machine$integer.max, sort(sample(1000, 12))[rank(right)]))
  px <- runif(16, 3.87, 3.995)
  py <- runif(16, 5.05, 5.95)
  crossed <- vapply(px, function(x) sum(right > x), numeric(1))
  expect_gt(sum(crossed > 8), 8)
  fixtures <- bquote({
    h <- cpp_polygon_index(.(r$x), .(r$y), .(r$ring_start), .(r$ring_feature), 1, c(0, 10, 0, 10))
    px <- .(px)
    py <- .(py)
  })
  calls <- list(quote(cpp_polygon_locate(h, px, py, 1L)), quote(cpp_polygon_locate(h, px, py, 2L)))
  # a regression allocates 2 GB and scans 2^31 flags per lookup
  out <- run_calls(calls, fixtures, timeout = if (under_sanitizer()) 60 else 15,
                   rss_limit_mb = 1500, keep_values = TRUE)
  expect_no_breakage(calls, out)
  got <- attr(out, "values")
  ref <- even_odd_ref(px, py, r)
  expect_gt(length(unique(ref)), 3)
  expect_identical(got[[1]], ref)
  expect_identical(got[[2]], ref)
})

test_that("locate matches a brute-force even-odd test on random polygons with holes", {
  set.seed(42)
  # Disjoint features on a 4 x 3 layout; each has an outer ring, a hole and
  # sometimes an island inside the hole (a third ring of the same feature).
  features <- list()
  for (i in 0:3) for (j in 0:2) {
    cx <- -150 + 80 * i
    cy <- -50 + 45 * j
    rings <- list(star(cx, cy, 15, 20, sample(5:40, 1)), star(cx, cy, 5, 9, sample(3:20, 1)))
    if (runif(1) < 0.5) rings <- c(rings, list(star(cx, cy, 1, 3, 6)))
    features[[length(features) + 1]] <- rings
  }
  r <- rings_of(features, ids = sample(1:40, length(features)))
  px <- runif(4000, -185, 185)
  py <- runif(4000, -95, 95)
  ref <- even_odd_ref(px, py, r)
  outside <- px < -180 | px > 180 | py < -90 | py > 90
  ref[outside] <- 0L
  away <- edge_dist_ref(px, py, r) > 1e-9
  expect_gt(sum(ref[away] > 0), 300)
  for (cell in c(0.5, 3, 17, 400)) {
    h <- index_of(r, cell, world_extent)
    got <- cpp_polygon_locate(h, px, py, 1L)
    expect_identical(got[away], ref[away], info = paste("cell", cell))
    for (t in thread_counts()) expect_identical(cpp_polygon_locate(h, px, py, t), got)
  }
})

test_that("near_edge matches a search over every edge", {
  set.seed(7)
  r <- rings_of(list(list(star(10, 50, 2, 4, 30), star(10, 50, 0.5, 1, 8)),
                     list(star(-20, -70, 1, 3, 25)), list(star(170, 0, 1, 5, 12))))
  px <- c(runif(1500, -30, 20), runif(500, 165, 180))
  py <- c(runif(1000, 40, 60), runif(500, -80, -60), runif(500, -6, 6))
  h <- index_of(r, 0.5, world_extent)
  for (d in c(1000, 25000, 200000)) {
    ref <- near_ref(px, py, r, d)
    got <- cpp_polygon_near(h, px, py, d, 1L)
    expect_identical(got, ref, info = paste("dist", d))
    for (t in thread_counts()) expect_identical(cpp_polygon_near(h, px, py, d, t), got)
  }
  expect_gt(sum(cpp_polygon_near(h, px, py, 25000, 1L)), 30)
})

test_that("near_edge: distance rules, the window and the antimeridian", {
  sq <- index_of(rings_of(list(list(rect(0, 0, 1, 1)))), 0.5, world_extent)
  # (0.5, 0) lies on an edge.
  expect_true(cpp_polygon_near(sq, 0.5, 0, 1, 1L))
  for (d in c(0, -1, NaN, NA)) expect_false(cpp_polygon_near(sq, 0.5, 0, d, 1L))
  # 0.01 degree of latitude is about 1106 m.
  expect_identical(cpp_polygon_near(sq, c(0.5, 0.5), c(-0.01, -0.01), 1, 1L), c(FALSE, FALSE))
  expect_identical(cpp_polygon_near(sq, c(0.5, 0.5), c(-0.01, 0.5), 1200, 1L), c(TRUE, FALSE))

  # An edge outside the extent is not found from a point whose window misses
  # the extent, though it lies within reach.
  r <- rings_of(list(list(rect(-3, 0, -2, 1))))
  expect_false(cpp_polygon_near(index_of(r, 1, c(0, 10, 0, 10)), -2.5, 0.95, 10000, 1L))
  expect_true(cpp_polygon_near(index_of(r, 1, c(-5, 10, 0, 10)), -2.5, 0.95, 10000, 1L))

  # No wrapping across x = +-180: the edge at -179.99 is 2.2 km away.
  edge <- index_of(rings_of(list(list(rect(-179.99, -1, -179.5, 1)))), 0.5, world_extent)
  expect_lt(cpp_geodesic_m(179.99, 0, -179.99, 0), 5000)
  expect_false(cpp_polygon_near(edge, 179.99, 0, 5000, 1L))
  expect_true(cpp_polygon_near(edge, -179.98, 0, 5000, 1L))

  # Near the pole the window spans every column: an edge across the pole
  # (1.5 degrees of arc away) is found.
  polar <- index_of(rings_of(list(list(rect(179, 88.5, 180, 89)))), 1, world_extent)
  expect_true(cpp_polygon_near(polar, 0, 89.5, 200000, 1L))
  expect_false(cpp_polygon_near(polar, 0, 89.5, 150000, 1L))
  expect_false(cpp_polygon_near(polar, 0, 80, 200000, 1L))
})

test_that("near_edge near a pole searches every longitude that the window can reach", {
  # An edge 10.8 km away across the pole, north and south, within 20 km.
  north <- rings_of(list(list(cbind(c(179, 180), c(89.951, 89.951)))))
  south <- rings_of(list(list(cbind(c(179, 180), c(-89.951, -89.951)))))
  expect_lt(cpp_geodesic_m(0, 89.952, 179, 89.951), 11000)
  # 0.02 degree from the pole the window reaches 89.998 degrees: an edge 40
  # degrees of longitude away lies 1.5 km off.
  band <- rings_of(list(list(rect(40, 89.975, 41, 89.99))))
  expect_lt(cpp_geodesic_m(0, 89.98, 40, 89.98), 1600)
  cases <- list(list(north, 0, 89.952, 20000, TRUE), list(north, 0, 89.952, 10000, FALSE),
                list(south, 0, -89.952, 20000, TRUE), list(south, 0, -89.952, 10000, FALSE),
                list(band, 0, 89.98, 2000, TRUE), list(band, 0, 89.98, 1400, FALSE))
  for (case in cases) {
    h <- index_of(case[[1]], 1, world_extent)
    expect_identical(cpp_polygon_near(h, case[[2]], case[[3]], case[[4]], 1L), case[[5]],
                     info = paste(case[[3]], case[[4]]))
    expect_identical(near_ref(case[[2]], case[[3]], case[[1]], case[[4]]), case[[5]])
  }

  # Every edge near both poles against the brute-force search, points dense
  # towards the poles. The window is not wrapped across x = +-180 unless it
  # reaches a pole, so an edge reached only across that line may or may not
  # be found; every other answer is the reference's.
  set.seed(21)
  tri <- function(n, sign) lapply(seq_len(n), function(i)
    list(cbind(runif(3, -180, 180), sign * runif(3, 89, 90))))
  r <- rings_of(c(tri(10, 1), tri(10, -1)))
  h <- index_of(r, 0.5, world_extent)
  n <- 3000
  px <- runif(n, -180, 180)
  py <- (90 - 1.2 * runif(n)^2) * sample(c(-1, 1), n, TRUE)
  for (d in c(1000, 2000, 5000, 20000, 1e5)) {
    got <- cpp_polygon_near(h, px, py, d, 1L)
    every <- near_ref(px, py, r, d)
    unwrapped <- near_ref(px, py, r, d, antimeridian = TRUE)
    sure <- every == unwrapped
    expect_identical(got[sure], every[sure], info = paste("dist", d))
    expect_true(all(got[unwrapped]) && !any(got & !every), info = paste("dist", d))
    for (t in thread_counts()) expect_identical(cpp_polygon_near(h, px, py, d, t), got)
  }
  expect_gt(sum(cpp_polygon_near(h, px, py, 2000, 1L)), 500)
})

test_that("near_edge within the longest distance on the ellipsoid holds for every point", {
  # Every candidate point of this square is nearly antipodal to the queries,
  # where distances do not converge.
  r <- rings_of(list(list(rect(-0.01, -0.01, 0.01, 0.01))))
  h <- index_of(r, 0.5, world_extent)
  px <- c(180, -179.995, 179.999, 0.5, NA, 1)
  py <- c(0, 0.005, -0.001, 0.5, 0, Inf)
  expect_false(any(near_ref(px[1:3], py[1:3], r, Inf)))
  half_meridian <- cpp_geodesic_m(0, -90, 0, 90)
  for (d in c(half_meridian, 3e7, Inf))
    for (t in thread_counts())
      expect_identical(cpp_polygon_near(h, px, py, d, t), c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE),
                       info = d)
  expect_identical(cpp_polygon_near(h, px, py, half_meridian * (1 - 2^-52), 1L),
                   c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE))
  # Also beyond the extent, where no window reaches; an index without edges
  # has nothing to be near.
  small <- index_of(r, 0.5, c(-1, 1, -1, 1))
  expect_identical(cpp_polygon_near(small, c(179, -150), c(80, -89), Inf, 1L), c(TRUE, TRUE))
  empty <- cpp_polygon_index(numeric(0), numeric(0), 0L, integer(0), 1, world_extent)
  expect_identical(cpp_polygon_near(empty, px, py, Inf, 1L), rep(FALSE, 6))
})

test_that("routines: non-finite and empty queries, feature ids, threads", {
  r <- list(x = c(0, 4, 4, 0, 6, 9, 9, 6), y = c(0, 0, 4, 4, 6, 6, 9, 9),
            ring_start = c(0L, 4L, 8L), ring_feature = c(2L, 5L))
  h <- index_of(r, 1, c(0, 10, 0, 10))
  lon <- c(1, 7, 5, NA, NaN, Inf, 1, -Inf)
  lat <- c(1, 7, 5, 1, 1, 1, NA, 1)
  expect_identical(cpp_polygon_locate(h, lon, lat, 1L), c(2L, 5L, 0L, 0L, 0L, 0L, 0L, 0L))
  expect_identical(cpp_polygon_near(h, lon, lat, 1e6, 1L), c(TRUE, TRUE, TRUE, rep(FALSE, 5)))
  expect_identical(cpp_polygon_locate(h, numeric(0), numeric(0), 1L), integer(0))
  expect_identical(cpp_polygon_near(h, numeric(0), numeric(0), 10, 1L), logical(0))
  for (t in c(0L, -1L, NA_integer_, 3L, 100000L)) {
    expect_identical(cpp_polygon_locate(h, lon, lat, t), c(2L, 5L, 0L, 0L, 0L, 0L, 0L, 0L))
    expect_identical(cpp_polygon_near(h, lon, lat, 1e6, t), c(TRUE, TRUE, TRUE, rep(FALSE, 5)))
  }
  # Integer coordinates are converted.
  expect_identical(cpp_polygon_locate(h, 1L, 1L, 1L), 2L)

  empty <- cpp_polygon_index(numeric(0), numeric(0), 0L, integer(0), 1, c(0, 10, 0, 10))
  expect_identical(cpp_polygon_info(empty), list(cell = 1, n_edges = 0, n_boundary_cells = 0))
  expect_identical(cpp_polygon_locate(empty, c(1, 5), c(1, 5), 1L), c(0L, 0L))
  expect_identical(cpp_polygon_near(empty, c(1, 5), c(1, 5), 1e6, 1L), c(FALSE, FALSE))
  expect_identical(cpp_polygon_info(index_of(r, 0.5, c(0, 10, 0, 10)))$cell, 0.5)
})

test_that("cpp_polygon_index checks its arguments in order", {
  ok <- list(x = c(0, 1, 1), y = c(0, 0, 1), ring_start = c(0L, 3L), ring_feature = 1L,
             cell = 1, extent = c(0, 1, 0, 1))
  build <- function(...) {
    a <- utils::modifyList(ok, list(...))
    cpp_polygon_index(a$x, a$y, a$ring_start, a$ring_feature, a$cell, a$extent)
  }
  cases <- list(
    list(list(extent = c(0, 1, 0)), "extent must be c(xmin, xmax, ymin, ymax)"),
    list(list(extent = c(0, 1, 0), y = 1), "extent must be c(xmin, xmax, ymin, ymax)"),
    list(list(y = c(0, 0)), "x and y differ in length"),
    list(list(ring_start = 0:2), "ring_start must have one more entry than ring_feature"),
    list(list(ring_start = 0:2, cell = 0), "ring_start must have one more entry than ring_feature"),
    list(list(cell = 0), "cell must be positive"),
    list(list(cell = -1), "cell must be positive"),
    list(list(cell = NA), "cell must be positive"),
    list(list(cell = NaN, ring_start = c(-1L, 3L)), "cell must be positive"),
    list(list(ring_start = c(0L, 4L)), "ring_start out of range"),
    list(list(ring_start = c(NA, 3L)), "ring_start out of range"),
    list(list(ring_start = c(-1L, 3L), ring_feature = 0L), "ring_start out of range"),
    list(list(ring_feature = 0L), "ring_feature must be >= 1"),
    list(list(ring_feature = NA_integer_), "ring_feature must be >= 1")
  )
  for (case in cases) {
    e <- condition_of(do.call(build, case[[1]]))
    expect_identical(conditionMessage(e), case[[2]], info = case[[2]])
    expect_s3_class(e, "Rcpp::exception")
  }
  # An entry equal to the number of vertices is allowed; rings need not
  # increase (a reversed ring adds nothing).
  h <- build(ring_start = c(3L, 0L))
  expect_identical(cpp_polygon_info(h)$n_edges, 0)
  expect_identical(cpp_polygon_info(build())$n_edges, 3)
})

test_that("unsound grids and vertices fail before anything is built", {
  ok <- rings_of(list(list(rect(0, 0, 1, 1))))
  cases <- list(
    list(1, c(0, 10, 5, 3), "extent is reversed: ymax < ymin"),
    list(1, c(0, -1, 0, 1), "extent is reversed: xmax < xmin"),
    list(1, c(0, NA, 0, 1), "extent must be finite"),
    list(1, c(0, 10, -Inf, 1), "extent must be finite"),
    list(1, c(NaN, 10, 0, 1), "extent must be finite"),
    list(Inf, c(0, 10, 0, 1), "cell must be finite")
  )
  for (case in cases) {
    e <- condition_of(index_of(ok, case[[1]], case[[2]]))
    expect_identical(conditionMessage(e), case[[3]])
    expect_s3_class(e, "Rcpp::exception")
  }
  # Cell counts beyond what a table can hold, 2^64 and more included, or a
  # column count beyond 64 bits.
  for (case in list(list(1e-9, world_extent), list(1e-12, world_extent),
                    list(1e-300, c(0, 1, 0, 1)), list(1, c(-1e308, 1e308, 0, 1)),
                    list(5e-324, c(0, 1e-300, 0, 0)))) {
    e <- condition_of(index_of(ok, case[[1]], case[[2]]))
    expect_s3_class(e, "std::length_error")
    expect_identical(conditionMessage(e), "cannot create std::vector larger than max_size()")
  }
  # Non-finite vertices of a ring are refused; outside every ring they are
  # ignored.
  for (bad in c(NA, NaN, Inf, -Inf)) {
    r <- list(x = c(0, bad, 1), y = c(0, 1, 1), ring_start = c(0L, 3L), ring_feature = 1L)
    expect_identical(conditionMessage(condition_of(index_of(r, 1, c(0, 1, 0, 1)))),
                     "ring vertices must be finite")
    r$y[2] <- bad
    r$x[2] <- 1
    expect_identical(conditionMessage(condition_of(index_of(r, 1, c(0, 1, 0, 1)))),
                     "ring vertices must be finite")
  }
  r <- list(x = c(0, 1, 1, NA), y = c(0, 0, 1, NA), ring_start = c(0L, 3L), ring_feature = 1L)
  expect_identical(cpp_polygon_locate(index_of(r, 1, c(0, 1, 0, 1)), 0.9, 0.1, 1L), 1L)
  # Huge finite vertices overflow the arithmetic but stay inside the grid.
  huge <- list(x = c(-1e308, 1.7e308, 1.7e308, 0), y = c(-1.7e308, -1e308, 1.7e308, 0.5),
               ring_start = c(0L, 4L), ring_feature = 1L)
  h <- index_of(huge, 1, c(0, 10, 0, 10))
  qx <- runif(100, 0, 10)
  qy <- runif(100, 0, 10)
  located <- cpp_polygon_locate(h, qx, qy, 1L)
  expect_true(all(located %in% 0:1))   # the one feature or none, never another id
  expect_identical(cpp_polygon_locate(h, qx, qy, 2L), located)
  near <- cpp_polygon_near(h, qx, qy, 1e5, 1L)
  expect_false(anyNA(near))
  expect_identical(cpp_polygon_near(h, qx, qy, 1e5, 2L), near)
})

test_that("polygon_rings flattens sf polygons with holes and multipolygons", {
  skip_if_not_installed("sf")
  outer <- rbind(c(0, 0), c(10, 0), c(10, 10), c(0, 10), c(0, 0))
  hole <- rbind(c(3, 3), c(3, 7), c(7, 7), c(7, 3), c(3, 3))
  isle <- rbind(c(20, 0), c(22, 0), c(22, 2), c(20, 0))
  g <- sf::st_sfc(sf::st_polygon(list(outer, hole)),
                  sf::st_multipolygon(list(list(isle), list(outer + 30))))
  x <- sf::st_sf(name = c("holed", "two parts"), geometry = g)
  r <- polygon_rings(x, name_col = "name")
  expect_identical(r$ring_start, c(0L, 5L, 10L, 14L, 19L))
  expect_identical(r$ring_feature, c(1L, 1L, 2L, 2L))
  expect_identical(r$names, c("holed", "two parts"))
  expect_identical(r$x[6:10], hole[, 1])
  expect_identical(polygon_rings(g)[1:4], r[1:4])
  expect_identical(polygon_rings(x)$names, c("1", "2"))

  h <- cpp_polygon_index(r$x, r$y, r$ring_start, r$ring_feature, 1, c(0, 40, 0, 40))
  expect_identical(cpp_polygon_locate(h, c(1, 5, 21.5, 35, 15), c(1, 5, 0.5, 35, 5), 1L),
                   c(1L, 0L, 2L, 2L, 0L))

  expect_error(polygon_rings(sf::st_sfc(sf::st_point(c(1, 2)))), "POLYGON or MULTIPOLYGON")
  expect_error(polygon_rings(list(1)), "an sf, sfc or map object")
  none <- polygon_rings(sf::st_sfc())
  expect_identical(none$ring_start, 0L)
  expect_identical(length(none$x), 0L)
})

test_that("polygon_rings reads maps polygons separated by NA", {
  m <- structure(list(x = c(0, 4, 4, 0, NA, 1, 2, 2, 1, NA, 8, 9, 9),
                      y = c(0, 0, 4, 4, NA, 1, 1, 2, 2, NA, 8, 8, 9),
                      names = c("land:outer", "land:lake", "isle")), class = "map")
  r <- polygon_rings(m)
  expect_identical(r$ring_start, c(0L, 4L, 8L, 11L))
  expect_identical(r$ring_feature, c(1L, 1L, 2L))
  expect_identical(r$names, c("land", "isle"))
  h <- cpp_polygon_index(r$x, r$y, r$ring_start, r$ring_feature, 1, c(0, 10, 0, 10))
  expect_identical(cpp_polygon_locate(h, c(0.5, 1.5, 8.9, 5), c(0.5, 1.5, 8.2, 5), 1L),
                   c(1L, 0L, 2L, 0L))
  bad <- m
  bad$names <- bad$names[1:2]
  expect_error(polygon_rings(bad), "one name per polygon")
})

test_that("world countries: locate agrees with GEOS away from borders", {
  skip_if_not_installed("sf")
  skip_if_not_installed("spData")
  world <- spData::world
  r <- polygon_rings(world, name_col = "name_long")
  expect_identical(r$names, world$name_long)
  h <- cpp_polygon_index(r$x, r$y, r$ring_start, r$ring_feature, 0.5, world_extent)
  set.seed(3)
  n <- 3000
  px <- runif(n, -180, 180)
  py <- runif(n, -90, 90)
  got <- cpp_polygon_locate(h, px, py, 1L)
  for (t in thread_counts()) expect_identical(cpp_polygon_locate(h, px, py, t), got)

  old <- suppressMessages(sf::sf_use_s2(FALSE))
  on.exit(suppressMessages(sf::sf_use_s2(old)))
  pts <- sf::st_as_sf(data.frame(x = px, y = py), coords = c("x", "y"), crs = sf::st_crs(world))
  hits <- suppressMessages(sf::st_intersects(pts, world))
  ref <- vapply(hits, function(v) if (length(v)) as.integer(min(v)) else 0L, integer(1))
  expect_gt(sum(ref > 0), 500)
  # Any disagreement lies within 0.01 degree (about 1 km) of a border.
  differ <- which(got != ref)
  expect_lt(length(differ), 10)
  expect_true(all(edge_dist_ref(px[differ], py[differ], r) < 0.01))

  cities <- data.frame(lon = c(2.35, -100, 139.7, 28.0, -47.9, 0),
                       lat = c(48.85, 40, 35.7, -29.5, -15.8, 0))
  expect_identical(r$names[cpp_polygon_locate(h, cities$lon, cities$lat, 1L)],
                   c("France", "United States", "Japan", "Lesotho", "Brazil"))
})

test_that("world countries from the maps package", {
  skip_if_not_installed("maps")
  r <- polygon_rings(maps::map("world", fill = TRUE, plot = FALSE))
  expect_identical(length(r$ring_feature), length(r$ring_start) - 1L)
  expect_identical(r$ring_start[length(r$ring_start)], length(r$x))
  expect_false(anyNA(r$x))
  h <- cpp_polygon_index(r$x, r$y, r$ring_start, r$ring_feature, 0.5, c(-180, 191, -90, 90))
  id <- cpp_polygon_locate(h, c(2.35, -100, 139.7, 28.0, -47.9, 0),
                           c(48.85, 40, 35.7, -29.5, -15.8, 0), 1L)
  expect_identical(r$names[id], c("France", "USA", "Japan", "Lesotho", "Brazil"))
  expect_identical(id[6], 0L)
})
