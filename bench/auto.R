# method = "auto" on the non-stiff problems of the goal table
# (bench/goal-problems.R: Mackey–Glass, y' = −y(t−1), SEIRS, the ring, Lorenz
# and the held-out problems): its time at equal error against the better of
# the two methods it switches between, dp5 and radau5, measured side by side
# in one run. For each problem and method a sweep of the tolerance over a
# half-decade grid; for E = 1e-3, 1e-5, 1e-7 the cheapest run (median wall
# time of REPS, the three methods' candidates timed in alternation) whose
# maximal error at the output times is at most E. References as in
# bench/goal.R: the closed form, or dde::dopri's dopri853 at 1e-13 (morvenal's
# dp853 at 1e-13 without the dde package).
#
#   Rscript bench/auto.R          # -> bench/results/auto.md
#   Rscript bench/auto.R ring     # problems whose key matches

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))
source(file.path(bench_dir(), "goal-problems.R"))

args <- commandArgs(TRUE)
ONLY <- if (length(args)) args[1] else NULL
GOALS <- c(1e-3, 1e-5, 1e-7)
GRID <- 10^seq(-2, -12, by = -0.5)
REPS <- 11L
RUN_CAP <- 6
METHODS <- c("dp5", "radau5", "auto")
OUT <- file.path(bench_dir(), "results",
                 if (is.null(ONLY)) "auto.md" else paste0("auto-", ONLY, ".md"))

problems <- c(goal_problems(), held_out_problems())
if (!is.null(ONLY)) problems <- Filter(function(p) grepl(ONLY, p$key), problems)
for (k in seq_along(problems)) problems[[k]]$y0 <- unname(problems[[k]]$y0)

reference <- function(prob) {
  if (!is.null(prob$exact)) return(unname(prob$exact))
  if (HAVE_DDE) {
    # (limited to the shortest lag where a longer first step fails there,
    # as bench/goal.R does)
    call <- function(limit) unname(unclass(do.call(dde::dopri, c(list(
      prob$y0, prob$times, prob$dopri_func, prob$parms, rtol = 1e-13,
      atol = 1e-13, method = "dopri853",
      n_history = if (prob$max_lag > 0) 100000L else 0L,
      return_history = FALSE, step_max_n = 1e7L),
      if (limit) list(step_size_max = prob$min_lag))))[, 1 + seq_along(prob$y0),
                                                      drop = FALSE])
    return(tryCatch(call(FALSE), error = function(e) call(TRUE)))
  }
  run_morvenal(prob, 1e-13, "dp853")$y
}

states <- function(out, prob)
  unname(as.matrix(as.data.frame(out)[, 1 + seq_along(prob$y0), drop = FALSE]))

warm_up()
emit("# method = \"auto\" on the non-stiff goal problems\n\n",
     "Written by `bench/auto.R`. ", machine_line(), ".\n\n",
     "For each E the cheapest run (median of ", REPS, " wall times, the ",
     "methods' candidates timed in alternation) of a half-decade tolerance ",
     "sweep whose maximal error at the output times is at most E (the one with the fewest evaluations among them). ",
     "auto switches between dp5 and radau5; its goal is at most 1.3 times ",
     "the better of the two (the ratio: the median over the rounds of ",
     "auto's time over the better method's in the same round).\n\n")

rows <- list()
for (prob in problems) {
  message("== ", prob$key)
  ref <- reference(prob)
  best <- list()
  for (m in METHODS) {
    sw <- list()
    for (tol in GRID) {
      t1 <- now()
      out <- tryCatch(suppressWarnings(morvenal_call(prob, tol, m)),
                      error = function(e) NULL)
      el <- as.numeric(now() - t1)
      if (!is.null(out)) {
        y <- states(out, prob)
        err <- if (identical(dim(y), dim(ref))) max(abs(y - ref)) else Inf
        d <- diagnostics(out)
        sw[[length(sw) + 1L]] <- data.frame(
          tol = tol, error = err, evaluations = d$evaluations[["func"]],
          accepted = d$accepted,
          switches = length(d$auto$switch_times), first = el)
        if (err < min(GOALS) / 10) break
      }
      if (el > RUN_CAP) break
    }
    best[[m]] <- if (length(sw)) do.call(rbind, sw) else NULL
  }
  for (g in GOALS) {
    cand <- lapply(METHODS, function(m) {
      s <- best[[m]]
      if (is.null(s)) return(NULL)
      s <- s[s$error <= g, , drop = FALSE]
      if (!nrow(s)) NULL else s[which.min(s$evaluations), ]
    })
    names(cand) <- METHODS
    # the three candidates timed in alternation
    tt <- matrix(NA_real_, REPS, length(METHODS), dimnames = list(NULL, METHODS))
    for (r in seq_len(REPS)) for (m in METHODS) if (!is.null(cand[[m]])) {
      t1 <- now()
      suppressWarnings(morvenal_call(prob, cand[[m]]$tol, m))
      tt[r, m] <- as.numeric(now() - t1)
    }
    med <- apply(tt, 2, median)
    # auto over the better of the two (by median), as the median of the
    # ratios within each round of the alternation
    better <- names(which.min(med[c("dp5", "radau5")]))
    ratio <- if (length(better) && !is.na(med[["auto"]]))
      median(tt[, "auto"] / tt[, better]) else NA
    rows[[length(rows) + 1L]] <- data.frame(
      problem = prob$key, E = sprintf("1e%d", round(log10(g))),
      `dp5 ms` = fmt_ms(med[["dp5"]]), `radau5 ms` = fmt_ms(med[["radau5"]]),
      `auto ms` = fmt_ms(med[["auto"]]),
      `auto switches` = if (is.null(cand$auto)) "–" else cand$auto$switches,
      `auto evaluations` = if (is.null(cand$auto)) "–" else
        fmt_int(cand$auto$evaluations),
      `dp5 evaluations` = if (is.null(cand$dp5)) "–" else
        fmt_int(cand$dp5$evaluations),
      `auto / better of dp5, radau5` = if (is.na(ratio)) "–" else
        fmt_num(ratio),
      check.names = FALSE)
  }
}
emit(paste(capture.output(md_table(do.call(rbind, rows))), collapse = "\n"),
     "\n")
dir.create(dirname(OUT), showWarnings = FALSE)
writeLines(emitted$lines, OUT)
message("wrote ", OUT)
