# Accuracy on problems whose solutions are known in closed form. Each
# problem is solved at tolerances 1e-4, 1e-6 and 1e-8; the maximal error at
# the output times must fall at least tenfold for every hundredfold
# tightening of the tolerance, and stay below K * tol. The K of each problem
# is about three times the largest error / tol measured over the three
# tolerances: the error of a 2(3) pair with a per-step relative test grows
# roughly like tol^(2/3) to tol, times how much the problem amplifies errors
# over its interval (a lot for the oscillators, little for the decays).

ver_tols <- c(1e-4, 1e-6, 1e-8)

# Errors at ver_tols must fall and stay within K * tol.
expect_converges <- function(err, K, what) {
  shown <- paste(sprintf("%.2e", err), collapse = ", ")
  testthat::expect(all(is.finite(err)),
                   sprintf("%s: an error is not finite (%s)", what, shown))
  testthat::expect(all(err[-1] < err[-length(err)] / 10),
                   sprintf("%s: errors at tol %s do not fall tenfold per step (%s)",
                           what, paste(ver_tols, collapse = ", "), shown))
  testthat::expect(all(err <= K * ver_tols),
                   sprintf("%s: errors %s exceed %g * tol", what, shown, K))
}

test_that("y' = -y(t - 1) converges to its method-of-steps solution", {
  times <- seq(0, 20, by = 0.1)
  exact <- delay_exact(times)  # helper-closed-forms.R
  err <- vapply(ver_tols, function(tol) {
    out <- dde(c(y = 1), times, function(t, y) -pastvalue(t - 1), tol = tol,
               history = 1)
    max(abs(out$y - exact))
  }, numeric(1))
  expect_converges(err, 50, "y' = -y(t - 1)")
})

test_that("linear ODE systems converge to their matrix exponentials", {
  # y(t) = V diag(exp(lambda t)) V^-1 y0 from the eigen decomposition of A
  # (complex for the rotations).
  exact <- function(A, y0, times) {
    e <- eigen(A)
    c0 <- solve(e$vectors, y0)
    t(vapply(times, function(t)
      Re(drop(e$vectors %*% (exp(e$values * t) * c0))), numeric(length(y0))))
  }
  cases <- list(
    list(what = "oscillator y'' = -4y", A = rbind(c(0, 1), c(-4, 0)),
         y0 = c(1, 0), K = 3000),
    list(what = "damped rotation", A = rbind(c(-0.1, 1), c(-1, -0.1)),
         y0 = c(1, 1), K = 500),
    list(what = "triangular 3 x 3", A = rbind(c(-1, 2, 0), c(0, -0.5, 1),
                                              c(0, 0, -2)),
         y0 = c(1, 1, 1), K = 60))
  times <- seq(0, 10, by = 0.05)
  for (cs in cases) {
    A <- cs$A
    ex <- exact(A, cs$y0, times)
    err <- vapply(ver_tols, function(tol) {
      out <- dde(cs$y0, times, function(t, y) drop(A %*% y), tol = tol)
      max(abs(as.matrix(out[, -1]) - ex))
    }, numeric(1))
    expect_converges(err, cs$K, cs$what)
  }
})

test_that("switch times converge to their closed forms", {
  # Decay with resets: y' = -y from 1, reset to 1 whenever it falls to 1/2,
  # so switch 1 fires at k log 2. A harmonic oscillator whose two switches
  # watch position and velocity (map: the identity): the position falls
  # through zero at pi/2 + 2 pi k, the velocity at 2 pi k.
  cases <- list(
    list(what = "decay with resets", y = 1, t_end = 10,
         func = function(t, y) -y, switchfunc = function(t, y) y - 0.5,
         mapfunc = function(t, y, n) 1,
         times = log(2) * 1:14, numbers = rep(1L, 14), K = 1500),
    list(what = "oscillator with two switches", y = c(1, 0), t_end = 13,
         func = function(t, y) c(y[2], -y[1]),
         switchfunc = function(t, y) y, mapfunc = function(t, y, n) y,
         times = c(pi / 2, 2 * pi, 5 * pi / 2, 4 * pi),
         numbers = c(1L, 2L, 1L, 2L), K = 700))
  for (cs in cases) {
    err <- vapply(ver_tols, function(tol) {
      out <- dde(cs$y, seq(0, cs$t_end, by = 0.1), cs$func,
                 switchfunc = cs$switchfunc, mapfunc = cs$mapfunc, tol = tol)
      d <- diagnostics(out)
      expect_identical(d$switch_numbers, cs$numbers, label = cs$what)
      if (length(d$switch_times) != length(cs$times)) return(Inf)
      # Every switch leaves its two rows at the switch time.
      expect_equal(sum(out$time %in% d$switch_times), 2 * length(cs$times))
      max(abs(d$switch_times - cs$times))
    }, numeric(1))
    expect_converges(err, cs$K, cs$what)
  }
})

test_that("neutral equations converge to their closed-form solutions", {
  # y = exp(-t) solves y'(t) = (e/4 - 1) y(t) + y'(t - 1) / 4, and
  # y = sin(t) solves y'(t) = -y(t - pi/2) / 2 + y'(t - 2 pi) / 2; each
  # starts from its own solution as history, with the exact gradient.
  with_gradient <- function(h, g) structure(h, gradient = g)
  a <- exp(1) / 4 - 1
  cases <- list(
    list(what = "neutral, exp(-t)", y = 1, t_end = 10,
         func = function(t, y) a * y + 0.25 * pastgradient(t - 1),
         history = with_gradient(function(t) exp(-t), function(t) -exp(-t)),
         exact = function(t) exp(-t), K = 400),
    list(what = "neutral, sin(t)", y = 0, t_end = 20,
         func = function(t, y)
           -0.5 * pastvalue(t - pi / 2) + 0.5 * pastgradient(t - 2 * pi),
         history = with_gradient(sin, cos), exact = sin, K = 500))
  for (cs in cases) {
    times <- seq(0, cs$t_end, by = 0.1)
    err <- vapply(ver_tols, function(tol) {
      out <- dde(cs$y, times, cs$func, tol = tol, history = cs$history)
      max(abs(out[[2]] - cs$exact(times)))
    }, numeric(1))
    expect_converges(err, cs$K, cs$what)
  }
})

test_that("tight-tolerance solutions agree with deSolve::dede", {
  skip_if_not_installed("deSolve")
  lagvalue <- deSolve::lagvalue
  lagderiv <- deSolve::lagderiv
  # Problems without a closed form, each written for both solvers; dede's
  # history is written out in the model. Agreement is limited by the
  # reference for the neutral one, whose lagged gradient jumps at every
  # whole time.
  neutral_history <- structure(function(t) cos(t),
                               gradient = function(t) -sin(t))
  cases <- list(
    list(what = "Mackey-Glass", y = 0.5, times = seq(0, 100, by = 0.5),
         history = 0.5, bound = 1e-6,
         func = function(t, y) {
           l <- pastvalue(t - 17)
           0.2 * l / (1 + l^10) - 0.1 * y
         },
         dede = function(t, y, p) {
           l <- if (t < 17) 0.5 else lagvalue(t - 17)
           list(0.2 * l / (1 + l^10) - 0.1 * y)
         }),
    list(what = "two variables, two lags", y = c(0.5, 0.2),
         times = seq(0, 40, by = 0.25), history = c(0.5, 0.2), bound = 1e-6,
         func = function(t, y) {
           a <- pastvalue(t - 1)
           b <- pastvalue(t - 0.5)
           c(y[1] * (1 - a[1]) - 0.5 * y[1] * y[2], -y[2] + b[1] * y[2])
         },
         dede = function(t, y, p) {
           a <- if (t < 1) c(0.5, 0.2) else lagvalue(t - 1)
           b <- if (t < 0.5) c(0.5, 0.2) else lagvalue(t - 0.5)
           list(c(y[1] * (1 - a[1]) - 0.5 * y[1] * y[2], -y[2] + b[1] * y[2]))
         }),
    list(what = "neutral", y = 1, times = seq(0, 20, by = 0.1),
         history = neutral_history, bound = 3e-6,
         func = function(t, y) -y + 0.5 * pastgradient(t - 1) + cos(t),
         dede = function(t, y, p) {
           g <- if (t < 1) -sin(t - 1) else lagderiv(t - 1)
           list(-y + 0.5 * g + cos(t))
         }))
  for (cs in cases) {
    out <- dde(cs$y, cs$times, cs$func, tol = 1e-10, history = cs$history)
    ref <- deSolve::dede(cs$y, cs$times, cs$dede, NULL, rtol = 1e-10,
                         atol = 1e-10)
    expect_lt(max(abs(as.matrix(out[, -1]) - unclass(ref)[, -1])), cs$bound,
              label = paste(cs$what, "difference"))
  }
})
