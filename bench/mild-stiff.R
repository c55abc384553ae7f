# The mildly stiff within-host model with two lags (bench/stiff-problems.R)
# with compiled models on both sides, side by side in one run: morvenal's
# dde_model() with radau5, rodas5p, bdf and auto against deSolve::dede's
# compiled model (dllname/initfunc, lags from its C lagvalue) with lsoda,
# radau, bdf and daspk; and the same with R models, as bench/stiff.R
# measures them. For each solver and goal E = 1e-3, 1e-4, 1e-5 the cheapest
# run (median wall time) of a tolerance sweep (half decades 1e-4 .. 1e-11)
# whose scaled error at the output times is at most E; every solver gets
# rtol = tol, atol = tol * scale. Reference as in bench/stiff.R.
#
#   Rscript bench/mild-stiff.R            # -> results/mild-stiff.md

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))
source(file.path(bench_dir(), "stiff-problems.R"))
suppressMessages({library(morvenal); library(deSolve)})

GOALS <- c(1e-3, 1e-4, 1e-5)
GRID <- 10^seq(-4, -11, by = -0.5)
REPS <- 5L
OUT <- file.path(bench_dir(), "results", "mild-stiff.md")

prob <- within_host()
ref <- stiff_reference(prob, Sys.getenv("STIFF_CACHE", file.path(tempdir(), "morvenal-stiff-refs")))
pv <- unname(prob$parms)

peer_c <- '
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <math.h>
static double wh[11];
static void lagvalue(double T, int *nr, int N, double *ytau) {
  typedef void lagvalue_t(double, int *, int, double *);
  static lagvalue_t *fun = NULL;
  if (fun == NULL)
    fun = (lagvalue_t *)(void (*)(void))R_GetCCallable("deSolve", "lagvalue");
  fun(T, nr, N, ytau);
}
void wh_init(void (*odeparms)(int *, double *)) { int N = 11; odeparms(&N, wh); }
void wh_derivs(int *n, double *t, double *y, double *ydot, double *yout,
               int *ip) {
  double s = wh[0], d = wh[1], beta = wh[2], m = wh[3], delta = wh[4],
         k = wh[5], p = wh[6], c = wh[7], a = wh[8], K = wh[9], b = wh[10];
  double z1[4] = {1000, 0, 1e-3, 1}, z2[4] = {1000, 0, 1e-3, 1};
  int all[4] = {0, 1, 2, 3};
  if (*t - 1 > 0) lagvalue(*t - 1, all, 4, z1);
  if (*t - 7 > 0) lagvalue(*t - 7, all, 4, z2);
  ydot[0] = s - d * y[0] - beta * y[0] * y[2];
  ydot[1] = beta * z1[0] * z1[2] * exp(-m) - delta * y[1] - k * y[1] * y[3];
  ydot[2] = p * y[1] - c * y[2];
  ydot[3] = a * z2[1] * y[3] / (K + z2[1]) - b * y[3] + 0.1;
}
'
dir <- tempfile("morvenal-mild-")
dir.create(dir)
writeLines(peer_c, file.path(dir, "wh.c"))
local({
  owd <- setwd(dir)
  on.exit(setwd(owd))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "wh.c"),
                 stdout = TRUE, stderr = TRUE)
  lib <- file.path(dir, paste0("wh", .Platform$dynlib.ext))
  if (!file.exists(lib)) stop(paste(out, collapse = "\n"))
  dyn.load(lib)
})

model <- dde_model("
  double z1T = pastvalue(t - 1, 0), z1V = pastvalue(t - 1, 2);
  double z2I = pastvalue(t - 7, 1);
  dydt[0] = s - d * y[0] - beta * y[0] * y[2];
  dydt[1] = beta * z1T * z1V * exp(-m) - delta * y[1] - k * y[1] * y[3];
  dydt[2] = p * y[1] - c * y[2];
  dydt[3] = a * z2I * y[3] / (K + z2I) - b * y[3] + 0.1;
", parms = names(prob$parms))

solvers <- list()
for (m in c("lsoda", "radau", "bdf", "daspk")) local({
  m <- m
  solvers[[paste("dede", m, "compiled")]] <<- function(tol)
    suppressWarnings(deSolve::dede(prob$y0, prob$times, func = "wh_derivs",
                                   parms = pv, dllname = "wh",
                                   initfunc = "wh_init", method = m,
                                   rtol = tol, atol = tol * prob$scale,
                                   control = list(mxhist = 1e6)))
  solvers[[paste("dede", m, "R")]] <<- function(tol)
    suppressWarnings(deSolve::dede(prob$y0, prob$times, prob$dede_func,
                                   prob$parms, method = m, rtol = tol,
                                   atol = tol * prob$scale,
                                   control = list(mxhist = 1e6)))
})
for (m in c("radau5", "rodas5p", "bdf", "auto")) local({
  m <- m
  solvers[[paste("morvenal", m, "compiled")]] <<- function(tol)
    dde(prob$y0, prob$times, model, parms = prob$parms, history = prob$history,
        lags = prob$lags, method = m, tol = tol, atol = tol * prob$scale,
        maxsteps = 3e5, hbsize = 3e5)
  solvers[[paste("morvenal", m, "R")]] <<- function(tol)
    dde(prob$y0, prob$times, prob$func, parms = prob$parms,
        history = prob$history, lags = prob$lags, method = m, tol = tol,
        atol = tol * prob$scale, maxsteps = 3e5, hbsize = 3e5)
})
rows_of <- function(out) as.matrix(as.data.frame(out))[, 1 + seq_along(prob$y0)]

warm_up()
res <- list()
for (label in names(solvers)) {
  message("   ", label)
  f <- solvers[[label]]
  sweep <- list()
  for (tol in GRID) {
    out <- tryCatch(f(tol), error = function(e) NULL)
    if (is.null(out) || nrow(rows_of(out)) < length(prob$times)) next
    err <- scaled_error(rows_of(out), ref$y, prob$scale)
    sweep[[length(sweep) + 1L]] <- data.frame(tol = tol, error = err)
    if (err < min(GOALS) / 10) break
  }
  sweep <- do.call(rbind, sweep)
  for (E in GOALS) {
    ok <- sweep[sweep$error <= E, , drop = FALSE]
    # the two loosest tolerances that reach E, timed; the faster kept
    cand <- head(ok[order(-ok$tol), , drop = FALSE], 2)
    tt <- vapply(cand$tol, function(tol)
      time_median(function() f(tol), REPS), 0)
    best <- if (length(tt)) which.min(tt) else NA
    res[[length(res) + 1L]] <- data.frame(
      model = sub(".* ", "", label), solver = sub(" [^ ]*$", "", label), E = E,
      tol = if (is.na(best)) NA else cand$tol[best],
      error = if (is.na(best)) NA else cand$error[best],
      time = if (is.na(best)) NA else tt[best])
  }
}
res <- do.call(rbind, res)

emit("# The mildly stiff within-host model: compiled and R models\n\n",
     "Written by `bench/mild-stiff.R`. ", machine_line(), ".\n\n",
     "Within-host infection with lags of 1 and 7 days (bench/stiff-problems.R). ",
     "Error: max |y − ref| / scale over the output times and variables; ",
     "rtol = tol, atol = tol · scale for every solver; the cheapest run ",
     "(median of ", REPS, ") of a half-decade tolerance sweep reaching E.\n\n")
emit_table(data.frame(model = res$model, solver = res$solver,
                      E = fmt_e(res$E), tol = fmt_e(res$tol),
                      error = fmt_e(res$error), `time (ms)` = fmt_ms(res$time),
                      check.names = FALSE))
emit("Morvenal's time over daspk's (below 1 is faster):\n\n")
ratios <- list()
for (md in c("compiled", "R")) for (E in GOALS) {
  d <- res[res$model == md & res$E == E, ]
  peer <- d$time[d$solver == "dede daspk"]
  best_peer <- min(d$time[grepl("^dede", d$solver)], na.rm = TRUE)
  ratios[[length(ratios) + 1L]] <- data.frame(
    model = md, E = fmt_e(E),
    `radau5 / daspk` = fmt_num(d$time[d$solver == "morvenal radau5"] / peer),
    `rodas5p / daspk` = fmt_num(d$time[d$solver == "morvenal rodas5p"] / peer),
    `bdf / daspk` = fmt_num(d$time[d$solver == "morvenal bdf"] / peer),
    `auto / daspk` = fmt_num(d$time[d$solver == "morvenal auto"] / peer),
    `best dede / daspk` = fmt_num(best_peer / peer), check.names = FALSE)
}
emit_table(do.call(rbind, ratios))
dir.create(dirname(OUT), showWarnings = FALSE)
writeLines(emitted$lines, OUT)
message("wrote ", OUT)
