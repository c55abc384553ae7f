# Forward sensitivities: the derivatives S = dy/dp of the solution with
# respect to chosen parameters (elements of parms, lags among them, and
# initial values), solved beside the state as one augmented run of n (1 + p)
# variables, y followed by the columns of S. The solver's own error test
# then covers S as it covers y: every component of S is held to the same
# tol relative to its own size (and to its change over the step), with
# atol of variable i divided by the size of parameter j as its floor.
#
# The variational equation of a delay equation y' = f(t, y, y(t - tau), p),
#   S' = f_y S + f_z (S(t - tau) - y'(t - tau) dtau/dp) + f_p,
# is never written out: for an R model its right-hand side is the central
# directional difference of func along (S_j, e_j) in (y, p), evaluated with
# lagged values y(T) + h S_j(T) (pastvalue() answers so while a direction is
# evaluated, see sens_lag()), and a lag that moves with the parameter moves
# the time the model asks for, which supplies the y'(t - tau) term; for a
# compiled model it is the model's own code evaluated over dual numbers
# (sensitivity-model.R). A reset of the state changes S too: an event at a
# given time maps S by the event's derivative, and a switch at a time that
# moves with the parameters adds the jump of the derivative times the
# derivative of that time (sens_map()).

# The view of pastvalue() and pastgradient() while the augmented model
# evaluates the user's model: NULL outside, else an environment with the
# sizes (n, p), the direction being evaluated (0: the base evaluation) and
# its step h, and the base evaluation's lookups, numbered in the order they
# were asked for, which the directional evaluations reuse.
.sens <- new.env(parent = emptyenv())
.sens$view <- NULL

# The error test holds each sensitivity to tol relative to this many times
# its largest size so far in the run (besides its own size and change): a
# weighted norm in which a sensitivity errs by about as much as the state
# does relative to its size. (With 1 the runs took 1.4 to 1.6 times the
# steps of the plain run on Hutchinson's and Mackey and Glass's equations,
# for no gain of accuracy at tol = 1e-8; with 10, 1.1 times.)
sens_scale_factor <- 10

# The cube root of the rounding unit: the relative step of a central
# difference, whose error is then of the order of 1e-11.
sens_delta <- .Machine$double.eps^(1 / 3)

#' Forward sensitivities of a run
#'
#' `dde(..., sensitivity = )` solves, beside the state, the derivatives of
#' the solution with respect to chosen parameters: elements of `parms`
#' (lags included) and initial values, written `"y0:x"` for the initial
#' value of variable `x` (or `"y0:2"`, by number). `sensitivities(out)`
#' returns them as an array of times x variables x parameters, one time per
#' row of `out`; `as.data.frame()` gives the long form (columns `time`,
#' `variable`, `parameter`, `value`).
#'
#' @section How they are computed:
#' The derivatives obey the variational equation \deqn{S' = f_y S + \sum_k
#' f_{z_k} \left(S(t - \tau_k) - y'(t - \tau_k) \frac{\partial
#' \tau_k}{\partial p}\right) + f_p}{S' = f_y S + sum_k f_zk (S(t - tau_k) -
#' y'(t - tau_k) dtau_k/dp) + f_p} and are integrated with the state, as one
#' run of `n (1 + p)` variables, by the method asked for. The error test
#' covers them as it covers the state, in a weighted norm: each component
#' of `S` may err in a step by `tol` times its own size plus its change
#' over the step (the test of [dde()] on every variable) plus ten times its
#' largest size so far in the run, with `atol[i] / |p_j|` as a further
#' floor; a step that errs by more is rejected. A sensitivity passing
#' through zero so keeps the accuracy of its scale, and errs relative to
#' that scale by about as much as the state does relative to its own. The
#' run takes at least the steps of the plain run, and some more where the
#' sensitivities change faster than the state (about 1.1 times as many on
#' Hutchinson's and Mackey and Glass's equations).
#'
#' For an R `func` the right-hand side of the variational equation is a
#' central directional difference of `func` along each parameter's
#' direction (2 p + 1 calls of `func` per evaluation), with a relative step
#' of about 6e-6, so that its error is of the order of 1e-11 of the
#' derivative's size: while a direction is evaluated, [pastvalue()] and
#' [pastgradient()] answer \eqn{y(T) + h S_j(T)}{y(T) + h S_j(T)} for the
#' time `T` the model asks for, and a lag that depends on the parameter
#' (`pastvalue(t - parms$tau)`) moves `T`, which gives the term in
#' \eqn{y'(t - \tau)}{y'(t - tau)}. For a model compiled by [dde_model()]
#' the derivatives come from the model's own code run over dual numbers
#' (a second library, built once per model and number of parameters, in
#' which `double` in the bodies stands for a number that carries its
#' derivatives): exact, and at the cost of a few plain evaluations.
#'
#' Events at given times map the sensitivities through the derivative of
#' the change (`"add"` leaves them, `"mult"` scales them, `"replace"` zeroes
#' them, and a function's derivative is taken by differences). Where a
#' switch fires, at a time \eqn{t^*}{t*} that itself depends on the
#' parameters, the sensitivities jump by \deqn{S^+ = M_y S^- + M_p +
#' (\dot M - f^+) \frac{dt^*}{dp}, \quad \frac{dt^*}{dp} = -\frac{g_y S^- +
#' g_p}{\dot g}}{S+ = M_y S- + M_p + (dM/dt - f+) dt*/dp, dt*/dp = -(g_y S- +
#' g_p) / (dg/dt)} where `g` is the switch function, `M` the map and
#' \eqn{f^+}{f+} the derivative just after the switch.
#'
#' Where the state jumps at a time `d` (at the start, when the history ends
#' elsewhere than the initial state, or at an event) and a lag later reads
#' back across `d`, the solution's derivative jumps at the time
#' \eqn{t^*}{t*} where the lagged time \eqn{T(t)}{T(t)} passes `d`
#' (\eqn{t^* = d + \tau}{t* = d + tau} for a constant lag). The state is
#' continuous there, but \eqn{t^*}{t*} moves with a parameter that moves the
#' lag, and the sensitivities jump by \deqn{S^+ - S^- = -(f^+ - f^-)
#' \frac{dt^*}{dp}, \quad \frac{dt^*}{dp} = -\frac{\partial T / \partial p}{dT/dt}}{S+ - S- = -(f+ - f-) dt*/dp,
#' dt*/dp = -(dT/dp) / (dT/dt)} with \eqn{f^+ - f^-}{f+ - f-} the jump of the
#' derivative (taken from the model on either side of `d`, one lagged
#' request at a time), \eqn{\partial T / \partial p}{dT/dp} the derivative
#' of the lagged time (the state moving with `S` for a lag that depends on
#' it) and \eqn{dT/dt}{dT/dt} its rate along the solution arriving at
#' \eqn{t^*}{t*}. The solver lands on these times already (the breakpoints
#' of constant lags, the crossings of lags that vary) and adds the jump
#' there; at the later images (\eqn{d + 2\tau}{d + 2 tau}, ...) a higher
#' derivative jumps, and the sensitivities stay continuous. A row requested
#' at \eqn{t^*}{t*} itself holds the sensitivities from the left.
#'
#' @section Limits:
#' The history before the start does not depend on the parameters (unless
#' it is given as a function of `(t, parms)`, whose derivatives are then
#' taken by differences); an initial value as a parameter moves the state
#' at the start only. Where a lag reads back across the reset of a switch
#' (whose time moves with the parameters), the jump of the sensitivities
#' at the switch time plus the lag is not added: a run with switches that
#' fired and a model that reads lags warns so. With a compiled
#' model, `pastgradient()` at a time that moves with a parameter (a neutral
#' equation whose lag is a parameter) is refused, and so are R switch
#' functions and maps beside it; the accessors through the context
#' (`morvenal_pastvalue(ctx, ...)`) would carry no derivatives, so a model
#' that uses them is refused too, as is a model given by `symbol`.
#'
#' @param x A result of `dde(..., sensitivity = )`.
#' @param ... Ignored.
#' @return `sensitivities()`: an array of class `"dde_sensitivities"` with
#'   dimensions time, variable and parameter, its times in `attr(, "time")`.
#' @seealso [dde()], [dde_fit()]
#' @examples
#' hutchinson <- function(t, y, p) {
#'   p$r * y * (1 - pastvalue(t - p$tau) / p$K)
#' }
#' out <- dde(c(N = 0.5), seq(0, 20, by = 0.5), hutchinson,
#'            parms = list(r = 1.2, K = 2, tau = 1), history = 0.5,
#'            sensitivity = c("r", "tau", "y0:N"))
#' s <- sensitivities(out)
#' dim(s)
#' head(as.data.frame(s))
#' @concept fitting
#' @export
sensitivities <- function(x) {
  s <- attr(x, "sensitivities", exact = TRUE)
  if (is.null(s))
    stop("\u2018x\u2019 has no sensitivities: run dde(..., sensitivity = ",
         "c(\"name\", ...)) to compute them", call. = FALSE)
  s
}

#' @rdname sensitivities
#' @param row.names,optional Ignored (for the generic).
#' @export
as.data.frame.dde_sensitivities <- function(x, row.names = NULL,
                                            optional = FALSE, ...) {
  d <- dim(x)
  dn <- dimnames(x)
  data.frame(time = rep(attr(x, "time"), times = d[2L] * d[3L]),
             variable = rep(rep(dn[[2L]], each = d[1L]), times = d[3L]),
             parameter = rep(dn[[3L]], each = d[1L] * d[2L]),
             value = as.vector(unclass(x)), stringsAsFactors = FALSE)
}

#' @export
print.dde_sensitivities <- function(x, ...) {
  d <- dim(x)
  dn <- dimnames(x)
  cat(sprintf("<dde_sensitivities> %d times x %d variables x %d parameters\n",
              d[1L], d[2L], d[3L]))
  cat("  variables: ", paste(dn[[2L]], collapse = ", "), "\n")
  cat("  parameters:", paste(dn[[3L]], collapse = ", "), "\n")
  cat("  (as.data.frame() gives the long form; x[, i, j] one series)\n")
  invisible(x)
}

#' @export
`[.dde_sensitivities` <- function(x, ...) {
  unclass(x)[...]
}

# ---------------------------------------------------------------------------
# The parameters
# ---------------------------------------------------------------------------

# The parameters named in `sensitivity`: a list of records with the name,
# the kind ("parm": an element of parms; "y0": an initial value), the
# value, and the index of the variable (y0) or NA.
sens_parameters <- function(sensitivity, y, parms) {
  if (!is.character(sensitivity) || !length(sensitivity) ||
      anyNA(sensitivity) || any(!nzchar(sensitivity)))
    stop("\u2018sensitivity\u2019 must name the parameters: elements of parms ",
         "(\"beta\") or initial values (\"y0:x\")", call. = FALSE)
  if (anyDuplicated(sensitivity))
    stop("\u2018sensitivity\u2019 names ", sensitivity[duplicated(sensitivity)][1L],
         " twice", call. = FALSE)
  ynames <- state_names(y)
  lapply(sensitivity, function(name) {
    if (startsWith(name, "y0:")) {
      v <- substring(name, 4L)
      i <- match(v, names(y))
      if (is.na(i) && grepl("^[0-9]+$", v)) i <- as.integer(v)
      if (is.na(i) || i < 1L || i > length(y))
        stop("\u2018sensitivity\u2019: ", name, " names no state variable ",
             "(the state has ", paste(ynames, collapse = ", "), ")",
             call. = FALSE)
      return(list(name = paste0("y0:", ynames[i]), kind = "y0",
                  value = y[[i]], index = i))
    }
    v <- if ((is.list(parms) || is.numeric(parms)) && name %in% names(parms))
      parms[[name]] else NULL
    if (is.null(v))
      stop("\u2018sensitivity\u2019: parms has no element ", name,
           if (!is.null(names(parms))) paste0(" (it has ",
             paste(names(parms), collapse = ", "), ")"),
           "; name elements of parms, or initial values as \"y0:x\"",
           call. = FALSE)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v))
      stop("\u2018sensitivity\u2019: parms$", name, " must be one finite number ",
           "to take derivatives with respect to it", call. = FALSE)
    list(name = name, kind = "parm", value = as.double(v), index = NA_integer_)
  })
}

state_names <- function(y)
  if (is.null(names(y))) paste0("y", seq_along(y)) else names(y)

# parms with element `name` set to `value`, keeping its form.
set_parm <- function(parms, name, value) {
  if (is.list(parms)) parms[[name]] <- value else parms[[name]] <- value
  parms
}

# The size of a parameter, against which its steps and its floor are set.
parm_scale <- function(v) if (is.finite(v) && v != 0) abs(v) else 1

# ---------------------------------------------------------------------------
# Lagged values while a direction is evaluated
# ---------------------------------------------------------------------------

# pastvalue() and pastgradient() inside the augmented model. The base
# evaluation asks the solver for y and every column of S at the times the
# model asks for, and keeps them; direction j's evaluations answer the
# request of the same place from what was kept: y + h S_j at the base time
# T0, plus (T - T0) y'(T0) when the model asked for another time T (a lag
# that moves with the parameter, or with the state), whose central
# difference is then exactly S_j(T0) + y'(T0) dT/dp. So the solver sees the
# base times only, and its breakpoints are those of the plain run. A
# request that does not match the base one of its place (a model that asks
# for other things in another direction) is answered at its own time.
sens_lag <- function(t, which, gradient) {
  v <- .sens$view
  if (!is.null(v$phase)) return(jump_lag(v, t, which, gradient))
  n <- v$n
  j <- v$direction
  if (j > 0L && is.null(which) && length(t) == 1L && !gradient) {
    # The common request (the whole state at one time) of a direction,
    # answered from the base one of its place.
    k <- v$count + 1L
    kept <- if (k <= length(v$kept)) v$kept[[k]]
    if (!is.null(kept) && kept$whole && !kept$gradient && length(kept$t) == 1L) {
      v$count <- k
      a <- kept$a
      out <- a[seq_len(n)] + v$h * a[n * j + seq_len(n)]
      if (t != kept$t) {
        if (is.null(kept$slope)) {
          kept$slope <- .Call(morvenal_lag, kept$t, v$all, TRUE)
          v$kept[[k]] <- kept
        }
        out <- out + (t - kept$t) * kept$slope
      }
      return(out)
    }
  }
  idx <- if (is.null(which)) v$all else sens_which(which, n, v$names)
  if (is.null(idx)) return(.Call(morvenal_lag, t, which, gradient))
  k <- v$count <- v$count + 1L
  p <- v$p
  several <- length(t) > 1L
  if (v$direction == 0L) {
    all <- if (is.null(which)) v$all_aug
           else c(idx, n + as.vector(outer(idx, (seq_len(p) - 1L) * n, "+")))
    a <- .Call(morvenal_lag, t, all, gradient)
    v$kept[[k]] <- list(t = t, idx = idx, gradient = gradient, a = a,
                        slope = NULL, whole = is.null(which))
    m <- length(idx)
    out <- if (several) a[, seq_len(m), drop = FALSE] else a[seq_len(m)]
    return(sens_named(out, which, several))
  }
  j <- v$direction
  h <- v$h
  m <- length(idx)
  cols <- m * j + seq_len(m)
  kept <- if (k <= length(v$kept)) v$kept[[k]]
  if (is.null(kept) || !identical(kept$idx, idx) ||
      kept$gradient != gradient || length(kept$t) != length(t)) {
    a <- .Call(morvenal_lag, t, c(idx, n * j + idx), gradient)
    out <- if (several) a[, seq_len(m), drop = FALSE] + h * a[, m + seq_len(m), drop = FALSE]
           else a[seq_len(m)] + h * a[m + seq_len(m)]
    return(sens_named(out, which, several))
  }
  a <- kept$a
  out <- if (several) a[, seq_len(m), drop = FALSE] + h * a[, cols, drop = FALSE]
         else a[seq_len(m)] + h * a[cols]
  shift <- t - kept$t
  if (any(shift != 0)) {
    if (gradient) {
      # (the second derivative is not at hand: the request at its own time)
      a <- .Call(morvenal_lag, t, c(idx, n * j + idx), TRUE)
      out <- if (several) a[, seq_len(m), drop = FALSE] + h * a[, m + seq_len(m), drop = FALSE]
             else a[seq_len(m)] + h * a[m + seq_len(m)]
    } else {
      if (is.null(kept$slope)) {
        kept$slope <- .Call(morvenal_lag, kept$t, idx, TRUE)
        v$kept[[k]] <- kept
      }
      out <- out + shift * kept$slope
    }
  }
  sens_named(out, which, several)
}

# The variables `which` asks for as indices 1..n, or NULL when it is not a
# plain choice of them (the solver's own call then says what is wrong).
sens_which <- function(which, n, names) {
  if (is.null(which)) return(seq_len(n))
  if (is.character(which)) {
    i <- match(which, names)
  } else if (is.numeric(which) && !is.object(which)) {
    i <- as.integer(which)
    if (any(i != which)) return(NULL)
  } else {
    return(NULL)
  }
  if (!length(i) || anyNA(i) || any(i < 1L | i > n)) return(NULL)
  i
}

sens_named <- function(out, which, several) {
  if (is.character(which)) {
    if (several) colnames(out) <- which else names(out) <- which
  } else if (several) {
    colnames(out) <- NULL
  } else {
    names(out) <- NULL
  }
  out
}

# Evaluates f() with pastvalue() answering for direction j (0: the base
# evaluation) with step h; the view as it was is restored on the way out.
sens_in_view <- function(v, j, h, f) {
  v$direction <- j
  v$h <- h
  v$count <- 0L
  f()
}

sens_view <- function(n, p, names) {
  v <- new.env(parent = emptyenv())
  v$n <- n
  v$p <- p
  v$names <- names
  v$direction <- 0L
  v$h <- 0
  v$count <- 0L
  v$kept <- list()
  v$all <- seq_len(n)
  v$all_aug <- seq_len(n * (1L + p))
  v
}

# ---------------------------------------------------------------------------
# The augmented functions of an R model
# ---------------------------------------------------------------------------

# Calls a user's function with parms when it takes them.
call_user <- function(f, with_parms, ...) {
  if (with_parms) f(...) else {
    args <- list(...)
    do.call(f, args[-length(args)])
  }
}

# The derivative part of func's result.
first_part <- function(r) if (is.list(r)) r[[1L]] else r

# The steps of the directions: relative sens_delta of the parameter and of
# the state, against S_j's largest size so far in the run (`seen`).
sens_steps <- function(y, S, pars, seen,
                       ps = vapply(pars, function(par) if (par$kind == "parm")
                         parm_scale(par$value) else Inf, 0)) {
  ys <- max(abs(y))
  if (!(ys > 0)) ys <- 1
  ss <- pmax(seen, column_max(abs(S)))
  h <- sens_delta * pmin(ps, ifelse(ss > 0, ys / ss, Inf))
  h[!is.finite(h)] <- sens_delta
  h
}

column_max <- function(A)
  if (nrow(A) == 1L) A[1L, ] else apply(A, 2L, max)

# The parms of direction j with step h.
shifted_parms <- function(parms, par, h) {
  if (par$kind != "parm") return(parms)
  set_parm(parms, par$name, par$value + h)
}

# The augmented func of an R model: f and the central differences of its
# directions, with pastvalue() answering for each direction.
sens_func <- function(func, n, pars, parms, ynames) {
  force(func)
  force(parms)
  p <- length(pars)
  with_parms <- length(formals(func)) == 3L
  seen <- numeric(p)
  ps <- vapply(pars, function(par) if (par$kind == "parm")
    parm_scale(par$value) else Inf, 0)
  view <- sens_view(n, p, ynames)
  f <- if (with_parms) func else function(t, y, parms) func(t, y)
  # (the steps as sens_steps() takes them, written out: the augmented model
  # runs at every stage, and R's cost per call shows)
  moved <- vapply(pars, function(par) if (par$kind == "parm") par$name else "", "")
  values <- vapply(pars, `[[`, 0, "value")
  sn <- seq_len(n)
  sp <- seq_len(p)
  function(t, Y) {
    y <- Y[sn]
    names(y) <- ynames
    S <- matrix(Y[-sn], n, p)
    outer_view <- .sens$view
    .sens$view <- view
    on.exit(.sens$view <- outer_view)
    view$kept <- list()
    view$direction <- 0L
    view$count <- 0L
    r0 <- f(t, y, parms)
    f0 <- if (is.list(r0)) r0[[1L]] else r0
    A <- abs(S)
    largest <- if (n == 1L) A[1L, ] else A[cbind(max.col(t(A), "first"), sp)]
    ss <- pmax(seen, largest)
    seen <<- ss
    ys <- max(abs(y))
    if (!(ys > 0)) ys <- 1
    r <- ys / ss
    r[!(ss > 0)] <- Inf
    h <- sens_delta * pmin(ps, r)
    h[!is.finite(h)] <- sens_delta
    dS <- matrix(0, n, p)
    for (j in sp) {
      up <- down <- parms
      if (nzchar(moved[j])) {
        up[[moved[j]]] <- values[j] + h[j]
        down[[moved[j]]] <- values[j] - h[j]
      }
      view$direction <- j
      view$h <- h[j]
      view$count <- 0L
      fp <- f(t, y + h[j] * S[, j], up)
      if (is.list(fp)) fp <- fp[[1L]]
      view$h <- -h[j]
      view$count <- 0L
      fm <- f(t, y - h[j] * S[, j], down)
      if (is.list(fm)) fm <- fm[[1L]]
      if (!is.numeric(fp) || !is.numeric(fm) || length(fp) != n ||
          length(fm) != n)
        stop("func must return the derivative (", n, " values) for every ",
             "state and parms near the run's: at t = ", format(t),
             " it did not", call. = FALSE)
      dS[, j] <- (fp - fm) / (2 * h[j])
    }
    out <- c(as.double(f0), as.vector(dS))
    if (is.list(r0)) {
      r0[[1L]] <- out
      r0
    } else out
  }
}

# ---------------------------------------------------------------------------
# The jump at a breakpoint where a lag that moves reads across a jump
# ---------------------------------------------------------------------------

# Where the state jumped at d (the start, when the history ends elsewhere
# than y0; an event) and a lag reads back across d, the solution's
# derivative jumps at the time t* where the lagged time T(t) passes d. The
# state is continuous there, but t* moves with the parameters (for a lag
# tau, t* = d + tau), and the solution beyond t* has followed the slope of
# one side for longer or shorter: S jumps by
#   -(f(t*, after) - f(t*, before)) dt*/dp,   dt*/dp = -(dT/dp) / (dT/dt),
# with dT/dp the derivative of the lagged time along (S_j, e_j) and dT/dt
# along the solution (1 for a constant lag). Each request that reads across
# a jump adds its own term, its f(after) - f(before) taken with it alone on
# the side before. The later images (d + 2 tau, ...) carry a jump of a
# higher derivative, across which the solution is smooth enough that S is
# continuous: there the requests read no jump and nothing changes.

# How far the lagged time of a landed breakpoint may be off the jump it
# reads across (the rounding of d + tau - tau).
jump_tolerance <- function(t, d) 1e-9 * pmax(1, abs(t), abs(d))

# The value of one side at d: the past at d -/+ e and d -/+ 2 e carried
# linearly to d, whose error is of the order of e^2 times the second
# derivative.
jump_side_values <- function(d, idx, side, gradient) {
  e <- 1e-6 * max(1, abs(d))
  a <- .Call(morvenal_lag, c(d + side * e, d + 2 * side * e), idx, gradient)
  if (is.matrix(a)) 2 * a[1L, ] - a[2L, ] else 2 * a[1L] - a[2L]
}

# pastvalue() and pastgradient() while the jump is computed. Requests are
# numbered in the order the model makes them. Phase "record": the times
# asked for are kept, and direction j (step h) is answered y + h S_j, so
# that a lag that depends on the lagged state moves as it would. Phase
# "sides": the elements of request k at a jump (v$at[[k]], NA elsewhere)
# are answered from side v$side[[k]] of it (-1 the left, 1 the right).
jump_lag <- function(v, t, which, gradient) {
  n <- v$n
  idx <- if (is.null(which)) v$all else sens_which(which, n, v$names)
  if (is.null(idx)) return(.Call(morvenal_lag, t, which, gradient))
  k <- v$count <- v$count + 1L
  several <- length(t) > 1L
  m <- length(idx)
  if (v$phase == "record") {
    v$times[[k]] <- as.double(t)
    j <- v$direction
    if (j == 0L) return(sens_named(.Call(morvenal_lag, t, idx, gradient),
                                   which, several))
    a <- .Call(morvenal_lag, t, c(idx, n * j + idx), gradient)
    out <- if (several) a[, seq_len(m), drop = FALSE] + v$h * a[, m + seq_len(m), drop = FALSE]
           else a[seq_len(m)] + v$h * a[m + seq_len(m)]
    return(sens_named(out, which, several))
  }
  out <- .Call(morvenal_lag, t, idx, gradient)
  at <- if (k <= length(v$at)) v$at[[k]]
  side <- if (k <= length(v$side)) v$side[[k]]
  if (length(at) == length(t))
    for (e in which(!is.na(at) & side != 0)) {
      w <- jump_side_values(at[e], idx, side[e], gradient)
      if (several) out[e, ] <- w else out <- w
    }
  sens_named(out, which, several)
}

# The jump function of an R model: called by the solver at each breakpoint
# it lands on, with the augmented state Y and the times where the state
# jumped before t (a lagged time within reach, or within the rounding, of
# one reads across it); returns the new Y, or NULL when nothing moves.
sens_jump <- function(func, n, pars, parms, ynames) {
  force(func)
  force(parms)
  p <- length(pars)
  with_parms <- length(formals(func)) == 3L
  f <- if (with_parms) func else function(t, y, parms) func(t, y)
  ps <- vapply(pars, function(par) if (par$kind == "parm")
    parm_scale(par$value) else Inf, 0)
  view <- sens_view(n, p, ynames)
  function(t, Y, jumps, reach) {
    y <- Y[seq_len(n)]
    names(y) <- ynames
    S <- matrix(Y[-seq_len(n)], n, p)
    outer_view <- .sens$view
    .sens$view <- view
    on.exit(.sens$view <- outer_view)
    margin <- pmax(reach, jump_tolerance(t, jumps))
    # The model at (tt, yy, pp), its requests' times kept.
    record <- function(tt, yy, pp, j = 0L, h = 0) {
      view$phase <- "record"
      view$direction <- j
      view$h <- h
      view$count <- 0L
      view$times <- list()
      names(yy) <- ynames
      d <- as.double(first_part(f(tt, yy, pp)))
      list(f = d, times = view$times)
    }
    base <- record(t, y, parms)
    times <- base$times
    flat <- unlist(times)
    if (!length(flat)) return(NULL)
    near <- vapply(flat, function(x) {
      k <- which(abs(x - jumps) <= margin)
      if (length(k)) jumps[k[1L]] else NA_real_
    }, 0)
    if (all(is.na(near))) return(NULL)
    same <- function(r) length(r$times) == length(times) &&
      all(lengths(r$times) == lengths(times))
    # How the lagged times move with each parameter, and with time along
    # the solution.
    h <- sens_steps(y, S, pars, numeric(p), ps)
    rates <- matrix(0, length(flat), p)
    for (j in seq_len(p)) {
      up <- record(t, y + h[j] * S[, j], shifted_parms(parms, pars[[j]], h[j]), j, h[j])
      down <- record(t, y - h[j] * S[, j], shifted_parms(parms, pars[[j]], -h[j]), j, -h[j])
      if (!same(up) || !same(down))
        stop("with sensitivities, func must ask for the same lagged times ",
             "(in number and order) for parameters near the run's: at t = ",
             format(t), " it did not", call. = FALSE)
      rates[, j] <- (unlist(up$times) - unlist(down$times)) / (2 * h[j])
    }
    # The model with each request's elements at a jump answered from the
    # side given (-1 the left, 1 the right, 0 its own time).
    shape <- function(v) split(v, rep(seq_along(times), lengths(times)))
    view$at <- shape(near)
    sides <- function(side) {
      view$phase <- "sides"
      view$count <- 0L
      view$side <- shape(side)
      as.double(first_part(f(t, y, parms)))
    }
    # dT/dt along the solution as it arrives at t, with the slope of the
    # side before (the left one, for a lagged time that moves forward;
    # where one moves back, the right one, and once more).
    along <- function(side) {
      slope <- sides(side)
      s <- sens_delta * max(1, abs(t))
      ys <- max(abs(y)); if (!(ys > 0)) ys <- 1
      fs <- max(abs(slope))
      if (fs > 0) s <- min(s, sens_delta * ys / fs)
      ahead <- record(t + s, y + s * slope, parms)
      behind <- record(t - s, y - s * slope, parms)
      if (!same(ahead) || !same(behind))
        stop("with sensitivities, func must ask for the same lagged times ",
             "(in number and order) near each time: at t = ", format(t),
             " it did not", call. = FALSE)
      (unlist(ahead$times) - unlist(behind$times)) / (2 * s)
    }
    before <- ifelse(is.na(near), 0, -1)
    tdot <- along(before)
    back <- !is.na(near) & is.finite(tdot) & tdot < 0
    if (any(back)) {
      before[back] <- 1
      tdot <- along(before)
    }
    crossing <- which(!is.na(near) & is.finite(tdot) & tdot != 0 &
                      apply(rates != 0, 1L, any))
    if (!length(crossing)) return(NULL)
    # (after: the side the lagged time moves into)
    after <- sign(tdot)
    side_after <- ifelse(is.na(near), 0, after)
    f_after <- sides(side_after)
    dS <- matrix(0, n, p)
    for (e in crossing) {
      side <- side_after
      side[e] <- -after[e]
      jump <- f_after - sides(side)
      dS <- dS + outer(jump, rates[e, ] / tdot[e])
    }
    view$phase <- NULL
    c(y, as.vector(S + dS))
  }
}

# The central difference of g(y, parms) (a function of the state, through
# which pastvalue() answers for direction j) along direction j.
sens_directional <- function(view, g, y, S, parms, pars, h, j) {
  up <- shifted_parms(parms, pars[[j]], h)
  down <- shifted_parms(parms, pars[[j]], -h)
  a <- sens_in_view(view, j, h, function() g(y + h * S[, j], up))
  b <- sens_in_view(view, j, -h, function() g(y - h * S[, j], down))
  (a - b) / (2 * h)
}

# The augmented switch function: the user's, on the state.
sens_switchfunc <- function(switchfunc, n, parms, ynames, p) {
  force(switchfunc)
  with_parms <- length(formals(switchfunc)) == 2L + 1L
  view <- sens_view(n, p, ynames)
  function(t, Y) {
    y <- Y[seq_len(n)]
    names(y) <- ynames
    outer_view <- .sens$view
    .sens$view <- view
    on.exit(.sens$view <- outer_view)
    view$kept <- list()
    sens_in_view(view, 0L, 0, function()
      call_user(switchfunc, with_parms, t, y, parms))
  }
}

# The augmented map at a switch that fired at t: the new state, and the
# sensitivities' jump through the map's derivative and the derivative of
# the switch time.
sens_map <- function(func, switchfunc, mapfunc, n, pars, parms, ynames) {
  force(func)
  p <- length(pars)
  f_parms <- length(formals(func)) == 3L
  g_parms <- length(formals(switchfunc)) == 3L
  m_parms <- length(formals(mapfunc)) == 4L
  view <- sens_view(n, p, ynames)
  function(t, Y, k) {
    y <- Y[seq_len(n)]
    names(y) <- ynames
    S <- matrix(Y[-seq_len(n)], n, p)
    outer_view <- .sens$view
    .sens$view <- view
    on.exit(.sens$view <- outer_view)
    view$kept <- list()
    base <- function(f) sens_in_view(view, 0L, 0, f)
    name <- function(v) { v <- as.double(v); names(v) <- ynames; v }
    g <- function(tt, yy, pp) {
      v <- call_user(switchfunc, g_parms, tt, name(yy), pp)
      as.double(v)[[k]]
    }
    M <- function(tt, yy, pp) as.double(call_user(mapfunc, m_parms, tt, name(yy), k, pp))
    f <- function(tt, yy) as.double(first_part(call_user(func, f_parms, tt, name(yy), parms)))
    # The base evaluation asks for the lags in the order each direction
    # repeats: the switch, then the map.
    base0 <- base(function() c(g(t, y, parms), M(t, y, parms)))
    y_new <- base0[-1L]
    h <- sens_steps(y, S, pars, numeric(p))
    Dm <- matrix(0, n, p)
    Dg <- numeric(p)
    for (j in seq_len(p)) {
      up <- shifted_parms(parms, pars[[j]], h[j])
      down <- shifted_parms(parms, pars[[j]], -h[j])
      gp <- sens_in_view(view, j, h[j], function() c(g(t, y + h[j] * S[, j], up),
                                                     M(t, y + h[j] * S[, j], up)))
      gm <- sens_in_view(view, j, -h[j], function() c(g(t, y - h[j] * S[, j], down),
                                                      M(t, y - h[j] * S[, j], down)))
      d <- (gp - gm) / (2 * h[j])
      Dg[j] <- d[1L]
      Dm[, j] <- d[-1L]
    }
    # Along the trajectory just before the switch: time and state move
    # together (t + s, y + s f-), and so do the lagged times.
    f_before <- base(function() f(t, y))
    f_after <- base(function() f(t, y_new))
    s <- sens_delta * max(1, abs(t))
    ys <- max(abs(y)); if (!(ys > 0)) ys <- 1
    fs <- max(abs(f_before))
    if (fs > 0) s <- min(s, sens_delta * ys / fs)
    along <- function(sign) base(function()
      c(g(t + sign * s, y + sign * s * f_before, parms),
        M(t + sign * s, y + sign * s * f_before, parms)))
    d <- (along(1) - along(-1)) / (2 * s)
    g_dot <- d[1L]
    M_dot <- d[-1L]
    # A switch that meets the state tangentially (g' = 0: a grazing
    # contact, or the map being probed at the start) fires at a time with
    # no derivative: the jump's term in it is left out.
    dt <- if (is.finite(g_dot) && g_dot != 0) -Dg / g_dot else numeric(p)
    S_new <- Dm + outer(M_dot - f_after, dt)
    c(y_new, as.vector(S_new))
  }
}

# The augmented events: the change and its derivative. A data frame's rows
# act on S as they act on y (add: no change; mult: the same factor;
# replace: zero); a function's derivative is its central difference along
# each direction at the event time, which does not depend on the
# parameters.
sens_events <- function(events, n, pars, ynames) {
  if (is.null(events)) return(NULL)
  p <- length(pars)
  if (is.list(events) && !is.null(events$data) && is.data.frame(events$data)) {
    d <- events$data
    var <- d$var
    if (is.factor(var)) var <- as.character(var)
    idx <- if (is.character(var)) match(var, ynames) else as.integer(var)
    method <- as.character(d$method)
    how <- c("add", "mult", "mult", "replace")[
      pmatch(method, c("add", "mult", "multiply", "replace"), duplicates.ok = TRUE)]
    if (anyNA(idx) || anyNA(how)) return(events)  # dde() says what is wrong
    rows <- lapply(seq_len(nrow(d)), function(r) {
      row <- data.frame(var = idx[r], time = d$time[r], value = d$value[r],
                        method = how[r], stringsAsFactors = FALSE)
      if (how[r] == "add") return(row)
      extra <- data.frame(var = n * seq_len(p) + idx[r], time = d$time[r],
                          value = if (how[r] == "mult") d$value[r] else 0,
                          method = how[r], stringsAsFactors = FALSE)
      rbind(row, extra)
    })
    return(list(data = do.call(rbind, rows)))
  }
  if (!is.list(events) || !is.function(events$func)) return(events)
  f <- events$func
  with_parms <- "..." %in% names(formals(f)) || length(formals(f)) == 3L
  view <- sens_view(n, p, ynames)
  time <- events$time
  force(pars)
  list(time = time, func = function(t, Y, parms) {
    y <- Y[seq_len(n)]
    names(y) <- ynames
    S <- matrix(Y[-seq_len(n)], n, p)
    outer_view <- .sens$view
    .sens$view <- view
    on.exit(.sens$view <- outer_view)
    view$kept <- list()
    E <- function(yy, pp) {
      yy <- as.double(yy); names(yy) <- ynames
      as.double(call_user(f, with_parms, t, yy, pp))
    }
    y_new <- sens_in_view(view, 0L, 0, function() E(y, parms))
    if (length(y_new) != n) return(y_new)  # dde() says what is wrong
    h <- sens_steps(y, S, pars, numeric(p))
    S_new <- vapply(seq_len(p), function(j)
      sens_directional(view, E, y, S, parms, pars, h[j], j), numeric(n))
    c(y_new, as.vector(S_new))
  })
}

# The absolute floor of the augmented run's error test: the user's atol for
# the state; for S_ij, the larger of atol_i and tol times the size of
# variable i at the start (the largest of the start when it starts at 0),
# over the size of parameter j. The directional differences of an R model
# leave rounding noise where a sensitivity is zero (of the order of 1e-11
# of the state's size over the parameter's), which a purely relative test
# would chase.
sens_atol <- function(atol, tol, y, pars)
  sens_atol_of(atol, tol, y, vapply(pars, `[[`, 0, "value"))

# sens_atol() with the parameters' values.
sens_atol_of <- function(atol, tol, y, values) {
  n <- length(y)
  if (is.null(tol) || !is.numeric(tol) || length(tol) != 1L || !(tol > 0))
    tol <- 1e-8
  if (is.null(atol) || !is.numeric(atol) || !length(atol) %in% c(1L, n))
    return(atol)  # dde() says what is wrong, or there is none
  atol <- rep_len(as.double(atol), n)
  size <- abs(y)
  big <- max(size)
  size[size == 0] <- if (big > 0) big else 1
  # (parm_scale() of each value, and pmax(atol, tol * size), without their
  # calls: this runs once per run, and a fit makes many short runs)
  scales <- abs(values)
  scales[!(is.finite(values) & values != 0)] <- 1
  floor <- tol * size
  up <- atol > floor
  up[is.na(up)] <- TRUE
  floor[up] <- atol[up]
  c(atol, rep.int(floor, length(scales)) / rep(scales, each = n))
}

# The augmented history: the user's, and its derivatives (zero, unless it
# is a function of (t, parms), whose derivatives are central differences).
sens_history <- function(history, n, pars, parms) {
  p <- length(pars)
  if (is.null(history)) return(NULL)
  if (is.numeric(history))
    return(c(rep_len(as.double(history), n), numeric(n * p)))
  if (!is.function(history)) return(history)
  two <- !is.primitive(history) && length(formals(history)) >= 2L
  one <- function(t, pp) {
    v <- if (two) history(t, pp) else history(t)
    if (is.numeric(v) && length(v) == 1L) v <- rep_len(v, n)
    as.double(v)
  }
  out <- function(t) {
    v <- one(t, parms)
    if (!two || length(v) != n) return(c(v, numeric(n * p)))
    S <- vapply(pars, function(par) {
      if (par$kind != "parm") return(numeric(n))
      h <- sens_delta * parm_scale(par$value)
      (one(t, set_parm(parms, par$name, par$value + h)) -
         one(t, set_parm(parms, par$name, par$value - h))) / (2 * h)
    }, numeric(n))
    c(v, as.vector(S))
  }
  g <- attr(history, "gradient", exact = TRUE)
  if (is.function(g) && !two)
    attr(out, "gradient") <- function(t) {
      v <- g(t)
      if (is.numeric(v) && length(v) == 1L) v <- rep_len(v, n)
      c(as.double(v), numeric(n * p))
    }
  out
}

# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------

# The names of S's columns in the augmented run: d<variable>/d<parameter>.
sens_column_names <- function(ynames, pars)
  paste0("d", rep.int(ynames, length(pars)), "/d",
         rep(vapply(pars, `[[`, "", "name"), each = length(ynames)))

# dde(..., sensitivity = ): the augmented run, and its result split into
# the state's columns and the sensitivities.
# (planned = FALSE: always the general path, for the tests of the other)
dde_sensitivity <- function(args, sensitivity, planned = TRUE) {
  y <- check_state(args$y)
  ynames <- state_names(y)
  names(y) <- ynames
  n <- length(y)
  parms <- args$parms
  func <- args$func
  compiled <- inherits(func, "dde_model")
  if (planned && compiled && is.null(args$events) && is.null(args$jacpattern) &&
      is.null(args$switchfunc) && is.null(args$mapfunc) &&
      (is.null(args$history) || is.numeric(args$history))) {
    out <- sens_compiled_run(args, sensitivity, func, y, parms)
    if (!is.null(out)) return(out)
  }
  pars <- sens_parameters(sensitivity, y, parms)
  p <- length(pars)
  if (!compiled && !is.function(func))
    check_model(func, NULL, NULL, parms)
  S0 <- matrix(0, n, p)
  for (j in seq_len(p)) if (pars[[j]]$kind == "y0") S0[pars[[j]]$index, j] <- 1
  y_aug <- c(y, as.vector(S0))
  names(y_aug) <- c(ynames, sens_column_names(ynames, pars))

  run <- args
  run$y <- y_aug
  run$history <- sens_history(args$history, n, pars, parms)
  run$events <- sens_events(args$events, n, pars, ynames)
  run$atol <- sens_atol(if (is.null(args$atol)) 0 else args$atol, args$tol,
                        y, pars)
  if (!is.null(args$jacpattern) && !isTRUE(args$jacpattern))
    run$jacpattern <- sens_pattern(check_pattern(args$jacpattern, n), n, p)
  if (compiled) {
    if (!is.null(args$switchfunc) || !is.null(args$mapfunc))
      stop("with sensitivities, a compiled model's switches and map must be ",
           "compiled too (in dde_model()); or write the model in R",
           call. = FALSE)
    if (!state_passes(func, y))
      tryCatch(check_model_state(func, y), error = function(e)
        stop(start_error(conditionMessage(e), e)))
    model <- sensitivity_model(func, p)
    run$func <- model
    jump <- sensitivity_jump_address(model)
    run$parms <- sensitivity_parms(func, parms, pars)
  } else {
    if (!is.function(func) || !length(formals(func)) %in% c(2L, 3L))
      check_model(func, NULL, NULL, parms)
    run$func <- sens_func(func, n, pars, parms, ynames)
    jump <- sens_jump(func, n, pars, parms, ynames)
    if (!is.null(args$switchfunc) && !is.null(args$mapfunc) &&
        is.function(args$switchfunc) && is.function(args$mapfunc)) {
      run$switchfunc <- sens_switchfunc(args$switchfunc, n, parms, ynames, p)
      run$mapfunc <- sens_map(func, args$switchfunc, args$mapfunc, n, pars,
                              parms, ynames)
    }
    run$parms <- parms
  }
  .sens$scale_from <- c(as.double(n), sens_scale_factor)
  .sens$jump <- jump
  on.exit({
    .sens$scale_from <- NULL
    .sens$jump <- NULL
  })
  out <- do.call(dde, run)
  sens_switch_warning(out, func)
  sens_split(out, n, pars, ynames)
}

sens_switch_warning <- function(out, func) {
  if (any(attr(out, "diagnostics", exact = TRUE)$row_kind == 1L) &&
      reads_lags(func))
    warning("the sensitivities miss the jump they make where a lag reads ",
            "back across a switch's reset (at the switch time plus the lag, ",
            "which moves with the parameters): after the first switch plus ",
            "the shortest lag they are not to be trusted", call. = FALSE)
}

# What the augmented run of a compiled model takes from the model, the
# state's names and the names in `sensitivity` alone (the parameters'
# records, the columns' names, S at the start, the seeds, the augmented
# model and its jump function): made once, on the first run that names
# them (whose checks say what is wrong), and kept by those.
.sens_plans <- new.env(parent = emptyenv())

sens_plan <- function(func, sensitivity, y, parms) {
  key <- paste(c(func$key, names(y), sensitivity), collapse = "\r")
  plan <- get0(key, envir = .sens_plans, inherits = FALSE)
  if (!is.null(plan)) return(plan)
  pars <- sens_parameters(sensitivity, y, parms)
  n <- length(y)
  p <- length(pars)
  S0 <- matrix(0, n, p)
  for (j in seq_len(p)) if (pars[[j]]$kind == "y0") S0[pars[[j]]$index, j] <- 1
  model <- sensitivity_model(func, p)
  seeds <- unlist(sensitivity_parms(func, numeric(), pars))
  plan <- list(pars = pars, p = p, S0 = as.vector(S0),
               names = c(names(y), sens_column_names(names(y), pars)),
               kinds = vapply(pars, `[[`, "", "kind"),
               names_of = vapply(pars, `[[`, "", "name"),
               index = vapply(pars, `[[`, 0L, "index"),
               model = model, jump = sensitivity_jump_address(model),
               seeds = seeds, seeds_list = as.list(seeds))
  assign(key, plan, envir = .sens_plans)
  plan
}

# The values of the plan's parameters in this run: NULL when one is not
# one finite number (sens_parameters() then says so).
sens_values <- function(plan, y, parms) {
  values <- numeric(plan$p)
  named <- (is.list(parms) || is.numeric(parms)) && !is.null(names(parms))
  for (j in seq_len(plan$p)) {
    if (plan$kinds[j] == "y0") {
      values[j] <- y[[plan$index[j]]]
      next
    }
    name <- plan$names_of[j]
    if (!named || !name %in% names(parms)) return(NULL)
    v <- parms[[name]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v)) return(NULL)
    values[j] <- v
  }
  values
}

# dde_sensitivity() for a compiled model without events, switches or maps
# of R's, Jacobian pattern or history function, from its plan: the same
# augmented run, set up with fewer steps (a fit makes many short runs).
# NULL: a case it leaves to the general path.
sens_compiled_run <- function(args, sensitivity, func, y, parms) {
  if (!state_passes(func, y)) return(NULL)
  plan <- sens_plan(func, sensitivity, y, parms)
  values <- sens_values(plan, y, parms)
  if (is.null(values)) return(NULL)
  n <- length(y)
  run <- args
  y_aug <- c(y, plan$S0)
  names(y_aug) <- plan$names
  run$y <- y_aug
  if (!is.null(args$history))
    run$history <- c(rep_len(as.double(args$history), n), numeric(n * plan$p))
  run$atol <- sens_atol_of(if (is.null(args$atol)) 0 else args$atol, args$tol,
                           y, values)
  run$func <- plan$model
  run$parms <- if (is.list(parms)) c(parms, plan$seeds_list) else c(parms, plan$seeds)
  .sens$scale_from <- c(as.double(n), sens_scale_factor)
  .sens$jump <- plan$jump
  on.exit({
    .sens$scale_from <- NULL
    .sens$jump <- NULL
  })
  out <- do.call(dde, run)
  sens_switch_warning(out, func)
  sens_split(out, n, plan$pars, names(y))
}

# The pattern of the augmented run's Jacobian from the model's own (P, in
# compressed columns): the state's rows as P; the rows of s_j' = J s_j +
# df/dp_j depend on the state only where f does (J's entries and df/dp_j are
# functions of the variables row i of f reads) and on s_j as J does, so
# the blocks P on the diagonal and down the first column, none elsewhere.
sens_pattern <- function(P, n, p) {
  j0 <- rep.int(seq_len(n) - 1L, diff(P$p))
  i0 <- P$i
  blocks <- rbind(c(0L, 0L), cbind(seq_len(p), 0L), cbind(seq_len(p), seq_len(p)))
  i <- as.vector(outer(i0, blocks[, 1L] * n, `+`))
  j <- as.vector(outer(j0, blocks[, 2L] * n, `+`))
  N <- n * (1L + p)
  if (requireNamespace("Matrix", quietly = TRUE))
    return(Matrix::sparseMatrix(i = i + 1L, j = j + 1L, x = TRUE, dims = c(N, N)))
  m <- matrix(FALSE, N, N)
  m[cbind(i + 1L, j + 1L)] <- TRUE
  m
}

# Whether a model reads lagged values (as far as its code shows).
reads_lags <- function(func) {
  if (inherits(func, "dde_model"))
    return(grepl("\\bpast(value|gradient)\\b", code_only(func$bodies$code), perl = TRUE))
  is.function(func) && !is.primitive(func) &&
    any(c("pastvalue", "pastgradient") %in% all.names(body(func)))
}

# The result of the augmented run as a result of the plain one, with the
# sensitivities as an attribute.
sens_split <- function(out, n, pars, ynames) {
  p <- length(pars)
  # (the columns as a plain list: the data frame's methods for ncol(), $
  # and [ cost more than the rest of this together)
  cols <- unclass(out)
  m <- length(cols)
  keep <- c(1L, 1L + seq_len(n), if (m > 1L + n * (1L + p))
    (2L + n * (1L + p)):m)
  a <- unlist(cols[1L + n + seq_len(n * p)], use.names = FALSE)
  attributes(a) <- list(
    dim = c(length(cols[[1L]]), n, p),
    dimnames = list(time = NULL, variable = ynames,
                    parameter = vapply(pars, `[[`, "", "name")),
    time = cols[[1L]], class = "dde_sensitivities")
  at <- attributes(out)
  res <- cols[keep]
  at$names <- names(res)
  # (the diagnostics describe the user's state, as in a plain run: print(),
  # summary() and dde_interpolate() read its size from them)
  dg <- at$diagnostics
  if (is.list(dg)) {
    dg$nvar <- as.integer(n)
    if (length(dg$atol) == n * (1L + p)) dg$atol <- dg$atol[seq_len(n)]
    at$diagnostics <- dg
  }
  attributes(res) <- at
  attr(res, "sensitivities") <- a
  res
}
