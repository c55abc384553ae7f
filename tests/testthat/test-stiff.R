# The implicit method of dde(), method = "radau5" (Radau IIA of order 5),
# on stiff delay equations: accuracy against trusted references, its order,
# lags inside its steps, breakpoints, events, switches, tcrit, failures,
# continuation, the user's Jacobian; the stiffness test of the explicit
# methods and method = "auto".

lambda_run <- function(lambda, tol = 1e-7, ...)
  dde(c(y = 1), 0:10, lambda_model, parms = list(lambda = lambda),
      history = 1, method = "radau5", tol = tol, atol = tol, ...)

test_that("radau5 solves the lambda family to its tolerance in steps that do not grow with lambda", {
  steps <- c()
  for (key in names(lambda_ref)) {
    out <- lambda_run(as.numeric(key))
    expect_lt(max(abs(out$y - lambda_ref[[key]])), 5e-7)
    d <- diagnostics(out)
    steps[key] <- d$accepted
    expect_identical(names(d$implicit), c("jacobians", "factorisations", "solves"))
    # the Jacobian is kept across steps while the Newton iteration contracts
    expect_lt(d$implicit[["jacobians"]], d$accepted / 4)
  }
  expect_lt(max(steps) / min(steps), 2)
  # the whole family at 1e-3 and 1e-5 as well: the error follows tol
  for (tol in c(1e-3, 1e-5)) {
    out <- lambda_run(1e6, tol = tol)
    expect_lt(max(abs(out$y - lambda_ref[["1e6"]])), 5 * tol)
  }
  # an explicit method needs hundreds of times the steps at lambda = 1e4
  expect_warning(ex <- dde(c(y = 1), 0:10, lambda_model,
                           parms = list(lambda = 1e4), history = 1, tol = 1e-7,
                           atol = 1e-7), "looks stiff")
  expect_gt(diagnostics(ex)$accepted, 50 * steps[["1e4"]])
})

test_that("radau5's error on a smooth delay equation falls with the fifth power of the step", {
  # y' = -y(t - pi/2) with history sin t: the solution is sin t
  f <- function(t, y) -pastvalue(t - pi / 2)
  runs <- lapply(10^-(5:10), function(tol) {
    out <- dde(c(y = 0), c(0, 5, 10), f, history = sin, method = "radau5",
               tol = tol, atol = tol)
    c(steps = diagnostics(out)$accepted, error = abs(out$y[3] - sin(10)))
  })
  r <- as.data.frame(do.call(rbind, runs))
  order <- -coef(lm(log(error) ~ log(steps), data = r))[[2]]
  expect_gt(order, 4)
  expect_lt(order, 6.5)
  expect_lt(r$error[nrow(r)], 1e-10)
})

test_that("lags shorter than radau5's steps are read off the step being taken", {
  # a lag of 0.02 against steps of about 0.1 to 1: inside nearly every step
  f <- function(t, y, p) -p$lambda * (y - sin(t)) - 2 * pastvalue(t - 0.02)
  p <- list(lambda = 200)
  ref <- dde(c(y = 0), seq(0, 4, by = 0.5), f, parms = p, history = 0,
             method = "dp853", tol = 1e-12, atol = 1e-12)
  out <- dde(c(y = 0), seq(0, 4, by = 0.5), f, parms = p, history = 0,
             method = "radau5", tol = 1e-8, atol = 1e-8)
  expect_lt(max(abs(out$y - ref$y)), 1e-7)
  d <- diagnostics(out)
  expect_lt(d$accepted, diagnostics(ref)$accepted / 10)
  # the step length exceeds the lag: the lag fell inside the steps
  expect_gt(4 / d$accepted, 0.02)
})

test_that("radau5 follows a state-dependent lag, its Jacobian taken through the lag", {
  # Feldstein and Neves: y' = y(y - sqrt 2 + 1) / (2 sqrt t) on [1, 5],
  # y = 1 before 1; the solution is sqrt t up to 2, where the lagged time
  # crosses the start, and t/4 + 1/2 + (1 - sqrt 2 / 2) sqrt t after.
  exact <- function(t)
    ifelse(t <= 2, sqrt(t), t / 4 + 1 / 2 + (1 - sqrt(2) / 2) * sqrt(t))
  f <- function(t, y) pastvalue(y - sqrt(2) + 1) / (2 * sqrt(t))
  times <- seq(1, 5, by = 0.25)
  for (tol in c(1e-6, 1e-9)) {
    out <- dde(c(y = 1), times, f, history = 1, method = "radau5", tol = tol,
               atol = tol)
    expect_lt(max(abs(out$y - exact(times))), 20 * tol)
  }
})

test_that("radau5 lands on the breakpoints of lags found or declared", {
  found <- lambda_run(1e4, tol = 1e-6)
  declared <- lambda_run(1e4, tol = 1e-6, lags = 1)
  expect_identical(diagnostics(found)$lags, 1)
  expect_identical(diagnostics(declared)$lags, 1)
  for (out in list(found, declared))
    expect_lt(max(abs(out$y - lambda_ref[["1e4"]])), 5e-6)
})

test_that("events, tcrit and switches with maps work with radau5 as with the explicit methods", {
  lam <- 500
  # an event adds 1 at t = 1.5; y' = -lam (y - cos t) + y(t - 1)
  ev <- list(time = 1.5, func = function(t, y, parms) y + 1)
  times <- seq(0, 3, by = 0.25)
  ref <- dde(c(y = 1), times, lambda_model, parms = list(lambda = lam),
             history = 1, events = ev, method = "dp853", tol = 1e-12,
             atol = 1e-12)
  out <- dde(c(y = 1), times, lambda_model, parms = list(lambda = lam),
             history = 1, events = ev, method = "radau5", tol = 1e-8,
             atol = 1e-8)
  expect_identical(as.character(row_kind(out)), as.character(row_kind(ref)))
  expect_identical(out$time, ref$time)
  expect_lt(max(abs(out$y - ref$y)), 1e-7)
  expect_identical(diagnostics(out)$event_times, 1.5)

  # a forcing that jumps at t = 2, landed on with tcrit: closed form
  jump <- function(t, y) -lam * (y - (t >= 2))
  exact <- function(t) ifelse(t < 2, exp(-lam * t), 1 - exp(-lam * (t - 2)))
  tt <- c(0, 0.001, 0.01, 1.9, 2, 2.001, 2.01, 3)
  out <- dde(c(y = 1), tt, jump, tcrit = 2, method = "radau5", tol = 1e-8,
             atol = 1e-10)
  expect_lt(max(abs(out$y - exact(tt))), 1e-7)

  # a relaxation x' = -50 (x - u) towards u = 1; the switch 0.9 - x fires
  # at x = 0.9, t = log(10) / 50, and the map sends u to 0
  f <- function(t, y) c(-50 * (y[["x"]] - y[["u"]]), 0)
  sw <- function(t, y) 0.9 - y[["x"]]
  mp <- function(t, y, n) c(x = y[["x"]], u = 0)
  t_switch <- log(10) / 50
  out <- dde(c(x = 0, u = 1), c(0, 0.1, 0.2), f, switchfunc = sw, mapfunc = mp,
             method = "radau5", tol = 1e-9, atol = 1e-12)
  d <- diagnostics(out)
  expect_equal(d$switch_times, t_switch, tolerance = 1e-8)
  after <- function(t) 0.9 * exp(-50 * (t - t_switch))
  expect_equal(out$x[row_kind(out) == "requested"][-1], after(c(0.1, 0.2)),
               tolerance = 1e-6)
})

test_that("a failed radau5 run hands back its rows, and continuation goes to and from radau5", {
  broken <- function(t, y, parms) {
    if (t > 6.5) stop("the model broke")
    lambda_model(t, y, parms)
  }
  err <- tryCatch(dde(c(y = 1), 0:10, broken, parms = list(lambda = 1e4),
                      history = 1, method = "radau5", tol = 1e-7, atol = 1e-7),
                  dde_error = function(e) e)
  expect_s3_class(err, "dde_error")
  expect_match(conditionMessage(err), "func failed at t = 6.5")
  expect_identical(err$partial$time, 0:6 + 0)
  expect_lt(max(abs(err$partial$y - lambda_ref[["1e4"]][1:7])), 5e-7)

  # dp5 on the mild part, radau5 on, and back to dp5
  p <- list(lambda = 1e4)
  first <- suppressWarnings(
    dde(c(y = 1), 0:2, lambda_model, parms = p, history = 1, tol = 1e-7,
        atol = 1e-7))
  second <- dde_continue(first, 2:8, method = "radau5")
  expect_lt(max(abs(second$y - lambda_ref[["1e4"]][3:9])), 5e-7)
  expect_lt(diagnostics(second)$accepted, diagnostics(first)$accepted / 10)
  third <- suppressWarnings(dde_continue(second, 8:10, method = "dp853"))
  expect_lt(max(abs(third$y - lambda_ref[["1e4"]][9:11])), 5e-7)
  # a radau5 run carried on with radau5 is the run in one go, near enough
  a <- lambda_run(1e4)
  b <- dde_continue(a, 10:12)
  whole <- dde(c(y = 1), 0:12, lambda_model, parms = list(lambda = 1e4),
               history = 1, method = "radau5", tol = 1e-7, atol = 1e-7)
  expect_lt(max(abs(b$y - whole$y[11:13])), 5e-7)
})

# A chain of n cells: y_i' = k (y_{i-1} - 2 y_i + y_{i+1}) - y_i(t - 1), its
# Jacobian tridiagonal (the lag does not count: lagged values are held).
chain_n <- 8
chain <- function(t, y, parms) {
  z <- c(1, y, 0)
  parms$k * (z[-(1:2)] - 2 * y + z[seq_len(chain_n)]) - pastvalue(t - 1)
}
chain_jac <- function(t, y, parms) {
  J <- diag(-2 * parms$k, chain_n)
  J[cbind(2:chain_n, 1:(chain_n - 1))] <- parms$k
  J[cbind(1:(chain_n - 1), 2:chain_n)] <- parms$k
  J
}
# the same in deSolve's band layout: 3 rows, the diagonal in row bandup + 1
chain_band <- function(t, y, parms)
  rbind(c(0, rep(parms$k, chain_n - 1)), rep(-2 * parms$k, chain_n),
        c(rep(parms$k, chain_n - 1), 0))

test_that("jacfunc, full or banded, and the banded numerical Jacobian give the dense numerical one's run", {
  p <- list(k = 1e3)
  run <- function(...)
    dde(rep(0, chain_n), seq(0, 3, by = 0.5), chain, parms = p,
        history = rep(0, chain_n),
        method = "radau5", tol = 1e-8, atol = 1e-8, ...)
  numerical <- run()
  variants <- list(full = run(jacfunc = chain_jac),
                   bandusr = run(jacfunc = chain_band, bandup = 1, banddown = 1),
                   bandint = run(bandup = 1, banddown = 1),
                   two_args = run(jacfunc = function(t, y) chain_jac(t, y, p)))
  nd <- diagnostics(numerical)
  for (v in names(variants)) {
    out <- variants[[v]]
    expect_lt(max(abs(as.matrix(out[, -1]) - as.matrix(numerical[, -1]))),
              1e-7, label = v)
    d <- diagnostics(out)
    expect_gt(d$implicit[["jacobians"]], 0)
    # a Jacobian from jacfunc costs no evaluations of func; a banded
    # numerical one 3 instead of 8
    if (v == "bandint") {
      expect_lt(d$evaluations[["func"]], nd$evaluations[["func"]])
    } else {
      expect_equal(nd$evaluations[["func"]] - d$evaluations[["func"]],
                   chain_n * nd$implicit[["jacobians"]],
                   tolerance = 0.2 * chain_n * nd$implicit[["jacobians"]])
    }
  }
})

test_that("the Jacobian's arguments are checked with clear errors", {
  p <- list(k = 1e3)
  go <- function(...)
    dde(rep(0, chain_n), c(0, 1), chain, parms = p, history = rep(0, chain_n),
        ...)
  expect_error(go(jacfunc = chain_jac), "serves the implicit method")
  expect_error(go(method = "radau5", jacfunc = 1), "must be NULL or a function")
  expect_error(go(method = "radau5", jacfunc = function(t) 1),
               "jacfunc\\(t, y\\) or jacfunc\\(t, y, parms\\); it takes 1 argument")
  expect_error(go(method = "radau5", bandup = 1), "give both")
  expect_error(go(method = "radau5", bandup = 1, banddown = 8),
               "from 0 to 7")
  expect_error(go(method = "radau5", bandup = -1, banddown = 1),
               "bandup.*whole number")
  expect_error(go(method = "radau5", jacfunc = function(t, y) diag(3)),
               "numeric 8 x 8 matrix.*it returned a 3 x 3 matrix")
  expect_error(go(method = "radau5", jacfunc = function(t, y) matrix(NA, 8, 8)),
               "it returned a logical matrix")
  expect_error(go(method = "radau5", jacfunc = chain_jac, bandup = 1,
                  banddown = 1), "3 rows and 8 columns")
  expect_error(go(method = "radau5", jacfunc = function(t, y) "a"),
               "numeric 8 x 8 matrix")
  expect_error(go(method = "radau5", jacfunc = function(t, y) chain_jac(t, y, p) / 0),
               "not finite")
  expect_error(go(method = "radau6"), "\"radau5\", \"rodas5p\", \"bdf\", \"auto\"")
  # and the package stays usable
  expect_s3_class(go(method = "radau5", jacfunc = chain_jac), "dde")
})

test_that("dp5 and dp853 say once, with the time, that a problem looks stiff", {
  p <- list(lambda = 1e4)
  for (m in c("dp5", "dp853")) {
    w <- character()
    out <- withCallingHandlers(
      dde(c(y = 1), c(0, 1), lambda_model, parms = p, history = 1, method = m,
          tol = 1e-6),
      warning = function(cnd) {
        w <<- c(w, conditionMessage(cnd))
        invokeRestart("muffleWarning")
      })
    expect_length(w, 1L)
    expect_match(w, "^the problem looks stiff from t = [0-9.e-]+; method = \"radau5\" takes fewer steps$")
    t_stiff <- diagnostics(out)$stiff_from
    expect_true(t_stiff > 0 && t_stiff < 0.01)
    expect_match(w, format(t_stiff, digits = 6), fixed = TRUE)
  }
  # a problem that is not stiff says nothing
  expect_no_warning(out <- dde(c(y = 1), 0:10, lambda_model,
                               parms = list(lambda = 1), history = 1))
  expect_true(is.na(diagnostics(out)$stiff_from))
})

test_that("method = \"auto\" switches to radau5 where the problem turns stiff and back where it calms", {
  # lambda(t) rises from 1 to 1e4 at t = 3 and falls back at t = 6
  stiffening <- function(t, y) {
    lambda <- 1 + 1e4 / ((1 + exp(-20 * (t - 3))) * (1 + exp(20 * (t - 6))))
    -lambda * (y - cos(t)) + 0.5 * pastvalue(t - 1)
  }
  times <- seq(0, 12, by = 0.5)
  go <- function(method, tol = 1e-7)
    suppressWarnings(dde(c(y = 1), times, stiffening, history = 1,
                         method = method, tol = tol, atol = tol))
  ref <- go("radau5", 1e-11)
  auto <- go("auto")
  a <- diagnostics(auto)$auto
  expect_identical(a$switch_to, c("radau5", "dp5"))
  expect_gt(a$switch_times[1], 2.5)
  expect_lt(a$switch_times[1], 3.5)
  expect_gt(a$switch_times[2], 6)
  expect_equal(sum(a$steps), diagnostics(auto)$accepted)
  expect_gt(a$steps[["dp5"]], 50)
  expect_gt(a$steps[["radau5"]], 50)
  expect_lt(max(abs(auto$y - ref$y)), 5e-6)
  # far fewer steps than dp5 alone, and no stiffness warning of its own
  dp5 <- go("dp5")
  expect_lt(diagnostics(auto)$accepted, diagnostics(dp5)$accepted / 3)
  expect_no_warning(dde(c(y = 1), times, stiffening, history = 1,
                        method = "auto", tol = 1e-7, atol = 1e-7))
  # on a problem that never turns stiff, auto is dp5 step for step
  mild <- function(t, y) -(y - cos(t)) + 0.5 * pastvalue(t - 1)
  x <- dde(c(y = 1), times, mild, history = 1, method = "auto")
  y <- dde(c(y = 1), times, mild, history = 1, method = "dp5")
  expect_identical(x$y, y$y)
  expect_identical(diagnostics(x)$auto$switch_times, numeric(0))
  expect_null(diagnostics(y)$auto)
})

test_that("dde_sweep() runs radau5 and auto, with a Jacobian of each run's parms", {
  runs <- data.frame(lambda = c(1e2, 1e4, 1e6))
  jac <- function(t, y, parms) matrix(-parms$lambda, 1, 1)
  sw <- dde_sweep(parms = runs, y = c(y = 1), times = 0:10, func = lambda_model,
                  history = 1, method = "radau5", jacfunc = jac, tol = 1e-7,
                  atol = 1e-7, .combine = FALSE)
  for (k in seq_along(sw)) {
    key <- c("1e2", "1e4", "1e6")[k]
    expect_lt(max(abs(sw[[k]]$y - lambda_ref[[key]])), 5e-7)
    # the Jacobian came from jacfunc: no evaluations of func for it
    d <- diagnostics(sw[[k]])
    alone <- diagnostics(lambda_run(runs$lambda[k]))
    expect_lt(d$evaluations[["func"]], alone$evaluations[["func"]])
  }
  expect_error(dde_sweep(parms = runs, y = c(y = 1), times = 0:1,
                         func = lambda_model, history = 1, jacfunc = jac),
               "serves the implicit method")
  sa <- dde_sweep(parms = runs[2, , drop = FALSE], y = c(y = 1), times = 0:10,
                  func = lambda_model, history = 1, method = "auto",
                  tol = 1e-7, atol = 1e-7, .combine = FALSE)
  expect_identical(diagnostics(sa[[1]])$auto$switch_to, "radau5")
})

test_that("a compiled model takes radau5's and auto's steps as the same model in R", {
  skip_if_not(has_compiler(), "no C++ compiler")
  m <- dde_model("
    dydt[0] = -lambda * (y[0] - cos(t)) + pastvalue(t - 1, 0);
  ", parms = "lambda")
  for (meth in c("radau5", "auto")) {
    compiled <- dde(c(y = 1), 0:10, m, parms = c(lambda = 1e4), history = 1,
                    method = meth, tol = 1e-7, atol = 1e-7)
    in_r <- dde(c(y = 1), 0:10, lambda_model, parms = list(lambda = 1e4),
                history = 1, method = meth, tol = 1e-7, atol = 1e-7)
    expect_equal(compiled$y, in_r$y, tolerance = 1e-12)
    expect_identical(diagnostics(compiled)$accepted, diagnostics(in_r)$accepted)
  }
})
