# method = "rodas5p" (Rodas5P, a Rosenbrock method of order 5): accuracy
# against trusted references and its order, its continuous extension on a
# stiff problem, and its place in a run (lags inside and beyond its steps,
# breakpoints, events, tcrit, switches with maps, failures, continuation,
# compiled models, the Jacobian's arguments).

rodas_run <- function(lambda, tol = 1e-7, ...)
  dde(c(y = 1), 0:10, lambda_model, parms = list(lambda = lambda),
      history = 1, method = "rodas5p", tol = tol, atol = tol, ...)

test_that("rodas5p solves the lambda family to its tolerance in steps that do not grow with lambda", {
  steps <- c()
  for (key in names(lambda_ref)) {
    for (tol in c(1e-4, 1e-7)) {
      out <- rodas_run(as.numeric(key), tol = tol)
      expect_lt(max(abs(out$y - lambda_ref[[key]])), 5 * tol)
    }
    d <- diagnostics(out)
    steps[key] <- d$accepted
    # one Jacobian and one factorisation a step from each step's start
    expect_gte(d$implicit[["jacobians"]], d$accepted)
    expect_lte(d$implicit[["jacobians"]], d$accepted + d$rejected)
  }
  expect_lt(max(steps) / min(steps), 2)
  expect_identical(diagnostics(out)$method, "rodas5p")
})

test_that("rodas5p's error on a smooth delay equation falls with about the fifth power of the step", {
  f <- function(t, y) -pastvalue(t - pi / 2)
  runs <- lapply(10^-(5:10), function(tol) {
    out <- dde(c(y = 0), c(0, 5, 10), f, history = sin, method = "rodas5p",
               tol = tol, atol = tol)
    c(steps = diagnostics(out)$accepted, error = abs(out$y[3] - sin(10)))
  })
  r <- as.data.frame(do.call(rbind, runs))
  order <- -coef(lm(log(error) ~ log(steps), data = r))[[2]]
  expect_gt(order, 4)
  expect_lt(order, 6.5)
  expect_lt(r$error[nrow(r)], 1e-9)
})

test_that("rodas5p's rows between its steps meet the tolerance on a stiff problem", {
  # Prothero and Robinson: y' = -lambda (y - cos t) - sin t, y = cos t. The
  # steps end near exactly; the extension inside them is what the rows and
  # lags read, and without its own check it is many times tol off here.
  tt <- seq(0, 10, by = 0.01)
  for (lambda in c(1e3, 1e5)) {
    f <- function(t, y) -lambda * (y - cos(t)) - sin(t)
    for (tol in c(1e-3, 1e-5, 1e-7)) {
      out <- dde(c(y = 1), tt, f, method = "rodas5p", tol = tol, atol = tol)
      expect_lt(max(abs(out$y - cos(tt))), 2 * tol)
    }
  }
})

test_that("rodas5p reads lags inside its steps and follows a state-dependent lag", {
  # a lag of 0.02 against steps up to some times longer: the lagged values
  # inside a step come from the step's own extension (the step repeated),
  # which converges while the step is not long against the lag's effect
  f <- function(t, y, p) -p$lambda * (y - sin(t)) - 2 * pastvalue(t - 0.02)
  p <- list(lambda = 200)
  ref <- dde(c(y = 0), seq(0, 4, by = 0.5), f, parms = p, history = 0,
             method = "dp853", tol = 1e-12, atol = 1e-12)
  out <- dde(c(y = 0), seq(0, 4, by = 0.5), f, parms = p, history = 0,
             method = "rodas5p", tol = 1e-8, atol = 1e-8)
  expect_lt(max(abs(out$y - ref$y)), 1e-7)
  expect_lt(diagnostics(out)$accepted, diagnostics(ref)$accepted / 2)
  # Feldstein and Neves (see test-stiff.R)
  exact <- function(t)
    ifelse(t <= 2, sqrt(t), t / 4 + 1 / 2 + (1 - sqrt(2) / 2) * sqrt(t))
  g <- function(t, y) pastvalue(y - sqrt(2) + 1) / (2 * sqrt(t))
  times <- seq(1, 5, by = 0.25)
  for (tol in c(1e-6, 1e-9)) {
    out <- dde(c(y = 1), times, g, history = 1, method = "rodas5p", tol = tol,
               atol = tol)
    expect_lt(max(abs(out$y - exact(times))), 20 * tol)
  }
  # breakpoints of the lag, found or declared, are landed on
  for (out in list(rodas_run(1e4, tol = 1e-6), rodas_run(1e4, tol = 1e-6, lags = 1))) {
    expect_identical(diagnostics(out)$lags, 1)
    expect_lt(max(abs(out$y - lambda_ref[["1e4"]])), 5e-6)
  }
})

test_that("events, tcrit and switches with maps work with rodas5p", {
  lam <- 500
  ev <- list(time = 1.5, func = function(t, y, parms) y + 1)
  times <- seq(0, 3, by = 0.25)
  ref <- dde(c(y = 1), times, lambda_model, parms = list(lambda = lam),
             history = 1, events = ev, method = "dp853", tol = 1e-12,
             atol = 1e-12)
  out <- dde(c(y = 1), times, lambda_model, parms = list(lambda = lam),
             history = 1, events = ev, method = "rodas5p", tol = 1e-8,
             atol = 1e-8)
  expect_identical(as.character(row_kind(out)), as.character(row_kind(ref)))
  expect_lt(max(abs(out$y - ref$y)), 1e-7)
  expect_identical(diagnostics(out)$event_times, 1.5)

  jump <- function(t, y) -lam * (y - (t >= 2))
  exact <- function(t) ifelse(t < 2, exp(-lam * t), 1 - exp(-lam * (t - 2)))
  tt <- c(0, 0.001, 0.01, 1.9, 2, 2.001, 2.01, 3)
  out <- dde(c(y = 1), tt, jump, tcrit = 2, method = "rodas5p", tol = 1e-8,
             atol = 1e-10)
  expect_lt(max(abs(out$y - exact(tt))), 1e-7)

  f <- function(t, y) c(-50 * (y[["x"]] - y[["u"]]), 0)
  sw <- function(t, y) 0.9 - y[["x"]]
  mp <- function(t, y, n) c(x = y[["x"]], u = 0)
  t_switch <- log(10) / 50
  out <- dde(c(x = 0, u = 1), c(0, 0.1, 0.2), f, switchfunc = sw, mapfunc = mp,
             method = "rodas5p", tol = 1e-9, atol = 1e-12)
  expect_equal(diagnostics(out)$switch_times, t_switch, tolerance = 1e-8)
  expect_equal(out$x[row_kind(out) == "requested"][-1],
               0.9 * exp(-50 * (c(0.1, 0.2) - t_switch)), tolerance = 1e-6)
})

test_that("a failed rodas5p run hands back its rows, and continuation goes to and from rodas5p", {
  broken <- function(t, y, parms) {
    if (t > 6.5) stop("the model broke")
    lambda_model(t, y, parms)
  }
  err <- tryCatch(dde(c(y = 1), 0:10, broken, parms = list(lambda = 1e4),
                      history = 1, method = "rodas5p", tol = 1e-7, atol = 1e-7),
                  dde_error = function(e) e)
  expect_s3_class(err, "dde_error")
  expect_match(conditionMessage(err), "func failed at t = 6.5")
  expect_identical(err$partial$time, 0:6 + 0)
  expect_lt(max(abs(err$partial$y - lambda_ref[["1e4"]][1:7])), 5e-7)

  p <- list(lambda = 1e4)
  first <- dde(c(y = 1), 0:2, lambda_model, parms = p, history = 1,
               method = "radau5", tol = 1e-7, atol = 1e-7)
  second <- dde_continue(first, 2:8, method = "rodas5p")
  expect_lt(max(abs(second$y - lambda_ref[["1e4"]][3:9])), 5e-7)
  third <- dde_continue(second, 8:10, method = "radau5")
  expect_lt(max(abs(third$y - lambda_ref[["1e4"]][9:11])), 5e-7)
  a <- rodas_run(1e4)
  b <- dde_continue(a, 10:12)
  expect_identical(diagnostics(b)$method, "rodas5p")
  whole <- dde(c(y = 1), 0:12, lambda_model, parms = p, history = 1,
               method = "rodas5p", tol = 1e-7, atol = 1e-7)
  expect_lt(max(abs(b$y - whole$y[11:13])), 5e-7)
})

test_that("rodas5p takes the user's Jacobian, full or banded, and the banded one by differences", {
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
  go <- function(...) dde(rep(0, n), seq(0, 5, by = 0.5), chain,
                          parms = list(k = 1e3), history = 0,
                          method = "rodas5p", tol = 1e-7, atol = 1e-9, ...)
  dense <- go()
  for (out in list(go(jacfunc = jac), go(jacfunc = band, bandup = 1, banddown = 1),
                   go(bandup = 1, banddown = 1)))
    expect_lt(max(abs(as.matrix(out[, -1]) - as.matrix(dense[, -1]))), 1e-7)
  # the band by differences takes 3 evaluations a Jacobian, not 8
  ev <- function(out) diagnostics(out)$evaluations[["func"]]
  expect_lt(ev(go(bandup = 1, banddown = 1)), ev(dense))
  bad <- function(t, y, parms) matrix(0, 2, 2)
  expect_error(go(jacfunc = bad), "jacfunc must return the Jacobian as a numeric 8 x 8")
})

test_that("a compiled model takes rodas5p's steps as the same model in R", {
  skip_if_no_compiler()
  m <- dde_model("
    dydt[0] = -lambda * (y[0] - cos(t)) + pastvalue(t - 1, 0);
  ", parms = "lambda")
  compiled <- dde(c(y = 1), 0:10, m, parms = c(lambda = 1e4), history = 1,
                  method = "rodas5p", tol = 1e-7, atol = 1e-7)
  in_r <- rodas_run(1e4)
  expect_equal(compiled$y, in_r$y, tolerance = 1e-12)
  expect_identical(diagnostics(compiled)$accepted, diagnostics(in_r)$accepted)
})

test_that("rodas5p's steps start consistent with the lags inside the step before", {
  # A within-host infection with lags of 1 and 7 days and a fast virus
  # (the mild stiffness), whose steps grow past the shorter lag. The
  # gradient that starts a step must read the lags inside the step before
  # off that step's own extension, as the new step's stages do; read off
  # values extrapolated from further back, every step after a long one
  # failed its error test at any length (164 rejections to 292 steps).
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
  ref <- go("radau5", 1e-11)
  out <- go("rodas5p", 1e-6)
  d <- diagnostics(out)
  expect_lt(d$rejected, 0.2 * d$accepted)
  err <- max(abs(as.matrix(out[, -1]) - as.matrix(ref[, -1])) /
               rep(scale, each = nrow(out)))
  expect_lt(err, 0.05)
  # and tighter, the error follows
  out <- go("rodas5p", 1e-9)
  expect_lt(max(abs(as.matrix(out[, -1]) - as.matrix(ref[, -1])) /
                  rep(scale, each = nrow(out))), 1e-4)
})

test_that("rodas5p's time derivative serves far from t = 0 as near it", {
  # Prothero and Robinson's stiff problem, y = cos(t - T), started at T:
  # shifted in time it is the same problem, and takes about the same steps
  # (a difference in t that grew with |t| spoilt f_t: 12 times the steps
  # at T = 1000, 150 at 1e5)
  pr_run <- function(T) {
    f <- function(t, y) -1e3 * (y - cos(t - T)) - sin(t - T)
    out <- dde(1, T + seq(0, 10, by = 0.5), f, method = "rodas5p", tol = 1e-8)
    expect_lt(max(abs(out$y1 - cos(out$time - T))), 1e-8)
    diagnostics(out)$accepted
  }
  near <- pr_run(0)
  for (T in c(1e3, 1e5)) expect_lt(pr_run(T), 5 * near, label = paste("steps at T =", T))
  # and a delay equation from t = 1e9, where that difference (15) read the
  # lag of 1 beyond the solution
  f <- function(t, y) c(-1000 * y[1] + y[2], -y[2] + 0.1 * pastvalue(t - 1)[1])
  go <- function(t0) as.matrix(dde(c(1, 1), t0 + 0:10, f, history = c(1, 1),
                                   method = "rodas5p", tol = 1e-8)[, -1])
  expect_lt(max(abs(go(1e9) - go(0))), 1e-6)
})

test_that("a rodas5p step that the rounding of t swallows moves nothing, as an explicit method's", {
  # at t = 1e15 a step shorter than 0.0625 is lost in t's rounding: the
  # run grows its steps past that, or says that it cannot (its matrix
  # 1/(h gamma) I - J was not finite, and the run ended on stages "not
  # finite even with the smallest step")
  g <- function(t, y) c(-y[1] + y[2], -y[2])
  t0 <- 1e15
  out <- dde(c(1, 1), t0 + 0:10, g, method = "rodas5p", tol = 1e-6)
  s <- out$time - t0
  # (the last row comes from the step that lands one rounding, 0.125,
  # short of the end)
  inside <- s < 10
  expect_lt(max(abs(out$y1[inside] - (1 + s[inside]) * exp(-s[inside]))), 1e-6)
  for (m in c("rodas5p", "dp5"))
    expect_error(dde(c(1, 1), t0 + 0:10, g, method = m, tol = 1e-8),
                 "step size too small.*lost in the rounding of t")
})
