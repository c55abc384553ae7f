# Stiff delay problems: the work-precision table of deSolve::dede's stiff
# methods (lsoda, radau, bdf, daspk) and morvenal's methods, side by side in
# one run. For each problem (bench/stiff-problems.R: the family
# y' = -lambda (y - cos t) + y(t - 1) for lambda = 1e2 .. 1e6, RADAR5's
# Oregonator and Robertson with delay, a delayed Van der Pol with mu = 100, a
# within-host model with two lags) and each solver, a sweep of the tolerance
# over a half-decade grid; for E = 1e-3, 1e-5, 1e-7 the cheapest run (median
# wall time) whose scaled error at the output times is at most E.
#
# The error is max |y - ref| / scale over the output times and variables
# (scale: each variable's typical size); every solver gets rtol = tol and
# atol = tol * scale. References: dede's lsoda at rtol 1e-11, checked
# against dede's daspk and bdf at the same tolerance.
#
# Every method dde() offers is swept, "radau5", "rodas5p", "bdf" and "auto" among them
# (STIFF_METHODS below; a stiff method's own settings, such as a Jacobian,
# would go in stiff_args). The summary gives radau5's time and auto's over
# the best of dede's, and auto's over the better of dp5 and radau5.
#
#   Rscript bench/stiff.R            # the full table -> results/stiff.md
#   Rscript bench/stiff.R quick      # decade grid, one timing repetition
#   Rscript bench/stiff.R full vdp   # problems whose key matches

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))
source(file.path(bench_dir(), "stiff-problems.R"))

args <- commandArgs(TRUE)
QUICK <- length(args) && args[1] == "quick"
ONLY <- if (length(args) > 1) args[2] else NULL
GOALS <- c(1e-3, 1e-5, 1e-7)
GRID <- 10^seq(-2, -11, by = if (QUICK) -1 else -0.5)
REPS <- if (QUICK) 1L else 3L
RUN_CAP <- 8          # s: a sweep stops after a run slower than this
MAXSTEPS <- 3e5       # morvenal's budget of steps a run
OUT <- file.path(bench_dir(), "results", "stiff.md")
CACHE <- Sys.getenv("STIFF_CACHE", file.path(tempdir(), "morvenal-stiff-refs"))
dir.create(CACHE, showWarnings = FALSE)

# every method of dde(), as the compiled solver lists them
MV_METHODS <- tryCatch(get("solver_methods", asNamespace("morvenal"))(),
                       error = function(e) eval(formals(dde)$method))
# The stiff method(s) of dde(), once it has them, and their extra arguments.
STIFF_METHODS <- intersect(c("radau5", "rodas5p", "bdf", "auto"), MV_METHODS)
stiff_args <- function(prob, method) list()

problems <- stiff_problems()
if (!is.null(ONLY)) problems <- Filter(function(p) grepl(ONLY, p$key), problems)

# ---------------------------------------------------------------------------
# Solvers: each a function(tol) returning list(y, evaluations, steps) or
# NULL on failure, and a runner for timing.
# ---------------------------------------------------------------------------

dede_solver <- function(prob, method) {
  call <- function(tol, func = prob$dede_func)
    suppressWarnings(deSolve::dede(
      prob$y0, prob$times, func, prob$parms, method = method, rtol = tol,
      atol = tol * prob$scale, control = list(mxhist = 1e6)))
  list(label = paste0("dede ", method), morvenal = FALSE,
       run = function(tol) {
         m <- counting(prob$dede_func)
         out <- tryCatch(call(tol, m$func), error = function(e) NULL)
         if (is.null(out) || nrow(out) < length(prob$times)) return(NULL)
         y <- unclass(out)[, 1 + seq_along(prob$y0), drop = FALSE]
         if (any(!is.finite(y))) return(NULL)
         list(y = y, evaluations = m$count, steps = NA)
       },
       runner = function(tol) function() call(tol))
}

morvenal_solver <- function(prob, method) {
  call <- function(tol)
    do.call(dde, c(list(prob$y0, prob$times, prob$func, parms = prob$parms,
                        tol = tol, atol = tol * prob$scale,
                        history = prob$history, method = method,
                        maxsteps = MAXSTEPS, hbsize = MAXSTEPS,
                        lags = prob$lags),
                   stiff_args(prob, method)))
  list(label = paste0("morvenal ", method), morvenal = TRUE,
       stiff = method %in% STIFF_METHODS,
       run = function(tol) {
         out <- tryCatch(call(tol), error = function(e) NULL)
         if (is.null(out)) return(NULL)
         d <- diagnostics(out)
         y <- as.matrix(as.data.frame(out)[, 1 + seq_along(prob$y0),
                                           drop = FALSE])
         if (nrow(y) < length(prob$times) || any(!is.finite(y))) return(NULL)
         list(y = y, evaluations = sum(d$evaluations), steps = d$accepted)
       },
       runner = function(tol) function() call(tol))
}

sweep_solver <- function(s, prob, ref) {
  rows <- list()
  for (tol in GRID) {
    t1 <- now()
    r <- s$run(tol)
    el <- as.numeric(now() - t1)
    if (!is.null(r)) {
      err <- scaled_error(r$y, ref$y, prob$scale)
      rows[[length(rows) + 1L]] <- data.frame(
        tol = tol, error = err, evaluations = r$evaluations,
        steps = r$steps, first_time = el)
      if (err < min(GOALS) / 10) break     # tighter runs only cost more
    }
    if (el > RUN_CAP) break
  }
  if (!length(rows)) return(NULL)
  do.call(rbind, rows)
}

# ---------------------------------------------------------------------------
# Main loop
# ---------------------------------------------------------------------------

warm_up()

emit("# Stiff delay problems: work at equal error\n\n",
     "Written by `bench/stiff.R`", if (QUICK) " (quick: decade grid)", ". ",
     machine_line(), ".\n\n",
     "Error: max |y − ref| / scale over the output times and variables; ",
     "every solver gets rtol = tol, atol = tol · scale. For each goal E ",
     "the cheapest run (median of ", REPS, " wall times) of a tolerance ",
     "sweep whose error is at most E; – where no run of the sweep reached E ",
     "or the goal is finer than the reference resolves ",
     "(morvenal's runs are capped at ", format(MAXSTEPS, big.mark = ","),
     " steps, and a sweep stops after a run slower than ", RUN_CAP, " s).\n\n",
     if (length(STIFF_METHODS)) paste0("morvenal's stiff method(s): ",
       paste(STIFF_METHODS, collapse = ", "), ".\n\n") else
       "morvenal has no stiff method yet: its rows are the explicit methods.\n\n")

summary_rows <- list()
for (prob in problems) {
  message("== ", prob$key)
  ref <- stiff_reference(prob, CACHE)
  solvers <- c(lapply(c("lsoda", "radau", "bdf", "daspk"),
                      function(m) dede_solver(prob, m)),
               lapply(MV_METHODS, function(m) morvenal_solver(prob, m)))
  emit("## ", prob$name, "\n\n",
       "Reference: ", ref$by, "; against dede's daspk at 1e-11: ",
       fmt_e(ref$check_daspk), ", against bdf at 1e-11: ",
       fmt_e(ref$check_bdf), " (goals below these are not resolved).\n\n")
  det <- list()
  best_time <- list()
  # A goal below twice the spread of the reference checks is not resolved:
  # a solver's distance to the reference says nothing there (the solver
  # that made the reference would win it).
  floor_E <- 2 * max(ref$check_daspk, ref$check_bdf, na.rm = TRUE)
  resolved <- GOALS >= floor_E
  for (s in solvers) {
    message("   ", s$label)
    sw <- sweep_solver(s, prob, ref)
    for (g in seq_along(GOALS)) {
      E <- GOALS[g]
      ok <- if (is.null(sw) || !resolved[g]) NULL else
        sw[sw$error <= E, , drop = FALSE]
      r <- NULL
      if (!is.null(ok) && nrow(ok)) {
        # time the two cheapest candidates by evaluations, keep the faster
        cand <- ok[order(ok$first_time), , drop = FALSE][seq_len(min(2, nrow(ok))), ]
        tt <- sapply(cand$tol, function(tol) time_median(s$runner(tol), REPS))
        r <- cand[which.min(tt), ]
        r$time <- min(tt)
      }
      det[[length(det) + 1L]] <- data.frame(
        goal = sprintf("1e%d", round(log10(E))), solver = s$label,
        tol = if (is.null(r)) NA else r$tol,
        error = if (is.null(r)) NA else r$error,
        evaluations = if (is.null(r)) NA else r$evaluations,
        steps = if (is.null(r)) NA else r$steps,
        time = if (is.null(r)) NA else r$time)
      best_time[[paste(s$label, g)]] <- if (is.null(r)) NA else r$time
    }
  }
  det <- do.call(rbind, det)
  if (!all(resolved))
    emit("Not resolved by the reference: E = ",
         paste(sprintf("1e%d", round(log10(GOALS[!resolved]))), collapse = ", "),
         ".\n\n")
  emit_table(data.frame(
    E = det$goal, solver = det$solver, tol = fmt_e(det$tol),
    error = fmt_e(det$error), evaluations = fmt_int(det$evaluations),
    `accepted steps` = fmt_int(det$steps), `time (ms)` = fmt_ms(det$time),
    check.names = FALSE))
  for (g in seq_along(GOALS)) {
    gl <- sprintf("1e%d", round(log10(GOALS[g])))
    d <- det[det$goal == gl, ]
    peers <- d[grepl("^dede", d$solver), ]
    mv <- d[grepl("^morvenal", d$solver), ]
    stiff <- mv[sub("^morvenal ", "", mv$solver) %in% STIFF_METHODS, ]
    expl <- mv[!(sub("^morvenal ", "", mv$solver) %in% STIFF_METHODS), ]
    pick <- function(x) if (all(is.na(x$time))) NULL else x[which.min(x$time), ]
    bp <- pick(peers); be <- pick(expl)
    bs <- pick(stiff[stiff$solver == "morvenal radau5", ])
    br <- pick(stiff[stiff$solver == "morvenal rodas5p", ])
    bb <- pick(stiff[stiff$solver == "morvenal bdf", ])
    ba <- pick(stiff[stiff$solver == "morvenal auto", ])
    # auto against the better of the two methods it switches between
    pair <- pick(mv[mv$solver %in% c("morvenal dp5", "morvenal radau5"), ])
    summary_rows[[length(summary_rows) + 1L]] <- data.frame(
      problem = prob$key, E = gl,
      `best dede` = if (!resolved[g]) "not resolved" else if (is.null(bp)) "–" else
        sprintf("%s %s ms", sub("^dede ", "", bp$solver), fmt_ms(bp$time)),
      `best explicit morvenal` = if (is.null(be)) "–" else
        sprintf("%s %s ms", sub("^morvenal ", "", be$solver), fmt_ms(be$time)),
      `explicit / dede` = if (is.null(bp) || is.null(be)) "–" else
        fmt_num(be$time / bp$time),
      `radau5 / dede` = if (is.null(bp) || is.null(bs)) "–" else
        fmt_num(bs$time / bp$time),
      `radau5 steps` = if (is.null(bs)) "–" else fmt_int(bs$steps),
      `rodas5p / dede` = if (is.null(bp) || is.null(br)) "–" else
        fmt_num(br$time / bp$time),
      `rodas5p steps` = if (is.null(br)) "–" else fmt_int(br$steps),
      `bdf / dede` = if (is.null(bp) || is.null(bb)) "–" else
        fmt_num(bb$time / bp$time),
      `bdf steps` = if (is.null(bb)) "–" else fmt_int(bb$steps),
      `auto / dede` = if (is.null(bp) || is.null(ba)) "–" else
        fmt_num(ba$time / bp$time),
      `auto / better of dp5, radau5` = if (is.null(pair) || is.null(ba)) "–" else
        fmt_num(ba$time / pair$time),
      check.names = FALSE)
  }
}

emit("## Summary: time over the best of dede's methods\n\n")
emit_table(do.call(rbind, summary_rows))

dir.create(dirname(OUT), showWarnings = FALSE)
writeLines(emitted$lines, OUT)
message("wrote ", OUT)
