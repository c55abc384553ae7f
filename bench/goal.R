# The work–precision goal table: for each problem, each of morvenal's
# methods and each peer solver, a sweep of the tolerance over a
# quarter-decade grid; for the error goals E = 1e-3, 1e-5 and 1e-7 the
# cheapest run (median wall time) whose maximal error at the output times is
# at most E; and the time of morvenal's best method over the peer's at each
# goal. Problems: Mackey–Glass with output every 0.1 and every 1,
# y' = −y(t−1) (closed form), a delayed SEIRS model (4 states, 2 lags), a
# ring of 50 variables with 7 lags, and the Lorenz ODE; then held-out
# problems: three with state-dependent delays (Feldstein and Neves' equation,
# closed form; the sawtooth equation with two state-dependent delays;
# blowflies with a density-dependent maturation delay) and two with several
# constant lags (y' = −y(t−1) − 0.5 y(t−1.7), closed form; a within-host
# infection with lags 1 and 3). All in bench/goal-problems.R. Peers: dde::dopri
# (dopri5, dopri853), deSolve::dede (lsoda, daspk) for the delay equations and
# deSolve::ode (lsoda) for Lorenz. Also the floor ratio on Mackey–Glass
# (morvenal's time over a bare R loop making the same model calls).
#
# Writes bench/results/goal.md (and the full sweeps as goal-sweeps.csv).
#
#   Rscript bench/goal.R            # full run (quarter-decade grid)
#   Rscript bench/goal.R quick      # half-decade grid, fewer repetitions,
#                                   # written to results/goal-preliminary.md
#   Rscript bench/goal.R full ring  # problems whose key or name matches,
#                                   # written to results/goal-ring.md
#   Rscript bench/goal.R full 'sd-|ml-'  # the held-out problems

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))

args <- commandArgs(TRUE)
QUICK <- length(args) && args[1] == "quick"
ONLY <- if (length(args) > 1) args[2] else NULL
GOALS <- c(1e-3, 1e-5, 1e-7)
GRID <- 10^seq(-2, -13, by = if (QUICK) -0.5 else -0.25)
ROUNDS <- if (QUICK) 3L else 7L      # final round-robin timing
CAND_REPS <- if (QUICK) 1L else 3L   # timing of candidate runs in a sweep
FLOOR_PAIRS <- if (QUICK) 3L else 25L  # runs are short: more pairs
RUN_CAP <- 6                         # s: a sweep stops after a slower run
MV_METHODS <- mv_methods()  # every method of morvenal
OUT <- file.path(bench_dir(), "results",
                 if (QUICK) "goal-preliminary.md" else "goal.md")
# A run of some of the problems keeps the full table as it is.
SUFFIX <- if (is.null(ONLY)) "" else
  paste0("-", gsub("[^A-Za-z0-9]+", "_", gsub("^[^A-Za-z0-9]+|[^A-Za-z0-9]+$",
                                                "", ONLY)))
OUT <- sub("\\.md$", paste0(SUFFIX, ".md"), OUT)

warm_up()

# The problems: bench/goal-problems.R
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "goal-problems.R"))

problems <- c(goal_problems(), held_out_problems())
# Every solver's model sees a plain vector: dde::dopri passes the state
# without names, while morvenal and deSolve pass the names of y0, and
# arithmetic on a named vector carries the names along (the Lorenz model
# costs 5 µs a call with names and 1 µs without). Unnamed initial states
# make the model cost the same in every solver; the table "Named state"
# shows what the names cost.
if (!is.null(ONLY))
  problems <- Filter(function(p) grepl(ONLY, paste(p$key, p$name),
                                       ignore.case = TRUE), problems)
named_y0 <- lapply(problems, `[[`, "y0")
for (k in seq_along(problems)) problems[[k]]$y0 <- unname(problems[[k]]$y0)

# ---------------------------------------------------------------------------
# Solvers: run(tol) gives list(y, evaluations, accepted, rejected);
# runner(tol) gives a function that solves without counting, for timing.
# ---------------------------------------------------------------------------

ystate <- function(out, prob)
  unname(as.matrix(as.data.frame(out)[, 1 + seq_along(prob$y0), drop = FALSE]))

morvenal_solver <- function(prob, method) list(
  label = paste("morvenal", method), morvenal = TRUE, method = method,
  run = function(tol) {
    out <- morvenal_call(prob, tol, method)
    d <- diagnostics(out)
    list(y = ystate(out, prob), evaluations = d$evaluations[["func"]],
         accepted = d$accepted, rejected = d$rejected)
  },
  runner = function(tol) morvenal_runner(prob, tol, method))

# dde::dopri at its defaults; where a run fails (a step longer than the
# shortest lag ends in "step size vanished", or a first step that reaches
# past it before any step is stored in "did not find time in history"), the
# run is repeated with the steps limited to the shortest lag, as a user
# would, and that setting is kept for timing the same tolerance.
dopri_solver <- function(prob, method) {
  nh <- if (prob$max_lag > 0) 10000L else 0L
  limited <- new.env()
  call <- function(tol, func, stats = FALSE, limit = FALSE)
    do.call(dde::dopri, c(list(
      prob$y0, prob$times, func, prob$parms, rtol = tol, atol = tol,
      method = method, n_history = if (tol < 1e-11) 10L * nh else nh,
      return_history = FALSE, step_max_n = 1e7L, return_statistics = stats),
      if (limit) list(step_size_max = prob$min_lag)))
  list(label = paste("dde::dopri", method), morvenal = FALSE,
       # the reference is this solver at 1e-13: compare only looser runs
       min_tol = if (method == "dopri853" && is.null(prob$exact)) 3e-12,
       run = function(tol) {
         m <- counting(prob$dopri_func)
         limit <- FALSE
         out <- tryCatch(call(tol, m$func, TRUE), error = function(e) NULL)
         if (is.null(out) && !is.null(prob$min_lag)) {
           m <- counting(prob$dopri_func)
           limit <- TRUE
           out <- call(tol, m$func, TRUE, limit = TRUE)
         }
         if (is.null(out)) stop("dde::dopri failed")
         limited[[format(tol)]] <- limit
         st <- attr(out, "statistics")
         list(y = unname(unclass(out)[, 1 + seq_along(prob$y0), drop = FALSE]),
              evaluations = m$count, accepted = st[["n_accept"]],
              rejected = st[["n_reject"]], limited = limit)
       },
       runner = function(tol) {
         f <- prob$dopri_func
         limit <- isTRUE(limited[[format(tol)]])
         function() call(tol, f, limit = limit)
       })
}

desolve_solver <- function(prob, method) {
  ode <- !is.null(prob$ode_func)
  call <- function(tol, func) {
    a <- list(y = prob$y0, times = prob$times, func = func,
              parms = prob$parms, method = method, rtol = tol, atol = tol)
    suppressWarnings(do.call(if (ode) deSolve::ode else deSolve::dede, a))
  }
  fn <- if (ode) prob$ode_func else prob$dede_func
  list(label = paste(if (ode) "deSolve::ode" else "deSolve::dede", method),
       morvenal = FALSE, min_tol = 1e-12,
       run = function(tol) {
         m <- counting(fn)
         out <- call(tol, m$func)
         y <- unname(unclass(out)[, 1 + seq_along(prob$y0), drop = FALSE])
         if (nrow(y) != length(prob$times)) stop("run did not finish")
         ist <- attr(out, "istate")
         list(y = y, evaluations = m$count, accepted = ist[2],
              rejected = NA)
       },
       runner = function(tol) function() call(tol, fn))
}

solvers_for <- function(prob) {
  s <- lapply(MV_METHODS, morvenal_solver, prob = prob)
  if (HAVE_DDE)
    s <- c(s, list(dopri_solver(prob, "dopri5"),
                   dopri_solver(prob, "dopri853")))
  if (HAVE_DESOLVE) {
    if (!is.null(prob$ode_func)) s <- c(s, list(desolve_solver(prob, "lsoda")))
    else s <- c(s, list(desolve_solver(prob, "lsoda"),
                        desolve_solver(prob, "daspk")))
  }
  s
}

# ---------------------------------------------------------------------------
# Reference
# ---------------------------------------------------------------------------

goal_reference <- function(prob) {
  if (!is.null(prob$exact))
    return(list(y = unname(prob$exact), by = "closed form", check = NA))
  d8 <- dopri_solver(prob, "dopri853")
  y <- d8$run(1e-13)$y
  y2 <- d8$run(1e-11)$y
  y3 <- morvenal_solver(prob, "dp5")$run(1e-12)$y
  ind <- if (!is.null(prob$independent)) prob$independent(prob$times)
  list(y = y, by = "dde::dopri (dopri853) at rtol = atol = 1e-13",
       self_check = max(abs(y2 - y)), check = max(abs(y3 - y)),
       independent = if (!is.null(ind)) sprintf(
         "; %s differs from it by %.1e", ind$by, max(abs(ind$y - y))))
}

# ---------------------------------------------------------------------------
# Sweeps
# ---------------------------------------------------------------------------

# Runs the grid from loose to tight; stops after the second run that reaches
# the tightest goal, after a run slower than RUN_CAP, or at the solver's
# tightest tolerance.
sweep <- function(s, ref) {
  rows <- list()
  hits <- 0
  for (tol in GRID) {
    if (!is.null(s$min_tol) && tol < s$min_tol * 0.999) break
    t1 <- now()
    r <- tryCatch(s$run(tol), error = function(e) NULL)
    el <- as.numeric(now() - t1)
    err <- if (is.null(r) || !identical(dim(r$y), dim(ref$y))) Inf else
      max(abs(r$y - ref$y))
    if (!is.finite(err)) err <- Inf
    rows[[length(rows) + 1L]] <- data.frame(
      solver = s$label, tol = tol, error = err,
      evaluations = if (is.null(r)) NA else r$evaluations,
      accepted = if (is.null(r)) NA else r$accepted,
      rejected = if (is.null(r)) NA else r$rejected,
      limited = !is.null(r) && isTRUE(r$limited),
      first_time = el, time = NA_real_)
    if (err <= min(GOALS)) hits <- hits + 1L
    if (hits >= 2L || el > RUN_CAP) break
  }
  do.call(rbind, rows)
}

# For each goal, the candidates are the runs that reach it with at most 1.3
# times the fewest evaluations among those that do; they are timed (median
# of CAND_REPS) and the fastest is chosen. Returns the row index per goal.
choose <- function(sw, s) {
  tcache <- new.env()
  sapply(GOALS, function(E) {
    ok <- which(sw$error <= E & !is.na(sw$evaluations))
    if (!length(ok)) return(NA_integer_)
    cand <- ok[sw$evaluations[ok] <= 1.3 * min(sw$evaluations[ok])]
    if (length(cand) == 1L) return(cand)
    tt <- sapply(cand, function(j) {
      key <- format(sw$tol[j])
      if (is.null(tcache[[key]]))
        tcache[[key]] <- time_median(s$runner(sw$tol[j]), CAND_REPS)
      tcache[[key]]
    })
    cand[which.min(tt)]
  })
}


# ---------------------------------------------------------------------------
# Main loop
# ---------------------------------------------------------------------------

goal_label <- function(E) sprintf("E = %s", format(E, scientific = TRUE))
glabs <- sapply(GOALS, function(E) sprintf("1e%d", round(log10(E))))


all_sweeps <- list()
ratio_rows <- list()
detail <- list()
floor_rows <- list()
refs <- list()
t_start <- now()

for (prob in problems) {
  message("== ", prob$name)
  ref <- goal_reference(prob)
  refs[[prob$key]] <- ref
  solvers <- solvers_for(prob)
  sweeps <- lapply(solvers, function(s) {
    message("   sweep ", s$label)
    sweep(s, ref)
  })
  chosen <- lapply(seq_along(solvers), function(i)
    choose(sweeps[[i]], solvers[[i]]))
  # Final timing: every chosen run of the problem, round-robin.
  keys <- unique(unlist(lapply(seq_along(solvers), function(i)
    if (any(!is.na(chosen[[i]]))) paste(i, na.omit(chosen[[i]])))))
  fs <- lapply(keys, function(k) {
    ij <- as.integer(strsplit(k, " ")[[1]])
    solvers[[ij[1]]]$runner(sweeps[[ij[1]]]$tol[ij[2]])
  })
  message("   timing ", length(fs), " chosen runs")
  tm <- time_round_robin(fs, ROUNDS, all = TRUE)
  colnames(tm) <- keys
  tt <- apply(tm, 2, stats::median)
  for (i in seq_along(solvers)) {
    for (j in na.omit(chosen[[i]]))
      sweeps[[i]]$time[j] <- tt[[paste(i, j)]]
    sweeps[[i]]$problem <- prob$name
  }
  all_sweeps <- c(all_sweeps, sweeps)

  # Per goal: the best run of each solver.
  best <- function(i, g) {
    j <- chosen[[i]][g]
    if (is.na(j)) NULL else sweeps[[i]][j, ]
  }
  mv <- which(sapply(solvers, `[[`, "morvenal"))
  for (g in seq_along(GOALS)) {
    b <- lapply(seq_along(solvers), best, g = g)
    mt <- sapply(b[mv], function(r) if (is.null(r)) Inf else r$time)
    bm <- mv[which.min(mt)]
    # the ratio of the two runs' times in each round, median over rounds
    ratio_of <- function(i) median(tm[, paste(bm, chosen[[bm]][g])] /
                                     tm[, paste(i, chosen[[i]][g])])
    for (i in setdiff(seq_along(solvers), mv)) {
      ratio_rows[[length(ratio_rows) + 1L]] <- data.frame(
        problem = prob$name, peer = solvers[[i]]$label, goal = g,
        morvenal = if (is.finite(min(mt))) solvers[[bm]]$method else NA,
        ratio = if (is.null(b[[i]]) || !is.finite(min(mt))) NA else
          ratio_of(i),
        peer_reached = !is.null(b[[i]]), morvenal_reached = is.finite(min(mt)))
    }
    for (i in seq_along(solvers)) {
      r <- b[[i]]
      detail[[length(detail) + 1L]] <- data.frame(
        problem = prob$name, goal = glabs[g], solver = solvers[[i]]$label,
        tol = if (is.null(r)) NA else r$tol,
        limited = !is.null(r) && r$limited,
        evaluations = if (is.null(r)) NA else r$evaluations,
        accepted = if (is.null(r)) NA else r$accepted,
        rejected = if (is.null(r)) NA else r$rejected,
        time = if (is.null(r)) NA else r$time,
        error = if (is.null(r)) NA else r$error,
        tightest = {
          sw <- sweeps[[i]]
          sprintf("%.2g (%s)", sw$tol[nrow(sw)], fmt_e(min(sw$error)))
        })
    }
  }

  # The floor ratio on Mackey–Glass, for both methods at their chosen runs.
  if (grepl("^mg", prob$key)) {
    for (i in mv) for (g in seq_along(GOALS)) {
      r <- best(i, g)
      if (is.null(r)) next
      # The ratio of each pair: single runs of a few milliseconds vary by
      # ±20 % on this machine, and the pairs share their slow spells.
      m <- solvers[[i]]$method
      cnt <- morvenal_counts(prob, r$tol, m)
      tp <- time_pairs(morvenal_runner(prob, r$tol, m), floor_loop(prob, cnt),
                       FLOOR_PAIRS)
      q <- stats::quantile(tp$f / tp$g, c(0.25, 0.5, 0.75), names = FALSE)
      floor_rows[[length(floor_rows) + 1L]] <- data.frame(
        problem = prob$name, goal = glabs[g], method = m, tol = r$tol,
        evaluations = cnt[["func"]], time = stats::median(tp$f),
        floor = stats::median(tp$g), ratio = q[2], q1 = q[1], q3 = q[3])
    }
  }
}
# What the names of the state cost: morvenal dp5 at tol 1e-8 with the named
# and the plain initial state, timed in alternation.
named_rows <- list()
for (k in seq_along(problems)) {
  prob <- problems[[k]]
  pn <- prob
  pn$y0 <- named_y0[[k]]
  ev <- morvenal_counts(prob, 1e-8, "dp5")[["func"]]
  tp <- time_pairs(morvenal_runner(pn, 1e-8, "dp5"),
                   morvenal_runner(prob, 1e-8, "dp5"), FLOOR_PAIRS)
  tt <- c(stats::median(tp$f), stats::median(tp$g))
  named_rows[[k]] <- data.frame(
    problem = prob$name, evaluations = fmt_int(ev),
    `time, named y0 (ms)` = fmt_ms(tt[1]), `time, plain y0 (ms)` = fmt_ms(tt[2]),
    `µs per evaluation, named` = sprintf("%.2f", 1e6 * tt[1] / ev),
    `µs per evaluation, plain` = sprintf("%.2f", 1e6 * tt[2] / ev),
    `ratio (median of pairs)` = sprintf("%.2f", stats::median(tp$f / tp$g)),
    check.names = FALSE)
}
elapsed <- as.numeric(now() - t_start)

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

emit("# Work–precision goals", if (QUICK) " (preliminary: half-decade grid, ",
     if (QUICK) "3 timing rounds)", "\n\n")
emit("For each problem, solver and method the tolerance (rtol = atol for the ",
     "peers, `tol` with `atol = 0` for morvenal) runs over a ",
     if (QUICK) "half" else "quarter", "-decade grid from 1e-2 down ",
     "(until the second run that reaches 1e-7, a run slower than ", RUN_CAP,
     " s, or the solver's tightest tolerance). For each goal E the cheapest run ",
     "whose maximal error at the output times is at most E is chosen (the ",
     "runs within 1.3× of the fewest evaluations are timed, the fastest wins); ",
     "the chosen runs of a problem are then timed together, round-robin, ",
     ROUNDS, " rounds: the times are medians over the rounds, and the ratios ",
     "medians of the ratios within a round.\n\n")

emit("## Time of morvenal's best method over the peer's, at equal error\n\n",
     "Below 1: morvenal is faster (0.5 = twice as fast). The method that was ",
     "best is in brackets.\n\n")
rr <- do.call(rbind, ratio_rows)
cell <- function(r) {
  if (!r$morvenal_reached && !r$peer_reached) return("never reached (both)")
  if (!r$morvenal_reached) return("never reached (morvenal)")
  if (!r$peer_reached) return(sprintf("peer never reached (morvenal %s)",
                                      r$morvenal))
  sprintf("%.2f (%s)", r$ratio, r$morvenal)
}
tab <- unique(rr[, c("problem", "peer")])
for (g in seq_along(GOALS))
  tab[[paste("E =", glabs[g])]] <- sapply(seq_len(nrow(tab)), function(k)
    cell(rr[rr$problem == tab$problem[k] & rr$peer == tab$peer[k] &
              rr$goal == g, ]))
emit_table(tab)

if (length(floor_rows)) {
  emit("## Floor ratio on Mackey–Glass\n\n",
       "morvenal's time over a bare R loop making the same model calls ",
       "(lags replaced by a constant), timed in alternation, ", FLOOR_PAIRS,
       " pairs: the median and quartiles of the pairs' ratios; the goal is ",
       "≤ 1.3. A dde() call also has a fixed cost of 0.2–0.7 ms (argument ",
       "checks, the probe calls, the result), which the loop does not have: ",
       "it weighs most in the shortest runs.\n\n")
  fr <- do.call(rbind, floor_rows)
  emit_table(data.frame(
    problem = fr$problem, goal = fr$goal, method = fr$method,
    tol = formatC(fr$tol, format = "g", digits = 2),
    `model calls` = fmt_int(fr$evaluations), `time (ms)` = fmt_ms(fr$time),
    `floor (ms)` = fmt_ms(fr$floor),
    `µs per call` = sprintf("%.2f", 1e6 * fr$time / fr$evaluations),
    `ratio (median of pairs)` = sprintf("%.2f", fr$ratio),
    `quartiles` = sprintf("%.2f–%.2f", fr$q1, fr$q3),
    met = ifelse(fr$ratio <= 1.3, "yes", "**no**"),
    check.names = FALSE))
}

emit("## Named state\n\n",
     "The tables here give every solver the initial state without names, so ",
     "that the models see the same plain vector everywhere (dde::dopri drops ",
     "the names; morvenal and deSolve pass them, and arithmetic on a named ",
     "vector carries them along). What the names cost morvenal (dp5, tol ",
     "1e-8), timed in alternation, ", FLOOR_PAIRS, " pairs:\n\n")
emit_table(do.call(rbind, named_rows))

# Rejected steps: the share of the attempted steps that each
# Runge–Kutta solver rejected, at the same tolerances of the sweeps.
rej_rows <- list()
sw_all <- do.call(rbind, all_sweeps)
for (pn in unique(sw_all$problem)) {
  d <- sw_all[sw_all$problem == pn & !is.na(sw_all$rejected), ]
  row <- data.frame(problem = pn)
  for (sv in unique(d$solver)) for (tl in c(1e-6, 1e-9)) {
    r <- d[d$solver == sv & abs(log10(d$tol) - log10(tl)) < 1e-6, ]
    row[[sprintf("%s, tol %g", sub("dde::dopri ", "", sv), tl)]] <-
      if (nrow(r)) sprintf("%.0f %%", 100 * r$rejected /
                             (r$accepted + r$rejected)) else "–"
  }
  rej_rows[[length(rej_rows) + 1L]] <- row
}
emit("## Rejected steps\n\n",
     "The share of attempted steps rejected, at tolerances 1e-6 and 1e-9 of ",
     "the sweeps (the same `tol` does not give the same error in each ",
     "solver).\n\n")
emit_table(do.call(rbind, rej_rows))

emit("## The runs behind the table\n\n",
     "Per goal, the chosen run of each solver: its tolerance, model ",
     "evaluations, accepted and rejected steps (lsoda: steps only), median time, ",
     "error; and the tightest tolerance its sweep tried with the smallest ",
     "error of the sweep. deSolve's evaluations include those of its ",
     "Jacobian by differences (daspk, lsoda when stiff). †: dde::dopri ",
     "failed at its defaults and ran with `step_size_max` = the shortest ",
     "lag.\n\n")
dt <- do.call(rbind, detail)
for (pn in unique(dt$problem)) {
  d <- dt[dt$problem == pn, ]
  rf <- refs[[problems[[match(pn, sapply(problems, `[[`, "name"))]]$key]]
  emit("### ", pn, "\n\nReference: ", rf$by,
       if (!is.na(rf$check)) sprintf(paste0(
         "; the same at 1e-11 differs from it by %.1e, morvenal dp5 at ",
         "1e-12 by %.1e"), rf$self_check, rf$check), rf$independent, ".\n\n")
  emit_table(data.frame(
    goal = d$goal, solver = d$solver,
    tol = ifelse(is.na(d$tol), "never reached",
                 paste0(formatC(d$tol, format = "g", digits = 2),
                        ifelse(d$limited, " †", ""))),
    evaluations = fmt_int(d$evaluations),
    `accepted / rejected` = ifelse(is.na(d$accepted), "–",
                                   paste(fmt_int(d$accepted), "/",
                                         fmt_int(d$rejected))),
    `evaluations per step` = ifelse(is.na(d$accepted), "–", sprintf(
      "%.2f", d$evaluations / (d$accepted + ifelse(is.na(d$rejected), 0,
                                                   d$rejected)))),
    `time (ms)` = fmt_ms(d$time),
    `µs per evaluation` = ifelse(is.na(d$time), "–",
                                 sprintf("%.2f", 1e6 * d$time / d$evaluations)),
    `max error` = fmt_e(d$error), `tightest tried (its best error)` = d$tightest,
    check.names = FALSE))
}
emit(sprintf("Whole run: %.0f s. Machine: %s\n", elapsed, machine_line()))

dir.create(dirname(OUT), showWarnings = FALSE)
writeLines(emitted$lines, OUT, sep = "")
if (!QUICK) {
  sw <- do.call(rbind, all_sweeps)
  utils::write.csv(sw[, c("problem", "solver", "tol", "error", "evaluations",
                          "accepted", "rejected", "first_time", "time")],
                   file.path(dirname(OUT), paste0("goal-sweeps", SUFFIX, ".csv")), row.names = FALSE)
}
message("written to ", OUT)
