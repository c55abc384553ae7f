# Lagged values and gradients during real runs, and every refusal of the
# accessors.

test_that("y' = -y(t - 1) matches its closed form on [0, 10]", {
  f <- function(t, y) -(if (t < 1) 1 else past_value(t - 1))
  tt <- seq(0, 10, by = 0.125)
  r <- sdde(f, yinit = 1, settings = c(1e-9, 0, 10, 0.01, 10000), times = tt)
  expect_lt(max(abs(r$y1 - delay_exact(tt))), 1e-6)
})

test_that("a neutral equation solves with lagged gradients", {
  # y'(t) = -y(t - 1) + y'(t - 1) / 2, history 1 (so y' = 0) before 0:
  # y = 1 - t on [0, 1], y = t^2/2 - 5t/2 + 2 on [1, 2]
  f <- function(t, y) {
    if (t < 1) return(-1)
    -past_value(t - 1) + past_gradient(t - 1) / 2
  }
  tt <- seq(0, 2, by = 0.25)
  # The lagged gradient jumps at t = 1: the step there shrinks to its floor
  # and is taken untested, which the run reports.
  expect_warning(
    r <- sdde(f, yinit = 1, settings = c(1e-9, 0, 2, 0.01, 10000), times = tt),
    "the tolerance was not met at 1 step from t = 0.99999")
  exact <- ifelse(tt <= 1, 1 - tt, tt^2 / 2 - 5 * tt / 2 + 2)
  expect_lt(max(abs(r$y1 - exact)), 1e-6)
})

test_that("a ring too small for the lag ends the run with its message", {
  f <- function(t, y) -(if (t < 1) 1 else past_value(t - 1))
  out <- capture.output(expect_error(
    sdde(f, settings = c(1e-8, 0, 5, 0.01, 5), times = c(0, 5)),
    "lag too large for history buffer - try increasing the value of ‘hbsize’",
    fixed = TRUE))
  expect_match(out[2], "^ERROR: lag for variable 0 too large at ")
  expect_sound()
})

test_that("the accessors refuse bad requests with their messages", {
  ask <- function(expr) {
    expr <- substitute(expr)
    got <- NULL
    f <- function(t, y) {
      if (t > 0.5 && is.null(got))
        got <<- tryCatch({ eval(expr); "no error" }, error = conditionMessage)
      -y
    }
    out <- capture.output(
      r <- sdde(f, settings = c(1e-8, 0, 1, 0.1, 100), times = c(0, 1)))
    list(msg = got, out = out)
  }
  oob <- "t is out of bounds and should be >= t0 and < t.\nCalling pastvalue(t) is not allowed."
  cases <- list(
    "value of a string" = list(got = ask(past_value("a")), msg = "‘t’ should be numeric"),
    "gradient of a list" = list(got = ask(past_gradient(list(1))), msg = "‘t’ should be numeric"),
    "double markno" = list(got = ask(past_value(0.1, 0)), msg = "‘markno’ must be an integer"),
    "markno 1" = list(got = ask(past_value(0.1, 1L)), msg = "markno is out of bounds and should be in 0..data.nlag"),
    "markno -1" = list(got = ask(past_gradient(0.1, -1L)), msg = "markno is out of bounds and should be in 0..data.nlag"),
    "empty t" = list(got = ask(past_value(numeric(0))), msg = "‘t’ should be a numeric value, not empty"),
    "empty markno" = list(got = ask(past_value(0.1, integer(0))), msg = "‘markno’ should be an integer value, not empty"),
    "value before t0" = list(got = ask(past_value(-0.1)), msg = oob),
    "value after now" = list(got = ask(past_value(2)), msg = oob),
    "gradient after now" = list(got = ask(past_gradient(2)), msg = oob),
    "value at t0" = list(got = ask(past_value(0)), msg = "no error"),
    "integer t" = list(got = ask(past_value(0L)), msg = "no error"),
    "logical t" = list(got = ask(past_value(FALSE)), msg = "no error"),
    "NaN t" = list(got = ask(past_value(NaN)), msg = "no error")
  )
  for (name in names(cases))
    expect_identical(cases[[name]]$got$msg, cases[[name]]$msg, label = name)
  # the console line comes from getPastValue only
  expect_match(cases[["value after now"]]$got$out,
               "^getvalue error: t=2.00000 current integration at t=0\\.[0-9]+$")
  expect_length(cases[["gradient after now"]]$got$out, 0)
  expect_sound()
})

test_that("requests at the start time are refused until the ring has an entry", {
  # the first gradient evaluation of a run is at t0: every t is out of bounds
  calls <- 0
  first <- NULL
  f <- function(t, y) {
    calls <<- calls + 1
    # call 1 is the probe (answered with yinit), call 2 the driver's at t0
    if (calls == 2) first <<- tryCatch(past_value(0), error = conditionMessage)
    -y
  }
  capture.output(r <- sdde(f, times = c(0, 1)))
  expect_match(first, "t is out of bounds", fixed = TRUE)
  # a switch function evaluated at t0, even right after a run that ended
  # later than t0, finds no ring to read
  sdde(function(t, y) -y, settings = c(1e-8, 0, 5, 0.1, 100), times = 5)
  seen <- NULL
  switch_calls <- 0
  s <- function(t, y) {
    switch_calls <<- switch_calls + 1
    # call 1 is the probe; call 2 the driver's at t0, before the ring exists
    if (switch_calls == 2)
      seen <<- tryCatch(past_value(2), error = conditionMessage)
    1
  }
  capture.output(r <- sdde(function(t, y) -y, s, function(t, y, n) y,
                      settings = c(1e-8, 1, 2, 0.1, 100), times = 2))
  expect_match(seen, "t is out of bounds", fixed = TRUE)
})

test_that("a run without a history buffer refuses every lookup", {
  f <- function(t, y) -(if (t < 1) 1 else past_value(t - 1))
  expect_error(sdde(f, settings = c(1e-8, 0, 2, 0.1, 0), times = c(0, 2)),
               "no history buffer was created. dde(...) should be called with hbsize>0",
               fixed = TRUE)
  # without lookups it runs as usual
  r <- sdde(function(t, y) -y, settings = c(1e-8, 0, 1, 0.1, 0), times = c(0, 1))
  expect_equal(r$y1[2], exp(-1), tolerance = 1e-6)
  expect_sound()
})

test_that("after a switch the value is the mapped state, the gradient the one before", {
  # y' = 1 until the switch at 0.5 maps y to 10; afterwards y' = -1
  got <- list()
  ts <- Inf
  f <- function(t, y) {
    if (t > ts + 1e-3 && length(got) == 0)
      got <<- list(v = past_value(ts), g = past_gradient(ts),
                   v_later = past_value(ts + 1e-4),
                   g_later = past_gradient(ts + 1e-4))
    if (y[1] > 5) -1 else 1
  }
  m <- function(t, y, n) { if (t > 0) ts <<- t; 10 }
  r <- sdde(f, function(t, y) 0.5 - t, m,
            settings = c(1e-8, 0, 1, 0.1, 100), times = c(0, 1))
  ts <- last_run()$switch_times
  expect_equal(ts, 0.5, tolerance = 1e-8)
  expect_equal(got$v, 10, tolerance = 1e-8)
  expect_equal(got$g, 1, tolerance = 1e-8)
  # later: a straight line from the entry after the map
  expect_equal(got$v_later, 10 - 1e-4, tolerance = 1e-12)
  expect_equal(got$g_later, -1)
  expect_equal(r$y1[r$time == 1], 10 - 0.5, tolerance = 1e-6)
})
