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

# The methods, as the compiled solver lists them (their order is that of
# their codes), and "auto", a run that switches between "dp5" and "radau5"
# by itself.
solver_methods <- function() {
  if (is.null(.methods$names))
    .methods$names <- c(.Call(morvenal_methods), "auto")
  .methods$names
}
.methods <- new.env(parent = emptyenv())

check_method <- function(method) {
  choices <- solver_methods()
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !(method %in% choices))
    stop("\u2018method\u2019 must be one of ",
         paste0("\"", choices, "\"", collapse = ", "), call. = FALSE)
  method
}

# The code of a method; "auto" starts with "dp5".
method_code <- function(method)
  match(if (identical(method, "auto")) "dp5" else method, solver_methods()) - 1

# The methods that take a Jacobian.
implicit_method <- function(method)
  method %in% c("radau5", "rodas5p", "bdf", "auto")

# jacfunc, bandup and banddown: the Jacobian of func for the implicit
# method, as deSolve takes them (jactype "fullusr", "bandusr" or
# "bandint"), and jacpattern, a sparse one's pattern. Returns list(func,
# band, pattern) for the solver: func(t, y) or NULL, band c(lower, upper)
# or NULL, pattern list(p, i) (compressed columns, 0-based), TRUE (found
# by differences) or NULL.
check_jacobian <- function(jacfunc, bandup, banddown, method, n, parms,
                           jacpattern = NULL) {
  if (is.null(jacfunc) && is.null(bandup) && is.null(banddown) &&
      is.null(jacpattern))
    return(list(func = NULL, band = NULL, pattern = NULL))
  if (!implicit_method(method))
    stop("\u2018", if (!is.null(jacfunc)) "jacfunc" else
           if (!is.null(bandup)) "bandup" else
             if (!is.null(banddown)) "banddown" else "jacpattern",
         "\u2019 serves the implicit methods: give method = \"radau5\", ",
         "\"rodas5p\", \"bdf\" or \"auto\" with it", call. = FALSE)
  if (!is.null(jacpattern)) {
    if (!is.null(jacfunc) || !is.null(bandup) || !is.null(banddown))
      stop("\u2018jacpattern\u2019 goes alone: the sparse Jacobian is found by ",
           "differences over its pattern (give no jacfunc, bandup or ",
           "banddown with it)", call. = FALSE)
    return(list(func = NULL, band = NULL,
                pattern = check_pattern(jacpattern, n)))
  }
  if (!is.null(jacfunc)) {
    if (!is.function(jacfunc))
      stop("\u2018jacfunc\u2019 must be NULL or a function, jacfunc(t, y) or ",
           "jacfunc(t, y, parms), returning the Jacobian of func",
           call. = FALSE)
    args <- names(formals(jacfunc))
    f <- jacfunc
    if ("..." %in% args || length(args) == 3L) {
      force(parms)
      jacfunc <- function(t, y) f(t, y, parms)
    } else if (length(args) != 2L) {
      stop("\u2018jacfunc\u2019 must be in the form jacfunc(t, y) or ",
           "jacfunc(t, y, parms); it takes ", length(args), " argument",
           if (length(args) != 1L) "s", call. = FALSE)
    }
  }
  if (is.null(bandup) != is.null(banddown))
    stop("give both \u2018bandup\u2019 and \u2018banddown\u2019 for a banded ",
         "Jacobian, or neither", call. = FALSE)
  band <- NULL
  if (!is.null(bandup)) {
    for (nm in c("bandup", "banddown")) {
      v <- if (nm == "bandup") bandup else banddown
      if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 ||
          v != round(v) || v > n - 1)
        stop("\u2018", nm, "\u2019 must be a whole number from 0 to ", n - 1,
             " (the number of non-zero diagonals ",
             if (nm == "bandup") "above" else "below",
             " the diagonal of the Jacobian)", call. = FALSE)
    }
    band <- as.double(c(banddown, bandup))
  }
  list(func = jacfunc, band = band, pattern = NULL)
}

# A sparse Jacobian's pattern: TRUE, or an n x n matrix whose non-zero
# entries mark the entries of df/dy that may be non-zero (a matrix of the
# Matrix package, sparse or dense, or a base logical or numeric matrix). Returns
# TRUE or list(p, i), compressed columns with 0-based rows.
check_pattern <- function(jacpattern, n) {
  if (isTRUE(jacpattern)) return(TRUE)
  bad <- function(what)
    stop("\u2018jacpattern\u2019 must be TRUE (the pattern found by ",
         "differences) or a matrix of ", n, " rows and ", n, " columns whose ",
         "non-zero entries ",
         "mark where df_i/dy_j may be non-zero (a sparse or dense matrix of the ",
         "Matrix package, or a logical or numeric matrix); ", what, call. = FALSE)
  # (any matrix of the Matrix package: Matrix() itself makes a dense one,
  # such as an lsyMatrix, of a small or a dense pattern)
  if (methods::is(jacpattern, "Matrix")) {
    if (!identical(as.integer(dim(jacpattern)), c(n, n)))
      bad(paste0("it is ", paste(dim(jacpattern), collapse = " x ")))
    tm <- methods::as(methods::as(jacpattern, "generalMatrix"), "TsparseMatrix")
    keep <- if (methods::.hasSlot(tm, "x")) tm@x != 0 | is.na(tm@x) else
      rep(TRUE, length(tm@i))
    i <- tm@i[keep]
    j <- tm@j[keep]
  } else if (is.matrix(jacpattern) &&
             (is.logical(jacpattern) || is.numeric(jacpattern))) {
    if (!identical(dim(jacpattern), c(n, n)))
      bad(paste0("it is ", paste(dim(jacpattern), collapse = " x ")))
    at <- which(is.na(jacpattern) | jacpattern != 0, arr.ind = TRUE)
    i <- at[, 1L] - 1L
    j <- at[, 2L] - 1L
  } else {
    bad(paste0("it is ", if (is.object(jacpattern))
      paste0("an object of class ", class(jacpattern)[1L]) else
        paste0("a ", typeof(jacpattern), " ", if (is.null(dim(jacpattern)))
          "vector" else "array")))
  }
  o <- order(j, i)
  list(p = c(0L, cumsum(tabulate(j + 1L, nbins = n))),
       i = as.integer(i[o]))
}

check_lags <- function(lags) {
  if (is.null(lags)) return(NULL)
  if (!is.numeric(lags) || is.object(lags) || !length(lags) || anyNA(lags) ||
      !all(is.finite(lags)) || any(lags <= 0))
    stop("\u2018lags\u2019 must be NULL or positive constant lags", call. = FALSE)
  # (sorted and distinct as given, the usual case, they are taken as they
  # are: sort() and unique() cost some 15 us)
  lags <- as.double(lags)
  if (is.unsorted(lags, strictly = TRUE)) lags <- sort.int(unique(lags))
  lags
}

check_model <- function(func, switchfunc, mapfunc, parms) {
  compiled <- inherits(func, "dde_model")
  if (!compiled && !is.function(func))
    stop("\u2018func\u2019 must be a function, func(t, y) or func(t, y, parms), ",
         "or a compiled model made by dde_model()", call. = FALSE)
  if (!is.null(switchfunc) && !is.function(switchfunc))
    stop("\u2018switchfunc\u2019 must be NULL or a function", call. = FALSE)
  if (!is.null(mapfunc) && !is.function(mapfunc))
    stop("\u2018mapfunc\u2019 must be NULL or a function", call. = FALSE)
  if (compiled) {
    # A compiled model reads its parameters from parms by name; R functions
    # beside it (switches, map, events) get parms when they take it.
    use_parms <- TRUE
    if (.subset2(func, "nswitch") > 0L) {
      own_map <- compiled_has_map(func)
      if (!is.null(switchfunc))
        stop("\u2018switchfunc\u2019 is given, but the compiled model has ",
             "switches of its own (", func$nswitch, "): give one or the ",
             "other", call. = FALSE)
      if (own_map && !is.null(mapfunc))
        stop("\u2018mapfunc\u2019 is given, but the compiled model has a map ",
             "of its own: give one or the other", call. = FALSE)
      if (!own_map && is.null(mapfunc))
        stop("the compiled model has switches but no map: give ",
             "\u2018mapfunc\u2019, or a map in dde_model()", call. = FALSE)
      if (!is.null(mapfunc))
        mapfunc <- adapt_arity(mapfunc, "mapfunc",
                               "mapfunc(t, y, n) or mapfunc(t, y, n, parms)",
                               3L, use_parms, parms)
      return(list(use_parms = use_parms, switchfunc = NULL,
                  mapfunc = mapfunc))
    }
  } else {
    nf <- length(formals(func))
    if (nf != 2L && nf != 3L)
      stop("\u2018func\u2019 must be in the form func(t, y) or func(t, y, ",
           "parms); it takes ", nf, " argument", if (nf != 1L) "s",
           call. = FALSE)
    use_parms <- nf == 3L
  }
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
  # The usual case, plain doubles in range, in one test; anything else
  # takes the checks below, which say what is wrong.
  if (is.null(dt) && is.null(hmax) && plain_double(tol) &&
      plain_double(maxsteps) && plain_double(hbsize) &&
      (is.null(atol) || is.double(atol) && is.null(attributes(atol)) &&
         (length(atol) == 1L || length(atol) == n)) &&
      isTRUE(tol >= .Machine$double.eps && tol < Inf && maxsteps >= 1 &&
               maxsteps <= 2^53 && maxsteps == round(maxsteps) &&
               hbsize >= 0 && hbsize <= .Machine$integer.max &&
               hbsize == round(hbsize)) &&
      !anyNA(atol) && all(atol >= 0 & atol < Inf))
    return(list(tol = tol, atol = atol, dt = NA_real_, hmax = NA_real_,
                maxsteps = maxsteps, hbsize = hbsize))
  if (!is_number(tol) || !(tol > 0) || !is.finite(tol))
    stop("\u2018tol\u2019 must be a single positive number", call. = FALSE)
  tol <- tolerance_floor(tol)
  if (!is.null(atol) &&
      (!is.numeric(atol) || is.object(atol) || !(length(atol) %in% c(1L, n)) ||
         anyNA(atol) || any(atol < 0) || !all(is.finite(atol))))
    stop("\u2018atol\u2019 must be NULL, one non-negative number, or one per ",
         "state variable (", n, ")", call. = FALSE)
  if (is.null(dt) || identical(dt, NA_real_)) {
    dt <- NA_real_  # estimated at the start of the run
  } else if (!is_number(dt) || !(dt > 0) || !is.finite(dt)) {
    stop("\u2018dt\u2019 must be NULL or a single positive finite number",
         call. = FALSE)
  }
  if (!is.null(hmax) && (!is_number(hmax) || !(hmax > 0)))
    stop("\u2018hmax\u2019 must be NULL or a single positive number", call. = FALSE)
  check_count(maxsteps, "maxsteps", 1, 2^53,
              "the most steps a run counts exactly")
  check_count(hbsize, "hbsize", 0, .Machine$integer.max,
              "the most steps the history can hold")
  list(tol = as.double(tol), atol = if (!is.null(atol)) as.double(atol),
       dt = as.double(dt),
       hmax = if (is.null(hmax)) NA_real_ else as.double(hmax),
       maxsteps = as.double(maxsteps), hbsize = as.double(hbsize))
}

# A relative tolerance below the spacing of doubles near 1 asks each step
# for an error smaller than the rounding of the state itself: the error
# estimate is then rounding noise, the steps shrink without gaining any
# accuracy, and the step budget runs out. Such a tolerance is raised to
# that spacing, with a warning.
tolerance_floor <- function(tol) {
  eps <- .Machine$double.eps
  if (tol >= eps) return(tol)
  warning("\u2018tol\u2019 = ", format(tol), " is below the precision of ",
          "doubles (", format(eps, digits = 3), "): no step can be that ",
          "accurate, so tol = ", format(eps, digits = 3), " is used; give ",
          "tol >= .Machine$double.eps to choose the tolerance yourself",
          call. = FALSE)
  eps
}

# A count argument: a whole number from `lowest` to `highest`; `why` says
# where the upper limit comes from.
check_count <- function(x, name, lowest, highest, why) {
  if (is_number(x) && is.finite(x) && x >= lowest && x <= highest &&
      x == round(x))
    return(invisible())
  stop("\u2018", name, "\u2019 must be a whole number from ", lowest, " to ",
       format(highest, big.mark = ",", scientific = FALSE), " (", why, ")",
       if (is_number(x)) paste0("; it is ", format(x, digits = 15)),
       call. = FALSE)
}

plain_double <- function(x) {
  is.double(x) && length(x) == 1L && is.null(attributes(x)) && !is.na(x)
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

# Checks a history and returns it ready for the solver: a vector as
# doubles, a function wrapped so that a value that is not finite is blamed
# on it (`names` are the state's names, for the message).
check_history <- function(history, t0, n, names = NULL) {
  if (is.function(history)) {
    g <- attr(history, "gradient", exact = TRUE)
    if (!is.null(g) && !is.function(g))
      stop("\u2018history\u2019: attr(history, \"gradient\") must be a function of t",
           call. = FALSE)
    if (!is.primitive(history) && length(formals(history)) == 0L)
      stop("\u2018history\u2019 must be a function of t, history(t); it takes no ",
           "arguments", call. = FALSE)
    history <- finite_history(history, n, names)
    v <- probe_history(history, t0)
    if (!is.numeric(v) || length(v) != n)
      stop("\u2018history\u2019 must return a numeric vector of length ", n,
           " (one value per state variable, or one for all); history(",
           format(t0), ") returned ", describe(v), call. = FALSE)
    return(history)
  }
  if (!is.numeric(history) || is.object(history))
    stop("\u2018history\u2019 must be NULL, a numeric vector of length ", n,
         " or a function of t", call. = FALSE)
  if (length(history) != n && length(history) != 1L)
    stop("\u2018history\u2019 must have one value per state variable (", n,
         "), or one for all, not ", length(history), call. = FALSE)
  if (!all(is.finite(history)))
    stop("\u2018history\u2019 must hold finite numbers", call. = FALSE)
  # One value is the past of every variable, as R recycles a scalar.
  rep_len(as.double(history), n)
}

# history(t0), called before the run starts. An error there is the user's
# function failing, as it would during the run: a "dde_error" with no rows.
probe_history <- function(history, t0) {
  tryCatch(history(t0), error = function(e) {
    .last$partial <- NULL
    msg <- if (inherits(e, "morvenal_history_value")) conditionMessage(e) else
      paste0("\u2018history\u2019 failed at the start time t = ", format(t0),
             ": ", conditionMessage(e))
    stop(start_error(msg, e))
  })
}

# The history function (and its gradient attribute) wrapped to refuse
# values that are not finite, which would otherwise surface as the model's
# derivative being NA.
finite_history <- function(history, n, names) {
  if (isTRUE(attr(history, "morvenal_checked", exact = TRUE))) return(history)
  wrap <- function(f, what) {
    force(f)
    function(t) {
      v <- f(t)
      # one value for every variable, recycled as a vector history is
      if (is.numeric(v) && length(v) == 1L && n > 1L) v <- rep_len(v, n)
      if (is.numeric(v) && length(v) == n && !all(is.finite(v)))
        history_value_error(v, t, what, names)
      v
    }
  }
  g <- attr(history, "gradient", exact = TRUE)
  out <- wrap(history, "history")
  if (is.function(g))
    attr(out, "gradient") <- wrap(g, "attr(history, \"gradient\")")
  attr(out, "morvenal_checked") <- TRUE
  out
}

history_value_error <- function(v, t, what, names) {
  i <- which(!is.finite(v))[1L]
  label <- if (length(names) >= i && !is.na(names[i]) && nzchar(names[i]))
    paste0(" (", names[i], ")") else ""
  msg <- paste0(what, " returned ", format(v[[i]]), " for variable ", i,
                label, " at t = ", format(t, digits = 8), "; it must give a ",
                "finite value of every state variable for every time before ",
                "the start")
  stop(structure(class = c("morvenal_history_value", "error", "condition"),
                 list(message = msg, call = NULL)))
}

describe <- function(v) {
  if (is.numeric(v)) paste0("a numeric vector of length ", length(v))
  else paste0("an object of class \"", class(v)[1L], "\"")
}
