# Compiled models in runs: dde(), dde_continue() and dde_sweep() with a
# dde_model() take the same steps and give the same rows as the same model
# written in R, for every method, with compiled or R switches, maps, events
# and histories beside them; failures inside the model's code come back as
# "dde_error" conditions with the rows so far, and leave the package usable.

# Models built once for the whole file, in a cache folder of its own.
run_cache <- tempfile("morvenal-run-cache-")
run_models <- new.env()
compiled <- function(name, ...) {
  if (is.null(run_models[[name]]))
    run_models[[name]] <- dde_model(..., cache = run_cache)
  run_models[[name]]
}

# The same run, step for step: the rows to 1e-12 and the work done.
expect_same_run <- function(a, b, info = NULL) {
  expect_identical(names(a), names(b), info = info)
  expect_identical(dim(a), dim(b), info = info)
  A <- as.matrix(as.data.frame(a))
  B <- as.matrix(as.data.frame(b))
  expect_lte(max(abs(A - B) / pmax(1, abs(B))), 1e-12)
  da <- attr(a, "diagnostics")
  db <- attr(b, "diagnostics")
  for (what in c("accepted", "rejected", "evaluations", "switch_times",
                 "switch_numbers", "event_times", "row_kind", "lags"))
    expect_identical(da[[what]], db[[what]], info = paste(info, what))
}

# Every method of the solver (a method added later is covered too).
methods <- solver_methods()

mackey_glass <- function() list(
  compiled = compiled("mg", "
    double lag = pastvalue(t - tau, 0);
    dydt[0] = beta * lag / (1 + pow(lag, n)) - gamma * y[0];
  ", parms = c("beta", "gamma", "n", "tau")),
  r = function(t, y, parms) {
    lag <- pastvalue(t - parms$tau)
    parms$beta * lag / (1 + lag^parms$n) - parms$gamma * y
  },
  y = c(x = 0.5), times = seq(0, 200, by = 0.5),
  parms = list(beta = 0.2, gamma = 0.1, n = 10, tau = 17),
  args = list(history = 0.5))

# Two variables, the whole lagged state at once, a lagged gradient (which
# reaches into a history function before the start), two extras.
two_variables <- function() list(
  compiled = compiled("two", "
    double lag[2];
    pastvalue(t - tau, lag);
    dydt[0] = -k * lag[1] + 0.1 * y[1];
    dydt[1] = 0.5 * pastgradient(t - 0.5 * tau, 0) - y[1] + lag[0];
    output[0] = lag[0];
    output[1] = k * y[0];
  ", parms = c("k", "tau"), outputs = c("lag1", "rate")),
  r = function(t, y, parms) {
    lag <- pastvalue(t - parms[["tau"]])
    list(c(-parms[["k"]] * lag[[2]] + 0.1 * y[[2]],
           0.5 * pastgradient(t - 0.5 * parms[["tau"]], which = 1L) -
             y[[2]] + lag[[1]]),
         lag1 = lag[[1]], rate = parms[["k"]] * y[[1]])
  },
  y = c(u = 1, v = 0), times = seq(0, 20, by = 0.25),
  parms = c(k = 1.3, tau = 1.1),
  args = list(history = function(t) c(cos(t), sin(t))))

# A lag that depends on the state, asked for once per variable, and a
# constant one: the steps land where the lagged time crosses the start
# (the breakpoints tell the requests apart by their order in a call).
state_dependent <- function() list(
  compiled = compiled("state-dependent", "
    const double s = t - 1 - 0.1 * (y[0] * y[0]);
    dydt[0] = -pastvalue(s, 0);
    dydt[1] = pastvalue(s, 1) - 0.5 * pastvalue(t - 0.3, 0);
  "),
  r = function(t, y) {
    s <- t - 1 - 0.1 * y[[1]]^2
    c(-pastvalue(s, which = 1L),
      pastvalue(s, which = 2L) - 0.5 * pastvalue(t - 0.3, which = 1L))
  },
  y = c(p = 1, q = 0.5), times = seq(0, 6, by = 0.25), parms = NULL,
  args = list(history = c(0.8, 0.2)))

# A ball falling on the floor, bouncing back with a lagged restitution
# loss; the second switch, on a lagged velocity, never fires.
ball_rhs <- "dydt[0] = y[1]; dydt[1] = -g;"
ball_switches <- "value[0] = y[0];\nvalue[1] = pastvalue(t - 0.1, 1) + 100;"
ball_r <- list(
  func = function(t, y, parms) c(y[[2]], -parms$g),
  switchfunc = function(t, y, parms) c(y[[1]], pastvalue(t - 0.1, which = 2L) + 100),
  mapfunc = function(t, y, n, parms) c(0, -parms$e * y[[2]]))
ball <- function(kind) {
  m <- switch(kind,
    all = compiled("ball", ball_rhs, parms = c("g", "e"),
                   switches = ball_switches,
                   map = "if (n == 0) { y_new[0] = 0; y_new[1] = -e * y[1]; }"),
    switches = compiled("ball-switches", ball_rhs, parms = c("g", "e"),
                        switches = ball_switches),
    none = compiled("ball-rhs", ball_rhs, parms = c("g", "e")))
  args <- list(history = c(1, 0))
  if (kind != "all") args$mapfunc <- ball_r$mapfunc
  if (kind == "none") args$switchfunc <- ball_r$switchfunc
  list(compiled = m, r = ball_r$func, y = c(h = 1, v = 0),
       times = seq(0, 3, by = 0.05), parms = list(g = 9.81, e = 0.8),
       args = args,
       r_args = list(history = c(1, 0), switchfunc = ball_r$switchfunc,
                     mapfunc = ball_r$mapfunc))
}

# Runs a case with its compiled and its R model.
run_both <- function(case, ...) {
  r_args <- if (is.null(case$r_args)) case$args else case$r_args
  list(
    compiled = do.call(dde, c(list(case$y, case$times, case$compiled,
                                   parms = case$parms), case$args, list(...))),
    r = do.call(dde, c(list(case$y, case$times, case$r, parms = case$parms),
                       r_args, list(...))))
}

test_that("a compiled model takes the same steps as the same model in R, for every method", {
  skip_if_no_compiler()
  dose <- list(data = data.frame(var = 1, time = c(0.8, 2.1), value = 0.3,
                                 method = "add"))
  cases <- list(
    "Mackey-Glass" = mackey_glass(),
    "two variables, extras, a history function" = two_variables(),
    "lags that depend on the state" = state_dependent(),
    "compiled switches and map" = ball("all"),
    "compiled switches, an R map" = ball("switches"),
    "R switches and map beside a compiled model" = ball("none"))
  events <- ball("all")
  events$args$events <- dose
  events$r_args$events <- dose
  cases[["events beside compiled switches"]] <- events
  for (name in names(cases))
    for (method in methods) {
      runs <- run_both(cases[[name]], method = method)
      expect_same_run(runs$compiled, runs$r, info = paste(name, method))
    }
  # The extras are named by `outputs`, and the bounces were found.
  runs <- run_both(cases[[2]])
  expect_identical(names(runs$compiled), c("time", "u", "v", "lag1", "rate"))
  expect_gt(length(diagnostics(run_both(ball("all"))$compiled)$switch_times), 3)
  expect_sound(next_run = TRUE)
})

test_that("dde_continue() carries a compiled run on, with new parameters too", {
  skip_if_no_compiler()
  case <- mackey_glass()
  whole <- run_both(case)
  for (form in c("compiled", "r")) {
    f <- case[[form]]
    first <- dde(case$y, seq(0, 100, by = 0.5), f, parms = case$parms,
                 history = 0.5)
    later <- dde_continue(first, seq(100, 200, by = 0.5))
    changed <- modifyList(case$parms, list(tau = 12))
    again <- dde(case$y, seq(0, 100, by = 0.5), f, parms = case$parms,
                 history = 0.5)
    faster <- dde_continue(again, seq(100, 150, by = 0.5), parms = changed)
    assign(paste0("later_", form), later)
    assign(paste0("faster_", form), faster)
  }
  expect_same_run(later_compiled, later_r)
  expect_same_run(faster_compiled, faster_r)
  expect_equal(later_compiled$x, whole$compiled$x[201:401], tolerance = 1e-6)
  # A compiled model carries on an R one, and the other way round.
  first <- dde(case$y, seq(0, 100, by = 0.5), case$r, parms = case$parms,
               history = 0.5)
  mixed <- dde_continue(first, seq(100, 200, by = 0.5), func = case$compiled)
  expect_same_run(mixed, later_r)
  expect_sound(next_run = TRUE)
})

test_that("dde_sweep() runs a compiled model, in this session and on workers", {
  skip_if_no_compiler()
  case <- mackey_glass()
  grid <- data.frame(beta = 0.2, gamma = 0.1, n = 10, tau = c(8, 13, 17))
  sweep <- function(f) dde_sweep(grid, y = case$y, times = seq(0, 100, by = 1),
                                 func = f, history = 0.5)
  expected <- sweep(case$r)
  expect_equal(sweep(case$compiled)$x, expected$x, tolerance = 1e-12)
  skip_on_cran()
  skip_if_not_installed("future")
  # (two workers also where this process sees one CPU)
  withr::local_options(parallelly.maxWorkers.localhost = c(Inf, Inf))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  on_workers <- sweep(case$compiled)
  expect_false(any(attr(on_workers, "runs")$failed))
  expect_equal(on_workers$x, expected$x, tolerance = 1e-12)
})

test_that("a failure inside compiled code is a dde_error with the rows so far", {
  skip_if_no_compiler()
  m <- compiled("failing", "
    if (mode == 7) return;
    dydt[0] = -y[0] + pastvalue(t - 1, 0);
    dydt[1] = 1;
    if (t > 2 && mode == 1) dydt[0] = pastvalue(t - 1, 3);
    if (t > 2 && mode == 2) dydt[0] = pastgradient(t - 1, -1);
    if (t > 2 && mode == 3) dydt[1] = NAN;
    if (t > 2 && mode == 4) morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"mode 4 stops here\");
    if (t > 2 && mode == 5) throw std::runtime_error(\"thrown from the body\");
    if (t > 2 && mode == 6) dydt[0] = pastvalue(t + 5, 0);
    if (t > 2 && mode == 9) dydt[0] = y[(int)mode - 6];
    if (t > 2 && mode == 10) { dydt[0] = pastvalue(t - 1, 3); morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"second\"); }
    if (t > 2 && mode == 11) { morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"mode 11 fails first\"); dydt[1] = pastvalue(-123.5, 1); }
  ", parms = "mode", includes = "#include <stdexcept>",
  switches = "value[0] = 1; if (t > 2 && mode == 8) value[0] = pastvalue(t - 1, 2);",
  map = "y_new[0] = 0;")
  cases <- list(
    list(1, "^func failed at t = 2[.0-9]*: pastvalue\\(\\): variable 3 is out of range: the model has 2 state variables, numbered from 0 to 1 \\(variables are counted from 0\\)"),
    list(2, "^func failed at t = 2[.0-9]*: pastgradient\\(\\): variable -1 is out of range"),
    list(3, "^func returned NaN as the derivative of variable 2 \\(b\\) at t = 2"),
    list(4, "^func failed at t = 2[.0-9]*: mode 4 stops here"),
    list(5, "^func failed at t = 2[.0-9]*: thrown from the body"),
    list(6, "pastvalue\\(\\): t = 7[.0-9]* is in the future"),
    list(8, "^switchfunc failed at t = [23][.0-9]*: pastvalue\\(\\): variable 2 is out of range"),
    list(9, "^func failed at t = 2[.0-9]*: y\\[3\\] is out of range: y has 2 elements, y\\[0\\] to y\\[1\\] \\(counted from 0\\)"),
    # the first of two failures in one call
    list(10, "^func failed at t = 2[.0-9]*: pastvalue\\(\\): variable 3 is out of range: the model has 2 state variables, numbered from 0 to 1 \\(variables are counted from 0\\) \\(the run"))
  for (case in cases) {
    e <- tryCatch(dde(c(a = 1, b = 0), seq(0, 4, by = 0.5), m,
                      parms = c(mode = case[[1]]), history = c(1, 0)),
                  error = identity)
    expect_s3_class(e, "dde_error")
    expect_match(conditionMessage(e), case[[2]])
    expect_match(conditionMessage(e), "\\(the run had reached t = 2\\)$")
    expect_identical(e$partial$time, seq(0, 2, by = 0.5), info = case[[2]])
    expect_sound(next_run = TRUE)
  }
  # After a failure the accessors answer NaN at once: the history is not
  # asked for the lag that follows it.
  asked <- c()
  e <- tryCatch(dde(c(a = 1, b = 0), seq(0, 4, by = 0.5), m,
                    parms = c(mode = 11),
                    history = function(t) { asked <<- c(asked, t); c(1, 0) }),
                error = identity)
  expect_match(conditionMessage(e), "^func failed at t = 2[.0-9]*: mode 11 fails first")
  expect_gt(length(asked), 0)
  expect_false(-123.5 %in% asked)
  # An early return leaves the rest of dydt unset, which the probe finds.
  e <- tryCatch(dde(c(a = 1, b = 0), 0:4, m, parms = c(mode = 7),
                    history = c(1, 0)), error = identity)
  expect_match(conditionMessage(e),
               "^func returned NaN as the derivative of variable 1 \\(a\\) at t = 0")
  expect_null(e$partial)
  # A parameter parms lacks: before the run, no rows.
  for (parms in list(NULL, c(other = 1), list(mode = "1"), c(mode = NA),
                     c(mode = NaN), list(mode = NA_real_))) {
    e <- tryCatch(dde(c(a = 1, b = 0), 0:4, m, parms = parms), error = identity)
    expect_s3_class(e, "dde_error")
    expect_match(conditionMessage(e), paste0(
      "the compiled model reads 'mode'|parms\\$mode must be one number|",
      "^parms\\$mode is (NA|NaN): the compiled model reads it as a number"))
    expect_false(grepl("func", conditionMessage(e)))
    expect_null(e$partial)
  }
  expect_sound(next_run = TRUE)
})

test_that("a state the compiled model does not fit is refused before the run", {
  skip_if_no_compiler()
  reads_y1 <- compiled("reads y1", "dydt[0] = -y[1]; dydt[1] = 0; // not y[9]")
  writes_d2 <- compiled("writes dydt2", "dydt[0] = 0; dydt[1] = 0; dydt[2] = 0;")
  maps_3 <- compiled("maps y_new3", "dydt[0] = -1;", switches = "value[0] = y[0];",
                     map = "y_new[3] = 1;")
  with_x <- compiled("output x", "dydt[0] = -y[0]; output[0] = 2 * y[0];",
                     outputs = "x")
  cases <- list(
    list(reads_y1, c(a = 1), "the compiled model uses y[1], but the state has 1 variable (y[0] only)"),
    list(writes_d2, c(a = 1, b = 2), "the compiled model uses dydt[2], but the state has 2 variables (y[0] to y[1])"),
    list(maps_3, 1:3, "the compiled model uses y_new[3], but the state has 3 variables (y[0] to y[2])"),
    list(with_x, c(x = 1), "the compiled model's output 'x' takes the name of a state variable"),
    list(with_x, c(b = 1, x = 2), "the compiled model's output 'x' takes the name of a state variable"))
  for (case in cases) {
    e <- tryCatch(dde(case[[2]], c(0, 1), case[[1]]), error = identity)
    expect_s3_class(e, "dde_error")
    expect_true(startsWith(conditionMessage(e), case[[3]]), info = conditionMessage(e))
    expect_null(e$partial)
  }
  # Unnamed variables are the columns y1, y2, ...
  y1 <- compiled("output y1", "dydt[0] = -y[0]; output[0] = 1;", outputs = "y1")
  expect_error(dde(1, c(0, 1), y1), "output 'y1' takes the name of a state variable",
               fixed = TRUE)
  expect_named(as.data.frame(dde(c(a = 1), c(0, 1), y1)), c("time", "a", "y1"))
  # The state the indices fit runs (an index in a comment counts for nothing).
  out <- dde(c(a = 1, b = 2), c(0, 1), reads_y1)
  expect_equal(out$a, c(1, -1))
  expect_named(as.data.frame(dde(c(a = 1), c(0, 1), with_x)), c("time", "a", "x"))
  expect_sound(next_run = TRUE)
})

test_that("a lag a compiled model cannot have fails as it fails for an R model", {
  skip_if_no_compiler()
  m <- compiled("lagged", "dydt[0] = -pastvalue(t - tau, 0);", parms = "tau")
  r <- function(t, y, parms) -pastvalue(t - parms[["tau"]])
  broken <- function(t) if (t < -10) stop("no history before -10") else 1
  long <- function(t) if (t < -10) c(1, 2) else 1
  cases <- list(
    # The lag reaches past what the history keeps (a long message, whole).
    list(list(history = 1, hbsize = 2), 50, "lag too large: at t = 50 .*give hbsize = [0-9]+ or more"),
    # Before the start without a history.
    list(list(), 1, "t = -1 is before the start of the run \\(t = 0\\) and no history was given"),
    # An R history function failing, or giving the wrong length, when the
    # compiled model asks it.
    list(list(history = broken), 15, "no history before -10"),
    list(list(history = long), 15, "the history must return a numeric vector of length 1; at t = -15 it returned a double vector of length 2"))
  for (case in cases) {
    run <- function(f) tryCatch(
      do.call(dde, c(list(c(x = 1), seq(0, 300, by = 1), f,
                          parms = c(tau = case[[2]])), case[[1]])),
      error = identity)
    a <- run(m)
    b <- run(r)
    expect_s3_class(a, "dde_error")
    expect_match(conditionMessage(a), case[[3]])
    expect_identical(conditionMessage(a), conditionMessage(b))
    expect_identical(a$partial$time, b$partial$time)
    expect_sound(next_run = TRUE)
  }
})

test_that("a model from a shared library runs in dde(), its lags asked with and without the context", {
  skip_if_no_compiler()
  skip_on_cran()
  lib <- shlib_fixture("decay", c(
    "#include <morvenal/model.h>",
    "/* y_i' = -k y_i(t - 1); the output is variable 0's lagged gradient,",
    "   asked for without the context. */",
    "int decay(double t, const double *y, double *dydt, double *output,",
    "          const double *parms, morvenal_context *ctx) {",
    "    (void)y;",
    "    for (int i = 0; i < ctx->n_state; i++)",
    "        dydt[i] = -parms[0] * morvenal_pastvalue(ctx, t - 1, i);",
    "    output[0] = morvenal_lag_gradient(t - 1, 0);",
    "    return ctx->status;",
    "}",
    "int decay_abi(void) { return MORVENAL_ABI_VERSION; }"))
  expect_true(file.exists(lib), info = attr(lib, "log"))
  m <- dde_model(symbol = "decay", dll = lib, parms = "k", outputs = "g")
  r <- function(t, y, parms)
    list(-parms[["k"]] * pastvalue(t - 1), g = pastgradient(t - 1)[[1]])
  for (method in methods) {
    args <- list(c(a = 1, b = 2), seq(0, 10, by = 0.1), parms = c(k = 0.9),
                 history = c(1, 2), method = method)
    expect_same_run(do.call(dde, c(args[1:2], list(m), args[-(1:2)])),
                    do.call(dde, c(args[1:2], list(r), args[-(1:2)])),
                    info = method)
  }
})

test_that("parms as a list is read as the same numbers, or refused as model_parms() refuses it", {
  skip_if_no_compiler()
  m <- compiled("list-parms", "dydt[0] = -k * pastvalue(t - tau, 0) + s;",
                parms = c("k", "tau", "s"))
  run <- function(parms) dde(c(y = 1), seq(0, 4, by = 0.5), m, parms = parms,
                             history = 1)
  ref <- run(c(k = 0.9, tau = 0.6, s = 0.3))
  # The same numbers in other forms: the rows are the same, bit for bit.
  for (parms in list(list(k = 0.9, tau = 0.6, s = 0.3),
                     list(s = 0.3, extra = "unused", tau = 0.6, k = 0.9),
                     list(k = 0.9, tau = 0.6, s = 0.3, k = 5),  # the first k
                     list(k = c(a = 0.9), tau = 0.6, s = 0.3),  # a name, no class
                     list(k = 0.9, tau = 0.6, s = 3L / 10L),
                     list(k = 0.9, tau = matrix(0.6), s = 0.3)))
    expect_identical(unclass(run(parms))[-1L], unclass(ref)[-1L])
  # Not plain numbers: refused with model_parms()'s messages.
  cases <- list(
    list(list(k = TRUE, tau = 0.6, s = 0.3), "parms\\$k must be one number .*logical"),
    list(list(k = factor("a"), tau = 0.6, s = 0.3), "parms\\$k must be one number .*factor"),
    list(list(k = NA_real_, tau = 0.6, s = 0.3), "parms\\$k is NA"),
    list(list(k = 0.9, tau = 0.6), "parms has no value for 's'"),
    list(list(k = 0.9, tau = list(0.6), s = 0.3), "parms\\$tau must be one number .*list"),
    list(list(k = 0.9, tau = as.Date("2020-01-01"), s = 0.3), "parms\\$tau must be one number .*Date"))
  for (case in cases) expect_error(run(case[[1]]), case[[2]])
})
