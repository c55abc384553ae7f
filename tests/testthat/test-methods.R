# print, summary, plot and as.data.frame of dde() results.

ball_with_energy <- function() {
  dde(y = c(height = 1, velocity = 0), times = seq(0, 2, by = 0.05),
      func = function(t, y) list(c(y[[2]], -9.81),
                                 c(energy = 9.81 * y[[1]] + y[[2]]^2 / 2)),
      switchfunc = function(t, y) y[1],
      mapfunc = function(t, y, n) c(0, -0.8 * y[2]), dt = 0.001)
}

test_that("print shows a compact header and the first rows", {
  r <- ball_with_energy()
  out <- capture.output(res <- print(r))
  expect_identical(res, r)
  expect_match(out[1], "dde solution: 2 state variables (height, velocity), 1 extra value (energy)",
               fixed = TRUE)
  d <- diagnostics(r)
  expect_match(out[2], paste0("t = 0 to 2, ", nrow(r), " rows; ",
                              d$accepted, " steps accepted, ", d$rejected,
                              " rejected; 3 switches at t = 0.451524"),
               fixed = TRUE)
  # a column header line and six rows, then the remainder
  expect_length(out, 2 + 1 + 6 + 1)
  expect_match(out[3], "time +height +velocity +energy")
  expect_match(out[10], paste(nrow(r) - 6, "more rows"))
  expect_length(capture.output(print(r, n = 2)), 2 + 1 + 2 + 1)
  expect_length(capture.output(print(head(r, 3), n = 10)), 2 + 1 + 3)
  # a run without switches says so
  r <- dde(c(y = 1), 0:3, function(t, y) -y)
  expect_true(endsWith(capture.output(r)[2], "no switches"))
  expect_true(endsWith(capture.output(r)[1], "1 state variable (y)"))
})

test_that("a subset that is no longer a whole result prints as a data frame", {
  r <- dde(c(a = 1, b = 2), 0:3, function(t, y) -y)
  out <- capture.output(print(r[, c("time", "b")]))
  expect_false(any(grepl("dde solution", out)))
  expect_length(out, 5)
})

test_that("summary tells evaluations, switches and column ranges", {
  r <- ball_with_energy()
  s <- summary(r)
  expect_s3_class(s, "summary.dde")
  expect_identical(rownames(s$columns), c("height", "velocity", "energy"))
  expect_identical(s$columns$kind, c("state", "state", "extra"))
  expect_equal(s$columns["height", "max"], 1)
  expect_equal(s$columns["energy", "final"], r$energy[nrow(r)])
  expect_identical(nrow(s$switches), 3L)
  expect_identical(s$switches$switch, rep(1L, 3))
  out <- capture.output(print(s))
  expect_true(any(grepl("model evaluations: [0-9,]+ of func, [0-9,]+ of switchfunc", out)))
  # the switch is y[1], which carries the name of the state variable
  expect_true(any(grepl("Switches fired: height x 3", out, fixed = TRUE)))
  expect_true(any(grepl("^energy +extra", out)))
  expect_output(print(summary(dde(1, 0:2, function(t, y) -y))), "Columns:")
})

test_that("as.data.frame gives a plain data frame with the same columns", {
  r <- ball_with_energy()
  df <- as.data.frame(r)
  expect_identical(class(df), "data.frame")
  expect_null(attr(df, "diagnostics"))
  expect_identical(names(df), names(r))
  expect_identical(df$height, r$height)
  nm <- c("a b", "c-d")
  r <- dde(setNames(c(1, 2), nm), 0:1, function(t, y) -y)
  expect_identical(names(as.data.frame(r)), c("time", nm))
})

test_that("plot draws one panel per selected column on any device", {
  pdf(NULL)
  on.exit(dev.off())
  r <- ball_with_energy()
  mfrow <- par("mfrow")
  expect_identical(plot(r), r)
  expect_identical(par("mfrow"), mfrow)   # restored
  expect_silent(plot(r, extras = FALSE))
  expect_silent(plot(r, which = "energy", main = "energy"))
  expect_silent(plot(r, which = 1:2, switches = FALSE, ylab = c("h", "v"),
                     col = "blue", mfrow = c(1, 2)))
  expect_silent(plot(r, which = c("velocity", "height"), type = "p",
                     pch = 20))
  expect_error(plot(r, which = "nope"), "no column named \"nope\"",
               fixed = TRUE)
  expect_error(plot(r, which = 4), "‘which’ must be between 1 and 3",
               fixed = TRUE)
  # a single panel goes into the current layout
  par(mfrow = c(1, 2))
  plot(r, which = "height")
  expect_identical(par("mfrow"), c(1L, 2L))
  # many columns: the first 16 panels
  big <- dde(setNames(rep(1, 20), paste0("v", 1:20)), 0:2, function(t, y) -y)
  expect_message(plot(big), "first 16 of 20")
})

test_that("plot draws several variables in one panel and marks events", {
  out <- dde(c(a = 1, b = 0), seq(0, 4, by = 0.1),
             function(t, y) c(-y[["a"]], y[["a"]] - y[["b"]]),
             events = list(time = 2, func = function(t, y) y + 1))
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  on.exit({ grDevices::dev.off(); unlink(f) })
  expect_invisible(plot(out, overlay = TRUE))
  expect_invisible(plot(out, which = "b", overlay = TRUE, col = "red"))
  expect_error(plot(out, overlay = NA), "\u2018overlay\u2019 must be TRUE or FALSE",
               fixed = TRUE)
  expect_match(capture.output(print(out))[2], "1 event at t = 2", fixed = TRUE)
})

test_that("the maxima of one run come from its requested rows", {
  out <- dde(c(y = 0), seq(0, 20, by = 0.1), function(t, y) cos(t),
             events = list(time = 5, func = function(t, y) y))
  m <- sweep_maxima(out, transient = 0)
  expect_identical(m$run, rep(1L, 3))
  expect_equal(m$time, pi / 2 + 2 * pi * 0:2, tolerance = 1e-4)
  expect_equal(m$value, rep(1, 3), tolerance = 1e-5)
})
