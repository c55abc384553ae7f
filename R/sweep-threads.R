# Sweeps on threads: the runs of a compiled model solved on threads of
# this R process. R's own thread sets every run up (the checks dde() makes
# of the shared arguments once, of each run's state and parameters per
# run), the threads drive them, and R's thread makes each result, or each
# failure, as dde() would have made it: the rows and diagnostics are those
# of the same run made by dde(), bit for bit.

# The number of threads asked for, checked.
check_threads <- function(threads) {
  cores <- parallel::detectCores()
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1)
    stop("\u2018threads\u2019 must be a whole number from 1 to the number of ",
         "cores (", if (is.na(cores)) "unknown" else cores, ")", call. = FALSE)
  if (!is.na(cores) && threads > cores)
    stop("\u2018threads\u2019 = ", threads, " is more than the ", cores,
         " cores of this machine: give at most ", cores, call. = FALSE)
  as.integer(threads)
}

# What of a sweep would need R while its runs go on: none may, on threads.
needs_r <- function(common, per_run_args) {
  arg <- function(nm)
    if (nm %in% names(common)) common[[nm]] else eval(formals(dde)[[nm]])
  per_run <- function(nm) per_run_args[[nm]]
  found <- character(0)
  if (is.function(arg("switchfunc"))) found <- c(found, "switchfunc (an R function)")
  if (is.function(arg("mapfunc"))) found <- c(found, "mapfunc (an R function)")
  histories <- c(list(arg("history")), per_run("history"))
  if (any(vapply(histories, is.function, NA)))
    found <- c(found, "history (a function)")
  if (!is.null(arg("events")) ||
      any(!vapply(per_run("events"), is.null, NA)))
    found <- c(found, "events (applied by R)")
  if (!is.null(arg("jacfunc"))) found <- c(found, "jacfunc (an R function)")
  if (isTRUE(arg("progress"))) found <- c(found, "progress = TRUE")
  found
}

# The runs of a sweep on `threads` threads: the list of results (or error
# conditions), as sweep_apply() gives it. `parms` is the sweep's argument,
# `ps` its runs as a list (NULL for a data frame, whose rows are read as
# columns), `ys` the initial states as a list, `per_run` the other
# arguments given per run.
sweep_threads <- function(parms, ps, ys, per_run, common, n, threads, timeout,
                          env) {
  func <- common$func
  if (!inherits(func, "dde_model"))
    stop("threads = solves compiled models (dde_model()) only: func is an R ",
         "function, which only R's own thread can evaluate; for R models use ",
         "a future plan, which runs them in other R processes (see ",
         "?dde_sweep)", call. = FALSE)
  found <- needs_r(common, per_run)
  if (length(found))
    stop("threads = cannot make these runs: ", paste(found, collapse = ", "),
         if (length(found) == 1L) " needs" else " need", " R while the run ",
         "goes on, and R runs on one thread; give switches and maps in the ",
         "compiled model, the history as numbers, or leave out threads = to ",
         "run them on a future plan", call. = FALSE)
  arg <- function(nm)
    if (nm %in% names(common)) common[[nm]] else eval(formals(dde)[[nm]])
  parms_of <- function(i) sweep_run_parms(parms, ps, i)
  method <- check_method(arg("method"))
  times <- check_times(arg("times"))
  keep <- check_keep(arg("keep"))

  # Each run's state and the compiled model's parameters, checked as dde()
  # checks them; a run whose own arguments fail fails alone, with dde()'s
  # error.
  failures <- vector("list", n)
  states <- run_states(ys, n, failures)
  failures <- states$failures
  # (what the compiled model reads of the state: checked once per shape)
  shapes <- vapply(states$y, function(y) paste(length(y), names(y), collapse = " "), "")
  for (shape in unique(shapes)) {
    y <- states$y[[match(shape, shapes)]]
    bad <- if (length(y)) tryCatch({
      check_model_state(func, y)
      NULL
    }, error = function(e) start_error(conditionMessage(e), e))
    if (!is.null(bad)) {
      hit <- if (length(states$y) == 1L) seq_len(n) else which(shapes == shape)
      failures[hit] <- list(bad)
    }
  }
  values <- model_parm_columns(func, parms, ps, n, failures)
  failures <- values$failures
  ok <- vapply(failures, is.null, NA)
  first <- which(ok)[1L]
  if (is.na(first)) return(list(results = failures, stopped = FALSE))

  # What the runs share, from the first run that can be made.
  y1 <- states$y[[if (length(states$y) == 1L) 1L else first]]
  p1 <- parms_of(first)
  model <- check_model(func, NULL, NULL, p1)
  tuning_for <- local({
    cache <- list()
    function(len) {
      key <- as.character(len)
      if (is.null(cache[[key]]))
        cache[[key]] <<- check_tuning(arg("tol"), arg("atol"), arg("dt"),
                                      arg("hmax"), arg("maxsteps"),
                                      arg("hbsize"), len)
      cache[[key]]
    }
  })
  history <- arg("history")
  template <- run_setup(func, p1, model, y1, times, tuning_for(length(y1)),
                        if (is.null(per_run$history)) history,
                        arg("lags"), method, NULL, arg("bandup"),
                        arg("banddown"), NULL, arg("tcrit"), FALSE, env,
                        arg("jacpattern"))
  setup <- template$setup
  tuning <- setup$tuning
  dt <- if (is.na(tuning$dt)) max(abs(times[length(times)] - times[1L]), 1)
        else tuning$dt
  settings <- c(tuning$tol, times[1L], times[length(times)], dt, tuning$hbsize)
  setup$start_of_run <- times[1L]
  setup$end_of_run <- times[length(times)]
  opts <- c(solver_options(setup, template$stops, NULL),
            compiled_options(func, p1))
  # Per run, the options that differ: a history of its own, or a state of
  # another length (its absolute tolerance).
  lengths_y <- lengths(states$y)
  if (!is.null(per_run$history) || length(unique(lengths_y)) > 1L) {
    opts <- lapply(seq_len(n), function(i) {
      if (!ok[i]) return(NULL)
      y <- states$y[[if (length(states$y) == 1L) 1L else i]]
      o <- opts
      h <- per_run$history[[if (length(per_run$history) == 1L) 1L else i]]
      if (!is.null(per_run$history))
        o["history"] <- list(if (!is.null(h))
          check_history(h, times[1L], length(y), names(y)))
      a <- tuning_for(length(y))$atol
      o["atol"] <- list(a)
      o
    })
    opts <- opts[ok]
  }
  # What each run's handle keeps: these settings, beside the run's own
  # parameters and history (the compiled entry adds them).
  kept <- setup
  kept$env <- NULL
  class(kept) <- "morvenal_sweep_setup"
  ys_ok <- if (length(states$y) == 1L) states$y else states$y[ok]
  cols <- values$columns
  # (without parameters to count them, the runs are counted by their states)
  if (is.null(cols) && length(ys_ok) == 1L) ys_ok <- rep(ys_ok, sum(ok))
  out <- .Call(morvenal_solve_threads,
               list(env, settings, times, opts, kept, setup$method,
                    tuning$tol, tuning$atol, tuning$hbsize, func$parms),
               ys_ok, if (!is.null(cols)) cols[, ok, drop = FALSE],
               threads, timeout)

  note_run_memory(out$seconds[3L])
  results <- failures
  idx <- which(ok)
  results[idx] <- out$results
  for (j in which(!is.na(out$messages))) {
    h <- out$handles[[j]]
    if (out$interrupted[j]) next
    s <- run_keep(h)
    y <- states$y[[if (length(states$y) == 1L) 1L else idx[j]]]
    partial <- keep_partial(s, y, h)
    e <- dde_error(simpleError(out$messages[j]), partial, h, setup = s)
    if (out$timed_out[j]) e <- timeout_error(e, timeout)
    results[[idx[j]]] <- e
  }
  made <- idx[is.na(out$messages)]
  stiff <- vapply(results[made], function(r)
    attr(r, "diagnostics", exact = TRUE)$stiff_from, 0)
  for (t in stiff[!is.na(stiff)])
    warning("the problem looks stiff from t = ", format(t, digits = 6),
            "; method = \"radau5\" takes fewer steps", call. = FALSE)
  if (!isTRUE(keep)) results[made] <- lapply(results[made], keep_run, keep)
  list(results = results, stopped = out$stopped, seconds = out$seconds)
}

# The parameters of run i: a row of a data frame as a list, or an element
# of the list of runs (one for all runs when it holds one).
sweep_run_parms <- function(parms, ps, i) {
  if (is.null(ps)) {
    if (nrow(parms) == 1L) i <- 1L
    p <- lapply(parms, function(col) col[[i]])
    names(p) <- names(parms)
    return(p)
  }
  ps[[if (length(ps) == 1L) 1L else i]]
}

# The initial states checked: one for all runs, or one per run (a run whose
# state is refused fails with dde()'s error).
run_states <- function(ys, n, failures) {
  out <- tryCatch(lapply(ys, check_state), error = function(e) NULL)
  if (is.null(out)) {
    out <- lapply(ys, function(y) tryCatch(check_state(y), error = identity))
    bad <- vapply(out, inherits, NA, what = "error")
    if (length(ys) == 1L) failures[] <- out else failures[bad] <- out[bad]
    out[bad] <- list(numeric(0))
  }
  list(y = out, failures = failures)
}

# The compiled model's parameters of every run, a column per run in the
# model's order (NULL when it has none): read from a data frame's columns
# at once when they are plain numbers, else run by run (where a run's
# parameters are refused, that run fails with dde()'s error).
model_parm_columns <- function(model, parms, ps, n, failures) {
  need <- model$parms
  if (!length(need)) return(list(columns = NULL, failures = failures))
  if (is.null(ps) && all(need %in% names(parms)) &&
      all(vapply(parms[need], is.double, NA)) &&
      !anyNA(parms[need])) {
    m <- matrix(unlist(parms[need], use.names = FALSE), nrow = nrow(parms))
    if (nrow(m) != n) m <- m[rep(1L, n), , drop = FALSE]
    return(list(columns = t(m), failures = failures))
  }
  m <- matrix(NA_real_, length(need), n)
  for (i in seq_len(n)) {
    if (!is.null(failures[[i]])) next
    v <- tryCatch(model_parms(model, sweep_run_parms(parms, ps, i)),
                  error = function(e) start_error(conditionMessage(e), e))
    if (inherits(v, "error")) failures[[i]] <- v else m[, i] <- v
  }
  list(columns = m, failures = failures)
}

# The interrupt that stopped a sweep on threads goes on as an interrupt
# would: handlers of "interrupt" conditions see it, and the call is
# abandoned.
resignal_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "", call = NULL)))
  invokeRestart("abort")
}
