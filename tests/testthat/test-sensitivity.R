# Forward sensitivities: against closed forms and against central
# differences of tight-tolerance runs, for every method, R and compiled
# models, lags, events and switches; and the refusals.

# Central differences of a tight dp853 run, at the rows of a result.
# (requested: the rows at the requested times only, without the rows before
# and after events)
central_difference <- function(args, name, h = 1e-5, requested = FALSE) {
  run <- function(v) {
    a <- args
    if (startsWith(name, "y0:")) a$y[[substring(name, 4)]] <- v
    else a$parms[[name]] <- v
    a$tol <- 1e-13
    a$method <- "dp853"
    out <- suppressWarnings(do.call(dde, a))
    rows <- if (requested) row_kind(out) == "requested" else TRUE
    as.matrix(as.data.frame(out)[rows, names(args$y), drop = FALSE])
  }
  v0 <- if (startsWith(name, "y0:")) args$y[[substring(name, 4)]] else args$parms[[name]]
  d <- max(abs(v0), 1) * h
  (run(v0 + d) - run(v0 - d)) / (2 * d)
}

# The largest error of each parameter's sensitivities relative to their
# largest size.
sensitivity_errors <- function(out, args, names) {
  s <- unclass(sensitivities(out))
  vapply(seq_along(names), function(j) {
    ref <- central_difference(args, names[j])
    max(abs(s[, , j] - ref)) / max(abs(ref))
  }, 0)
}

# Output times off the breakpoints t0 + k tau, where a lag's sensitivity is
# one-sided and a central difference only of the first order.
off_breakpoints <- function(to, n = 25) c(0, 0.0137 + (seq_len(n) - 0.5) * to / n)

test_that("sensitivities of y' = -k y have their closed form", {
  out <- dde(c(y = 2), seq(0, 3, by = 0.25), function(t, y, p) -p$k * y,
             parms = list(k = 0.7), sensitivity = c("k", "y0:y"), tol = 1e-10)
  s <- sensitivities(out)
  t <- out$time
  expect_equal(dim(s), c(length(t), 1L, 2L))
  expect_equal(dimnames(s)$parameter, c("k", "y0:y"))
  expect_equal(attr(s, "time"), t)
  expect_equal(s[, "y", "k"], -2 * t * exp(-0.7 * t), tolerance = 1e-8)
  expect_equal(s[, "y", "y0:y"], exp(-0.7 * t), tolerance = 1e-8)
  # the state's columns are those of the plain run
  plain <- dde(c(y = 2), seq(0, 3, by = 0.25), function(t, y, p) -p$k * y,
               parms = list(k = 0.7), tol = 1e-10)
  expect_equal(names(out), names(plain))
  expect_equal(out$y, plain$y, tolerance = 1e-9)
})

test_that("sensitivities agree with central differences for every method, lags among the parameters", {
  hutchinson <- function(t, y, p) p$r * y * (1 - pastvalue(t - p$tau) / p$K)
  # two variables, lagged values asked for by name and at several times
  twolag <- function(t, y, p) {
    l <- pastvalue(t - c(p$tau, 2 * p$tau), which = "x")
    c(x = -p$a * l[1, 1] + 0.2 * y[["z"]], z = 0.5 * l[2, 1] - y[["z"]])
  }
  cases <- list(
    list(args = list(y = c(N = 0.5), times = off_breakpoints(8),
                     func = hutchinson, parms = list(r = 1.2, K = 2, tau = 1),
                     history = 0.5, lags = 1),
         names = c("r", "K", "tau")),
    list(args = list(y = c(x = 1, z = 0), times = off_breakpoints(6),
                     func = twolag, parms = list(a = 0.8, tau = 0.7),
                     history = c(1, 0), lags = c(0.7, 1.4)),
         names = c("a", "tau", "y0:z")))
  for (case in cases) for (m in c("dp5", "dp853", "rk23", "radau5")) {
    a <- case$args
    a$lags <- NULL
    a$sensitivity <- case$names
    a$method <- m
    a$tol <- if (m == "rk23") 1e-11 else 1e-10
    if (m == "radau5") a$atol <- 1e-12
    out <- do.call(dde, a)
    err <- sensitivity_errors(out, case$args, case$names)
    expect_true(all(err < 2e-6), label = sprintf("%s, %s: %s", m,
      paste(case$names, collapse = ","), paste(signif(err, 2), collapse = " ")))
  }
})

test_that("events map the sensitivities: data rows and a function", {
  f <- function(t, y, p) -p$k * pastvalue(t - p$tau) + p$s
  base <- list(y = c(y = 1), times = off_breakpoints(5), func = f,
               parms = list(k = 0.9, tau = 0.6, s = 0.3), history = 1)
  events <- list(
    list(data = data.frame(var = "y", time = 2.2, value = 1.5, method = "mult")),
    list(data = data.frame(var = "y", time = c(2.2, 3.1), value = c(0.4, 0.2),
                           method = c("add", "replace"))),
    list(time = 2.2, func = function(t, y, p) y * p$s + 1))
  for (ev in events) {
    a <- base
    a$events <- ev
    out <- do.call(dde, c(a, list(sensitivity = c("k", "s", "y0:y"), tol = 1e-10)))
    err <- sensitivity_errors(out, a, c("k", "s", "y0:y"))
    expect_true(all(err < 2e-6), label = paste(names(ev), collapse = ",")) 
  }
})

# Problems where a lag that moves with a parameter reads back across a jump
# of the state: an event, a history that ends elsewhere than y0, a lag
# asked for at two multiples, and a lag that depends on the state.
jump_cases <- list(
  dosed = list(
    func = function(t, y, p) -p$k * pastvalue(t - p$tau) + p$s,
    code = "dydt[0] = -k * pastvalue(t - tau, 0) + s;",
    args = list(y = c(y = 1), times = off_breakpoints(9, 30),
                parms = list(k = 0.9, tau = 0.6, s = 0.3), history = 1,
                events = list(data = data.frame(var = "y", time = 5.5,
                                                value = 1.5, method = "mult"))),
    names = c("k", "tau", "s")),
  history = list(
    func = function(t, y, p) {
      l <- pastvalue(t - p$tau)
      p$P * l * exp(-l / p$N0) - p$delta * y
    },
    args = list(y = c(N = 2), times = off_breakpoints(8, 30),
                parms = list(P = 8, N0 = 1, delta = 0.5, tau = 1.3), history = 0.3),
    names = c("P", "tau", "y0:N")),
  event_two_lags = list(
    func = function(t, y, p) c(-p$a * pastvalue(t - p$tau1, 1) * y[2],
                               pastvalue(t - p$tau2, 1) - y[2]),
    args = list(y = c(u = 1, v = 0.5), times = off_breakpoints(6, 30),
                parms = list(a = 0.7, tau1 = 0.5, tau2 = 0.9), history = c(0.2, 0.5),
                events = list(time = 3.3, func = function(t, y, p) c(y[1] + 0.5, y[2] * 0.5))),
    names = c("a", "tau1", "tau2")),
  two_multiples = list(
    func = function(t, y, p) {
      l <- pastvalue(t - c(p$tau, 2 * p$tau))
      -p$k * l[1] + 0.3 * l[2]
    },
    args = list(y = c(y = 1), times = off_breakpoints(5, 30),
                parms = list(k = 1.1, tau = 0.7), history = -0.5),
    names = c("k", "tau")),
  state_lag = list(
    func = function(t, y, p) -p$k * pastvalue(t - p$tau / (1 + y^2)),
    code = "dydt[0] = -k * pastvalue(t - tau / (1 + y[0] * y[0]), 0);",
    args = list(y = c(y = 1), times = off_breakpoints(4, 30),
                parms = list(k = 0.8, tau = 1), history = 0.2),
    names = c("k", "tau", "y0:y"),
    # (the runs of the central differences place the later crossings
    # of a lag that varies to within their tolerance only: a wider step)
    h = 1e-4))

# The requested rows' sensitivities against central differences (the rows
# before and after an event left out of both).
jump_errors <- function(out, case) {
  s <- unclass(sensitivities(out))
  rows <- row_kind(out) == "requested"
  args <- c(case$args, list(func = case$func))
  vapply(seq_along(case$names), function(j) {
    ref <- central_difference(args, case$names[j], h = if (is.null(case[["h"]])) 1e-5 else case[["h"]],
                              requested = TRUE)
    max(abs(s[rows, , j] - ref)) / max(abs(ref))
  }, 0)
}

test_that("sensitivities jump where a lag that moves reads back across a jump of the state", {
  skip_on_cran()
  for (nm in names(jump_cases)) for (m in c("dp5", "dp853", "rk23", "radau5")) {
    case <- jump_cases[[nm]]
    a <- c(case$args, list(func = case$func, sensitivity = case$names,
                           method = m, tol = 1e-10))
    if (m == "radau5") a$atol <- 1e-12
    err <- jump_errors(do.call(dde, a), case)
    expect_true(all(err < 1e-6), label = sprintf("%s, %s: %s", nm, m,
      paste(signif(err, 2), collapse = " ")))
  }
})

test_that("the sensitivity to a lag jumps at d + tau and not at d + 2 tau", {
  case <- jump_cases$history
  tau <- case$args$parms$tau
  e <- 1e-7
  a <- c(case$args, list(func = case$func, sensitivity = "tau", tol = 1e-10))
  a$times <- c(0, tau - e, tau + e, 2 * tau - e, 2 * tau + e)
  s <- sensitivities(do.call(dde, a))[, "N", "tau"]
  # y' jumps at tau by -P h exp(-h / N0) + P y0 exp(-y0 / N0) (h = 0.3,
  # y0 = 2): S jumps by minus that
  p <- case$args$parms
  jump <- -(p$P * 2 * exp(-2 / p$N0) - p$P * 0.3 * exp(-0.3 / p$N0))
  expect_equal(s[3] - s[2], jump, tolerance = 1e-4)
  expect_lt(abs(s[5] - s[4]), 1e-5)
})

test_that("a compiled model's sensitivities jump as the R model's do", {
  skip_if_not(morvenal:::has_compiler())
  skip_on_cran()
  for (nm in c("dosed", "state_lag")) {
    case <- jump_cases[[nm]]
    mc <- dde_model(case$code, parms = names(case$args$parms))
    for (m in c("dp5", "radau5")) {
      a <- c(case$args, list(sensitivity = case$names, method = m, tol = 1e-10))
      if (m == "radau5") a$atol <- 1e-12
      err <- jump_errors(do.call(dde, c(a, list(func = mc))), case)
      expect_true(all(err < 1e-6), label = sprintf("%s, %s: %s", nm, m,
        paste(signif(err, 2), collapse = " ")))
    }
  }
})

test_that("a switch whose time moves with the parameters makes the sensitivities jump", {
  # a ball dropped from h, g and the restitution e as parameters
  args <- list(y = c(x = 1, v = 0), times = seq(0, 1.2, by = 0.1),
               func = function(t, y, p) c(y[["v"]], -p$g),
               parms = list(g = 9.81, e = 0.8),
               switchfunc = function(t, y, p) y[["x"]],
               mapfunc = function(t, y, n, p) c(0, -p$e * y[["v"]]))
  out <- do.call(dde, c(args, list(sensitivity = c("g", "e", "y0:x"), tol = 1e-10)))
  # the closed form after the first bounce (at sqrt(2 / g) = 0.4515)
  g <- 9.81; e <- 0.8; h <- 1
  s <- sensitivities(out)
  t <- out$time
  after <- row_kind(out) == "requested" & t > 0.46 & t < 1.1
  ts <- sqrt(2 * h / g)
  x <- function(g, e, h) { ts <- sqrt(2 * h / g); u <- t - ts
    e * g * ts * u - g / 2 * u^2 }
  d <- 1e-6
  expect_equal(out$x[after], x(g, e, h)[after], tolerance = 1e-8)
  expect_equal(s[after, "x", "g"], ((x(g + d, e, h) - x(g - d, e, h)) / (2 * d))[after],
               tolerance = 1e-6)
  expect_equal(s[after, "x", "e"], ((x(g, e + d, h) - x(g, e - d, h)) / (2 * d))[after],
               tolerance = 1e-6)
  expect_equal(s[after, "x", "y0:x"], ((x(g, e, h + d) - x(g, e, h - d)) / (2 * d))[after],
               tolerance = 1e-6)
})

test_that("a compiled model's sensitivities are those of the same model in R", {
  skip_if_not(morvenal:::has_compiler())
  skip_on_cran()
  code <- "
    double lag = pastvalue(t - tau, 0);
    double lags[2];
    pastvalue(t - tau / 2, lags);
    dydt[0] = beta * lag / (1 + std::pow(lag, n)) - gamma * y[0] + 0.01 * lags[1];
    dydt[1] = -y[1] + 0.1 * lags[0];
    output[0] = lag;"
  mc <- dde_model(code, parms = c("beta", "gamma", "n", "tau"), outputs = "lag")
  mr <- function(t, y, p) {
    lag <- pastvalue(t - p$tau)[[1]]
    l2 <- pastvalue(t - p$tau / 2)
    list(c(p$beta * lag / (1 + lag^p$n) - p$gamma * y[[1]] + 0.01 * l2[[2]],
           -y[[2]] + 0.1 * l2[[1]]), lag = lag)
  }
  args <- list(y = c(x = 0.5, z = 0.1), times = seq(0, 60, by = 1),
               parms = list(beta = 0.2, gamma = 0.1, n = 10, tau = 17),
               history = c(0.5, 0.1), sensitivity = c("beta", "tau", "n", "y0:x"),
               tol = 1e-10)
  for (m in c("dp5", "radau5")) {
    a <- do.call(dde, c(args, list(func = mc, method = m)))
    b <- do.call(dde, c(args, list(func = mr, method = m)))
    expect_equal(names(a), c("time", "x", "z", "lag"))
    expect_equal(a$lag, b$lag, tolerance = 1e-8)
    sa <- unclass(sensitivities(a))
    sb <- unclass(sensitivities(b))
    expect_lt(max(abs(sa - sb)) / max(abs(sb)), 1e-7)
  }
})

test_that("a compiled switch and map give the sensitivities of the R ones", {
  skip_if_not(morvenal:::has_compiler())
  skip_on_cran()
  ball <- dde_model("dydt[0] = y[1]; dydt[1] = -g + 0.1 * pastvalue(t - tau, 1);",
                    parms = c("g", "e", "tau"), switches = "value[0] = y[0];",
                    map = "y_new[0] = 0; y_new[1] = -e * y[1];")
  r <- list(func = function(t, y, p) c(y[["v"]], -p$g + 0.1 * pastvalue(t - p$tau, 2)),
            switchfunc = function(t, y, p) y[["x"]],
            mapfunc = function(t, y, n, p) c(0, -p$e * y[["v"]]))
  args <- list(y = c(x = 1, v = 0), times = seq(0, 1.5, by = 0.05),
               parms = list(g = 9.81, e = 0.8, tau = 0.2), history = c(1, 0),
               sensitivity = c("g", "e", "tau", "y0:x"), tol = 1e-10)
  # (the lag reads back across the bounce: both say that what follows
  # misses a jump)
  expect_warning(a <- do.call(dde, c(args, list(func = ball))), "across a switch's reset")
  expect_warning(b <- do.call(dde, c(args, r)), "across a switch's reset")
  expect_equal(nrow(a), nrow(b))
  sa <- unclass(sensitivities(a))
  sb <- unclass(sensitivities(b))
  expect_lt(max(abs(sa - sb)) / max(abs(sb)), 1e-6)
})

test_that("the long form lists every time, variable and parameter", {
  out <- dde(c(a = 1, b = 2), seq(0, 1, by = 0.5),
             function(t, y, p) c(-p[["k"]] * y[["a"]], p[["k"]] * y[["a"]] - y[["b"]]),
             parms = c(k = 0.5), sensitivity = c("k", "y0:b"))
  s <- sensitivities(out)
  long <- as.data.frame(s)
  expect_equal(names(long), c("time", "variable", "parameter", "value"))
  expect_equal(nrow(long), 3 * 2 * 2)
  for (i in seq_len(nrow(long)))
    expect_equal(long$value[i], s[match(long$time[i], out$time), long$variable[i],
                                  long$parameter[i]])
  expect_output(print(s), "3 times x 2 variables x 2 parameters")
})

test_that("a result with sensitivities prints, sums up and interpolates as a plain one", {
  f <- function(t, y, p) -p$k * pastvalue(t - 1)
  times <- seq(0, 10, by = 0.1)
  out <- dde(c(x = 1), times, f, parms = list(k = 1), history = 1,
             sensitivity = "k")
  plain <- dde(c(x = 1), times, f, parms = list(k = 1), history = 1)
  expect_identical(attr(out, "diagnostics")$nvar, 1L)
  printed <- capture.output(print(out))
  expect_lt(length(printed), 15)
  expect_match(printed, "sensitivities to k", all = FALSE)
  expect_s3_class(summary(out), "summary.dde")
  # the state alone, named, and the plain run's values
  at <- c(0.55, 2, 7.3)
  got <- dde_interpolate(out, at)
  expect_identical(colnames(got), "x")
  expect_equal(got, dde_interpolate(plain, at), tolerance = 1e-6)
  expect_identical(dim(as.function(out)(at, deriv = TRUE)), c(3L, 1L))
})

test_that("bad sensitivity requests are refused with a clear message", {
  f <- function(t, y, p) -p$k * y
  run <- function(...) dde(c(y = 1), c(0, 1), f, parms = list(k = 1, v = 1:2), ...)
  expect_error(run(sensitivity = "q"), "parms has no element q")
  expect_error(run(sensitivity = "v"), "must be one finite number")
  expect_error(run(sensitivity = "y0:w"), "names no state variable")
  expect_error(run(sensitivity = c("k", "k")), "twice")
  expect_error(run(sensitivity = 1), "must name the parameters")
  expect_error(sensitivities(run()), "has no sensitivities")
  expect_error(dde_continue(run(sensitivity = "k"), c(1, 2)), "cannot be carried on")
  # the package is sound after the refusals
  expect_equal(run(sensitivity = "k")$y[2], exp(-1), tolerance = 1e-7)
})

test_that("compiled models that cannot carry derivatives are refused", {
  fake <- structure(list(kind = "symbol", parms = "k", outputs = character(),
                         nswitch = 0L, key = "x"), class = "dde_model")
  expect_error(morvenal:::check_tangent_model(fake), "given by 'symbol'")
  ctx <- structure(list(kind = "code", parms = "k",
                        bodies = list(code = "dydt[0] = -k * morvenal_pastvalue(ctx, t - 1, 0);")),
                   class = "dde_model")
  expect_error(morvenal:::check_tangent_model(ctx), "carry no derivatives")
  skip_if_not(morvenal:::has_compiler())
  skip_on_cran()
  m <- dde_model("dydt[0] = -k * y[0];", parms = "k")
  expect_error(dde(c(y = 1), c(0, 1), m, parms = c(k = 1), sensitivity = "k",
                   switchfunc = function(t, y) y, mapfunc = function(t, y, n) y),
               "must be compiled too")
})

test_that("the code over dual numbers keeps comments, strings and long double", {
  code <- 'double a = std::exp(x); // a double\nlong double b; f("double"); std::vector<int> v;'
  expect_equal(morvenal:::tangent_code(code),
               'morvenal_real a = morvenal_ad::exp(x); // a double\nlong double b; f("double"); std::vector<int> v;')
})

test_that("a compiled model's run from its kept plan is the general path's run", {
  skip_if_not(morvenal:::has_compiler())
  m <- dde_model("dydt[0] = -k * pastvalue(t - tau, 0) + s * y[1]; dydt[1] = -y[1];",
                 parms = c("k", "tau", "s"))
  base <- list(y = c(a = 1, b = 0.5), times = seq(0, 6, by = 0.5), func = m,
               history = c(1, 0.5))
  same <- function(a, b) {
    attr(a, "run") <- attr(b, "run") <- NULL
    expect_identical(a, b)
  }
  cases <- list(
    list(parms = list(k = 0.9, tau = 0.6, s = 0.3), s = "tau"),
    list(parms = c(k = 0.9, tau = 0.6, s = 0.3), s = c("k", "y0:b")),
    list(parms = list(s = 0.3, k = 0.9, tau = 0.6, other = "x"),
         s = c("s", "tau", "y0:a", "k"), atol = 1e-9, tol = 1e-7),
    list(parms = list(k = 0, tau = 0.6, s = 0.3), s = c("k", "tau"), method = "radau5"),
    list(parms = list(k = 0.9, tau = 0.6, s = 0.3), s = c("y0:2", "tau"), history = 2))
  for (case in cases) {
    args <- utils::modifyList(base, case[names(case) != "s"])
    # (the second run takes the plan the first one made)
    for (run in 1:2)
      same(do.call(dde, c(args, list(sensitivity = case$s))),
           morvenal:::dde_sensitivity(args, case$s, planned = FALSE))
  }
  # A later run whose parms lack the parameter, or hold one that is not a
  # number: the general path's refusal.
  run <- function(parms) dde(base$y, base$times, m, parms = parms,
                             history = base$history, sensitivity = "tau")
  run(list(k = 0.9, tau = 0.6, s = 0.3))
  expect_error(run(list(k = 0.9, s = 0.3)), "parms has no element tau")
  expect_error(run(list(k = 0.9, tau = NA, s = 0.3)), "must be one finite number")
  expect_error(run(c(k = 0.9, tau = Inf, s = 0.3)), "must be one finite number")
})
