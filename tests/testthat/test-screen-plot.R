# plot() of a result: where it looks, what its legend counts, its colours.

plot_fixture <- function() {
  screen_records(simulate_records(4000, seed = 6), progress = FALSE)
}

# The user coordinates of a plot drawn on a throw-away device.
plot_usr <- function(...) {
  grDevices::pdf(NULL, width = 10, height = 6)
  on.exit(grDevices::dev.off())
  plot(...)
  graphics::par("usr")
}

test_that("plot() zooms to the records and takes xlim and ylim", {
  res <- plot_fixture()
  world <- plot_usr(res)
  expect_lte(world[1], -180)
  expect_gte(world[2], 180)
  lon <- res$decimalLongitude
  lat <- res$decimalLatitude
  cases <- list(
    list(box = c(-10, 30, 35, 60)),   # Europe
    list(box = c(100, 145, 20, 45)),   # East Asia
    list(box = c(-75, -35, -35, 5)))   # South America
  for (case in cases) {
    b <- case$box
    inside <- res[!is.na(lon) & !is.na(lat) & lon > b[1] & lon < b[2] & lat > b[3] & lat < b[4], ]
    expect_gte(nrow(inside), 3)
    usr <- plot_usr(inside)
    r <- c(range(inside$decimalLongitude), range(inside$decimalLatitude))
    # every record shown, and no world map around a few of them
    expect_lte(usr[1], r[1])
    expect_gte(usr[2], r[2])
    expect_lte(usr[3], r[3])
    expect_gte(usr[4], r[4])
    expect_lt(usr[2] - usr[1], 180)
    expect_lt(usr[4] - usr[3], 120)
    # xlim and ylim given: that window (asp = 1 may widen one of them)
    usr <- plot_usr(res, xlim = b[1:2], ylim = b[3:4])
    expect_lte(usr[1], b[1])
    expect_gte(usr[2], b[2])
    expect_lte(usr[3], b[3])
    expect_gte(usr[4], b[4])
    expect_true(usr[1] > b[1] - 40 && usr[2] < b[2] + 40 && usr[3] > b[3] - 40 &&
                  usr[4] < b[4] + 40)
  }
  # the extent pads a point, and spans the world only for records spanning it
  expect_identical(Vantrel:::map_extent(c(-170, 170), c(0, 1))[1:2], c(-180, 180))
  e <- Vantrel:::map_extent(10, 50)
  expect_true(e[1] < 10 && e[2] > 10 && e[3] < 50 && e[4] > 50)
  expect_identical(Vantrel:::map_extent(numeric(), numeric()), c(-180, 180, -60, 85))
})

test_that("the legend counts the first flag and any flag per test, as summary() does", {
  res <- plot_fixture()
  s <- summary(res)
  for (tests in list(s$test, c("sea", "country"), "outlier", rev(s$test[1:4]))) {
    tests <- s$test[s$test %in% tests]
    m <- Vantrel:::flag_matrix(res, tests)
    tab <- Vantrel:::legend_counts(m)
    expect_identical(tab$test, c("clean", tests))
    expect_equal(tab$any[-1], s$flagged[match(tests, s$test)])
    # first flags: a partition of the records, each test's first no more than any
    expect_equal(sum(tab$first), nrow(res))
    expect_true(all(tab$first[-1] <= tab$any[-1]))
    expect_equal(tab$first[1], sum(!rowSums(matrix(m %in% TRUE, nrow(res)))))
    labels <- Vantrel:::legend_labels(tab, identical(tests, s$test), rep(0, nrow(tab)))
    expect_identical(labels[-1], sprintf("%s  %s / %s", tests,
                                         format(tab$first[-1], big.mark = ",", trim = TRUE),
                                         format(s$flagged[match(tests, s$test)], big.mark = ",",
                                                trim = TRUE)))
    expect_silent(plot_usr(res, tests = tests))
  }
})

test_that("every test has a colour and symbol of its own, none near black but one", {
  st <- Vantrel:::flag_style
  expect_setequal(st$test, c("clean", screening_tests()))
  expect_false(anyDuplicated(toupper(st$colour)) > 0)
  expect_false(anyDuplicated(paste(st$colour, st$pch)) > 0)
  rgb <- grDevices::col2rgb(st$colour) / 255
  lum <- colSums(rgb * c(0.2126, 0.7152, 0.0722))
  # invalid, zero and equal were three near-blacks: now at most one dark test
  expect_lte(sum(lum < 0.08), 1)
  expect_true(all(lum[st$test %in% c("invalid", "zero", "equal")] > 0.02))
  expect_gt(min(dist(t(rgb[, st$test %in% c("invalid", "zero", "equal")]))), 0.4)
})

test_that("bad arguments of plot() are errors naming them", {
  res <- plot_fixture()
  cases <- list(
    list(quote(plot(res, tests = "nope")), "`tests`: nope is not in the result"),
    list(quote(plot(res, tests = 1)), "`tests` must be names"),
    list(quote(plot(res, xlim = c(10, 5))), "`xlim` must be two increasing numbers"),
    list(quote(plot(res, ylim = c(-100, 5))), "`ylim` must be two increasing numbers"),
    list(quote(plot(res, xlim = "a")), "`xlim` must be"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "vantrel_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
  }
})
