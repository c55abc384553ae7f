# Whole runs through the entry point: accuracy on closed forms, switches and
# maps, the rules for output rows, the evaluation budget.

run <- function(f, y, times, tol = 1e-8, t0 = times[1], t_end = times[length(times)],
                dt = 0.1, hbsize = 1000, s = NULL, m = NULL, parms = NULL) {
  sdde(f, s, m, yinit = y, parms = parms,
       settings = c(tol, t0, t_end, dt, hbsize), times = times)
}

test_that("closed-form ODEs are solved within the tolerance", {
  tt <- seq(0, 10, by = 0.25)
  r <- run(function(t, y) -y, 1, tt)
  expect_equal(r$y1, exp(-tt), tolerance = 1e-6)
  r <- run(function(t, y) c(y[2], -y[1]), c(0, 1), tt)
  expect_lt(max(abs(r$y1 - sin(tt)), abs(r$y2 - cos(tt))), 1e-5)
  logistic <- function(t, y, p) p * y * (1 - y)
  r <- run(logistic, 0.1, tt, parms = 1.5)
  exact <- 1 / (1 + 9 * exp(-1.5 * tt))
  expect_lt(max(abs(r$y1 - exact)), 1e-6)
  # tighter tolerance, smaller error
  e <- sapply(c(1e-5, 1e-7, 1e-9), function(tol)
    max(abs(run(function(t, y) -y, 1, tt, tol = tol)$y1 - exp(-tt))))
  expect_true(all(diff(e) < 0))
})

test_that("a bouncing ball switches at the exact bounce time", {
  g <- 9.81
  e <- 0.8
  ball <- function(t, y) c(y[2], -g)
  floor_hit <- function(t, y) y[1]
  bounce <- function(t, y, n) c(0, -e * y[2])
  tb <- sqrt(2 * 10 / g)
  r <- run(ball, c(10, 0), seq(0, 2, by = 0.5), s = floor_hit, m = bounce)
  info <- last_run()
  expect_identical(info$switch_numbers, 1L)
  expect_equal(info$switch_times, tb, tolerance = 1e-8)
  at <- which(abs(r$time - tb) < 1e-6)
  expect_length(at, 2)
  before <- unlist(lapply(r, `[`, at[1]))
  after <- unlist(lapply(r, `[`, at[2]))
  expect_equal(unname(before), c(tb, 0, -g * tb), tolerance = 1e-6)
  expect_equal(unname(after), c(tb, 0, e * g * tb), tolerance = 1e-6)
  # after the bounce the ball follows the parabola from the floor
  t2 <- 2
  v0 <- e * g * tb
  expect_equal(r$y1[r$time == t2], v0 * (t2 - tb) - g / 2 * (t2 - tb)^2,
               tolerance = 1e-6)
  # an output time equal to the switch time gives three rows there
  r <- run(ball, c(10, 0), c(0, info$switch_times, 2), s = floor_hit, m = bounce)
  expect_identical(sum(r$time == info$switch_times), 3L)
})

test_that("output rows follow the requested times", {
  f <- function(t, y) -y
  # a time before t0 comes from the first step's cubic; times after t_end
  # are never written
  r <- run(f, 1, c(-0.01, 0.5, 2, 3), t0 = 0, t_end = 2)
  expect_identical(r$time, c(-0.01, 0.5, 2))
  expect_equal(r$y1, exp(-r$time), tolerance = 1e-5)
  # t0 among the times: the initial state, written before any step
  r <- run(f, c(a = 7), c(0, 1))
  expect_identical(r$a[1], 7)
  # t0 = t_end: a single row at t0; t0 > t_end: no step
  r <- run(f, 1, 2, t0 = 2, t_end = 2)
  expect_identical(r, list(time = 2, y1 = 1))
  r <- run(f, 1, c(3, 4), t0 = 3, t_end = 1)
  expect_identical(r, list(time = 3, y1 = 1))
  # no output times: no rows, switch rows still written
  r <- run(f, 1, NULL, t0 = 0, t_end = 1)
  expect_identical(lengths(r), c(time = 0L, y1 = 0L))
  r <- run(f, 1, NULL, t0 = 0, t_end = 1, s = function(t, y) 0.5 - t,
           m = function(t, y, n) y + 1)
  expect_equal(r$time, c(0.5, 0.5), tolerance = 1e-8)
  expect_equal(r$y1[2] - r$y1[1], 1)
  # many output times inside one step, all written from one cubic
  r <- run(function(t, y) 1, 0, seq(0, 1, length.out = 1001), dt = 1)
  expect_equal(r$y1, r$time, tolerance = 1e-12)
})

test_that("a problem without state variables records its extra values", {
  r <- run(function(t, y) list(numeric(0), c(s = sin(t))), numeric(0),
           seq(0, 1, by = 0.25))
  expect_identical(names(r), c("time", "s"))
  expect_equal(r$s, sin(r$time))
})

test_that("three evaluations per attempt, none for the start gradient", {
  r <- run(function(t, y) -y, 1, c(0, 5), tol = 1e-10)
  info <- last_run()
  expect_gt(info$rejected, 0)
  # the probe, the gradient at t0, then three per attempted step, rejected
  # or not: a step starts from the end gradient of the step before (or the
  # one at t0), which a rejection leaves as it was
  expect_identical(info$gradient_evaluations,
                   2 + 3 * (info$accepted + info$rejected))
  # extra values cost one evaluation per output row (11 here, t = 0 among
  # them)
  r <- run(function(t, y) list(-y, 1), 1, seq(0, 5, by = 0.5), tol = 1e-10)
  info2 <- last_run()
  expect_identical(info2$gradient_evaluations,
                   2 + 3 * (info2$accepted + info2$rejected) + length(r$time))
})

test_that("the error test rejects and the step grows", {
  # a very tight tolerance forces rejections; a loose one lets the step grow
  # to its cap of 100 times the initial step
  run(function(t, y) -y, 1, c(0, 10), tol = 1e-12, dt = 1)
  tight <- last_run()
  expect_gt(tight$rejected, 0)
  run(function(t, y) 0, 1, c(0, 1000), tol = 1e-8, dt = 0.1)
  flat <- last_run()
  expect_identical(flat$rejected, 0L)
  # With no error at all each step is five times the one before until the
  # cap of 100 * dt = 10: steps of 0.1, 0.5 and 2.5 reach t = 3.1, then
  # (1000 - 3.1) / 10 = 99.69, so 100 steps of 10 (the last one cut at 1000).
  expect_identical(flat$accepted, 3L + 100L)
  expect_equal(lowlevel_state()$dt, 10)
})

test_that("the step after a map starts from the switch values of the mapped state", {
  # y' = -y, reset to 1 whenever y falls to 0.5: an event every log(2).
  # With a loose tolerance one step covers a whole period, so the step right
  # after a reset must see the crossing itself.
  for (tol in c(1e-3, 1e-6)) {
    sdde(function(t, y) -y, function(t, y) y - 0.5, function(t, y, n) 1,
         settings = c(tol, 0, 20, 0.1, 100), times = NULL)
    ts <- last_run()$switch_times
    # 20 / log(2) = 28.9 periods
    expect_true(length(ts) %in% c(28L, 29L))
    expect_equal(diff(ts), rep(log(2), length(ts) - 1),
                 tolerance = if (tol < 1e-4) 1e-4 else 0.02)
  }
})
