# method = "bdf" (the backward differentiation formulas of orders 1 to 5,
# variable step and order, a modified Newton iteration that keeps its
# Jacobian): accuracy against closed forms and tight references, its
# order, its continuous extension and the lags inside its steps, its place
# in a run (breakpoints, events, tcrit, switches with maps, continuation,
# failures), the Jacobian's forms and compiled models.

bdf_run <- function(lambda, tol = 1e-7, ...)
  dde(c(y = 1), 0:10, lambda_model, parms = list(lambda = lambda),
      history = 1, method = "bdf", tol = tol, atol = tol, ...)

test_that("bdf meets closed forms and the lambda family, keeping its Jacobian for many steps", {
  # (a multistep method's local errors, each within tol, add up over its
  # hundreds of steps: here to 10 to 45 times tol by t = 10)
  tt <- seq(0, 10, by = 0.5)
  for (tol in c(1e-4, 1e-7, 1e-10)) {
    out <- dde(c(y = 1), tt, function(t, y) -pastvalue(t - 1), history = 1,
               method = "bdf", tol = tol, atol = tol)
    expect_lt(max(abs(out$y - delay_exact(tt))), 100 * tol)
  }
  steps <- c()
  for (key in names(lambda_ref)) {
    for (tol in c(1e-4, 1e-7)) {
      out <- bdf_run(as.numeric(key), tol = tol)
      expect_lt(max(abs(out$y - lambda_ref[[key]])), 5 * tol)
    }
    d <- diagnostics(out)
    steps[key] <- d$accepted
    # a Jacobian serves many steps, a factorisation several
    expect_lt(d$implicit[["jacobians"]], d$accepted / 10)
    expect_lt(d$implicit[["factorisations"]], d$accepted / 2)
    # about one or two model evaluations a step, the Jacobians' included
    expect_lt(d$evaluations[["func"]], 2.5 * (d$accepted + d$rejected))
  }
  expect_lt(max(steps) / min(steps), 2)
  expect_identical(diagnostics(out)$method, "bdf")
})

test_that("bdf's steps and orders settle: few rejections on smooth stretches and chaos alike", {
  # Mackey-Glass (n = 10, tau = 17): on [0, 17] the lag reads the constant
  # history and the solution is a smooth exponential approach, where a
  # choice of order read off differences that the grid's moves had
  # interpolated raised the order and the step at once, failed, and cycled
  # (as many rejections as steps); after it, chaos.
  r <- function(t, y, parms) {
    lag <- pastvalue(t - 17)
    0.2 * lag / (1 + lag^10) - 0.1 * y
  }
  tt <- seq(0, 200, by = 0.5)
  ref <- dde(c(x = 0.5), tt, r, history = 0.5, method = "dp853", tol = 1e-12,
             atol = 1e-12)
  early <- tt <= 50
  for (tol in c(1e-4, 1e-6, 1e-8)) {
    out <- dde(c(x = 0.5), tt, r, history = 0.5, method = "bdf", tol = tol,
               atol = tol)
    d <- diagnostics(out)
    expect_lt(d$rejected, 0.15 * d$accepted)
    expect_lt(max(abs(out$x[early] - ref$x[early])), 100 * tol)
  }
})

test_that("bdf's error on a smooth delay equation falls faster than the third power of the step", {
  f <- function(t, y) -pastvalue(t - pi / 2)
  runs <- lapply(10^-(5:10), function(tol) {
    out <- dde(c(y = 0), c(0, 5, 10), f, history = sin, method = "bdf",
               tol = tol, atol = tol)
    c(steps = diagnostics(out)$accepted, error = abs(out$y[3] - sin(10)))
  })
  r <- as.data.frame(do.call(rbind, runs))
  order <- -coef(lm(log(error) ~ log(steps), data = r))[[2]]
  expect_gt(order, 3)
  expect_lt(r$error[nrow(r)], 1e-7)
})

test_that("bdf's rows between its steps, and lags inside them, meet the tolerance", {
  # Prothero and Robinson: y' = -lambda (y - cos t) - sin t, y = cos t;
  # the rows read the steps' polynomials
  tt <- seq(0, 10, by = 0.01)
  for (lambda in c(1e3, 1e5)) {
    f <- function(t, y) -lambda * (y - cos(t)) - sin(t)
    for (tol in c(1e-3, 1e-5, 1e-7)) {
      out <- dde(c(y = 1), tt, f, method = "bdf", tol = tol, atol = tol)
      expect_lt(max(abs(out$y - cos(tt))), 5 * tol)
    }
  }
  # a lag of 0.02 against longer steps: read off the Newton iterate's
  # polynomial inside the step
  f <- function(t, y, p) -p$lambda * (y - sin(t)) - 2 * pastvalue(t - 0.02)
  p <- list(lambda = 200)
  ref <- dde(c(y = 0), seq(0, 4, by = 0.5), f, parms = p, history = 0,
             method = "dp853", tol = 1e-12, atol = 1e-12)
  for (tol in c(1e-6, 1e-8)) {
    out <- dde(c(y = 0), seq(0, 4, by = 0.5), f, parms = p, history = 0,
               method = "bdf", tol = tol, atol = tol)
    expect_lt(max(abs(out$y - ref$y)), 5 * tol)
    # (steps longer than the lag on average: its values fell inside them)
    if (tol == 1e-6) expect_lt(diagnostics(out)$accepted, 4 / 0.02)
  }
  # Feldstein and Neves: a state-dependent lag (see test-stiff.R)
  exact <- function(t)
    ifelse(t <= 2, sqrt(t), t / 4 + 1 / 2 + (1 - sqrt(2) / 2) * sqrt(t))
  g <- function(t, y) pastvalue(y - sqrt(2) + 1) / (2 * sqrt(t))
  times <- seq(1, 5, by = 0.25)
  for (tol in c(1e-6, 1e-9)) {
    out <- dde(c(y = 1), times, g, history = 1, method = "bdf", tol = tol,
               atol = tol)
    expect_lt(max(abs(out$y - exact(times))), 100 * tol)
  }
})

test_that("bdf follows radau5 on the within-host model with fewer evaluations", {
  # Within-host infection with lags of 1 and 7 days and a fast virus: the
  # mildly stiff problem the method is for (bench/mild-stiff.R).
  p <- c(s = 10, d = 0.01, beta = 1e-3, m = 0.5, delta = 0.5, k = 0.05,
         p = 100, c = 50, a = 0.2, K = 100, b = 0.1)
  f <- function(t, y, p) {
    z1 <- pastvalue(t - 1)
    z2 <- pastvalue(t - 7)
    with(as.list(p), c(
      s - d * y[1] - beta * y[1] * y[3],
      beta * z1[1] * z1[3] * exp(-m) - delta * y[2] - k * y[2] * y[4],
      p * y[2] - c * y[3],
      a * z2[2] * y[4] / (K + z2[2]) - b * y[4] + 0.1))
  }
  y0 <- c(T = 1000, I = 0, V = 1e-3, E = 1)
  scale <- c(1000, 75, 150, 2)
  go <- function(method, tol)
    dde(y0, seq(0, 150, by = 5), f, p, history = y0, lags = c(1, 7),
        method = method, tol = tol, atol = tol * scale)
  err <- function(out) max(abs(as.matrix(out[, -1]) - as.matrix(ref[, -1])) /
                             rep(scale, each = nrow(out)))
  ref <- go("radau5", 1e-11)
  loose <- go("bdf", 1e-6)
  tight <- go("bdf", 1e-10)
  expect_lt(err(loose), 0.2)
  expect_lt(err(tight), 1e-4)
  d <- diagnostics(tight)
  expect_lt(d$rejected, 0.1 * d$accepted)
  expect_lt(d$evaluations[["func"]],
            diagnostics(go("radau5", 1e-10))$evaluations[["func"]] / 2)
})

test_that("events, tcrit and switches with maps work with bdf", {
  lam <- 500
  ev <- list(time = 1.5, func = function(t, y, parms) y + 1)
  times <- seq(0, 3, by = 0.25)
  ref <- dde(c(y = 1), times, lambda_model, parms = list(lambda = lam),
             history = 1, events = ev, method = "dp853", tol = 1e-12,
             atol = 1e-12)
  out <- dde(c(y = 1), times, lambda_model, parms = list(lambda = lam),
             history = 1, events = ev, method = "bdf", tol = 1e-8,
             atol = 1e-8)
  expect_identical(as.character(row_kind(out)), as.character(row_kind(ref)))
  expect_lt(max(abs(out$y - ref$y)), 1e-7)
  expect_identical(diagnostics(out)$event_times, 1.5)

  # a jump of the model at tcrit: the past before it must not be carried
  # over (the method starts again at order 1 there)
  jump <- function(t, y) -lam * (y - (t >= 2))
  exact <- function(t) ifelse(t < 2, exp(-lam * t), 1 - exp(-lam * (t - 2)))
  tt <- c(0, 0.001, 0.01, 1.9, 2, 2.001, 2.01, 3)
  out <- dde(c(y = 1), tt, jump, tcrit = 2, method = "bdf", tol = 1e-8,
             atol = 1e-10)
  expect_lt(max(abs(out$y - exact(tt))), 1e-7)

  f <- function(t, y) c(-50 * (y[["x"]] - y[["u"]]), 0)
  sw <- function(t, y) 0.9 - y[["x"]]
  mp <- function(t, y, n) c(x = y[["x"]], u = 0)
  t_switch <- log(10) / 50
  out <- dde(c(x = 0, u = 1), c(0, 0.1, 0.2), f, switchfunc = sw, mapfunc = mp,
             method = "bdf", tol = 1e-9, atol = 1e-12)
  expect_equal(diagnostics(out)$switch_times, t_switch, tolerance = 1e-8)
  expect_equal(out$x[row_kind(out) == "requested"][-1],
               0.9 * exp(-50 * (c(0.1, 0.2) - t_switch)), tolerance = 1e-6)
  # breakpoints of the lag, found or declared, are landed on
  for (out in list(bdf_run(1e4, tol = 1e-6), bdf_run(1e4, tol = 1e-6, lags = 1))) {
    expect_identical(diagnostics(out)$lags, 1)
    expect_lt(max(abs(out$y - lambda_ref[["1e4"]])), 5e-6)
  }
})

test_that("a failed bdf run hands back its rows, and continuation goes to and from bdf", {
  broken <- function(t, y, parms) {
    if (t > 6.5) stop("the model broke")
    lambda_model(t, y, parms)
  }
  err <- tryCatch(dde(c(y = 1), 0:10, broken, parms = list(lambda = 1e4),
                      history = 1, method = "bdf", tol = 1e-7, atol = 1e-7),
                  dde_error = function(e) e)
  expect_s3_class(err, "dde_error")
  expect_match(conditionMessage(err), "func failed at t = 6.5")
  expect_identical(err$partial$time, 0:6 + 0)
  expect_lt(max(abs(err$partial$y - lambda_ref[["1e4"]][1:7])), 5e-7)

  p <- list(lambda = 1e4)
  first <- dde(c(y = 1), 0:2, lambda_model, parms = p, history = 1,
               method = "radau5", tol = 1e-7, atol = 1e-7)
  second <- dde_continue(first, 2:8, method = "bdf")
  expect_lt(max(abs(second$y - lambda_ref[["1e4"]][3:9])), 5e-7)
  third <- dde_continue(second, 8:10, method = "radau5")
  expect_lt(max(abs(third$y - lambda_ref[["1e4"]][9:11])), 5e-7)
  a <- bdf_run(1e4)
  b <- dde_continue(a, 10:12)
  expect_identical(diagnostics(b)$method, "bdf")
  whole <- dde(c(y = 1), 0:12, lambda_model, parms = p, history = 1,
               method = "bdf", tol = 1e-7, atol = 1e-7)
  expect_lt(max(abs(b$y - whole$y[11:13])), 5e-7)
  # the rows between steps of a continued run read the carried store
  expect_equal(dde_interpolate(b, c(10.5, 11.5)),
               dde_interpolate(whole, c(10.5, 11.5)), tolerance = 1e-6)
})

test_that("bdf takes the user's Jacobian, full or banded, the band by differences and a sparse pattern", {
  n <- 8
  chain <- function(t, y, parms) {
    z <- c(1, y, 0)
    parms$k * (z[-(1:2)] - 2 * y + z[seq_len(n)]) - pastvalue(t - 1)
  }
  jac <- function(t, y, parms) {
    J <- diag(-2 * parms$k, n)
    J[cbind(2:n, 1:(n - 1))] <- parms$k
    J[cbind(1:(n - 1), 2:n)] <- parms$k
    J
  }
  band <- function(t, y, parms)
    rbind(c(0, rep(parms$k, n - 1)), rep(-2 * parms$k, n),
          c(rep(parms$k, n - 1), 0))
  go <- function(method = "bdf", tol = 1e-7, ...)
    dde(rep(0, n), seq(0, 5, by = 0.5), chain, parms = list(k = 1e3),
        history = 0, method = method, tol = tol, atol = 1e-2 * tol, ...)
  ref <- go("radau5", tol = 1e-11)
  dense <- go()
  pattern <- abs(jac(0, 0, list(k = 1))) > 0
  forms <- list(dense = dense, full = go(jacfunc = jac),
                band = go(jacfunc = band, bandup = 1, banddown = 1),
                differences = go(bandup = 1, banddown = 1),
                pattern = go(jacpattern = pattern),
                found = go(jacpattern = TRUE))
  for (name in names(forms))
    expect_lt(max(abs(as.matrix(forms[[name]][, -1]) - as.matrix(ref[, -1]))),
              1e-7, label = name)
  # the user's Jacobian costs no evaluations of func; the band by
  # differences 3 + 1 a Jacobian, not 8 + 1
  ev <- function(out) diagnostics(out)$evaluations[["func"]]
  expect_lt(ev(forms$full), ev(dense))
  expect_lt(ev(forms$differences), ev(dense))
  bad <- function(t, y, parms) matrix(0, 2, 2)
  expect_error(go(jacfunc = bad), "jacfunc must return the Jacobian as a numeric 8 x 8")
  expect_error(dde(c(y = 1), 0:1, function(t, y) -y, method = "dp5",
                   jacfunc = function(t, y) matrix(-1)),
               "\"rodas5p\", \"bdf\" or \"auto\"")
  expect_s3_class(go(), "dde")
})

test_that("a compiled model's own Jacobian serves bdf as the R model's differences do", {
  skip_if_no_compiler()
  # a translated model brings its Jacobian: the banded and the dense run
  # read the band from the matrices' record
  m <- dde_model(function(t, y, parms)
    -parms$lambda * (y - cos(t)) + pastvalue(t - 1), parms = "lambda")
  compiled <- dde(c(y = 1), 0:10, m, parms = list(lambda = 1e4), history = 1,
                  method = "bdf", tol = 1e-7, atol = 1e-7)
  in_r <- bdf_run(1e4)
  expect_lt(max(abs(compiled$y - lambda_ref[["1e4"]])), 5e-7)
  expect_lt(max(abs(compiled$y - in_r$y)), 5e-7)
  expect_lt(diagnostics(compiled)$evaluations[["func"]],
            diagnostics(in_r)$evaluations[["func"]])
  two <- dde_model(function(t, y, parms)
    c(-parms$lambda * (y[1] - cos(t)) + pastvalue(t - 1, 2),
      -y[2] + y[1]), parms = "lambda")
  runs <- lapply(list(list(), list(bandup = 1, banddown = 1)), function(band)
    do.call(dde, c(list(c(a = 1, b = 0), 0:5, two, parms = list(lambda = 1e4),
                        history = c(1, 0), method = "bdf", tol = 1e-8,
                        atol = 1e-8), band)))
  expect_lt(max(abs(as.matrix(runs[[1]][, -1]) - as.matrix(runs[[2]][, -1]))),
            1e-7)
})
