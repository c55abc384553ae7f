# The lag accessors. They run on every model evaluation that asks for a lag,
# so the common case (no history, or a time at or after the start) goes
# straight to the compiled accessor. What dde() knows about the history of
# the current run lives in `.run`, set by dde() and restored on its exit.

.run <- new.env(parent = emptyenv())
.run$plain <- TRUE      # TRUE: no history, every request goes to C
.run$t0 <- -Inf         # start time of the run with a history (-Inf: none)
.run$value <- NULL      # function(t): the history's state before t0
.run$gradient <- NULL   # function(t): the history's gradient before t0

#' Lagged state and gradient inside a model
#'
#' `pastvalue(t)` returns the state, and `pastgradient(t)` the gradient
#' (the derivative that `func` returns), at an earlier time `t`. They are
#' meant to be called from the model functions (`func`, `switchfunc`,
#' `mapfunc`) while [dde()] is solving a problem, typically as
#' `pastvalue(t - tau)` for a delay `tau`. Outside a run they raise an error
#' ("pastvalue can only be called from `func` when triggered by dde
#' solver.").
#'
#' Values between stored solution points are interpolated with cubic
#' Hermite polynomials from a ring of the last `hbsize` steps (see [dde()]).
#'
#' For times before the start `times[1]`:
#' * without a `history` given to [dde()], the request is an error ("t is out
#'   of bounds and should be >= t0 and < t"), except while [dde()] probes the
#'   model at the start time, when both functions return the initial state;
#' * with a constant `history` vector, `pastvalue(t)` returns that vector
#'   and `pastgradient(t)` returns zeros;
#' * with a `history` function, `pastvalue(t)` returns `history(t)` and
#'   `pastgradient(t)` returns `attr(history, "gradient")(t)` when that
#'   attribute is a function, and otherwise the central finite difference
#'   \deqn{\frac{h(t + \delta) - h(t - \delta)}{2\delta}, \quad
#'   \delta = \epsilon^{1/3} \max(1, |t|)}{(h(t + d) - h(t - d)) / (2 d),
#'   d = eps^(1/3) * max(1, |t|)}
#'   with \eqn{\epsilon}{eps} = `.Machine$double.eps` (so
#'   \eqn{\delta \approx 6 \times 10^{-6}}{d ~ 6e-6} near 0), accurate to
#'   about ten significant digits for a smooth history.
#'
#' The time `t` must be earlier than the time at which the model is being
#' evaluated: a lag of zero is not a past value.
#'
#' @param t A single number: the earlier time.
#' @return A numeric vector with one value per state variable, in the order
#'   of `y` given to [dde()]; index it by position (it carries no names,
#'   except at the start-time probe, where it is the initial state as
#'   given).
#' @seealso [dde()]
#' @examples
#' # Hutchinson's delayed logistic equation, history 0.5 before t = 0
#' hutchinson <- function(t, y, parms) {
#'   lag <- pastvalue(t - parms$tau)
#'   parms$r * y * (1 - lag / parms$K)
#' }
#' out <- dde(y = c(N = 0.5), times = seq(0, 40, by = 0.5),
#'            func = hutchinson, parms = list(r = 1.8, tau = 1, K = 1),
#'            history = 0.5)
#' tail(out, 3)
#'
#' # Outside a run the accessors refuse to answer
#' try(pastvalue(1))
#' @export
pastvalue <- function(t) {
  # One comparison in the usual case (a time at or after the start); the
  # full test only for the rest. Without a history t0 is -Inf.
  if ((is.numeric(t) && .subset(t, 1L) >= .run$t0) ||
      !(length(t) == 1L && is.numeric(t) && !is.na(t)))
    return(.Call(getPastValue, t, 0L))
  .run$value(t)
}

#' @rdname pastvalue
#' @export
pastgradient <- function(t) {
  if ((is.numeric(t) && .subset(t, 1L) >= .run$t0) ||
      !(length(t) == 1L && is.numeric(t) && !is.na(t)))
    return(.Call(getPastGradient, t, 0L))
  .run$gradient(t)
}

# The step of the central difference used for a history function's gradient.
history_step <- function(t) .Machine$double.eps^(1 / 3) * max(1, abs(t))

# Prepares `.run` for a history (already checked by dde()) and returns the
# previous contents, which dde() puts back on exit.
set_history <- function(history, t0, n) {
  old <- mget(c("plain", "t0", "value", "gradient"), envir = .run)
  if (is.null(history)) {
    .run$plain <- TRUE
    .run$t0 <- -Inf
    .run$value <- NULL
    .run$gradient <- NULL
    return(old)
  }
  if (is.function(history)) {
    h <- history
    g <- attr(history, "gradient", exact = TRUE)
    value <- function(t) as.double(h(t))
    gradient <- if (is.function(g)) {
      function(t) as.double(g(t))
    } else {
      function(t) {
        d <- history_step(t)
        (as.double(h(t + d)) - as.double(h(t - d))) / (2 * d)
      }
    }
  } else {
    v <- as.double(history)
    zero <- numeric(n)
    value <- function(t) v
    gradient <- function(t) zero
  }
  .run$t0 <- t0
  .run$value <- value
  .run$gradient <- gradient
  .run$plain <- FALSE
  old
}

restore_history <- function(old) {
  list2env(old, envir = .run)
  invisible()
}
