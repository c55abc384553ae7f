# The pieces of the integrator, one call at a time, through test-only entry
# points: the root estimate, one step of the Runge-Kutta pair, one attempted
# step with switch location.

zeropos <- function(...) .Call("test_zeropos", ..., PACKAGE = "morvenal")
rk23 <- function(f, y, g, t, h, alias = FALSE)
  .Call("test_rk23", f, globalenv(), y, g, t, h, alias, PACKAGE = "morvenal")
istep <- function(f, s, y, g, s_now, t_from = 0, t_to = 1)
  .Call("test_istep", f, s, globalenv(), y, g, s_now, t_from, t_to,
        PACKAGE = "morvenal")

# Model functions that count their calls.
counted <- function(f) {
  env <- new.env()
  env$n <- 0
  env$times <- numeric(0)
  env$f <- function(t, y) {
    env$n <- env$n + 1
    env$times <- c(env$times, t)
    f(t, y)
  }
  env
}

test_that("zeropos estimates where a switch falls through zero", {
  cases <- list(
    list(a = c(0, 0.5, 1, 1, 0.5, 0), z = 1),             # a straight line
    list(a = c(0, 1, 2, 1, -3, -15), z = 0.5),            # 1 - 4t^2
    list(a = c(0, 1, 2, 1, 0.75, 0.5), z = 2),            # tangent cut to t_right
    list(a = c(0, 1, 2, 4, 1, 1), z = 5 / 3),             # no real root: tangent
    list(a = c(0, 1, 2, 0, -1, -2), z = 1.00000001 - 1),  # at t_left = 0
    list(a = c(2, 3, 4, 0, -1, -2), z = 2 * 1.00000001),
    list(a = c(-2, -1, 0, 0, -1, -2), z = -2 / 1.00000001)
  )
  for (case in cases)
    expect_equal(do.call(zeropos, as.list(case$a)), case$z, tolerance = 1e-14,
                 label = paste(case$a, collapse = ", "))
  expect_error(zeropos(0, 0, 1, 1, 0.5, 0), "Error in switching: zero switch interval", fixed = TRUE)
  expect_error(zeropos(0, 1, 1, 1, 0.5, 0), "Error in switching: zero switch interval", fixed = TRUE)
})

test_that("rk23 takes one step of the 2(3) pair", {
  # y' = t^2: the comparison solution is exact, the second-order one
  # overshoots 1/3
  r <- rk23(function(t, y) t^2, 0, 0, 0, 1)
  expect_equal(r$y_new, 1 / 33 * (1 / 4)^2 + 650 / 891 * (27 / 40)^2, tolerance = 1e-15)
  expect_equal(r$g_new, 1)
  expect_equal(r$y_new + r$err, 1 / 3, tolerance = 1e-15)
  # one array for the start and end gradient gives the same results
  ra <- rk23(function(t, y) t^2, 0, 0, 0, 1, alias = TRUE)
  expect_identical(ra, r)
  # y' = t: both solutions exact
  r <- rk23(function(t, y) t, 0, 0, 0, 1)
  expect_equal(r$y_new, 0.5, tolerance = 1e-15)
  expect_equal(r$err, 0, tolerance = 1e-15)
  # y' = y: the end gradient is the new state
  r <- rk23(function(t, y) y, c(1, 2), c(1, 2), 0, 0.1)
  expect_identical(r$g_new, r$y_new)
  expect_equal(r$y_new, c(1, 2) * exp(0.1), tolerance = 1e-4)
  # h = 0: nothing moves
  r <- rk23(function(t, y) y + t, c(3, 4), c(3, 4), 2, 0)
  expect_identical(r$y_new, c(3, 4))
  expect_identical(r$g_new, c(5, 6))
  expect_identical(r$err, c(0, 0))
})

test_that("rk23 evaluates three stages, also without variables", {
  m <- counted(function(t, y) numeric(0))
  r <- rk23(m$f, numeric(0), numeric(0), 1, 2)
  expect_identical(m$times, c(1 + 2 / 4, 1 + 2 * 27 / 40, 3))
  expect_length(r$y_new, 0)
  # sizes changing from call to call
  for (n in c(3, 0, 3, 1)) {
    y <- seq_len(n) + 0
    r <- rk23(function(t, y) -y, y, -y, 0, 0.01)
    expect_equal(r$y_new, y * exp(-0.01), tolerance = 1e-6)
  }
})

test_that("istep without switches is one step of the pair", {
  m <- counted(function(t, y) 0)
  r <- istep(m$f, NULL, 0, 0, numeric(0))
  expect_identical(r$t, 1)
  expect_identical(r$switch_index, -1L)
  expect_identical(m$n, 3)  # the three stages; the start gradient is given
})

test_that("istep locates a crossing just past its zero", {
  flat <- function(t, y) 0
  cases <- list(
    list(s = function(t, y) 0.3 - t, t = 0.3 + 1e-9 * 0.7, k = 0L),
    list(s = function(t, y) 0.25 - t^2, t = 0.5 + 1e-9 * 0.5, k = 0L),
    list(s = function(t, y) c(0.3 - t, 0.4 - t), t = 0.3 + 1e-9 * 0.7, k = 0L),
    list(s = function(t, y) c(0.4 - t, 0.3 - t), t = 0.3 + 1e-9 * 0.1, k = 1L),
    list(s = function(t, y) c(0.3 - t, 0.6 - t), t = 0.3 + 1e-9 * 0.7, k = 0L)
  )
  for (case in cases) {
    s_now <- case$s(0, 0)
    r <- istep(flat, case$s, 0, 0, s_now)
    expect_equal(r$t, case$t, tolerance = 1e-13)
    expect_identical(r$switch_index, case$k)
    expect_identical(r$switch_end, case$s(r$t, 0))
    expect_lte(r$switch_end[case$k + 1], 0)
  }
  # The figures of one location, found in the second iteration. The full
  # step [0, 1] costs 3 model evaluations and 1 switch evaluation (at 1),
  # and shows the crossing. The first iteration tries the midpoint 0.5:
  # [0, 0.5] then [0.5, 1], 3 + 1 each (the midpoint is no estimate of the
  # zero, so its crossing is not taken; the second part gives the third
  # point of the quadratic). The zero of the quadratic is 0.3, so the next
  # trial point is tm = 0.3 + 1e-9 * (1 - 0.3). The second iteration:
  # [0, tm], 3 + 1, crosses, done. In all 3 + 6 + 3 = 12 model and
  # 1 + 2 + 1 = 4 switch evaluations, and the switch ends at
  # 0.3 - tm = -7e-10.
  m <- counted(flat)
  s <- counted(function(t, y) 0.3 - t)
  r <- istep(m$f, s$f, 0, 0, 0.3)
  expect_identical(c(m$n, s$n), c(12, 4))
  expect_equal(r$switch_end, -7e-10, tolerance = 1e-5)
  # a switch on the state, which grows like time
  r <- istep(function(t, y) 1, function(t, y) 0.3 - y, 0, 1, 0.3)
  expect_equal(r$t, 0.3 + 1e-9 * 0.7, tolerance = 1e-13)
  expect_equal(r$state_end, r$t, tolerance = 1e-13)
})

test_that("istep leaves steps without a crossing alone", {
  s <- counted(function(t, y) (t - 0.2) * (t - 0.4))
  # positive at both ends (0.08, then 0.48 at t = 1): one switch evaluation,
  # at the end, and the dip below zero inside the step goes unseen
  r <- istep(function(t, y) 0, s$f, 0, 0, 0.08)
  expect_identical(c(r$t, r$switch_index, s$n), c(1, -1, 1))
  # starting at exactly zero is no crossing
  r <- istep(function(t, y) 0, function(t, y) -t, 0, 0, 0)
  expect_identical(c(r$t, r$switch_index), c(1, -1))
  # rising through zero is no crossing
  r <- istep(function(t, y) 0, function(t, y) t - 0.5, 0, 0, -0.5)
  expect_identical(r$switch_index, -1L)
})

test_that("switches crossing together are located together", {
  # Two identical switches cross at one time: the hunt cannot put a trial
  # point between them, so both are located there, in index order. The
  # figures: the full step (3 model and 1 switch evaluations), iteration 0
  # (both parts: 6 and 2) and iteration 1, whose first part sees both cross
  # and whose second part shows the next trial point would not move (6 and 2).
  m <- counted(function(t, y) 0)
  s <- counted(function(t, y) c(0.3 - t, 0.3 - t))
  r <- istep(m$f, s$f, 0, 0, c(0.3, 0.3))
  expect_equal(r$t, 0.3 + 1e-9 * 0.7, tolerance = 1e-13)
  expect_identical(r$switch_index, 0L)
  expect_identical(c(m$n, s$n), c(15, 5))
  # zeros 1e-13 apart are still told apart: the earlier one ends the step
  r <- istep(function(t, y) 0, function(t, y) c(0.3 + 1e-13 - t, 0.3 - t),
             0, 0, c(0.3, 0.3))
  expect_equal(r$t, 0.3, tolerance = 1e-12)
  expect_identical(r$switch_index, 1L)
  r <- istep(function(t, y) 0, function(t, y) c(0.31 - t, 0.3 - t), 0, 0,
             c(0.31, 0.3))
  expect_identical(r$switch_index, 1L)
  expect_lt(r$t, 0.31)
})
