# R/coords.R: valid_coords() and geodesic_dist() recycle and coerce their
# arguments and give the routines' answers.

test_that("coordinates are recycled and coerced", {
  expect_identical(valid_coords(c(0, 200, NA), 10), c(TRUE, FALSE, FALSE))
  expect_identical(valid_coords(0L, c(10L, 100L)), c(TRUE, FALSE))
  expect_identical(valid_coords(numeric(), 1), logical())
  expect_identical(valid_coords(NA, NA), FALSE)
  expect_identical(geodesic_dist(0, 0, c(0, 1), 0),
                   cpp_geodesic_m(c(0, 0), c(0, 0), c(0, 1), c(0, 0)))
  expect_identical(geodesic_dist(0, 0, 1, 0), cpp_geodesic_m(0, 0, 1, 0))
})
