# Shared pieces of the benchmark scripts: timing, the machine line, the
# problems (each written once for morvenal, deSolve::dede and dde::dopri),
# their references and error measures, and a markdown table printer.
#
# Source it from a script in bench/:  source(file.path(bench_dir(), "common.R"))

suppressPackageStartupMessages(library(morvenal))

has_pkg <- function(p) requireNamespace(p, quietly = TRUE)

# Every method of the installed morvenal: the compiled side lists them (a
# build from before that kept them as dde()'s default argument).
mv_methods <- function() {
  ns <- asNamespace("morvenal")
  if (exists("solver_methods", envir = ns, inherits = FALSE))
    get("solver_methods", envir = ns)() else eval(formals(dde)$method)
}
HAVE_DESOLVE <- has_pkg("deSolve")
HAVE_DDE <- has_pkg("dde")

# The path of the calling script's folder (for files written beside it).
bench_dir <- function() {
  args <- commandArgs(FALSE)
  f <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
}

# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------

now <- if (has_pkg("bench")) bench::hires_time else
  function() proc.time()[["elapsed"]]

# Median wall time (seconds) of `reps` calls of f(), after one warm-up call
# (which also byte-compiles the model functions). A garbage collection runs
# before the series so that a collection left over from earlier work does not
# land in it; collections caused by the solver itself are counted.
time_median <- function(f, reps = 5L, warmup = 1L) {
  for (i in seq_len(warmup)) f()
  gc(verbose = FALSE)
  tt <- numeric(reps)
  for (i in seq_len(reps)) {
    t1 <- now()
    f()
    tt[i] <- as.numeric(now() - t1)
  }
  stats::median(tt)
}

machine_line <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
    trimws(sub("^[^:]*:", "", l))
  }, error = function(e) NA, warning = function(e) NA)
  versions <- c(
    morvenal = as.character(utils::packageVersion("morvenal")),
    deSolve = if (HAVE_DESOLVE) as.character(utils::packageVersion("deSolve")),
    dde = if (HAVE_DDE) as.character(utils::packageVersion("dde")))
  paste0(R.version.string, "; ", parallel::detectCores(), " cores",
         if (!is.na(cpu)) paste0(" (", cpu, ")"), "; ",
         paste(names(versions), versions, collapse = ", "))
}

# ---------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------

fmt_num <- function(x, digits = 3) {
  ifelse(is.na(x), "–", formatC(signif(x, digits), digits = digits,
                                 format = "g", flag = "#"))
}
fmt_int <- function(x) ifelse(is.na(x), "–", format(round(x), big.mark = ",",
                                                     trim = TRUE))
fmt_ms <- function(s) ifelse(is.na(s), "–", formatC(1000 * s, digits = 3,
                                                    format = "g", flag = "#"))
fmt_e <- function(x) ifelse(is.na(x), "–", formatC(x, digits = 1,
                                                   format = "e"))

# Prints a data frame of strings as a markdown table.
md_table <- function(df) {
  df[] <- lapply(df, as.character)
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", ncol(df)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(df)))
    cat("| ", paste(unlist(df[i, ]), collapse = " | "), " |\n", sep = "")
  cat("\n")
  invisible(df)
}

# A script's report: emit() prints text and keeps it, emit_table() a data
# frame as a markdown table; the script writes emitted$lines at its end.
emitted <- new.env()
emitted$lines <- character()
emit <- function(...) {
  txt <- paste0(...)
  cat(txt)
  emitted$lines <- c(emitted$lines, txt)
  invisible(txt)
}
emit_table <- function(df) emit(paste(capture.output(md_table(df)),
                                      collapse = "\n"), "\n")

# ---------------------------------------------------------------------------
# Problems
# ---------------------------------------------------------------------------
# Each problem is a list with
#   y0, times, parms, history       the initial-value problem
#   func                            model for morvenal: pastvalue() inside
#   switchfunc, mapfunc             (switch problem only)
#   dede_func, dede_args            the same model for deSolve::dede
#   dopri_func, dopri_args          the same model for dde::dopri (or NULL)
#   exact                           exact solution at the output times, or
#                                   NULL when a reference run is needed
#   error(sol)                      maximal error of a solution (a list with
#                                   y: matrix at the output times, and for
#                                   the switch problem `switch_times`)
# A model's lag call is the only difference between its three versions.

mackey_glass <- function() {
  parms <- c(beta = 0.2, gamma = 0.1, n = 10, tau = 17)
  list(
    name = "Mackey–Glass", y0 = c(x = 0.5), times = seq(0, 500, by = 0.1),
    parms = parms, history = 0.5,
    func = function(t, y, parms) {
      lag <- pastvalue(t - 17)
      0.2 * lag / (1 + lag^10) - 0.1 * y
    },
    dede_func = function(t, y, parms) {
      lag <- if (t < 17) 0.5 else deSolve::lagvalue(t - 17)
      list(0.2 * lag / (1 + lag^10) - 0.1 * y)
    },
    dopri_func = function(t, y, parms) {
      lag <- if (t < 17) 0.5 else dde::ylag(t - 17)
      0.2 * lag / (1 + lag^10) - 0.1 * y
    },
    max_lag = 17)
}

# delay_exact(t): the closed form of y' = -y(t - 1) with history 1 (the
# method of steps), shared with the tests.
source(file.path(dirname(bench_dir()), "tests", "testthat",
                 "helper-closed-forms.R"))

linear_delay <- function() {
  times <- seq(0, 20, by = 0.1)
  list(
    name = "y' = −y(t−1)", y0 = c(y = 1), times = times, parms = NULL,
    history = 1,
    func = function(t, y, parms) -pastvalue(t - 1),
    dede_func = function(t, y, parms)
      list(-(if (t < 1) 1 else deSolve::lagvalue(t - 1))),
    dopri_func = function(t, y, parms) -(if (t < 1) 1 else dde::ylag(t - 1)),
    exact = cbind(delay_exact(times)), max_lag = 1)
}

# Decay with resets: y' = -y from 1; whenever y falls to 1/2 it is reset to
# 1, so switch k fires at exactly k log 2 (288 switches on [0, 200]). The
# error is that of the switch times. dde::dopri has no switch location.
many_switches <- function() {
  times <- seq(0, 200, by = 0.1)
  list(
    name = "decay with resets (288 switches)", y0 = c(y = 1), times = times,
    parms = NULL, history = NULL,
    func = function(t, y, parms) -y,
    switchfunc = function(t, y, parms) y - 0.5,
    mapfunc = function(t, y, n, parms) 1,
    dede_func = function(t, y, parms) list(-y),
    dede_args = list(rootfunc = function(t, y, parms) y - 0.5,
                     events = list(func = function(t, y, parms) 1,
                                   root = TRUE, maxroot = 1000)),
    dopri_func = NULL,
    true_switch_times = log(2) * seq_len(floor(200 / log(2))),
    max_lag = 0)
}

# A delayed network: y' = -y + tanh(W y(t - 1)) + 0.2 sin(omega t), 50
# variables, fixed random coupling W (spectral radius about 1.5), history
# equal to the initial state.
delayed_network <- function(n = 50L) {
  set.seed(20240601)
  W <- matrix(stats::rnorm(n * n, sd = 1.5 / sqrt(n)), n, n)
  omega <- seq(0.5, 2, length.out = n)
  y0 <- stats::setNames(0.5 * sin(seq_len(n)), paste0("y", seq_len(n)))
  h0 <- unname(y0)
  list(
    name = sprintf("delayed network (%d variables)", n), y0 = y0,
    times = seq(0, 50, by = 0.1), parms = list(W = W, omega = omega),
    history = h0,
    func = function(t, y, p)
      -y + tanh(drop(p$W %*% pastvalue(t - 1))) + 0.2 * sin(p$omega * t),
    dede_func = function(t, y, p) {
      lag <- if (t < 1) h0 else deSolve::lagvalue(t - 1)
      list(-y + tanh(drop(p$W %*% lag)) + 0.2 * sin(p$omega * t))
    },
    dopri_func = function(t, y, p) {
      lag <- if (t < 1) h0 else dde::ylag(t - 1)
      -y + tanh(drop(p$W %*% lag)) + 0.2 * sin(p$omega * t)
    },
    max_lag = 1)
}

# ---------------------------------------------------------------------------
# Solvers: each returns list(y = matrix at output times, evaluations,
# switch_times) and, with timing = TRUE, is called without counting.
# ---------------------------------------------------------------------------

# Every solver keeps its default history length, or 10,000 steps where it
# has none (dde::dopri): enough for the longest lag of these problems at the
# tolerances that are timed. A ring much longer than needed costs time to
# clear on every run, so only the tightest (untimed) runs get a longer one.
hbsize_for <- function(prob, tol) if (tol < 1e-11) 100000L else 10000L

# `method`: NULL runs dde() at its default method.
method_arg <- function(method) if (is.null(method)) list() else
  list(method = method)

morvenal_call <- function(prob, tol, method = NULL, hbsize = hbsize_for(prob, tol))
  do.call(dde, c(list(prob$y0, prob$times, prob$func, parms = prob$parms,
                      switchfunc = prob$switchfunc, mapfunc = prob$mapfunc,
                      tol = tol, hbsize = hbsize, history = prob$history),
                 method_arg(method)))

run_morvenal <- function(prob, tol, method = NULL) {
  out <- morvenal_call(prob, tol, method)
  d <- diagnostics(out)
  y <- as.matrix(as.data.frame(out)[, 1 + seq_along(prob$y0), drop = FALSE])
  if (!is.null(prob$switchfunc)) {
    # Two rows (before and after the map) at every switch: keep the rows at
    # the output times.
    keep <- !duplicated(out$time, fromLast = FALSE) &
      !(out$time %in% d$switch_times)
    y <- y[keep, , drop = FALSE]
  }
  list(y = y, evaluations = sum(d$evaluations), switch_times = d$switch_times,
       func_evaluations = d$evaluations[["func"]], accepted = d$accepted,
       rejected = d$rejected)
}

dede_call <- function(prob, method, rtol, atol, func = prob$dede_func) {
  args <- c(list(y = prob$y0, times = prob$times, func = func,
                 parms = prob$parms, method = method),
            if (!is.na(rtol)) list(rtol = rtol, atol = atol),
            prob$dede_args)
  do.call(deSolve::dede, args)
}

# A model function that counts its calls in the environment it returns.
counting <- function(f) {
  env <- new.env()
  env$count <- 0
  env$func <- function(t, y, parms) {
    env$count <- env$count + 1
    f(t, y, parms)
  }
  env
}

run_dede <- function(prob, method = "lsoda", rtol = NA, atol = rtol) {
  m <- counting(prob$dede_func)
  out <- dede_call(prob, method, rtol, atol, m$func)
  list(y = unclass(out)[, 1 + seq_along(prob$y0), drop = FALSE],
       evaluations = m$count,
       switch_times = attr(out, "troot"))
}

time_dede <- function(prob, method = "lsoda", rtol = NA, atol = rtol,
                      reps = 5L)
  time_median(function() dede_call(prob, method, rtol, atol), reps)

dopri_call <- function(prob, rtol, atol, func = prob$dopri_func,
                       method = "dopri5") {
  args <- list(y = prob$y0, times = prob$times, func = func,
               parms = prob$parms, method = method, n_history = 10000L,
               step_max_n = 1e7L)
  if (!is.na(rtol)) args <- c(args, list(rtol = rtol, atol = atol))
  do.call(dde::dopri, args)
}

run_dopri <- function(prob, rtol = NA, atol = rtol, method = "dopri5") {
  m <- counting(prob$dopri_func)
  out <- dopri_call(prob, rtol, atol, m$func, method)
  list(y = unclass(out)[, 1 + seq_along(prob$y0), drop = FALSE],
       evaluations = m$count)
}

time_dopri <- function(prob, rtol = NA, atol = rtol, reps = 5L)
  time_median(function() dopri_call(prob, rtol, atol), reps)

time_morvenal <- function(prob, tol, reps = 5L, method = NULL)
  time_median(morvenal_runner(prob, tol, method), reps)

# ---------------------------------------------------------------------------
# References and errors
# ---------------------------------------------------------------------------

# Tight-tolerance reference at the output times: dde's 8th-order
# Dormand–Prince pair at 1e-13 where that package is installed, else
# deSolve's radau at 1e-12. Two checks come with it: the same reference
# solver at a hundredfold looser tolerance (how far the reference itself has
# converged) and morvenal at tol 1e-11.
reference <- function(prob) {
  if (!is.null(prob[["exact"]])) return(list(y = prob$exact, by = "closed form"))
  if (!is.null(prob$true_switch_times))
    return(list(switch_times = prob$true_switch_times, by = "closed form"))
  if (HAVE_DDE) {
    y <- run_dopri(prob, 1e-13, 1e-13, method = "dopri853")$y
    y2 <- run_dopri(prob, 1e-11, 1e-11, method = "dopri853")$y
    by <- "dde::dopri (dopri853) at rtol = atol = 1e-13"
  } else {
    y <- run_dede(prob, "radau", 1e-12, 1e-12)$y
    y2 <- run_dede(prob, "radau", 1e-10, 1e-10)$y
    by <- "deSolve::dede (radau) at rtol = atol = 1e-12"
  }
  list(y = y, by = by, self_check = max(abs(y2 - y)),
       check = max(abs(run_morvenal(prob, 1e-11)$y - y)))
}

max_error <- function(sol, ref) {
  if (!is.null(ref$switch_times)) {
    st <- sol$switch_times
    if (length(st) != length(ref$switch_times)) return(Inf)
    return(max(abs(st - ref$switch_times)))
  }
  max(abs(sol$y - ref$y))
}

# ---------------------------------------------------------------------------
# The floor: the same number of calls of the same R model functions from a
# bare R loop, each pastvalue()/pastgradient() call replaced by a call of a
# trivial R function that returns a constant (the history).
# ---------------------------------------------------------------------------

with_trivial_lags <- function(f, value) {
  force(value)
  e <- new.env(parent = environment(f))
  e$pastvalue <- function(t) value
  e$pastgradient <- function(t) value
  environment(f) <- e
  f
}

# Seconds for calls of the model functions as counted by a morvenal run:
# counts = c(func =, switchfunc =, mapfunc =). The loop walks the time axis
# so the arguments change from call to call as they do in a run.
floor_loop <- function(prob, counts) {
  lagv <- if (is.null(prob$history)) unname(prob$y0) else prob$history
  f <- with_trivial_lags(prob$func, lagv)
  s <- if (!is.null(prob$switchfunc)) with_trivial_lags(prob$switchfunc, lagv)
  m <- if (!is.null(prob$mapfunc)) with_trivial_lags(prob$mapfunc, lagv)
  y <- prob$y0
  p <- prob$parms
  axis <- function(n) seq(prob$times[1], prob$times[length(prob$times)],
                          length.out = n)
  tf <- axis(counts[["func"]])
  ts <- axis(if (is.null(s)) 0 else counts[["switchfunc"]])
  tm <- axis(if (is.null(m)) 0 else counts[["mapfunc"]])
  # Plain loops, arguments passed by name as a user's own loop would.
  loop <- compiler::cmpfun(function() {
    for (t in tf) f(t, y, p)
    for (t in ts) s(t, y, p)
    for (t in tm) m(t, y, 1, p)
    invisible()
  })
  loop
}

floor_time <- function(prob, counts, reps = 5L)
  time_median(floor_loop(prob, counts), reps)

# Medians of f and g timed in alternation, so that a slow spell of the
# machine hits both alike.
time_pair <- function(f, g, reps = 5L) {
  tt <- time_pairs(f, g, reps)
  c(stats::median(tt$f), stats::median(tt$g))
}

# The times of each of `reps` pairs (f then g), after a warm-up pair.
time_pairs <- function(f, g, reps = 5L) {
  f(); g()
  gc(verbose = FALSE)
  tf <- tg <- numeric(reps)
  for (i in seq_len(reps)) {
    t1 <- now(); f(); tf[i] <- as.numeric(now() - t1)
    t1 <- now(); g(); tg[i] <- as.numeric(now() - t1)
  }
  list(f = tf, g = tg)
}

# Median times of several runs, timed round-robin (each round runs every
# function once), so that a slow spell of the machine, or the state the
# process is in early on, hits all alike.
# With all = TRUE, the matrix of every time (one row per round).
time_round_robin <- function(fs, rounds = 5L, all = FALSE) {
  for (f in fs) f()
  gc(verbose = FALSE)
  tt <- matrix(NA_real_, rounds, length(fs))
  for (i in seq_len(rounds)) for (j in seq_along(fs)) {
    t1 <- now()
    fs[[j]]()
    tt[i, j] <- as.numeric(now() - t1)
  }
  if (all) tt else apply(tt, 2, stats::median)
}

morvenal_runner <- function(prob, tol, method = NULL) {
  hb <- hbsize_for(prob, tol)
  args <- c(list(prob$y0, prob$times, prob$func, parms = prob$parms,
                 switchfunc = prob$switchfunc, mapfunc = prob$mapfunc,
                 tol = tol, hbsize = hb, history = prob$history),
            method_arg(method))
  function() do.call(dde, args)
}

# Median times of a morvenal run and of its floor, in alternation.
time_with_floor <- function(prob, tol, reps = 5L, method = NULL) {
  cnt <- morvenal_counts(prob, tol, method)
  tt <- time_pair(morvenal_runner(prob, tol, method), floor_loop(prob, cnt),
                  reps)
  list(counts = cnt, time = tt[1], floor = tt[2])
}

morvenal_counts <- function(prob, tol, method = NULL)
  diagnostics(morvenal_call(prob, tol, method))$evaluations

# A second or so of solving before anything is timed, so that the first
# timings do not pay for byte-compiling, page faults and a cold processor.
warm_up <- function(seconds = 1) {
  p <- mackey_glass()
  t1 <- now()
  while (as.numeric(now() - t1) < seconds)
    dde(p$y0, p$times, p$func, tol = 1e-7, history = p$history)
  invisible()
}
