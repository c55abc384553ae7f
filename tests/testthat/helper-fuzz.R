# Random calls of the three R entry points (startDDE, getPastValue,
# getPastGradient) for the fuzz test and for tools/fuzz-child.R, which runs
# many thousands of them in a child process. Everything here is plain base R
# so that the child can source this file (with helper-closed-forms.R) on its
# own.
#
# A case is drawn from its own seed (fz_case(seed)), so any call can be
# replayed alone. Model functions decide their behaviour from values drawn
# when the case is built, never from the random stream while they run.

fz_pick <- function(x) x[[sample.int(length(x), 1L)]]
fz_chance <- function(p) stats::runif(1) < p

# Raised inside model functions to leave a run without an error condition
# (fz_call runs every case inside this restart).
fz_escape <- function() invokeRestart("fz_escape")

# try() that never swallows the per-call time limit, so a model that catches
# errors cannot turn a bounded call into an endless one.
fz_try <- function(expr, otherwise = NULL) {
  tryCatch(expr, error = function(e) {
    if (grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
    otherwise
  })
}

# Endless recursion: R ends it with an error (nesting or C stack limit).
fz_recurse <- function(n) fz_recurse(n + 1) + 1

fz_past_value <- function(t, markno)
  .Call("getPastValue", t, markno, PACKAGE = "morvenal")
fz_past_gradient <- function(t, markno)
  .Call("getPastGradient", t, markno, PACKAGE = "morvenal")
fz_state <- function() .Call("morvenal_state", PACKAGE = "morvenal")

# ---------------------------------------------------------------------------
# Values of every R type
# ---------------------------------------------------------------------------

fz_extremes <- c(NA, NaN, Inf, -Inf, 0, -0, 1, -1, 1e308, -1e308, 5e-324,
                 .Machine$double.eps, 2147483647, -2147483648, 1e10, 0.5)

fz_doubles <- function(n = sample(0:6, 1L)) {
  x <- stats::rnorm(n)
  if (n > 0 && fz_chance(0.5)) {
    at <- sample.int(n, sample.int(n, 1L))
    x[at] <- sample(fz_extremes, length(at), replace = TRUE)
  }
  x
}

# Any R value; `depth` bounds the nesting of lists.
fz_value <- function(depth = 0L) {
  kind <- sample.int(42L, 1L)
  switch(kind,
    NULL,
    NA,
    NA_integer_,
    NA_real_,
    NA_character_,
    NaN,
    Inf,
    -Inf,
    fz_doubles(),
    fz_doubles(1L),
    sample(c(-3L, 0L, 1L, NA_integer_, .Machine$integer.max), sample(0:4, 1L),
           replace = TRUE),
    sample(c(TRUE, FALSE, NA), sample(0:4, 1L), replace = TRUE),
    integer(0),
    numeric(0),
    character(0),
    logical(0),
    list(),
    "a",
    c("x", NA),
    complex(real = 1, imaginary = -1),
    as.raw(c(0, 255)),
    if (depth < 2L) list(fz_value(depth + 1L), fz_value(depth + 1L)) else list(1),
    if (depth < 2L) list(fz_doubles(1L), fz_value(depth + 1L)) else list(1, 2),
    factor(c("a", "b")),
    matrix(fz_doubles(4L), 2L),
    data.frame(a = 1:2),
    new.env(),
    emptyenv(),
    globalenv(),
    fz_any_function(),
    sum,
    `if`,
    quote(fz_no_such_symbol),
    quote(stop("a call as a value")),
    y ~ x,
    expression(1 + 1),
    pairlist(a = 1, b = "c"),
    seq_len(sample(0:10, 1L)),
    stats::runif(sample(c(1e4, 1e5), 1L)),
    structure(fz_doubles(2L), names = c("a", ""), class = "weird"),
    asS4(fz_doubles(1L)),
    methods::new("externalptr")
  )
}

# A function of any arity that does little: for places that only need "some
# function".
fz_any_function <- function() {
  f <- fz_pick(list(function() 1, function(t) t, function(t, y) y,
                    function(t, y, p) p, function(t, y, n, p) n,
                    function(...) list(...), function(t, ...) NULL,
                    function(t, y) stop("any function refuses")))
  f
}

# ---------------------------------------------------------------------------
# Model functions
# ---------------------------------------------------------------------------

# What a misbehaving model does once its good calls are used up.
fz_bad_actions <- c("length", "type", "shape", "extras", "error", "escape",
                    "accessor", "accessor_caught", "nested", "hooks", "nan",
                    "huge", "warning", "gc", "mutate", "lag_far",
                    "recursion", "interrupt")

# Formals of each arity; the bodies below read their arguments through
# sys.call(), so any arity is possible.
fz_formals <- function(arity) {
  switch(as.character(arity),
    "0" = alist(),
    "1" = alist(t = ),
    "2" = alist(t = , y = ),
    "3" = alist(t = , y = , p = ),
    "4" = alist(t = , y = , n = , p = ),
    "5" = alist(t = , y = , n = , p = , q = ),
    "dots" = alist(... = ),
    "t_dots" = alist(t = , ... = ))
}

# A model function for `role` ("grad", "switch" or "map"), good for `k`
# calls, then doing `bad` (on every later call when `sticky`, else once).
fz_model <- function(role, arity, k, bad, sticky, shape) {
  e <- new.env(parent = environment(fz_model))
  e$calls <- 0
  e$role <- role
  e$k <- k
  e$bad <- bad
  e$sticky <- sticky
  e$shape <- shape
  f <- function() {
    a <- as.list(sys.call())[-1L]
    calls <<- calls + 1
    if (isTRUE(shape$touch))
      for (nm in setdiff(names(formals()), "...")) get(nm)
    tt <- if (length(a) >= 1L && is.numeric(a[[1L]])) a[[1L]][1L] else 0
    y <- if (length(a) >= 2L && is.numeric(a[[2L]])) a[[2L]] else numeric(0)
    misbehave <- calls > k && (sticky || calls == k + 1)
    if (misbehave) {
      out <- fz_misbehave(bad, role, tt, y, shape)
      if (!identical(out, FALSE)) return(out)
    }
    fz_good(role, tt, y, shape)
  }
  formals(f) <- fz_formals(arity)
  environment(f) <- e
  f
}

fz_good <- function(role, t, y, shape) {
  if (isTRUE(shape$lag) && is.finite(t)) {
    # A delay that asks for past values, tolerating the refusals at t0.
    v <- fz_try(fz_past_value(t - shape$tau, 0L), otherwise = y)
    g <- fz_try(fz_past_gradient(t - shape$tau / 2, 0L), otherwise = y)
    if (role == "grad" && is.double(v) && length(v) == length(y))
      y <- y + 0 * v
  }
  switch(role,
    grad = {
      d <- -shape$rate * y
      switch(shape$form,
        vector = d,
        list1 = list(d),
        list_null = list(d, NULL),
        extras = list(d, stats::setNames(rep(t, shape$extras),
                                         if (shape$named) paste0("e", seq_len(shape$extras)))))
    },
    switch = {
      s <- shape$at - t
      # Twins cross at one time, which switch location cannot split.
      rep_len(if (shape$twins) s else c(s, s + 0.25, 1), shape$switches)
    },
    map = y + shape$jump)
}

# The misbehaviour itself; FALSE means "then behave well".
fz_misbehave <- function(bad, role, t, y, shape) {
  n <- length(y)
  switch(bad,
    length = numeric(fz_pick(list(0L, n + 1L, max(n - 1L, 0L), 3L))),
    type = fz_pick(list("a", 1L, TRUE, NULL, sum, new.env(), 1i,
                        as.raw(1), quote(x), list(), numeric)),
    shape = fz_pick(list(list(-y), -y, list(-y, "e"), list(-y, 1, 2),
                         list(list(-y)), list(NULL), list(-y, list(1)))),
    extras = list(-y, fz_doubles(sample(0:4, 1L))),
    error = stop("fuzz model error at call ", n),
    escape = fz_escape(),
    accessor = {
      fz_pick(list(fz_past_value, fz_past_gradient))(fz_value(), fz_value())
      FALSE
    },
    accessor_caught = {
      fz_try(fz_pick(list(fz_past_value, fz_past_gradient))(
        fz_pick(list(t - 0.01, t, t + 1, NaN, -Inf, fz_value())),
        fz_pick(list(0L, 1L, -1L, NA_integer_, 0, fz_value()))))
      FALSE
    },
    nested = {
      fz_try(.Call("startDDE", fz_value(), NULL, NULL, globalenv(), 1, NULL,
                   c(1e-6, 0, 1, 0.1, 10), NULL, PACKAGE = "morvenal"))
      fz_try(.Call("startDDE", function(t, y) -y, NULL, NULL, globalenv(), 1,
                   NULL, c(1e-6, 0, 1, 0.1, 10), NULL, PACKAGE = "morvenal"))
      FALSE
    },
    hooks = {
      fz_try(.Call("test_numerics_release", PACKAGE = "morvenal"))
      fz_try(.Call("test_ring_build", 1, 1, 1, 1L, PACKAGE = "morvenal"))
      fz_try(.Call("test_numerics_run", y, 0L, PACKAGE = "morvenal"))
      FALSE
    },
    nan = {
      out <- fz_good(role, t, y, shape)
      v <- fz_pick(list(NaN, Inf, -Inf, NA, 1e308))
      if (is.list(out)) out[[1L]][] <- v else out[] <- v
      out
    },
    huge = if (role == "switch") stats::runif(1e5) else numeric(1e5),
    warning = {
      warning("fuzz model warning")
      FALSE
    },
    gc = {
      # Now and then only: a collection costs milliseconds.
      if (stats::runif(1) < 0.1) gc(verbose = FALSE)
      FALSE
    },
    mutate = {
      # Alters what it was given, then answers from the altered state.
      if (n > 0) y[1L] <- 1e300
      fz_good(role, t, y, shape)
    },
    recursion = fz_recurse(1),
    interrupt = {
      # The process interrupts itself (as a user's Ctrl-C would); R takes
      # the interrupt at its next check, inside this evaluation.
      if (.Platform$OS.type == "unix") {
        tools::pskill(Sys.getpid(), tools::SIGINT)
        Sys.sleep(0.05)
      }
      FALSE
    },
    lag_far = {
      # Beyond a short history ("lag too large") or before the start.
      fz_past_value(t - fz_pick(list(1e6, 0.5, 1, 2)), 0L)
      FALSE
    },
    FALSE)
}

# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

# Under valgrind every allocation is zero-filled by hand: rings of many
# gigabytes (harmless otherwise, as untouched pages cost nothing) would fill
# the machine's memory.
fz_under_valgrind <- function() {
  nzchar(Sys.getenv("MORVENAL_VALGRIND")) ||
    grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
}
fz_big_ring <- if (fz_under_valgrind()) 1e5 else 1e7
fz_huge_ring <- if (fz_under_valgrind()) 1e5 else 2^31 - 1

fz_setting <- function(normal, odd, p = 0.08) {
  if (fz_chance(p)) fz_pick(odd) else normal
}

fz_settings <- function() {
  if (fz_chance(0.03)) return(fz_value())
  t0 <- fz_setting(fz_pick(list(0, 0, 1, -2)), list(NaN, Inf, -Inf, 1e300, -1e300))
  span <- fz_setting(stats::runif(1, 0.2, 3),
                     list(0, -1, NaN, Inf, 1e300, 1e-300))
  s <- c(tol = fz_setting(fz_pick(list(1e-6, 1e-4, 1e-8)),
                          list(0, -1e-6, NaN, Inf, 1e300, 1e-300, 1)),
         t0 = t0,
         t_end = t0 + span,
         dt = fz_setting(fz_pick(list(0.1, 0.05, 0.5)),
                         list(0, -0.1, NaN, Inf, 1e-300, 1e300, 5e-324)),
         hbsize = fz_setting(fz_pick(list(100, 1000, 10, 3)),
                             list(0, 1, 2, -1, 0.5, -0.5, fz_big_ring,
                                  fz_huge_ring, 2^31, -2^31, NaN, Inf, 1e10)))
  len <- fz_setting(5L, list(0L, 1L, 4L, 6L, 8L), p = 0.05)
  s <- c(s, stats::rnorm(3))[seq_len(len)]
  if (fz_chance(0.03)) s <- as.integer(s)
  if (fz_chance(0.02)) s <- as.logical(s)
  s
}

fz_yinit <- function() {
  r <- stats::runif(1)
  y <- if (r < 0.06) fz_value()
       else if (r < 0.10) numeric(0)
       else if (r < 0.13) stats::runif(sample(c(1e3, 1e4), 1L))
       else stats::runif(sample(1:4, 1L), -2, 2)
  if (is.double(y) && length(y) <= 4L && fz_chance(0.3))
    names(y) <- fz_pick(list(letters[seq_along(y)], rep("", length(y)),
                             c(NA, letters)[seq_along(y)]))
  if (is.double(y) && fz_chance(0.08)) y <- as.integer(round(y))
  if (is.double(y) && fz_chance(0.03)) y <- y > 0
  y
}

fz_times <- function(t0, t_end) {
  r <- stats::runif(1)
  if (r < 0.25) return(NULL)
  if (r < 0.32) return(fz_value())
  if (!is.finite(t0) || !is.finite(t_end) || abs(t_end - t0) > 1e6)
    return(fz_doubles(sample(0:5, 1L)))
  n <- fz_setting(sample(2:20, 1L), list(1L, 1e4L, 1e5L), p = 0.1)
  x <- seq(t0, t_end, length.out = n)
  if (fz_chance(0.2)) x <- rev(x)
  if (fz_chance(0.2)) x <- c(x, fz_doubles(3L), t0 - 1, t_end + 1)
  if (fz_chance(0.05)) x <- as.integer(x)
  x
}

fz_grad <- function(arity) {
  if (fz_chance(0.04)) return(fz_value())
  shape <- list(rate = fz_pick(list(1, 0.5, -1, 0)),
               form = fz_pick(list("vector", "vector", "list1", "list_null",
                                   "extras")),
               extras = sample(1:3, 1L), named = fz_chance(0.5),
               lag = fz_chance(0.3), tau = fz_pick(list(0.3, 1, 0.05)),
               touch = fz_chance(0.2))
  fz_model("grad", arity, k = fz_pick(list(0, 1, 3, 10, 40, 200, Inf)),
           bad = fz_pick(fz_bad_actions), sticky = fz_chance(0.7), shape)
}

# `p` is the number of formals of gradFunc: with 3, parms is passed to the
# switch and map functions as well.
fz_switch <- function(t0, t_end, p) {
  r <- stats::runif(1)
  if (r < 0.55) return(NULL)
  if (r < 0.62) return(fz_value())
  at <- if (is.finite(t0) && is.finite(t_end)) t0 + (t_end - t0) * stats::runif(1) else 0.5
  shape <- list(at = at, switches = fz_pick(list(0L, 1L, 1L, 2L, 3L)),
               twins = fz_chance(0.15),
               lag = fz_chance(0.2), tau = 0.1, touch = fz_chance(0.1))
  arity <- if (fz_chance(0.9)) if (identical(p, 3L)) 3L else 2L else
    fz_pick(list(1L, 2L, 3L, 4L, "dots"))
  fz_model("switch", arity,
           k = fz_pick(list(0, 1, 3, 10, 50, Inf)),
           bad = fz_pick(fz_bad_actions), sticky = fz_chance(0.5), shape)
}

fz_map <- function(has_switch, p) {
  r <- stats::runif(1)
  if (r < (if (has_switch) 0.1 else 0.7)) return(NULL)
  if (r < (if (has_switch) 0.17 else 0.8)) return(fz_value())
  shape <- list(jump = fz_pick(list(1, -0.5, 0)), lag = fz_chance(0.2),
               tau = 0.1, touch = fz_chance(0.1))
  arity <- if (fz_chance(0.9)) if (identical(p, 3L)) 4L else 3L else
    fz_pick(list(1L, 2L, 3L, 4L, "dots"))
  fz_model("map", arity,
           k = fz_pick(list(0, 1, 2, 5, Inf)),
           bad = fz_pick(fz_bad_actions), sticky = fz_chance(0.5), shape)
}

fz_env <- function() {
  r <- stats::runif(1)
  if (r < 0.85) new.env() else if (r < 0.9) globalenv() else
    if (r < 0.96) emptyenv() else fz_value()
}

fz_parms <- function() {
  if (fz_chance(0.6)) list(a = 1) else fz_value()
}

# One call of startDDE, as the argument list of .Call (after the name).
fz_case <- function(seed) {
  set.seed(seed)
  settings <- fz_settings()
  s <- suppressWarnings(as.double(unlist(if (is.atomic(settings)) settings else list())))
  t0 <- if (length(s) >= 2L) s[2L] else 0
  t_end <- if (length(s) >= 3L) s[3L] else 1
  arity <- if (fz_chance(0.92)) fz_pick(list(2L, 3L)) else
    fz_pick(list(0L, 1L, 4L, "dots", "t_dots"))
  gradFunc <- fz_grad(arity)
  switchFunc <- fz_switch(t0, t_end, arity)
  mapFunc <- fz_map(is.function(switchFunc), arity)
  env <- fz_env()
  yinit <- fz_yinit()
  parms <- fz_parms()
  times <- fz_times(t0, t_end)
  # Many variables and many output times make a table of gigabytes (1e4 by
  # 1e5 is 8 GB, twice over with the result): keep one of them small.
  if (length(yinit) > 100L && length(times) > 100L) times <- times[1:100]
  list(gradFunc = gradFunc, switchFunc = switchFunc, mapFunc = mapFunc,
       env = env, yinit = yinit, parms = parms, settings = settings,
       times = times)
}

# ---------------------------------------------------------------------------
# Running and checking
# ---------------------------------------------------------------------------

# Runs one case with an elapsed-time bound; returns "returned", "error",
# "escaped" or "timeout", with the result or the message attached.
fz_call <- function(args, limit = 1) {
  result <- NULL
  run <- function() withRestarts(
    tryCatch({
      setTimeLimit(elapsed = limit, transient = TRUE)
      # Warnings are muffled in here, below the handlers: a time limit that
      # fires while a warning is being muffled is then still caught.
      withCallingHandlers(
        result <<- do.call(.Call, c(list("startDDE"), unname(args),
                                    list(PACKAGE = "morvenal"))),
        warning = function(w) invokeRestart("muffleWarning"))
      setTimeLimit(elapsed = Inf)
      "returned"
    }, error = function(e) {
      setTimeLimit(elapsed = Inf)
      if (grepl("time limit", conditionMessage(e), fixed = TRUE)) "timeout"
      else structure("error", message = conditionMessage(e))
    }, interrupt = function(e) {
      setTimeLimit(elapsed = Inf)
      "interrupted"
    }, finally = setTimeLimit(elapsed = Inf)),
    fz_escape = function() {
      setTimeLimit(elapsed = Inf)
      "escaped"
    })
  # The limit fires once. Should it fire just after another condition, while
  # a handler above is on its way to lifting it, it is caught here.
  outcome <- tryCatch(run(), error = function(e) {
    setTimeLimit(elapsed = Inf)
    if (!grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
    "timeout"
  })
  attr(outcome, "result") <- result
  outcome
}

# The package after any call: no probe flag, no run, no table, and the
# accessors refuse. Returns a description of what is wrong, or NULL.
fz_unsound <- function() {
  s <- fz_state()
  if (!identical(s$the_test_phase, 0L)) return("the_test_phase is not 0")
  if (!identical(s$run_in_progress, 0L)) return("a run is left in progress")
  if (!identical(s$table_present, FALSE)) return("an output table is left")
  for (f in list(fz_past_value, fz_past_gradient)) {
    msg <- tryCatch({
      f(0.5, 0L)
      "an accessor answered outside a run"
    }, error = function(e) conditionMessage(e))
    if (!grepl("can only be called from `func`", msg, fixed = TRUE)) return(msg)
  }
  NULL
}

# A returned result must be a named list of equally long double columns.
fz_malformed <- function(result) {
  if (!is.list(result) || length(result) < 1L) return("not a list of columns")
  if (!identical(length(names(result)), length(result))) return("names missing")
  if (!identical(names(result)[1L], "time")) return("first column is not time")
  if (!all(vapply(result, is.double, NA))) return("a column is not double")
  if (length(unique(lengths(result))) != 1L) return("columns differ in length")
  NULL
}

# Delay equation y' = -y(t - 1), history 1, solved through the accessors,
# against its closed form delay_exact() (helper-closed-forms.R): the normal
# solve that must stay right.
fz_reference_error <- function() {
  g <- function(t, y) if (t <= 1) -1 else -fz_past_value(t - 1, 0L)
  times <- seq(0, 3, by = 0.25)
  out <- .Call("startDDE", g, NULL, NULL, new.env(), 1, NULL,
               c(1e-8, 0, 3, 0.01, 10000), times, PACKAGE = "morvenal")
  if (!identical(out$time, times)) return("reference run: wrong times")
  err <- max(abs(out$y1 - delay_exact(times)))
  if (!(err < 1e-5)) return(sprintf("reference run: error %g", err))
  NULL
}

# Runs cases seed_from .. seed_to; `on_case(seed)` is told before each call
# (the child process records progress with it). Stops early when `budget`
# seconds have passed. Returns the outcomes and every problem found.
fz_run <- function(seeds, limit = 1, budget = Inf, reference_every = 25L,
                   on_case = function(seed) NULL) {
  started <- Sys.time()
  outcomes <- character(0)
  problems <- character(0)
  done <- 0L
  for (seed in seeds) {
    if (as.numeric(difftime(Sys.time(), started, units = "secs")) > budget) break
    on_case(seed)
    args <- suppressWarnings(fz_case(seed))
    out <- NULL
    utils::capture.output(out <- fz_call(args, limit))
    outcomes <- c(outcomes, as.character(out))
    bad <- fz_unsound()
    if (is.null(bad) && identical(as.character(out), "returned"))
      bad <- fz_malformed(attr(out, "result"))
    # The accessors called directly, with random arguments, outside a run.
    if (is.null(bad)) {
      msg <- tryCatch({
        fz_pick(list(fz_past_value, fz_past_gradient))(fz_value(), fz_value())
        "an accessor answered outside a run"
      }, error = function(e) conditionMessage(e))
      if (!grepl("can only be called from `func`", msg, fixed = TRUE)) bad <- msg
    }
    done <- done + 1L
    if (is.null(bad) && done %% reference_every == 0L) {
      bad <- fz_reference_error()
      if (is.null(bad)) bad <- fz_unsound()
    }
    if (!is.null(bad)) problems <- c(problems, sprintf("seed %d: %s", seed, bad))
  }
  list(outcomes = table(outcomes), problems = problems, calls = done,
       seconds = as.numeric(difftime(Sys.time(), started, units = "secs")))
}
