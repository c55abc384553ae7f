# Argument checks of dde() and dde_continue(): each checks one argument
# (or a group that belongs together) before anything runs, and stops with
# a message that names the argument and says what it must be.

# Arguments that reached `...`: a misspelled or unknown name, or a value
# given by position after `parms`.
check_dots <- function(dots, fun) {
  dots <- as.list(dots)[-1L]
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  known <- setdiff(names(formals(sys.function(-1L))), "...")
  if (is.null(nm) || any(nm == ""))
    stop("the arguments of ", fun, "() after \u2018parms\u2019 must be given by ",
         "name, as in ", fun, "(y, times, func, parms, tol = 1e-8)",
         call. = FALSE)
  bad <- nm[1L]
  # A name the misspelling starts with or that starts with it (tolerance,
  # to), else one a letter or two away (hbsise).
  near <- known[startsWith(bad, known) | startsWith(known, bad)]
  near <- near[order(-nchar(near))]
  if (!length(near)) {
    d <- utils::adist(bad, known)[1L, ]
    near <- known[d <= 2 & d == min(d)]
  }
  stop("unknown argument \u2018", bad, "\u2019 for ", fun, "()",
       if (length(near)) paste0("; did you mean \u2018", near[1L], "\u2019?"),
       call. = FALSE)
}

check_method <- function(method) {
  choices <- eval(formals(dde)$method)
  if (identical(method, choices)) return(choices[1L])
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !(method %in% choices))
    stop("\u2018method\u2019 must be one of ",
         paste0("\"", choices, "\"", collapse = ", "), call. = FALSE)
  method
}

method_code <- function(method) match(method, c("rk23", "dp5", "dp853")) - 1

check_lags <- function(lags) {
  if (is.null(lags)) return(NULL)
  if (!is.numeric(lags) || is.object(lags) || !length(lags) || anyNA(lags) ||
      !all(is.finite(lags)) || any(lags <= 0))
    stop("\u2018lags\u2019 must be NULL or positive constant lags", call. = FALSE)
  sort(unique(as.double(lags)))
}

check_model <- function(func, switchfunc, mapfunc, parms) {
  if (!is.function(func))
    stop("\u2018func\u2019 must be a function, func(t, y) or func(t, y, parms)",
         call. = FALSE)
  nf <- length(formals(func))
  if (nf != 2L && nf != 3L)
    stop("\u2018func\u2019 must be in the form func(t, y) or func(t, y, parms); it ",
         "takes ", nf, " argument", if (nf != 1L) "s", call. = FALSE)
  use_parms <- nf == 3L
  if (!is.null(switchfunc) && !is.function(switchfunc))
    stop("\u2018switchfunc\u2019 must be NULL or a function", call. = FALSE)
  if (!is.null(mapfunc) && !is.function(mapfunc))
    stop("\u2018mapfunc\u2019 must be NULL or a function", call. = FALSE)
  if (!is.null(switchfunc) && is.null(mapfunc))
    stop("\u2018mapfunc\u2019 is missing: it must be given when \u2018switchfunc\u2019 is, to ",
         "give the state after a switch", call. = FALSE)
  if (is.null(switchfunc) && !is.null(mapfunc))
    stop("\u2018mapfunc\u2019 is given without \u2018switchfunc\u2019: a map is applied ",
         "where a switch fires, so give the switch function too (or use ",
         "\u2018events\u2019 for changes at given times)", call. = FALSE)
  if (!is.null(switchfunc))
    switchfunc <- adapt_arity(switchfunc, "switchfunc",
                              "switchfunc(t, y) or switchfunc(t, y, parms)",
                              2L, use_parms, parms)
  if (!is.null(mapfunc))
    mapfunc <- adapt_arity(mapfunc, "mapfunc",
                           "mapfunc(t, y, n) or mapfunc(t, y, n, parms)",
                           3L, use_parms, parms)
  list(use_parms = use_parms, switchfunc = switchfunc, mapfunc = mapfunc)
}

check_state <- function(y) {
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
  y
}

check_times <- function(times) {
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
  as.double(times)
}

check_tuning <- function(tol, atol, dt, hmax, maxsteps, hbsize, n) {
  if (!is_number(tol) || !(tol > 0) || !is.finite(tol))
    stop("\u2018tol\u2019 must be a single positive number", call. = FALSE)
  if (!is.numeric(atol) || is.object(atol) || !(length(atol) %in% c(1L, n)) ||
      anyNA(atol) || any(atol < 0) || !all(is.finite(atol)))
    stop("\u2018atol\u2019 must be one non-negative number, or one per state ",
         "variable (", n, ")", call. = FALSE)
  if (!is_number(dt) || !(dt > 0) || !is.finite(dt))
    stop("\u2018dt\u2019 must be a single positive finite number", call. = FALSE)
  if (!is.null(hmax) && (!is_number(hmax) || !(hmax > 0)))
    stop("\u2018hmax\u2019 must be NULL or a single positive number", call. = FALSE)
  if (!is_number(maxsteps) || !(maxsteps >= 1))
    stop("\u2018maxsteps\u2019 must be a single number, at least 1", call. = FALSE)
  if (!is_number(hbsize) || !is.finite(hbsize) || hbsize < 0 ||
      hbsize != round(hbsize) || hbsize > .Machine$integer.max)
    stop("\u2018hbsize\u2019 must be a single non-negative whole number",
         call. = FALSE)
  list(tol = as.double(tol), atol = as.double(atol), dt = as.double(dt),
       hmax = if (is.null(hmax)) NA_real_ else as.double(hmax),
       maxsteps = as.double(maxsteps), hbsize = as.double(hbsize))
}

is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && !is.object(x)
}

# Returns f, or a wrapper, so that it can be called with exactly the
# arguments the solver gives it: `base` positional ones, plus parms when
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

# Checks a history and returns it ready for the solver.
check_history <- function(history, t0, n) {
  if (is.function(history)) {
    g <- attr(history, "gradient", exact = TRUE)
    if (!is.null(g) && !is.function(g))
      stop("\u2018history\u2019: attr(history, \"gradient\") must be a function of t",
           call. = FALSE)
    if (!is.primitive(history) && length(formals(history)) == 0L)
      stop("\u2018history\u2019 must be a function of t, history(t); it takes no ",
           "arguments", call. = FALSE)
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
