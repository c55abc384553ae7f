# Random calls of the user interface: dde(), dde_continue() and the
# accessors pastvalue() / pastgradient(), with plausible and with hostile
# arguments, for the fuzz test and for tools/fuzz-child.R (`dde` mode). Uses
# the value generators and the escape restart of helper-fuzz.R, and
# delay_exact() of helper-closed-forms.R; plain base R otherwise.
#
# A case is built from its own seed (fzd_case(seed)), so any call can be
# replayed alone: fzd_replay(seed) runs it and shows what happened. Model
# functions decide what they do from values drawn when the case is built;
# while they run they only count their calls.

# ---------------------------------------------------------------------------
# Model functions
# ---------------------------------------------------------------------------

# What a model does once its good calls are used up.
fzd_bad_actions <- c("length", "integer", "type", "shape", "extras", "error",
                     "escape", "warning", "nan", "inf", "huge", "interrupt",
                     "time_limit", "nested_dde", "nested_continue",
                     "nested_startDDE", "lag_weird", "lag_caught", "lag_future",
                     "lag_far", "recursion", "gc", "mutate", "partial",
                     "deep_lag")

# A model function for `role` ("func", "switch", "map", "event", "history"),
# good for `k` calls, then doing `bad` (on every later call when `sticky`,
# else once). `shape` says what the good calls return.
fzd_model <- function(role, arity, k, bad, sticky, shape) {
  e <- new.env(parent = environment(fzd_model))
  e$calls <- 0
  e$role <- role
  e$k <- k
  e$bad <- bad
  e$sticky <- sticky
  e$shape <- shape
  f <- function() {
    # Only t and y are read: the other arguments may be language objects
    # (a quoted parms), which are values here, never code to run.
    a <- as.list(sys.call())[-1L]
    a <- lapply(a[seq_len(min(length(a), 2L))], eval, parent.frame())
    calls <<- calls + 1
    tt <- if (length(a) >= 1L && is.numeric(a[[1L]])) a[[1L]][1L] else 0
    y <- if (length(a) >= 2L && is.numeric(a[[2L]])) a[[2L]] else numeric(0)
    if (calls > k && (sticky || calls == k + 1)) {
      out <- fzd_misbehave(bad, role, tt, y, shape)
      if (!identical(out, FALSE)) return(out)
    }
    fzd_good(role, tt, y, shape)
  }
  formals(f) <- fz_formals(arity)  # helper-fuzz.R
  environment(f) <- e
  f
}

fzd_good <- function(role, t, y, shape) {
  n <- length(y)
  if (role == "history") return(rep_len(shape$value, shape$n))
  lagged <- 0
  if (length(shape$taus) && is.finite(t)) {
    for (tau in shape$taus) {
      which <- shape$which
      v <- if (shape$gradient) pastgradient(t - tau, which) else
        pastvalue(t - tau, which)
      lagged <- lagged + sum(v) / max(length(v), 1)
    }
  }
  switch(role,
    func = {
      d <- -shape$rate * y + shape$coupling * lagged
      if (!is.null(shape$forcing) && t >= shape$forcing) d <- d + 1
      switch(shape$form,
        vector = d,
        list1 = list(d),
        extras = c(list(d), shape$extras))
    },
    switch = {
      s <- switch(shape$kind,
        time = shape$at - t + 0 * sum(y),
        twins = rep(shape$at - t, 2L),
        state = if (n) y[[1L]] - shape$level else shape$at - t,
        never = 1,
        always = -1,
        sine = sin(shape$w * t),
        both = c(shape$at - t, if (n) y[[1L]] - shape$level else 1, -1))
      rep_len(s, shape$switches)
    },
    map = , event = {
      if (shape$reset) rep_len(shape$value, n) else y + shape$jump
    })
}

fzd_misbehave <- function(bad, role, t, y, shape) {
  n <- length(y)
  good <- function() fzd_good(role, t, y, shape)
  switch(bad,
    length = numeric(fz_pick(list(0L, n + 1L, max(n - 1L, 0L), 7L))),
    integer = as.integer(round(unlist(good())[seq_len(max(n, 1L))])),
    type = fz_pick(list("a", TRUE, NULL, sum, new.env(), 1i, as.raw(1),
                        quote(x), list(), factor("a"), data.frame(a = 1))),
    shape = fz_pick(list(list(-y), -y, list(-y, "e"), list(-y, 1, 2),
                         list(list(-y)), list(NULL), list(-y, list(1)),
                         list(-y, k = 1:3), list(), matrix(-y))),
    extras = list(-y, fz_doubles(sample(0:4, 1L))),
    error = stop("fuzz model error in ", role),
    escape = fz_escape(),
    warning = {
      warning("fuzz model warning")
      FALSE
    },
    nan = ,
    inf = {
      out <- good()
      v <- if (bad == "nan") fz_pick(list(NaN, NA)) else fz_pick(list(Inf, -Inf, 1e308))
      if (is.list(out)) out[[1L]][] <- v else out[] <- v
      out
    },
    huge = numeric(1e5),
    interrupt = {
      if (.Platform$OS.type == "unix") {
        tools::pskill(Sys.getpid(), tools::SIGINT)
        Sys.sleep(0.05)
      }
      FALSE
    },
    time_limit = {
      # A model that sets a time limit of its own, shorter than the call's.
      setTimeLimit(elapsed = 0.05, transient = TRUE)
      Sys.sleep(0.06)
      FALSE
    },
    nested_dde = {
      fz_try(dde(c(z = 1), c(0, 1), function(t, y) -y))
      FALSE
    },
    nested_continue = {
      fz_try(dde_continue(fzd_pool_pick(), c(0, 1)))
      FALSE
    },
    nested_startDDE = {
      fz_try(.Call("startDDE", function(t, y) -y, NULL, NULL, globalenv(), 1,
                   NULL, c(1e-6, 0, 1, 0.1, 10), NULL, PACKAGE = "morvenal"))
      FALSE
    },
    lag_weird = {
      fz_pick(list(pastvalue, pastgradient))(fzd_weird_t(t), fzd_weird_which(n))
      FALSE
    },
    lag_caught = {
      fz_try(fz_pick(list(pastvalue, pastgradient))(fzd_weird_t(t),
                                                     fzd_weird_which(n)))
      FALSE
    },
    lag_future = {
      pastvalue(t + fz_pick(list(1e-12, 1e-6, 0.5, 10)))
      FALSE
    },
    lag_far = {
      pastvalue(t - fz_pick(list(1e6, 0.5, 3, 50)))
      FALSE
    },
    deep_lag = {
      # Many times and all variables in one request.
      pastvalue(t - seq(0, 1, length.out = 200) * fz_pick(list(0.1, 1, 5)))
      FALSE
    },
    recursion = fz_recurse(1),
    gc = {
      if (stats::runif(1) < 0.1) gc(verbose = FALSE)
      FALSE
    },
    mutate = {
      if (n > 0) y[1L] <- 1e300
      fzd_good(role, t, y, shape)
    },
    partial = {
      dde_partial()
      .Call("morvenal_take_partial", PACKAGE = "morvenal")
      .Call("morvenal_last_run", PACKAGE = "morvenal")
      FALSE
    },
    FALSE)
}

fzd_weird_t <- function(t) {
  fz_pick(list(t - 0.01, t, t + 1e-9, t + 1, NaN, NA, -Inf, Inf, numeric(0),
               c(t - 0.1, NA), t - c(0.1, 0.2, 0.3), t - stats::runif(50),
               as.integer(t), TRUE, "a", NULL, matrix(t - 0.1), factor(1),
               list(t), t - 1e300, structure(t - 0.1, class = "weird"),
               fz_value()))
}

fzd_weird_which <- function(n) {
  fz_pick(list(NULL, 1, 1L, n, n + 1, 0, -1, NA, NA_character_, "x", "zz",
               c("x", "x"), 1.5, integer(0), character(0), list(1), TRUE,
               rep(1, 100), 1e10, seq_len(n), rev(seq_len(n)), fz_value()))
}

# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------

fzd_names <- c("x", "v", "S", "I", "w", "z")

fzd_state <- function() {
  r <- stats::runif(1)
  if (r < 0.05) return(fz_value())
  if (r < 0.07) return(stats::runif(2000))
  n <- sample(1:4, 1L)
  y <- stats::runif(n, -2, 2)
  names(y) <- fz_pick(list(fzd_names[seq_len(n)], fzd_names[seq_len(n)],
                           NULL, rep("x", n), c(NA, fzd_names)[seq_len(n)]))
  if (fz_chance(0.04)) y <- as.integer(round(y))
  if (fz_chance(0.02)) y[sample.int(n, 1L)] <- fz_pick(list(NA, NaN, Inf))
  if (fz_chance(0.02)) y <- factor(y)
  if (fz_chance(0.02)) y <- as.list(y)
  if (fz_chance(0.02)) y <- matrix(y)
  y
}

fzd_times <- function(t0) {
  r <- stats::runif(1)
  if (r < 0.04) return(fz_value())
  span <- fz_setting(stats::runif(1, 0.1, 4), list(1e-300, 1e-12, 1e4, 1e300))
  n <- fz_setting(sample(2:15, 1L), list(1L, 2L, 1e4L), p = 0.05)
  x <- seq(t0, t0 + span, length.out = n)
  if (fz_chance(0.04)) x <- rev(x)
  if (fz_chance(0.04)) x <- c(x, x[length(x)])
  if (fz_chance(0.03)) x[sample.int(length(x), 1L)] <- fz_pick(list(NA, NaN, Inf))
  if (fz_chance(0.03)) x <- as.integer(x)
  if (fz_chance(0.02)) x <- as.character(x)
  x
}

fzd_func <- function(arity, n, t0) {
  if (fz_chance(0.03)) return(fz_value())
  taus <- if (fz_chance(0.5)) numeric(0) else
    sample(c(0.05, 0.3, 1, 2, 1e-6, 17), sample(1:3, 1L))
  extras <- fz_pick(list(list(2), list(k = 2), list(a = c(u = 1, v = 2)),
                         list(1L, NULL, TRUE), list(b = 1, c = c(3, 4)),
                         list(NA_real_)))
  shape <- list(rate = fz_pick(list(1, 0.5, -0.5, 0, 5)),
                coupling = fz_pick(list(0, 0.5, -1)),
                taus = taus, gradient = fz_chance(0.15),
                which = if (fz_chance(0.3)) fz_pick(list(1, "x", 1L, c(1, 1))),
                form = fz_pick(list("vector", "vector", "vector", "list1", "extras")),
                extras = extras,
                forcing = if (fz_chance(0.15)) t0 + stats::runif(1))
  fzd_model("func", arity, k = fz_pick(list(0, 1, 2, 5, 30, 300, Inf, Inf, Inf)),
            bad = fz_pick(fzd_bad_actions), sticky = fz_chance(0.6), shape)
}

fzd_switch <- function(arity, t0, span) {
  r <- stats::runif(1)
  if (r < 0.6) return(NULL)
  if (r < 0.63) return(fz_value())
  shape <- list(kind = fz_pick(list("time", "twins", "state", "never",
                                    "always", "sine", "both")),
                at = t0 + span * stats::runif(1), level = stats::runif(1, -1, 1),
                w = fz_pick(list(1, 10, 100)),
                switches = fz_pick(list(1L, 1L, 2L, 3L, 0L)),
                taus = if (fz_chance(0.2)) 0.1 else numeric(0),
                gradient = FALSE, which = NULL)
  fzd_model("switch", arity, k = fz_pick(list(0, 1, 5, 50, Inf, Inf)),
            bad = fz_pick(fzd_bad_actions), sticky = fz_chance(0.5), shape)
}

fzd_map <- function(has_switch, arity) {
  r <- stats::runif(1)
  if (r < (if (has_switch) 0.05 else 0.9)) return(NULL)
  if (r < (if (has_switch) 0.1 else 0.95)) return(fz_value())
  shape <- list(jump = fz_pick(list(1, -0.5, 0, 3)), reset = fz_chance(0.3),
                value = stats::runif(3, -1, 2),
                taus = if (fz_chance(0.2)) 0.1 else numeric(0),
                gradient = FALSE, which = NULL)
  fzd_model("map", arity, k = fz_pick(list(0, 1, 2, 5, Inf, Inf)),
            bad = fz_pick(fzd_bad_actions), sticky = fz_chance(0.5), shape)
}

fzd_event_times <- function(t0, t_end) {
  mid <- t0 + (t_end - t0) * stats::runif(sample(1:3, 1L))
  x <- c(mid, if (fz_chance(0.3)) t0, if (fz_chance(0.3)) t_end,
         if (fz_chance(0.2)) mid[1L], if (fz_chance(0.2)) t0 - 1,
         if (fz_chance(0.1)) t_end + 1)
  if (fz_chance(0.03)) x <- c(x, fz_pick(list(NA, Inf, NaN)))
  x
}

fzd_events <- function(n, names, t0, t_end, use_parms) {
  r <- stats::runif(1)
  if (r < 0.6) return(NULL)
  if (r < 0.63) return(fz_value())
  if (r < 0.65) return(fz_pick(list(list(time = 1), list(func = sum),
                                    list(data = 1), list(1, 2), list(tim = 1),
                                    list(data = data.frame()),
                                    data.frame(var = 1, time = 1, value = 1,
                                               method = "add"))))
  times <- fzd_event_times(t0, t_end)
  if (fz_chance(0.5)) {
    shape <- list(jump = fz_pick(list(1, -0.5, 0)), reset = fz_chance(0.3),
                  value = stats::runif(3, -1, 2),
                  taus = if (fz_chance(0.3)) 0.2 else numeric(0),
                  gradient = FALSE, which = NULL)
    arity <- fz_pick(list(2L, 3L, 2L, "dots", 1L, 4L))
    f <- fzd_model("event", arity, k = fz_pick(list(0, 1, 2, Inf, Inf)),
                   bad = fz_pick(fzd_bad_actions), sticky = fz_chance(0.5),
                   shape)
    return(list(time = times, func = f))
  }
  m <- length(times)
  var <- if (fz_chance(0.5) && !is.null(names) && !anyNA(names))
    sample(names, m, replace = TRUE) else sample.int(max(n, 1L), m, replace = TRUE)
  if (fz_chance(0.05)) var[1L] <- fz_pick(list("nope", 0, n + 1, NA, 1.5))
  how <- sample(c("add", "mult", "replace", "rep", "multiply"), m, replace = TRUE)
  if (fz_chance(0.05)) how[1L] <- fz_pick(list("divide", NA, ""))
  d <- data.frame(var = var, time = times,
                  value = stats::runif(m, -1, 2), method = how,
                  stringsAsFactors = fz_chance(0.5))
  if (fz_chance(0.05)) d$value[1L] <- fz_pick(list(NA, Inf))
  if (fz_chance(0.05)) d$time <- factor(d$time)
  if (fz_chance(0.05)) d <- d[, sample(names(d))]
  if (fz_chance(0.03)) d <- d[0, ]
  list(data = d)
}

fzd_history <- function(n, t0) {
  r <- stats::runif(1)
  if (r < 0.35) return(NULL)
  if (r < 0.6) return(stats::runif(max(n, 1L)))
  if (r < 0.63) return(fz_value())
  if (r < 0.66) return(stats::runif(n + 1L))
  shape <- list(value = stats::runif(max(n, 1L)), n = max(n, 1L))
  h <- fzd_model("history", fz_pick(list(1L, 1L, 1L, "dots", 2L)),
                 k = fz_pick(list(0, 1, 3, 20, Inf, Inf, Inf)),
                 bad = fz_pick(c("length", "integer", "type", "error", "nan",
                                 "escape", "interrupt", "lag_weird",
                                 "lag_caught", "nested_dde", "warning",
                                 "recursion")),
                 sticky = fz_chance(0.5), shape)
  if (fz_chance(0.3))
    attr(h, "gradient") <- fz_pick(list(function(t) rep(0, max(n, 1L)),
                                        function(t) stop("no gradient"),
                                        function(t) 1:3, 1))
  h
}

fzd_tuning <- function() {
  s <- list(method = fz_setting(fz_pick(list("dp5", "dp853", "rk23")),
                                list(NA, "dp", c("dp5", "rk23"), 1, NULL)),
            tol = fz_setting(fz_pick(list(1e-8, 1e-6, 1e-4, 1e-10)),
                             list(0, -1, NA, Inf, 1e-300, 1, "a", c(1e-6, 1e-6))),
            atol = fz_setting(0, list(1e-8, c(1e-8, 1e-6), -1, NA, Inf)),
            dt = fz_setting(fz_pick(list(0.1, 0.01, 1)),
                            list(0, -1, NaN, Inf, 1e-300, 1e300, 5e-324)),
            hmax = fz_setting(NULL, list(0.01, 1e-300, Inf, 0, -1, NA, 1e300)),
            maxsteps = fz_setting(1e6, list(1, 10, 0, Inf, NA, 2^31)),
            hbsize = fz_setting(10000, list(0, 1, 2, 5, 2^31 - 1, -1, 0.5,
                                            NA, Inf, 2^31)))
  s
}

fzd_lags <- function() {
  if (fz_chance(0.75)) return(NULL)
  fz_pick(list(1, c(0.3, 1), 1e-10, 1e10, stats::runif(40), 17, c(1, 1, 1),
               -1, 0, NA, Inf, "1", numeric(0), 1L, list(1)))
}

fzd_tcrit <- function(t0, t_end) {
  if (fz_chance(0.8)) return(NULL)
  fz_pick(list(t0 + (t_end - t0) * stats::runif(3), c(t0 - 1, t_end + 1),
               c(t0, t_end), rep(t0 + (t_end - t0) / 2, 3), NA, Inf, "a",
               seq(t0, t_end, length.out = 500), t_end - 1e-15))
}

# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

# Earlier results (good, stale or partial) that later cases continue.
fzd_pool <- new.env()
fzd_pool$items <- list()
fzd_pool_add <- function(x) {
  if (!inherits(x, "dde")) return(invisible())
  fzd_pool$items <- c(utils::tail(fzd_pool$items, 5L), list(x))
}
fzd_pool_pick <- function() {
  if (!length(fzd_pool$items)) return(NULL)
  fzd_pool$items[[sample.int(length(fzd_pool$items), 1L)]]
}

# One case: the arguments of a dde() call, and what to do after it.
fzd_case <- function(seed) {
  set.seed(seed)
  t0 <- fz_setting(fz_pick(list(0, 0, 1, -2)), list(1e6, -1e10, 1e300))
  y <- fzd_state()
  n <- if (is.numeric(y)) length(y) else 1L
  nm <- if (is.numeric(y)) names(y) else NULL
  times <- fzd_times(t0)
  # Many variables and many output times make a table of gigabytes (1e5 by
  # 1e4 is 8 GB): keep one of them small.
  if (length(y) > 100L && length(times) > 100L) times <- times[1:100]
  tn <- suppressWarnings(as.double(if (is.atomic(times)) times else NA))
  t_end <- if (length(tn) >= 2L && is.finite(tn[length(tn)])) tn[length(tn)] else t0 + 1
  span <- if (is.finite(t_end - t0)) t_end - t0 else 1
  arity <- fz_setting(fz_pick(list(2L, 3L)), list(1L, 4L, "dots", "t_dots"))
  use_parms <- identical(arity, 3L)
  func <- fzd_func(arity, n, t0)
  switch_arity <- fz_setting(if (use_parms) 3L else 2L,
                             list(2L, 3L, 1L, 4L, "dots"), p = 0.1)
  switchfunc <- fzd_switch(switch_arity, t0, span)
  map_arity <- fz_setting(if (use_parms) 4L else 3L,
                          list(3L, 4L, 2L, 5L, "dots"), p = 0.1)
  mapfunc <- fzd_map(!is.null(switchfunc), map_arity)
  args <- c(list(y = y, times = times, func = func,
                 parms = if (fz_chance(0.7)) list(a = 1) else fz_value(),
                 switchfunc = switchfunc, mapfunc = mapfunc,
                 events = fzd_events(n, nm, t0, t_end, use_parms),
                 tcrit = fzd_tcrit(t0, t_end), lags = fzd_lags(),
                 history = fzd_history(n, t0)),
            fzd_tuning())
  args <- args[!vapply(args, is.null, NA) | names(args) %in% c("y", "times", "func")]
  if (fz_chance(0.02)) args$tolerance <- 1e-6   # a misspelled argument
  if (fz_chance(0.01)) args <- c(args, list(99))  # one by position
  if (fz_chance(0.01)) args$func <- NULL
  # What follows the call: continuations of its result (or of a stale, failed
  # or foreign one) with some arguments changed.
  follow <- list()
  for (i in seq_len(fz_pick(list(0L, 0L, 1L, 1L, 2L, 3L)))) {
    changes <- list()
    if (fz_chance(0.3)) changes$method <- fz_pick(list("dp5", "dp853", "rk23", "bad"))
    if (fz_chance(0.2)) changes$tol <- fz_pick(list(1e-6, 1e-10, -1))
    if (fz_chance(0.15)) changes$func <- fzd_func(fz_pick(list(2L, 3L)), n, t_end)
    if (fz_chance(0.15)) changes$parms <- fz_pick(list(list(a = 2), NULL, fz_value()))
    if (fz_chance(0.1)) changes$events <- fzd_events(n, nm, t_end, t_end + 1, use_parms)
    if (fz_chance(0.1)) changes$tcrit <- fzd_tcrit(t_end, t_end + 1)
    if (fz_chance(0.05)) changes$history <- fzd_history(n, t0)
    if (fz_chance(0.05)) changes$hbsize <- 10
    if (fz_chance(0.05)) changes$switchfunc <- fzd_switch(2L, t_end, 1)
    if (fz_chance(0.05)) changes$mapfunc <- fzd_map(TRUE, 3L)
    if (fz_chance(0.1)) changes$maxsteps <- fz_pick(list(5, 1e6))
    follow[[i]] <- list(
      what = fz_pick(list("latest", "latest", "latest", "latest", "pool",
                          "partial", "copy", "frame")),
      span = fz_setting(stats::runif(1, 0.1, 2), list(0, -1, 1e-300, NA)),
      points = sample(2:6, 1L), changes = changes)
  }
  direct <- if (fz_chance(0.1)) list(fzd_weird_t(0), fzd_weird_which(n))
  # One case in ten is made a well-formed problem with a closed form
  # (fzd_exact()), the settings and what follows kept as drawn.
  if (fz_chance(0.1)) {
    m <- sample(1:4, 1L)
    args$y <- stats::setNames(stats::runif(m, -2, 2),
                              if (fz_chance(0.5)) fzd_names[seq_len(m)])
    if (!t0 %in% c(0, 1, -2)) t0 <- 0
    args$times <- seq(t0, t0 + stats::runif(1, 0.1, 4),
                      length.out = sample(2:15, 1L))
    shape <- list(rate = fz_pick(list(1, 0.5, -0.5, 0, 5)), coupling = 0,
                  taus = numeric(0), gradient = FALSE, which = NULL,
                  form = fz_pick(list("vector", "list1", "extras")),
                  extras = list(k = 2), forcing = NULL)
    args$func <- fzd_model("func", fz_pick(list(2L, 3L)), k = Inf,
                           bad = "error", sticky = FALSE, shape)
    args$switchfunc <- args$mapfunc <- args$events <- NULL
  }
  list(seed = seed, args = args, follow = follow, direct = direct)
}

# ---------------------------------------------------------------------------
# Running and checking
# ---------------------------------------------------------------------------

# The closed form of a case whose model is y' = -rate y all along (a model
# that never misbehaves, asks for no lag and has no forcing; no switches and
# no events) and a tolerance that asks for some accuracy: y(t) = y(t0)
# exp(-rate (t - t0)), as a function of the times that gives a matrix with
# one column per variable. NULL for any other case.
fzd_exact <- function(args) {
  f <- args$func
  e <- if (is.function(f)) environment(f)
  if (!is.environment(e) || !identical(e$role, "func") || is.finite(e$k) ||
      length(e$shape$taus) || !is.null(e$shape$forcing))
    return(NULL)
  if (any(c("switchfunc", "mapfunc", "events") %in% names(args))) return(NULL)
  # (a tolerance near 1 asks for no accuracy to speak of)
  if (!is.null(args$tol) && !isTRUE(args$tol <= 1e-3)) return(NULL)
  y <- args$y
  if (!is.double(y) || is.object(y) || !is.null(dim(y)) || !length(y) ||
      !all(is.finite(y)))
    return(NULL)
  if (!is.numeric(args$times) || !length(args$times)) return(NULL)
  t0 <- as.double(args$times[1L])
  rate <- e$shape$rate
  structure(function(t) outer(t - t0, unname(y), function(d, y0) y0 * exp(-rate * d)),
            rate = rate)
}

# How far the state columns of `x` are from `exact`, relative to what the
# run was asked for: the largest error over what `steps` steps may add up
# to, each erring by tol * max|y| + atol, where two floors count as well:
# the error test ignores estimates below 1e-150, and the times of steps far
# from 0 are rounded (by eps |t| each, which moves the state by
# |rate y| eps |t|).
fzd_exact_error <- function(x, exact, tol, atol, steps) {
  d <- attr(x, "diagnostics", exact = TRUE)
  got <- as.matrix(as.data.frame(x)[1L + seq_len(d$nvar)])
  want <- exact(x$time)
  size <- max(abs(want))
  per_step <- max(tol, 1e-14) * size + max(atol) + 1e-140 +
    abs(attr(exact, "rate")) * size * .Machine$double.eps * max(abs(x$time))
  max(abs(got - want)) / (per_step * (steps + 1))
}

# Runs expr with an elapsed-time bound; returns the outcome ("returned",
# "dde_error", "error", "escaped", "interrupted" or "timeout") with the
# value or the condition attached, and the messages of the warnings (which
# are muffled) as attribute "warnings".
fzd_bounded <- function(expr, limit) {
  value <- NULL
  warned <- character(0)
  run <- function() withRestarts(
    tryCatch({
      setTimeLimit(elapsed = limit, transient = TRUE)
      withCallingHandlers(
        value <<- suppressMessages(force(expr)),
        warning = function(w) {
          warned <<- c(warned, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      setTimeLimit(elapsed = Inf)
      "returned"
    }, error = function(e) {
      setTimeLimit(elapsed = Inf)
      value <<- e
      if (grepl("time limit", conditionMessage(e), fixed = TRUE)) "timeout"
      else if (inherits(e, "dde_error")) "dde_error" else "error"
    }, interrupt = function(e) {
      setTimeLimit(elapsed = Inf)
      "interrupted"
    }, finally = setTimeLimit(elapsed = Inf)),
    fz_escape = function() {
      setTimeLimit(elapsed = Inf)
      "escaped"
    })
  outcome <- tryCatch(run(), error = function(e) {
    setTimeLimit(elapsed = Inf)
    if (!grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
    "timeout"
  })
  attr(outcome, "value") <- value
  attr(outcome, "warnings") <- warned
  outcome
}

# What is wrong with a result of dde() or dde_continue() for `times`, or
# NULL. A partial result (`partial = TRUE`) holds a prefix of the rows.
fzd_malformed <- function(x, times, nvar = NULL, partial = FALSE) {
  if (!inherits(x, "dde") || !is.data.frame(x)) return("not a dde data frame")
  if (!identical(names(x)[1L], "time")) return("first column is not time")
  if (!all(vapply(x, is.double, NA))) return("a column is not double")
  if (length(unique(lengths(x))) != 1L) return("columns differ in length")
  d <- attr(x, "diagnostics", exact = TRUE)
  if (!is.list(d)) return("no diagnostics")
  if (!is.null(nvar) && !identical(d$nvar, as.integer(nvar)))
    return("wrong number of state columns")
  if (ncol(x) != 1L + d$nvar + d$nextra) return("columns do not add up")
  if (is.unsorted(x$time)) return("times out of order")
  k <- tryCatch(row_kind(x), error = function(e) NULL)
  if (is.null(k)) return("row kinds missing")
  req <- x$time[k == "requested"]
  if (!is.null(times)) {
    want <- as.double(times)
    if (partial) {
      if (length(req) > length(want) || !identical(req, want[seq_along(req)]))
        return("partial rows are not a prefix of the requested times")
    } else if (!identical(req, want)) {
      return("requested rows differ from the requested times")
    }
  }
  state <- as.matrix(as.data.frame(x)[1L + seq_len(d$nvar)])
  if (!partial && !all(is.finite(state))) return("state values not finite")
  if (!partial && !isTRUE(d$t_reached == x$time[nrow(x)]))
    return("t_reached is not the last time")
  NULL
}

# What is wrong with an error that a call raised, or NULL: it must be an
# error condition with a message, and the message must not be one of R's
# own about the C API (a value the compiled code did not check).
fzd_unclear <- function(e) {
  if (!inherits(e, "error")) return("the error is no error condition")
  msg <- conditionMessage(e)
  if (!is.character(msg) || length(msg) != 1L || !nzchar(msg))
    return("the error has no message")
  internal <- c("LENGTH or similar applied to", "can only be applied to a",
                "invalid 'type' (", "bad value", "unimplemented type",
                "NAMED(", "SEXP")
  hit <- vapply(internal, grepl, NA, msg, fixed = TRUE)
  if (any(hit)) return(paste("an internal error:", msg))
  NULL
}

# The package between calls: no run, no probe flag, no table, the accessors
# refuse, dde_partial() well formed, and the reference run right.
fzd_unsound <- function(reference = TRUE) {
  s <- .Call("morvenal_state", PACKAGE = "morvenal")
  if (!identical(s$the_test_phase, 0L)) return("the_test_phase is not 0")
  if (!identical(s$run_in_progress, 0L)) return("a run is left in progress")
  if (!identical(s$table_present, FALSE)) return("an output table is left")
  for (f in list(pastvalue, pastgradient)) {
    msg <- tryCatch({
      f(0)
      "an accessor answered outside a run"
    }, error = function(e) conditionMessage(e))
    if (!grepl("can only be called", msg, fixed = TRUE)) return(msg)
  }
  p <- dde_partial()
  if (!is.null(p)) {
    bad <- fzd_malformed(p, NULL, partial = TRUE)
    if (!is.null(bad)) return(paste("dde_partial():", bad))
  }
  if (reference) {
    times <- seq(0, 2, by = 0.5)
    r <- tryCatch(dde(c(y = 1), times, function(t, y) -pastvalue(t - 1),
                      history = 1), error = function(e) conditionMessage(e))
    if (is.character(r)) return(paste("reference run failed:", r))
    err <- max(abs(r$y - delay_exact(times)))
    if (!identical(r$time, times) || !(err <= 1e-7))
      return(sprintf("reference run: error %g", err))
  }
  NULL
}

# The largest error allowed against a closed form, in units of the
# tolerance asked for per step (fzd_exact_error()). rk23 propagates its
# second-order solution, whose estimate falls well short of the error on
# linear models (there both solutions of the pair agree to third order):
# its errors reach tens of these units.
fzd_exact_limit <- 200

# Runs one case: the dde() call, then its continuations, then the accessors
# called outside the run. Returns the outcomes and the problems found.
fzd_run_case <- function(case, limit = 1) {
  outcomes <- character(0)
  problems <- character(0)
  note <- function(what, out, times, nvar) {
    outcomes <<- c(outcomes, paste0(what, ":", out))
    v <- attr(out, "value")
    bad <- if (out == "returned") fzd_malformed(v, times, nvar) else
      if (out %in% c("dde_error", "timeout") && inherits(v, "dde_error")) {
        if (!is.null(v$partial)) fzd_malformed(v$partial, times, nvar, partial = TRUE)
      }
    if (out %in% c("error", "dde_error")) bad <- c(bad, fzd_unclear(v))
    if (length(bad)) problems <<- c(problems, paste0(what, ": ", bad))
    bad <- fzd_unsound(reference = FALSE)
    if (!is.null(bad)) problems <<- c(problems, paste0("after ", what, ": ", bad))
  }
  # Results of a model with a closed form, against it: the dde() call and
  # the continuations of its result that keep the model.
  ratios <- numeric(0)
  exact <- fzd_exact(case$args)
  tol <- if (is.null(case$args$tol)) 1e-8 else case$args$tol
  atol <- if (is.null(case$args$atol)) 0 else case$args$atol
  steps <- 0
  check_exact <- function(what, out) {
    # (a run warned that it took steps untested, at the smallest step size,
    # promises no accuracy)
    if (is.null(exact) || out != "returned" ||
        any(grepl("tolerance was not met", attr(out, "warnings"), fixed = TRUE)))
      return()
    d <- attr(attr(out, "value"), "diagnostics", exact = TRUE)
    steps <<- steps + d$accepted + d$rejected
    r <- fzd_exact_error(attr(out, "value"), exact, tol, atol, steps)
    ratios <<- c(ratios, r)
    if (!(r <= fzd_exact_limit))
      problems <<- c(problems, sprintf(
        "%s: %g times the tolerance away from the closed form", what, r))
  }
  args <- case$args
  y <- args$y
  out <- fzd_bounded(do.call(dde, args, quote = TRUE), limit)
  nvar <- if (is.numeric(y)) length(y)
  note("dde", out, args$times, nvar)
  check_exact("dde", out)
  latest <- attr(out, "value")
  if (inherits(latest, "dde")) fzd_pool_add(latest) else exact <- NULL
  for (f in case$follow) {
    x <- switch(f$what,
      latest = latest,
      pool = fzd_pool_pick(),
      partial = if (inherits(latest, "dde_error")) latest$partial else dde_partial(),
      copy = if (inherits(latest, "dde")) latest[seq_len(max(nrow(latest) - 1L, 1L)), ],
      frame = if (is.data.frame(latest)) as.data.frame(latest))
    d <- attr(x, "diagnostics", exact = TRUE)
    t1 <- if (is.list(d) && is.numeric(d$t_reached) && isTRUE(is.finite(d$t_reached)))
      d$t_reached else 0
    times <- if (is.na(f$span)) c(t1, NA) else
      seq(t1, t1 + f$span, length.out = f$points)
    out <- fzd_bounded(do.call(dde_continue, c(list(x, times), f$changes),
                               quote = TRUE), limit)
    note(paste0("continue(", f$what, ")"), out, times, d$nvar)
    if (inherits(attr(out, "value"), "dde")) {
      if (f$what != "latest" ||
          any(c("func", "switchfunc", "mapfunc", "events") %in% names(f$changes)))
        exact <- NULL
      if (!is.null(f$changes$tol)) tol <- max(tol, f$changes$tol)
      check_exact(paste0("continue(", f$what, ")"), out)
      latest <- attr(out, "value")
      fzd_pool_add(latest)
    }
  }
  if (!is.null(case$direct)) {
    msg <- tryCatch({
      do.call(fz_pick(list(pastvalue, pastgradient)), case$direct, quote = TRUE)
      "answered"
    }, error = function(e) conditionMessage(e))
    if (!grepl("can only be called", msg, fixed = TRUE))
      problems <- c(problems, paste("accessor outside a run:", msg))
  }
  list(outcomes = outcomes, problems = problems, exact_ratios = ratios)
}


# Runs the cases of `seeds`; `on_case(seed)` is told before each (the child
# process records progress with it). Stops early once `budget` seconds have
# passed. After every case the package must be sound and the reference run
# right. Returns the outcomes, every problem found and the number of
# results checked against a closed form.
fzd_run <- function(seeds, limit = 1, budget = Inf,
                    on_case = function(seed) NULL) {
  started <- Sys.time()
  outcomes <- character(0)
  problems <- character(0)
  done <- 0L
  exact <- 0L
  for (seed in seeds) {
    if (as.numeric(difftime(Sys.time(), started, units = "secs")) > budget) break
    on_case(seed)
    case <- suppressWarnings(fzd_case(seed))
    res <- NULL
    utils::capture.output(res <- fzd_run_case(case, limit))
    outcomes <- c(outcomes, sub("^continue\\([a-z]+\\)", "continue", res$outcomes))
    bad <- c(res$problems, fzd_unsound())
    if (length(bad))
      problems <- c(problems, sprintf("seed %d: %s", seed, bad))
    exact <- exact + length(res$exact_ratios)
    done <- done + 1L
  }
  list(outcomes = table(outcomes), problems = problems, calls = done,
       exact_checks = exact,
       seconds = as.numeric(difftime(Sys.time(), started, units = "secs")))
}

# Replays one case and prints what happened (for a seed that a run reports).
fzd_replay <- function(seed, limit = 1) {
  case <- suppressWarnings(fzd_case(seed))
  res <- fzd_run_case(case, limit)
  print(res)
  print(fzd_unsound())
  invisible(case)
}
