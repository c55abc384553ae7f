#' Solve a delay differential equation
#'
#' Integrates the initial-value problem \eqn{y'(t) = f(t, y(t), y(t -
#' \tau), \dots)}{y'(t) = f(t, y(t), y(t - tau), ...)} from `times[1]` to
#' the last of `times`, with a right-hand side written in R. Lagged values
#' are read inside `func` with [pastvalue()] (and, for neutral equations,
#' [pastgradient()]). Discontinuities such as impacts or doses are handled
#' with a switch function, whose sign change ends a step exactly there, and
#' a map that gives the new state.
#'
#' @section The model functions:
#' * `func(t, y)` or `func(t, y, parms)` returns the derivative of `y` as a
#'   double vector of the same length (write `2` or `2.0`, not `2L`: an
#'   integer vector is refused), or `list(derivative, extras)`, where
#'   `extras` is a double vector of values to record alongside the state
#'   (named or not; unnamed ones become columns `extra1`, `extra2`, ...).
#'   Since `y` is named, write `c(total = y[[1]] + y[[2]])`: with `y[1]` the
#'   name would become `total.x`.
#'   The shape of the result may not change during the run. `y` carries the
#'   names of the initial state.
#' * `switchfunc(t, y)` or `switchfunc(t, y, parms)` returns one double per
#'   switch. Switch `n` fires when its value goes from positive to zero or
#'   below; the step is then shortened to end at the crossing, and
#' * `mapfunc(t, y, n)` or `mapfunc(t, y, n, parms)` returns the state just
#'   after switch `n` (counted from 1) fired at time `t`.
#'
#' A switch crosses only when it falls from above zero. The step after a
#' map starts from the switch values of the mapped state, so a state mapped
#' onto the switch surface (value exactly 0), such as a ball put back on the
#' floor, cannot fire again within that step. It therefore needs steps
#' shorter than the time to the next event: since steps never exceed `100 * dt`, choose `dt` accordingly
#' (the bouncing ball below uses `dt = 0.001`).
#'
#' `switchfunc` and `mapfunc` get `parms` when they take it, whatever the form
#' of `func`. Each function is evaluated once at the start time before the
#' integration begins, to learn the number of extra values and switches;
#' there [pastvalue()] and [pastgradient()] return the initial state for
#' times not covered by `history`.
#'
#' @section The method and its limits:
#' The integrator is an adaptive embedded Runge–Kutta pair of orders 2 and 3
#' (Bogacki–Shampine) with error control by `tol`, so it is meant for
#' non-stiff problems; stiff problems take many tiny steps. Lags are
#' interpolated from the last `hbsize` accepted steps: a delay reaching
#' further back than that raises an error suggesting a larger `hbsize`.
#' The solver keeps its state in the compiled code, so one problem is solved
#' at a time per R process: calling `dde()` from inside a model function is
#' refused. Run independent problems in separate processes to solve them in
#' parallel.
#'
#' @param y The initial state: a numeric vector (names optional, and used for
#'   the result's columns).
#' @param times The output times: increasing numbers; `times[1]` is the
#'   start and `times[length(times)]` the end of the integration.
#' @param func The right-hand side, `func(t, y)` or `func(t, y, parms)`;
#'   see "The model functions".
#' @param parms Anything, usually a list of parameters; passed to the model
#'   functions that take it. (An unevaluated call or symbol, such as
#'   `quote(a + b)`, would be evaluated on the way: put it in a list.)
#' @param switchfunc `NULL`, or the switch function
#'   `switchfunc(t, y[, parms])`.
#' @param mapfunc `NULL`, or the map applied at a switch,
#'   `mapfunc(t, y, n[, parms])`; needed when `switchfunc` is given.
#' @param tol The error tolerance of a step: a single positive number.
#' @param dt The size of the first step: a single positive finite number.
#'   Steps never grow beyond `100 * dt`, so `dt` also bounds the step size.
#' @param hbsize The number of past steps kept for [pastvalue()] and
#'   [pastgradient()]: a non-negative whole number (0 keeps none).
#' @param history What the state was before `times[1]`: `NULL` (lags before
#'   the start are then an error), a numeric vector with one value per
#'   state variable, or a function of `t` returning such a vector. A
#'   function may carry the exact derivative of the history as
#'   `attr(history, "gradient")`, a function of `t`; otherwise
#'   [pastgradient()] uses a central finite difference. See [pastvalue()].
#'
#' @return A data frame of class `c("dde", "data.frame")` with a column
#'   `time`, one column per state variable (named as in `y`, or `y1`, `y2`,
#'   ...) and one per extra value. There is one row per output time and, at
#'   every switch that fired, one row just before and one just after the map
#'   (both at the switch time). The diagnostics of the run, a list of
#'   `accepted` and `rejected` steps, model `evaluations`, `switch_times` and
#'   `switch_numbers`, are in `attr(, "diagnostics")` (also [diagnostics()]).
#'   There are [print][print.dde()], [summary][summary.dde()] and
#'   [plot][plot.dde()] methods; [as.data.frame()] gives a plain data frame.
#'
#' @seealso [pastvalue()], [plot.dde()], `vignette("morvenal")` for the
#'   classic models.
#' @examples
#' # Exponential decay (no delay): y' = -y
#' out <- dde(y = c(y = 1), times = seq(0, 2, by = 0.5),
#'            func = function(t, y) -y)
#' out
#'
#' # Mackey-Glass, history 0.5 before t = 0
#' mackey_glass <- function(t, y, parms) {
#'   lag <- pastvalue(t - parms$tau)
#'   parms$beta * lag / (1 + lag^parms$n) - parms$gamma * y
#' }
#' mg <- dde(y = c(x = 0.5), times = seq(0, 300, by = 0.5),
#'           func = mackey_glass,
#'           parms = list(beta = 0.2, gamma = 0.1, n = 10, tau = 17),
#'           history = 0.5)
#' summary(mg)
#' plot(mg)
#'
#' # A bouncing ball: a switch at height 0 and a map reversing the velocity
#' ball <- dde(y = c(height = 1, velocity = 0), times = seq(0, 3, by = 0.01),
#'             func = function(t, y) c(y[[2]], -9.81),
#'             switchfunc = function(t, y) y[1],
#'             mapfunc = function(t, y, n) c(0, -0.8 * y[2]),
#'             dt = 0.001)
#' diagnostics(ball)$switch_times
#' plot(ball)
#' @export
dde <- function(y, times, func, parms = NULL, switchfunc = NULL,
                mapfunc = NULL, tol = 1e-8, dt = 0.1, hbsize = 10000,
                history = NULL) {
  # The compiled solver runs one problem at a time.
  if (isTRUE(.Call(morvenal_state)$run_in_progress == 1L))
    stop("dde() cannot be called while another dde() run is in progress ",
         "(for example from inside a model function)", call. = FALSE)

  # --- argument checks, each naming its argument -------------------------
  if (missing(y)) stop("argument \u2018y\u2019 is missing: give the initial state",
                       call. = FALSE)
  if (missing(times)) stop("argument \u2018times\u2019 is missing: give the output ",
                           "times", call. = FALSE)
  if (missing(func)) stop("argument \u2018func\u2019 is missing: give the model ",
                          "function func(t, y) or func(t, y, parms)",
                          call. = FALSE)
  if (!is.function(func))
    stop("\u2018func\u2019 must be a function, func(t, y) or func(t, y, parms)",
         call. = FALSE)
  nf <- length(formals(func))
  if (nf != 2L && nf != 3L)
    stop("\u2018func\u2019 must be in the form func(t, y) or func(t, y, parms); it ",
         "takes ", nf, " argument", if (nf != 1L) "s", call. = FALSE)
  use_parms <- nf == 3L

  if (!is.numeric(y) || is.object(y))
    stop("\u2018y\u2019 must be a numeric vector (the initial state)", call. = FALSE)
  if (length(y) < 1L)
    stop("\u2018y\u2019 must have at least one element", call. = FALSE)
  if (!all(is.finite(y)))
    stop("\u2018y\u2019 must hold finite numbers (no NA, NaN or Inf)", call. = FALSE)
  if (!is.double(y) || !is.null(attributes(y))) {
    nm <- names(y)
    y <- as.double(y)
    names(y) <- nm
  }

  if (!is.numeric(times) || is.object(times))
    stop("\u2018times\u2019 must be a numeric vector of output times", call. = FALSE)
  if (anyNA(times))
    stop("\u2018times\u2019 must not contain NA", call. = FALSE)
  if (!all(is.finite(times)))
    stop("\u2018times\u2019 must hold finite numbers", call. = FALSE)
  if (length(times) < 2L)
    stop("\u2018times\u2019 must hold at least two times: the start and the end",
         call. = FALSE)
  if (is.unsorted(times, strictly = TRUE))
    stop("\u2018times\u2019 must be increasing", call. = FALSE)
  times <- as.double(times)

  if (!is_number(tol) || !(tol > 0) || !is.finite(tol))
    stop("\u2018tol\u2019 must be a single positive number", call. = FALSE)
  if (!is_number(dt) || !(dt > 0) || !is.finite(dt))
    stop("\u2018dt\u2019 must be a single positive finite number", call. = FALSE)
  if (!is_number(hbsize) || !is.finite(hbsize) || hbsize < 0 ||
      hbsize != round(hbsize) || hbsize > .Machine$integer.max)
    stop("\u2018hbsize\u2019 must be a single non-negative whole number",
         call. = FALSE)

  if (!is.null(switchfunc) && !is.function(switchfunc))
    stop("\u2018switchfunc\u2019 must be NULL or a function", call. = FALSE)
  if (!is.null(mapfunc) && !is.function(mapfunc))
    stop("\u2018mapfunc\u2019 must be NULL or a function", call. = FALSE)
  if (!is.null(switchfunc) && is.null(mapfunc))
    stop("\u2018mapfunc\u2019 is missing: it must be given when \u2018switchfunc\u2019 is, to ",
         "give the state after a switch", call. = FALSE)
  if (!is.null(switchfunc))
    switchfunc <- adapt_arity(switchfunc, "switchfunc",
                              "switchfunc(t, y) or switchfunc(t, y, parms)",
                              2L, use_parms, parms)
  if (!is.null(mapfunc))
    mapfunc <- adapt_arity(mapfunc, "mapfunc",
                           "mapfunc(t, y, n) or mapfunc(t, y, n, parms)",
                           3L, use_parms, parms)

  t0 <- times[1L]
  if (!is.null(history)) history <- check_history(history, t0, length(y))

  # --- the run -------------------------------------------------------------
  old <- set_history(history, t0, length(y))
  on.exit(restore_history(old), add = TRUE)
  settings <- c(tol, t0, times[length(times)], dt, hbsize)
  out <- .Call(startDDE, func, switchfunc, mapfunc, parent.frame(), y, parms,
               settings, times)
  run <- .Call(morvenal_last_run)

  new_dde(out, run, length(y), tol = tol, dt = dt, hbsize = hbsize)
}

is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && !is.object(x)
}

# Returns f, or a wrapper, so that it can be called with exactly the
# arguments startDDE gives it: `base` positional ones, plus parms when
# `use_parms`. A function with `...` takes either form as it is.
adapt_arity <- function(f, what, form, base, use_parms, parms) {
  args <- names(formals(f))
  if ("..." %in% args) return(f)
  n <- length(args)
  if (n != base && n != base + 1L)
    stop("\u2018", what, "\u2019 must be in the form ", form, "; it takes ", n,
         " argument", if (n != 1L) "s", call. = FALSE)
  wants_parms <- n == base + 1L
  if (wants_parms == use_parms) return(f)
  force(parms)
  if (base == 2L) {
    if (use_parms) function(t, y, parms) f(t, y)
    else function(t, y) f(t, y, parms)
  } else {
    if (use_parms) function(t, y, n, parms) f(t, y, n)
    else function(t, y, n) f(t, y, n, parms)
  }
}

# Checks a history and returns it ready for set_history().
check_history <- function(history, t0, n) {
  if (is.function(history)) {
    g <- attr(history, "gradient", exact = TRUE)
    if (!is.null(g) && !is.function(g))
      stop("\u2018history\u2019: attr(history, \"gradient\") must be a function of t",
           call. = FALSE)
    v <- tryCatch(history(t0), error = function(e)
      stop("\u2018history\u2019 failed at the start time t = ", format(t0), ": ",
           conditionMessage(e), call. = FALSE))
    if (!is.numeric(v) || length(v) != n)
      stop("\u2018history\u2019 must return a numeric vector of length ", n,
           " (one value per state variable); history(", format(t0),
           ") returned ", describe(v), call. = FALSE)
    return(history)
  }
  if (!is.numeric(history) || is.object(history))
    stop("\u2018history\u2019 must be NULL, a numeric vector of length ", n,
         " or a function of t", call. = FALSE)
  if (length(history) != n)
    stop("\u2018history\u2019 must have one value per state variable (", n, "), not ",
         length(history), call. = FALSE)
  if (!all(is.finite(history)))
    stop("\u2018history\u2019 must hold finite numbers", call. = FALSE)
  as.double(history)
}

describe <- function(v) {
  if (is.numeric(v)) paste0("a numeric vector of length ", length(v))
  else paste0("an object of class \"", class(v)[1L], "\"")
}

# Builds the result: the columns exactly as startDDE names them.
new_dde <- function(out, run, nvar, tol, dt, hbsize) {
  diagnostics <- list(
    accepted = run$accepted,
    rejected = run$rejected,
    evaluations = c(func = run$gradient_evaluations,
                    switchfunc = run$switch_evaluations,
                    mapfunc = run$map_evaluations),
    switch_times = run$switch_times,
    switch_numbers = run$switch_numbers,
    last_dt = run$dt,
    nvar = as.integer(nvar),
    nextra = as.integer(length(out) - 1L - nvar),
    tol = tol, dt = dt, hbsize = hbsize)
  structure(out, row.names = .set_row_names(length(out[[1L]])),
            class = c("dde", "data.frame"), diagnostics = diagnostics)
}
