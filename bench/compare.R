# morvenal against deSolve::dede (its default method lsoda, at its default
# tolerances and at rtol = atol = 1e-4, and the strongest of its other
# methods) and, where installed, dde::dopri, on four problems. Every run is
# in this one process. For each: model evaluations, median wall time, the
# maximal error at the output times against a closed form or a
# tight-tolerance reference, and morvenal at the tolerance that matches each
# other solver's error, with the speed-up at that equal accuracy and
# morvenal's time as a multiple of the floor (the same number of bare R calls
# of the model, lags replaced by a constant).
#
#   Rscript bench/compare.R            # all four problems (a few minutes)
#   Rscript bench/compare.R mackey     # problems whose name matches

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))
warm_up()

REPS <- 5L
args <- commandArgs(TRUE)

problems <- list(mackey_glass(), linear_delay(), many_switches(),
                 delayed_network())
if (length(args))
  problems <- Filter(function(p) any(grepl(args[1], p$name,
                                           ignore.case = TRUE)), problems)

# The loosest tolerance of the grid at which morvenal's error is at most
# `target`; errors are cached per problem.
tol_grid <- 10^seq(-3, -13, by = -0.25)
new_matcher <- function(prob, ref) {
  cache <- new.env()
  err_at <- function(tol) {
    key <- format(tol)
    if (is.null(cache[[key]]))
      cache[[key]] <- max_error(run_morvenal(prob, tol), ref)
    cache[[key]]
  }
  function(target) {
    for (tol in tol_grid) if (err_at(tol) <= target) return(tol)
    NA
  }
}

dede_methods <- c("lsoda", "lsodar", "lsode", "lsodes", "vode", "daspk",
                  "radau", "bdf", "adams", "impAdams")

summary_rows <- list()

for (prob in problems) {
  cat("##", prob$name, "\n\n")
  ref <- reference(prob)
  cat("Reference:", ref$by)
  if (!is.null(ref$check))
    cat(sprintf(paste0("; the same solver at a hundredfold looser tolerance",
                       " differs from it by %.1e, morvenal at tol 1e-11 by",
                       " %.1e"), ref$self_check, ref$check))
  cat("\n\n")
  match_tol <- new_matcher(prob, ref)
  tcache <- new.env()
  mtime <- function(tol) {
    key <- format(tol)
    if (is.null(tcache[[key]])) {
      tw <- time_with_floor(prob, tol, REPS)
      tcache[[key]] <- list(evals = sum(tw$counts), time = tw$time,
                            floor = tw$floor,
                            err = max_error(run_morvenal(prob, tol), ref))
    }
    tcache[[key]]
  }

  rows <- list()
  add <- function(solver, setting, evals, time, err, vs = NA, floorx = NA)
    rows[[length(rows) + 1L]] <<- data.frame(
      solver = solver, setting = setting, evaluations = fmt_int(evals),
      `time (ms)` = fmt_ms(time), `max error` = fmt_e(err),
      `morvenal faster` = ifelse(is.na(vs), "", sprintf("%.1f×", vs)),
      `× floor` = ifelse(is.na(floorx), "", sprintf("%.2f", floorx)),
      check.names = FALSE)
  add_matched <- function(label, err, time) {
    tol <- match_tol(err)
    if (is.na(tol)) {
      add("morvenal", paste0("no tol ≤ 1e-13 reaches ", label), NA, NA, NA)
      return(NA)
    }
    m <- mtime(tol)
    add("morvenal", sprintf("tol %.2g (matches %s)", tol, label), m$evals,
        m$time, m$err, time / m$time, m$time / m$floor)
    time / m$time
  }

  m <- mtime(1e-8)
  add("morvenal", "tol 1e-8 (default)", m$evals, m$time, m$err, NA,
      m$time / m$floor)

  if (HAVE_DESOLVE) {
    # lsoda at its defaults and at 1e-4.
    for (rt in c(NA, 1e-4)) {
      s <- run_dede(prob, "lsoda", rt)
      tm <- time_dede(prob, "lsoda", rt, reps = REPS)
      e <- max_error(s, ref)
      label <- if (is.na(rt)) "lsoda default" else "lsoda 1e-4"
      add("dede", if (is.na(rt)) "lsoda, defaults (rtol = atol = 1e-6)"
          else "lsoda, rtol = atol = 1e-4", s$evaluations, tm, e)
      vs <- add_matched(label, e, tm)
      summary_rows[[length(summary_rows) + 1L]] <- data.frame(
        problem = prob$name, against = paste("dede", label),
        speedup = vs)
    }
    # The other methods at their defaults: the strongest competitor is the
    # one against which morvenal's equal-accuracy speed-up is smallest.
    best <- NULL
    for (meth in setdiff(dede_methods, "lsoda")) {
      s <- tryCatch(run_dede(prob, meth), error = function(e) NULL)
      if (is.null(s)) next
      e <- max_error(s, ref)
      if (!is.finite(e)) next
      tol <- match_tol(e)
      tm <- time_dede(prob, meth, reps = max(2L, REPS %/% 2L))
      vs <- if (is.na(tol)) 0 else tm / mtime(tol)$time
      if (is.null(best) || vs < best$vs)
        best <- list(meth = meth, s = s, e = e, vs = vs)
    }
    if (!is.null(best)) {
      tm <- time_dede(prob, best$meth, reps = REPS)
      add("dede", paste0(best$meth, ", defaults (strongest other method)"),
          best$s$evaluations, tm, best$e)
      vs <- add_matched(paste(best$meth, "default"), best$e, tm)
      summary_rows[[length(summary_rows) + 1L]] <- data.frame(
        problem = prob$name, against = paste("dede", best$meth, "default"),
        speedup = vs)
    }
  }
  if (HAVE_DDE && !is.null(prob$dopri_func)) {
    s <- run_dopri(prob)
    tm <- time_dopri(prob, reps = REPS)
    e <- max_error(s, ref)
    add("dde::dopri", "dopri5, defaults (rtol = atol = 1e-6)",
        s$evaluations, tm, e)
    vs <- add_matched("dopri default", e, tm)
    summary_rows[[length(summary_rows) + 1L]] <- data.frame(
      problem = prob$name, against = "dde::dopri default", speedup = vs)
  }
  md_table(do.call(rbind, rows))
}

cat("## Speed-up of morvenal at equal accuracy\n\n")
sr <- do.call(rbind, summary_rows)
sr$speedup <- ifelse(is.na(sr$speedup), "–", sprintf("%.1f×", sr$speedup))
md_table(sr)
cat("Machine:", machine_line(), "\n")
