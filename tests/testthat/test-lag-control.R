# Lags shorter than the step, lags that reach the current time, and what
# pastvalue() and pastgradient() answer and refuse.

# y' = -y(t - tau) with history 1, by the method of steps:
# y(t) = sum_k (-1)^k (t - (k - 1) tau)^k / k! over the k with
# t - (k - 1) tau > 0.
lag_exact <- function(t, tau) {
  vapply(t, function(tt) {
    k <- 0:(floor(tt / tau) + 1)
    sum((-1)^k * pmax(tt - (k - 1) * tau, 0)^k / factorial(k))
  }, numeric(1))
}

test_that("the closed form of the lag family is the one of the tests", {
  tt <- seq(0, 5, by = 0.25)
  expect_equal(lag_exact(tt, 1), delay_exact(tt), tolerance = 1e-14)
})

test_that("short lags converge with the tolerance, without tiny steps", {
  # Before, steps grew past the lag while the solution was a polynomial,
  # and the values the stages needed inside the step were extrapolated
  # unchecked: the error stayed at 1e-2 whatever the tolerance.
  cases <- list(
    lag_0.3 = list(tau = 0.3, t_end = 6),
    lag_0.1 = list(tau = 0.1, t_end = 2),
    lag_0.01 = list(tau = 0.01, t_end = 2))
  for (name in names(cases)) {
    cs <- cases[[name]]
    times <- seq(0, cs$t_end, length.out = 41)
    exact <- lag_exact(times, cs$tau)
    for (method in c("rk23", "dp5", "dp853")) {
      err <- vapply(c(1e-6, 1e-9), function(tol) {
        out <- dde(c(y = 1), times, function(t, y) -pastvalue(t - cs$tau),
                   history = 1, tol = tol, method = method)
        max(abs(out$y - exact))
      }, numeric(1))
      info <- paste(name, method, paste(format(err), collapse = " "))
      expect_lt(err[2], err[1] / 30, label = info)
      expect_lt(err[2], 1e-6, label = info)
    }
  }
  # A vanishing lag in a smooth problem: y' = -y(t - 1e-6) is y' = -y to
  # within 1e-6, and costs a few times its steps at most. (The order-8
  # pair, whose extension extrapolates poorly, once took steps of a few
  # lags: thousands where the ODE takes eight.)
  times <- seq(0, 2, by = 0.5)
  for (method in c("rk23", "dp5", "dp853")) {
    short <- dde(c(y = 1), times, function(t, y) -pastvalue(t - 1e-6),
                 history = function(t) exp(-t), method = method)
    plain <- dde(c(y = 1), times, function(t, y) -y, method = method)
    expect_equal(short$y, exp(-times), tolerance = 1e-5, label = method)
    expect_lt(diagnostics(short)$accepted, 5 * diagnostics(plain)$accepted,
              label = method)
  }
  # A lag shorter than the first step: it is found during that step, whose
  # breakpoints at t = tau, 2 tau, ... then lie inside it; the step is taken
  # again to land on them, or the jumps of the second and higher
  # derivatives cost an error of order tau * t that no tolerance removes
  # (3e-9 at tol 1e-9 before).
  near <- seq(0, 2, by = 0.25)
  for (method in c("dp5", "dp853")) {
    out <- dde(c(y = 1), near, function(t, y) -pastvalue(t - 1e-3),
               history = 1, tol = 1e-9, method = method)
    expect_lt(max(abs(out$y - lag_exact(near, 1e-3))), 1e-10, label = method)
  }
  # A model that fails while such a step is repeated leaves nothing of the
  # repetition behind: the next run solves the lag family as before.
  expect_error(dde(c(y = 1), times, function(t, y) {
    if (t > 1) stop("failed on purpose")
    -pastvalue(t - 1e-3)
  }, history = 1, method = "dp853"), "failed on purpose")
  expect_sound(next_run = TRUE)
  out <- dde(c(y = 1), times, function(t, y) -pastvalue(t - 0.1), history = 1,
             method = "dp853", tol = 1e-9)
  expect_lt(max(abs(out$y - lag_exact(times, 0.1))), 1e-7)
})

# The pantograph y'(t) = a y(t) + b y(q t) + c y'(q t), y(0) = 1, is solved
# by the power series sum c_n t^n with
# (n + 1) c_{n+1} (1 - c q^n) = (a + b q^n) c_n.
pantograph_exact <- function(t, a, b, c, q = 0.5, terms = 80) {
  coef <- numeric(terms)
  coef[1] <- 1
  for (n in 0:(terms - 2))
    coef[n + 2] <- (a + b * q^n) * coef[n + 1] / ((n + 1) * (1 - c * q^n))
  vapply(t, function(tt) sum(coef * tt^(0:(terms - 1))), numeric(1))
}

test_that("lags that reach the current time solve as written", {
  times <- seq(0, 3, by = 0.25)
  problems <- list(
    pantograph = list(
      func = function(t, y) -y + pastvalue(t / 2) / 2,
      exact = pantograph_exact(times, -1, 0.5, 0)),
    neutral_pantograph = list(
      func = function(t, y)
        -y + 0.5 * pastvalue(t / 2) + 0.25 * pastgradient(t / 2),
      exact = pantograph_exact(times, -1, 0.5, 0.25)))
  for (name in names(problems)) {
    p <- problems[[name]]
    for (method in c("rk23", "dp5", "dp853")) for (tol in c(1e-6, 1e-9)) {
      out <- dde(c(y = 1), times, p$func, tol = tol, method = method)
      expect_lt(max(abs(out$y - p$exact)), 3e4 * tol,
                label = paste(name, method, tol))
    }
  }
  # A state-dependent lag that touches the current time at t = 1:
  # y1 = log t, y2 = 1/t solve y1' = y2, y2' = -y2(exp(1 - y2)) y2^2
  # exp(1 - y2) from t = 0.1.
  sd <- function(t, y) {
    lagged <- pastvalue(exp(1 - y[[2]]), which = 2)
    c(y[[2]], -lagged * y[[2]]^2 * exp(1 - y[[2]]))
  }
  times <- seq(0.1, 5, by = 0.1)
  for (tol in c(1e-6, 1e-9)) {
    out <- dde(c(u = log(0.1), v = 10), times, sd, tol = tol,
               history = function(t) c(log(t), 1 / t))
    expect_lt(max(abs(out$u - log(times)), abs(out$v - 1 / times)), 1e4 * tol,
              label = paste("state-dependent lag", tol))
  }
})

test_that("a lag at the current time answers the state being evaluated", {
  seen <- list()
  dde(c(a = 1, b = 2), c(0, 1), function(t, y) {
    if (t > 0.3 && length(seen) == 0) {
      seen <<- list(now = pastvalue(t), ahead = pastvalue(t * (1 + 1e-12)),
                    y = unname(y))
    }
    -y
  })
  expect_identical(seen$now, seen$y)
  expect_identical(seen$ahead, seen$y)
})

test_that("pastvalue() chooses variables and takes many times at once", {
  got <- NULL
  out <- dde(c(x = 1, y = 2, z = 3), c(0, 2),
             function(t, y) {
               if (t > 1.5 && is.null(got))
                 got <<- list(t = t,
                              one = pastvalue(t - 1, which = "y"),
                              two = pastvalue(t - 1, which = c(3, 1)),
                              many = pastvalue(t - c(1, 0.5, 2), which = c("z", "x")),
                              all = pastvalue(t - c(1, 0.5)),
                              grad = pastgradient(t - c(1, 0.5), which = 2))
               -y
             }, history = c(1, 2, 3))
  lag <- function(tt) if (tt < 0) c(1, 2, 3) else c(1, 2, 3) * exp(-tt)
  t1 <- got$t - 1
  expect_equal(got$one, c(y = lag(t1)[2]), tolerance = 1e-7)
  expect_equal(got$two, lag(t1)[c(3, 1)], tolerance = 1e-7)
  expect_identical(dim(got$many), c(3L, 2L))
  expect_identical(colnames(got$many), c("z", "x"))
  expect_equal(unname(got$many[, "z"]),
               vapply(got$t - c(1, 0.5, 2), function(s) lag(s)[3], 0),
               tolerance = 1e-7)
  expect_identical(dim(got$all), c(2L, 3L))
  expect_equal(got$grad[, 1], -2 * exp(-(got$t - c(1, 0.5))), tolerance = 1e-6)
})

test_that("bad requests of the accessors are clear errors", {
  ask <- function(request, history = NULL) {
    msg <- NULL
    f <- function(t, y) {
      if (t > 0.5 && is.null(msg))
        msg <<- tryCatch({ request(t); "no error" }, error = conditionMessage)
      -y
    }
    dde(c(y = 1), c(0, 1), f, history = history)
    msg
  }
  cases <- list(
    na = list(request = function(t) pastvalue(NA_real_),
              msg = "pastvalue(): \u2018t\u2019 must not be NA or NaN"),
    na_logical = list(request = function(t) pastvalue(NA),
                      msg = "pastvalue(): \u2018t\u2019 must be a number or a numeric vector, not logical"),
    character = list(request = function(t) pastgradient("1"),
                     msg = "pastgradient(): \u2018t\u2019 must be a number or a numeric vector, not character"),
    environment = list(request = function(t) pastvalue(new.env()),
                       msg = "pastvalue(): \u2018t\u2019 must be a number or a numeric vector, not environment"),
    classed = list(request = function(t) pastgradient(structure(t - 0.1, class = "weird")),
                   msg = "pastgradient(): \u2018t\u2019 must be a number or a numeric vector, not an object of class \"weird\""),
    empty = list(request = function(t) pastvalue(numeric(0)),
                 msg = "pastvalue(): \u2018t\u2019 is empty"),
    matrix = list(request = function(t) pastvalue(matrix(0.1, 2, 2)),
                  msg = "pastvalue(): \u2018t\u2019 must be a vector of times, not a matrix"),
    before_start = list(request = function(t) pastvalue(t - 1),
                        msg = "is before the start of the run (t = 0) and no history was given: say what the state was before the start with dde(..., history = )"),
    which_name = list(request = function(t) pastvalue(0, which = "nope"),
                      msg = "the state has no variable named \"nope\""),
    which_number = list(request = function(t) pastvalue(0, which = 2),
                        msg = "\u2018which\u2019 must hold variable numbers from 1 to 1"),
    which_function = list(request = function(t) pastvalue(0, which = sum),
                          msg = "pastvalue(): \u2018which\u2019 must be NULL, variable numbers or variable names"))
  for (name in names(cases))
    expect_match(ask(cases[[name]]$request), cases[[name]]$msg, fixed = TRUE,
                 info = name)
  # The same while dde() probes the model at the start time.
  expect_error(dde(c(y = 1), c(0, 1), function(t, y) { pastvalue(new.env()); -y }),
               "func failed at t = 0: pastvalue(): \u2018t\u2019 must be a number or a numeric vector, not environment",
               fixed = TRUE)
  # A lag ahead of the time evaluated: inside a step it may come from a
  # stage too far off, so the step is shortened first; at its smallest it
  # ends the run.
  expect_error(dde(c(y = 1), c(0, 1), function(t, y) {
    if (t > 0.5) pastvalue(t + 0.1) else -y
  }), "is in the future: the model is being evaluated at t = 0.5", fixed = TRUE)
  expect_error(dde(c(y = 1), c(0, 1), function(t, y) -pastvalue(t + 0.1)),
               "pastvalue(): t = 0.1 is in the future: the model is being evaluated at t = 0, and t is 0.1 beyond it",
               fixed = TRUE)
  expect_sound(next_run = TRUE)
})
