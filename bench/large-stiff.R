# Large stiff systems: sparse Jacobians (jacpattern) against deSolve's
# sparse method, dede(method = "lsodes"), side by side in one run.
#
# The problem: u' = D lap(u) + r u (1 - u(t - 1)) on an m x m grid (the
# five-point stencil, no flux across the border; D = 0.01, r = 2), a
# Gaussian bump on 0.1 at the start and before it, t in [0, 10], rows at
# every unit. n = m^2 = 2,500 and 10,000: the Jacobian has five entries a
# row and a band of m, not usefully banded.
#
#   1. time at equal error E = 1e-3, 1e-4, 1e-5 (max |u - ref| over the rows
#      and cells; ref: rodas5p with the pattern at tol 1e-10): for each
#      solver the cheapest run of a tolerance sweep (half decades 1e-3 .. 1e-8)
#      whose error is at most E. Every solver gets rtol = atol = tol.
#   2. memory: the peak resident size (VmHWM) of a fresh R process that
#      loads the packages, builds the problem and makes one run at tol
#      1e-6, less that of one that stops before the run.
#   3. small and dense-but-sparse cases against the dense Jacobian: the
#      6 x 6 grid (n = 36), a chain of 1,000 cells (tridiagonal) and
#      bench/scaling.R's ring of 1,000 variables (diagonal), radau5 and
#      rodas5p with and without the pattern, at tol 1e-6.
#
#   Rscript bench/large-stiff.R          # everything -> results/large-stiff.md
#   Rscript bench/large-stiff.R quick    # n = 2,500 only, two repetitions

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))

args <- commandArgs(TRUE)
if (length(args) && args[1] == "child") {
  # one run in a fresh process, for its memory (part 2)
  suppressMessages({library(morvenal); library(deSolve); library(Matrix)})
  source(file.path(bench_dir(), "large-stiff-problem.R"))
  p <- grid_problem(as.integer(args[2]))
  if (args[3] != "none") invisible(p$solve(args[3], 1e-6))
  status <- readLines("/proc/self/status")
  cat(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE)), "\n")
  quit(save = "no")
}

QUICK <- length(args) && args[1] == "quick"
suppressMessages({library(morvenal); library(deSolve); library(Matrix)})
source(file.path(bench_dir(), "large-stiff-problem.R"))
SIZES <- if (QUICK) 50L else c(50L, 100L)
REPS <- if (QUICK) 2L else 3L
GOALS <- c(1e-3, 1e-4, 1e-5)
TOLS <- 10^seq(-3, -8, by = -0.5)
SOLVERS <- c("rodas5p", "radau5", "bdf", "lsodes")
OUT <- file.path(bench_dir(), "results", "large-stiff.md")

emit("# Large stiff systems: sparse Jacobians\n\n",
     "Written by `bench/large-stiff.R`", if (QUICK) " (quick)", ". ",
     machine_line(), ".\n\n",
     "u' = D lap(u) + r u (1 - u(t - 1)) on an m x m grid (five-point ",
     "stencil); morvenal with `jacpattern =` (a sparse matrix of the ",
     "stencil), deSolve's `dede(method = \"lsodes\")` with its own pattern ",
     "search (`sparsetype = \"sparseint\"`). Error: max |u - ref| over the ",
     "rows and cells, rtol = atol = tol for every solver.\n\n")

rows <- list()
for (m in SIZES) {
  p <- grid_problem(m)
  message("== n = ", m * m)
  ref <- p$rows(p$solve("rodas5p", 1e-10))
  for (s in SOLVERS) {
    sweep <- list()
    for (tol in TOLS) {
      t1 <- now()
      out <- tryCatch(p$solve(s, tol), error = function(e) NULL)
      el <- as.numeric(now() - t1)
      if (is.null(out)) next
      sweep[[length(sweep) + 1L]] <- data.frame(
        tol = tol, error = max(abs(p$rows(out) - ref)), first = el)
      if (tail(sweep, 1)[[1]]$error < min(GOALS) / 10 || el > 60) break
    }
    sweep <- do.call(rbind, sweep)
    for (E in GOALS) {
      ok <- sweep[sweep$error <= E, , drop = FALSE]
      r <- if (nrow(ok)) ok[which.min(ok$first), ] else NULL
      time <- if (is.null(r)) NA else
        time_median(local({ tol <- r$tol; function() p$solve(s, tol) }), REPS)
      rows[[length(rows) + 1L]] <- data.frame(
        n = m * m, E = E, solver = s, tol = if (is.null(r)) NA else r$tol,
        error = if (is.null(r)) NA else r$error, time = time)
    }
  }
}
res <- do.call(rbind, rows)
emit("## Time at equal error\n\n")
emit_table(data.frame(n = fmt_int(res$n), E = fmt_e(res$E), solver = res$solver,
                      tol = fmt_e(res$tol), error = fmt_e(res$error),
                      `time (ms)` = fmt_ms(res$time), check.names = FALSE))
ratio <- do.call(rbind, lapply(split(res, list(res$n, res$E)), function(d) {
  peer <- d$time[d$solver == "lsodes"]
  data.frame(n = fmt_int(d$n[1]), E = fmt_e(d$E[1]),
             `rodas5p / lsodes` = fmt_num(d$time[d$solver == "rodas5p"] / peer),
             `radau5 / lsodes` = fmt_num(d$time[d$solver == "radau5"] / peer),
             `bdf / lsodes` = fmt_num(d$time[d$solver == "bdf"] / peer),
             check.names = FALSE)
}))
emit("Ratios (below 1: morvenal is faster):\n\n")
emit_table(ratio[order(ratio$n, ratio$E), ])

emit("## Memory (peak resident size of one run at tol 1e-6, MB)\n\n")
script <- file.path(bench_dir(), "large-stiff.R")
child <- function(m, s) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "child", m, s), stdout = TRUE)
  as.numeric(tail(out, 1)) / 1024
}
mem <- list()
for (m in SIZES) {
  base <- child(m, "none")
  for (s in SOLVERS)
    mem[[length(mem) + 1L]] <- data.frame(n = fmt_int(m * m), solver = s,
                                          `MB above the set-up` = fmt_num(child(m, s) - base),
                                          check.names = FALSE)
}
emit_table(do.call(rbind, mem))

emit("## Against the dense Jacobian (tol 1e-6)\n\n")
dense_rows <- list()
small <- grid_problem(6L)
chain <- chain_problem(1000L)
for (case in list(list(name = "6 x 6 grid, n = 36", p = small),
                  list(name = "chain, n = 1,000", p = chain))) {
  for (s in c("radau5", "rodas5p")) {
    t_dense <- time_median(function() case$p$solve(s, 1e-6, pattern = FALSE),
                           if (case$p$n > 100) 1L else 5L)
    t_sparse <- time_median(function() case$p$solve(s, 1e-6), 5L)
    dense_rows[[length(dense_rows) + 1L]] <- data.frame(
      problem = case$name, method = s, `dense (ms)` = fmt_ms(t_dense),
      `jacpattern (ms)` = fmt_ms(t_sparse),
      `dense / jacpattern` = fmt_num(t_dense / t_sparse), check.names = FALSE)
  }
}
# bench/scaling.R's ring of 1,000 variables, whose dense radau5 run takes
# minutes: timed once
ring <- ring_problem(1000L)
once <- function(f) { t1 <- now(); f(); as.numeric(now() - t1) }
for (s in c("radau5", "rodas5p")) {
  t_dense <- once(function() ring$solve(s, 1e-6, pattern = FALSE))
  for (pat in list(TRUE, "found")) {
    t_sparse <- time_median(function() ring$solve(s, 1e-6, pattern = pat), 3L)
    dense_rows[[length(dense_rows) + 1L]] <- data.frame(
      problem = paste0("ring, n = 1,000", if (identical(pat, "found"))
        " (pattern found)" else " (pattern given)"),
      method = s, `dense (ms)` = fmt_ms(t_dense),
      `jacpattern (ms)` = fmt_ms(t_sparse),
      `dense / jacpattern` = fmt_num(t_dense / t_sparse), check.names = FALSE)
  }
}
emit_table(do.call(rbind, dense_rows))

dir.create(dirname(OUT), showWarnings = FALSE)
writeLines(emitted$lines, OUT)
message("wrote ", OUT)
