# Where a record lies: the 1:10 m land and countries of the default
# reference, the capitals read from maps, and the rule of the gazetteer
# tests (capital, centroid, institution): a record near a point is flagged
# when it looks placed on it, not for being nearby.

places <- function(...) screen_records(..., progress = FALSE)

test_that("the capitals: each with its country's code, namesakes dropped, several kept", {
  cap <- reference_data()$capitals
  expect_false(anyNA(cap$iso2))
  expect_true(all(grepl("^[A-Z]{2}$", cap$iso2)))
  expect_identical(cap$iso2[cap$name == "Windhoek"], "NA")
  # the San Jose of 32,000 people marked capital in maps is no capital
  expect_identical(cap$lat[cap$name == "San Jose"], 9.93)
  expect_false(anyDuplicated(cap[c("iso2", "name")]) > 0)
  several <- list(ZA = c("Pretoria", "Cape Town", "Bloemfontein"), BO = c("Sucre", "La Paz"),
                  NL = c("Amsterdam", "s-Gravenhage"), CI = c("Yamoussoukro", "Abidjan"))
  for (cc in names(several)) expect_setequal(cap$name[cap$iso2 == cc], several[[cc]])
  # the maps-marked capital comes first in its country
  expect_identical(cap$name[cap$iso2 == "ZA"][1], "Pretoria")
  # the code agrees with the land the capital lies on (or within 10 km of)
  ref <- reference_data()
  x <- data.frame(decimalLongitude = cap$lon, decimalLatitude = cap$lat, countryCode = cap$iso2)
  res <- places(x, tests = "country")
  expect_identical(sum(res$flag_country, na.rm = TRUE), 0L)
  # French overseas departments and Svalbard lie in France's and Norway's
  # features; Tokelau is too small for them
  expect_setequal(cap$iso2[is.na(res$flag_country)], c("GF", "GP", "MQ", "YT", "RE", "SJ", "TK"))
})

test_that("the 1:10 m land holds small islands the 1:50 m set puts at sea", {
  # Fernando de Noronha (18 km2, Brazil), Lord Howe (15 km2, Australia),
  # Tristan da Cunha (98 km2, Saint Helena), the Galapagos' Santa Cruz.
  x <- data.frame(decimalLongitude = c(-32.424, 159.078, -12.283, -90.35),
                  decimalLatitude = c(-3.854, -31.552, -37.115, -0.65),
                  countryCode = c("BR", "AU", "SH", "EC"))
  hi <- places(x, tests = c("sea", "country"))
  expect_identical(hi$flag_sea, rep(FALSE, 4))
  expect_identical(hi$flag_country, rep(FALSE, 4))
  lo <- places(x, tests = "sea", reference = reference_data(countries = ne_countries))
  expect_identical(lo$flag_sea, c(TRUE, TRUE, TRUE, FALSE))
  ref <- reference_data()
  expect_output(print(ref), "253 country features \\(536,399 vertices\\)")
  expect_lt(length(serialize(ref, NULL)), 2e5)       # the rings do not travel
})

test_that("land that no country code holds, and (0, 0), are not tested for a country", {
  x <- data.frame(decimalLongitude = c(77.1, 0, 0, 21.17, 20.2),
                  decimalLatitude = c(35.4, 0, 0, 42.67, 42.65),
                  countryCode = c("IN", "US", NA, "RS", "XK"))
  res <- places(x, tests = c("swapped", "sea", "country"))
  # Siachen holds no code; (0, 0) lies nowhere; Kosovo counts under RS;
  # XK is no code the reference holds
  expect_identical(res$flag_country, c(NA, NA, NA, FALSE, NA))
  expect_identical(res$flag_sea, c(FALSE, NA, NA, FALSE, FALSE))
  expect_identical(res$flag_swapped, c(NA, NA, NA, FALSE, NA))
})

# A capital of our own at (10, 50), and records around it.
gazetteer_cases <- function() {
  km_lat <- 1 / 111.2
  rows <- list(
    # case                          lon          lat                  species data  flag
    list("on the point",            10,          50,                  "a", "d1", TRUE),
    list("800 m off, 5 decimals",   10.00013,    50 + 0.8 * km_lat,   "b", "d1", TRUE),
    list("3 km off, 5 decimals",    10.00011,    50.02701,            "c", "d1", FALSE),
    list("3 km off, 2 decimals",    10.01,       50.03,               "d", "d1", TRUE),
    list("4.4 km off, 2 decimals",  10.0,        50.04,               "e", "d1", TRUE),
    list("5.6 km off, 2 decimals",  10.0,        50.05,               "f", "d1", FALSE),
    list("shared by 3 species",     10.02343,    49.98121,            "g", "d1", TRUE),
    list("shared by 3 species",     10.02343,    49.98121,            "h", "d1", TRUE),
    list("shared by 3 species",     10.02343,    49.98121,            "i", "d2", TRUE),
    list("3 data sets, 1 species",  9.97771,     49.98373,            "j", "d1", TRUE),
    list("3 data sets, 1 species",  9.97771,     49.98373,            "j", "d2", TRUE),
    list("3 data sets, 1 species",  9.97771,     49.98373,            "j", "d3", TRUE),
    list("one source 3 times",      9.96912,     50.01734,            "k", "d1", FALSE),
    list("one source 3 times",      9.96912,     50.01734,            "k", "d1", FALSE),
    list("one source 3 times",      9.96912,     50.01734,            "k", "d1", FALSE),
    list("2 sources",               10.03107,    50.00998,            "l", "d1", FALSE),
    list("2 sources",               10.03107,    50.00998,            "m", "d1", FALSE),
    list("no species, no data set", 9.98802,     49.97345,            NA,  NA,   FALSE),
    list("invalid",                 NA,          50,                  "n", "d1", NA),
    list("zero",                    0,           0,                   "o", "d1", NA)
  )
  do.call(rbind, lapply(rows, function(r)
    data.frame(case = r[[1]], decimalLongitude = r[[2]], decimalLatitude = r[[3]],
               species = r[[4]], datasetKey = r[[5]], expected = r[[6]],
               stringsAsFactors = FALSE)))
}

test_that("a record near a gazetteer point is flagged when it carries a mark", {
  cases <- gazetteer_cases()
  point <- data.frame(name = "Ours", lon = 10, lat = 50)
  ref <- reference_data(capitals = point, centroids = point)
  res <- places(cases, tests = c("capital", "centroid", "institution"), reference = ref,
                institutions = point, institution_dist_m = 5000)
  for (t in c("capital", "centroid", "institution"))
    expect_identical(res[[paste0("flag_", t)]], cases$expected,
                     label = paste(t, "flags of", paste(cases$case, collapse = "; ")))
  # the thresholds move the marks
  loose <- places(cases, tests = "capital", reference = ref, gazetteer_decimals = 1,
                  gazetteer_shared = 2, gazetteer_point_m = 500)
  exp <- cases$expected
  exp[cases$case %in% c("800 m off, 5 decimals", "3 km off, 2 decimals",
                        "4.4 km off, 2 decimals")] <- FALSE
  exp[cases$case == "2 sources"] <- TRUE
  expect_identical(loose$flag_capital, exp)
  # shared coordinates are counted over the whole call: batches alone see fewer
  parts <- lapply(split(cases, rep(1:2, length.out = nrow(cases))), function(p)
    places(p, tests = "capital", reference = ref)$flag_capital)
  expect_false(identical(unsplit(parts, rep(1:2, length.out = nrow(cases))), cases$expected))
})

test_that("a stated uncertainty that reaches the point is a mark", {
  cases <- gazetteer_cases()[1:6, ]
  ref <- reference_data(capitals = data.frame(lon = 10, lat = 50))
  plan <- Vantrel:::screen_plan(Vantrel:::screen_settings(tests = "capital", reference = ref),
                                names(cases), NULL)
  rec <- Vantrel:::screen_prepare(cases, plan, NULL)
  rec$uncertainty_m <- c(NA, 10, 3100, 10, NA, 20000)
  flags <- function(rec) {
    decision <- Vantrel:::screen_decide(Vantrel:::screen_summary(rec, plan, 1L), plan)
    Vantrel:::screen_run_decided(rec, decision, plan, 1L)$capital
  }
  # 3 km off with 3,100 m reaches the point; 5.6 km off is beyond the radius
  expect_identical(flags(rec), c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE))
  rec$uncertainty_m[3] <- 2900
  expect_false(flags(rec)[3])
})

test_that("real capitals: precise records 2-5 km off pass, second-source points are caught", {
  set.seed(20)
  ref <- reference_data()
  cap <- ref$capitals
  n <- 400
  j <- sample.int(nrow(cap), n, replace = TRUE)
  bearing <- runif(n, 0, 2 * pi)
  at <- function(km) list(lon = cap$lon[j] + km / (111.2 * cos(cap$lat[j] * pi / 180)) * sin(bearing),
                          lat = cap$lat[j] + km / 111.2 * cos(bearing))
  own <- at(runif(n, 2, 5))
  precise <- data.frame(species = sprintf("sp%03d", seq_len(n)),
                        decimalLongitude = round(own$lon, sample(4:6, n, TRUE)),
                        decimalLatitude = round(own$lat, sample(4:6, n, TRUE)))
  # a capital 2-5 km from another one's point is a capital's point itself
  idx <- point_index(cap$lon, cap$lat)
  alone <- nearest_point(idx, precise$decimalLongitude, precise$decimalLatitude)$dist_m > 1000
  res <- places(precise, tests = "capital")
  expect_identical(sum(res$flag_capital[alone]), 0L)
  other <- at(runif(n, 0, 3))
  second <- data.frame(species = sprintf("sp%03d", seq_len(n)),
                       decimalLongitude = round(other$lon, 2), decimalLatitude = round(other$lat, 2))
  expect_true(all(places(second, tests = "capital")$flag_capital))
})

test_that("gazetteer flags of screen_file() are those of the whole file in memory", {
  skip_under_valgrind()
  cases <- gazetteer_cases()
  cases <- cases[rep(seq_len(nrow(cases)), 3), ]
  cases$species <- paste0(cases$species, rep(1:3, each = nrow(cases) / 3))
  shift <- rep(c(0, 20, 40), each = nrow(cases) / 3)
  cases$decimalLongitude <- cases$decimalLongitude + ifelse(cases$case == "zero", 0, shift)
  point <- data.frame(lon = c(10, 30, 50), lat = 50)
  ref <- reference_data(capitals = point)
  path <- tempfile(fileext = ".csv")
  out <- tempfile(fileext = ".tsv")
  on.exit(unlink(c(path, out)))
  data.table::fwrite(cases[c("species", "datasetKey", "decimalLongitude", "decimalLatitude")],
                     path, sep = "\t", quote = FALSE, na = "")
  whole <- places(data.table::fread(path, na.strings = "", quote = ""), tests = "capital",
                  reference = ref)
  expect_identical(whole$flag_capital, cases$expected)
  suppressMessages(screen_file(path, out, tests = "capital", reference = ref, chunk_size = 4,
                               progress = FALSE))
  got <- data.table::fread(out, na.strings = "", quote = "")
  expect_identical(got$flag_capital, cases$expected)
})

test_that("the real downloads: no place flag, and (0, 0) left to the zero test", {
  read_member <- function(zip, member) {
    dir <- tempfile()
    on.exit(unlink(dir, recursive = TRUE))
    data.table::fread(utils::unzip(zip, member, exdir = dir), sep = "\t", quote = "",
                      na.strings = "", showProgress = FALSE)
  }
  gbif <- test_path("fixtures", "gbif")
  csv <- read_member(file.path(gbif, "0009886-250127130748423.zip"), "0009886-250127130748423.csv")
  dwca <- read_member(file.path(gbif, "0000066-140928181241064.zip"), "occurrence.txt")
  tests <- c("zero", "swapped", "capital", "centroid", "sea", "country")
  for (x in list(csv, dwca)) {
    res <- suppressMessages(places(x, tests = tests))
    for (t in setdiff(tests, "zero"))
      expect_identical(sum(res[[paste0("flag_", t)]], na.rm = TRUE), 0L, label = t)
    # 32 Hawaiian records of the archive at (0, 0): not at sea, not in the
    # wrong country, only zero
    zero <- which(res$flag_zero)
    expect_true(all(is.na(res$flag_sea[zero]) & is.na(res$flag_country[zero])))
  }
  expect_identical(sum(res$flag_zero, na.rm = TRUE), 32L)
})

test_that("dismo's sloth and wild potato: one flag, a record on La Paz's point", {
  gbif <- test_path("fixtures", "gbif")
  sloth <- data.table::fread(file.path(gbif, "dismo-bradypus.csv"), showProgress = FALSE)
  potato <- data.table::fread(file.path(gbif, "dismo-acaule.tsv"), sep = "\t", quote = "",
                              na.strings = "", showProgress = FALSE)
  tests <- c("swapped", "capital", "centroid", "sea", "country")
  s <- places(sloth, lon = "lon", lat = "lat", country = NULL, tests = setdiff(tests, c("swapped", "country")))
  expect_false(any(unlist(as.data.frame(s)[grep("^flag_", names(s))])))
  p <- places(potato, lon = "lon", lat = "lat", country = "ISO2", tests = tests)
  for (t in setdiff(tests, "capital")) expect_false(any(p[[paste0("flag_", t)]]), label = t)
  # "La Paz municipal cemetery" at La Paz's point (-68.15, -16.5), a
  # capital of Bolivia beside Sucre
  expect_identical(potato$locality[p$flag_capital], "Murillo.  La Paz municipal cemetery.")
})
