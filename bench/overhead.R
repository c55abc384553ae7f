# What a model evaluation costs inside morvenal, next to the same number of
# bare R calls of the model. For an ODE (Lorenz), a problem with switches
# (decay with resets) and a delay equation (Mackey–Glass): model
# evaluations, evaluations per attempted step (at dde()'s default method;
# six for dp5, whose last stage is the next step's first, and three for
# rk23, plus two at the start: the probe and the gradient at t0), median
# wall time, time per evaluation,
# the time per call of the same calls from a bare R loop (lags replaced by a
# constant) and the ratio. Where valgrind is installed, also the heap
# allocations (malloc and friends, R's own included) that a run makes per
# attempted step, next to those of a bare R loop making the same calls: the
# solver adds none.
#
#   Rscript bench/overhead.R

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))
warm_up()

REPS <- 11L

lorenz <- function(t_end = 20) {
  list(name = sprintf("Lorenz ODE on [0, %g]", t_end),
       y0 = c(x = 1, y = 1, z = 1), times = seq(0, t_end, by = 0.01),
       parms = c(s = 10, r = 28, b = 8 / 3), history = NULL, max_lag = 0,
       func = function(t, y, p)
         c(p[1] * (y[2] - y[1]), y[1] * (p[2] - y[3]) - y[2],
           y[1] * y[2] - p[3] * y[3]))
}

resets <- function(t_end = 200) {
  p <- many_switches()
  p$times <- seq(0, t_end, by = 0.1)
  p$name <- sprintf("decay with resets on [0, %g]", t_end)
  p
}

mg <- function(t_end = 500) {
  p <- mackey_glass()
  p$times <- seq(0, t_end, by = 0.1)
  p$name <- sprintf("Mackey–Glass on [0, %g]", t_end)
  p
}

rows <- list()
for (make in list(lorenz, resets, mg)) for (scale in c(1, 3)) {
  base <- make()
  t_end <- base$times[length(base$times)]
  prob <- make(t_end * scale)
  for (tol in c(1e-6, 1e-9)) {
    out <- dde(prob$y0, prob$times, prob$func, parms = prob$parms,
               switchfunc = prob$switchfunc, mapfunc = prob$mapfunc,
               tol = tol, hbsize = hbsize_for(prob, tol),
               history = prob$history)
    d <- diagnostics(out)
    cnt <- d$evaluations
    attempts <- d$accepted + d$rejected
    tw <- time_with_floor(prob, tol, REPS)
    tm <- tw$time
    fl <- tw$floor
    n <- sum(cnt)
    rows[[length(rows) + 1L]] <- data.frame(
      problem = prob$name, tol = format(tol),
      `func / switch / map / event calls` = paste(fmt_int(cnt), collapse = " / "),
      `func calls per attempt` = sprintf("%.3f", cnt[["func"]] / attempts),
      `time (ms)` = fmt_ms(tm),
      `µs per call` = sprintf("%.2f", 1e6 * tm / n),
      `bare R µs per call` = sprintf("%.2f", 1e6 * fl / n),
      ratio = sprintf("%.2f", tm / fl),
      check.names = FALSE)
  }
}
cat("## Cost of a model evaluation\n\n")
md_table(do.call(rbind, rows))

# Heap allocations per step, counted by valgrind in child processes: two
# Mackey–Glass runs of different lengths, and two bare R loops making the
# same numbers of model calls; the difference of allocations over the
# difference of attempted steps.
valgrind <- Sys.which("valgrind")
if (nzchar(valgrind)) {
  child <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(morvenal))",
    "a <- commandArgs(TRUE); te <- as.numeric(a[2])",
    "f <- function(t, y) { l <- pastvalue(t - 17); 0.2 * l / (1 + l^10) - 0.1 * y }",
    "if (a[1] == 'dde') {",
    "  o <- dde(c(x = 0.5), c(0, te), f, history = 0.5, tol = 1e-6, hbsize = 1e5)",
    "  d <- diagnostics(o)",
    "  cat('STEPS', d$accepted + d$rejected, d$evaluations[['func']], '\\n')",
    "} else {",
    "  e <- new.env(); e$pastvalue <- function(t) 0.5; environment(f) <- e",
    "  y <- c(x = 0.5); n <- as.numeric(a[3])",
    "  run <- compiler::cmpfun(function() for (t in seq(0, te, length.out = n)) f(t, y))",
    "  run()",
    "}"),
    child)
  heap <- function(kind, te, n = 0) {
    out <- suppressWarnings(system2(
      file.path(R.home("bin"), "R"),
      c("-d", shQuote("valgrind --tool=memcheck"), "--vanilla", "-s", "-f",
        child, "--args", kind, te, n), stdout = TRUE, stderr = TRUE))
    steps <- grep("^STEPS", out, value = TRUE)
    steps <- if (length(steps)) as.numeric(strsplit(steps, " ")[[1]][2:3])
             else c(NA, NA)
    allocs <- grep("total heap usage", out, value = TRUE)
    allocs <- as.numeric(gsub(",", "", sub(".*usage: *([0-9,]+) allocs.*",
                                          "\\1", allocs)))
    c(steps = steps[1], evals = steps[2], allocs = allocs)
  }
  a <- heap("dde", 500)
  b <- heap("dde", 4000)
  la <- heap("loop", 500, a[["evals"]])
  lb <- heap("loop", 4000, b[["evals"]])
  per_step <- function(x, y) (y - x) / (b[["steps"]] - a[["steps"]])
  vrows <- data.frame(
    run = c("dde() run", "bare R loop of the same model calls"),
    `attempted steps` = paste(fmt_int(a[["steps"]]), "→",
                              fmt_int(b[["steps"]])),
    `model calls` = paste(fmt_int(a[["evals"]]), "→", fmt_int(b[["evals"]])),
    `heap allocations` = c(
      paste(fmt_int(a[["allocs"]]), "→", fmt_int(b[["allocs"]])),
      paste(fmt_int(la[["allocs"]]), "→", fmt_int(lb[["allocs"]]))),
    `extra allocations per extra step` = sprintf("%.3f", c(
      per_step(a[["allocs"]], b[["allocs"]]),
      per_step(la[["allocs"]], lb[["allocs"]]))),
    check.names = FALSE)
  cat("## Heap allocations (Mackey–Glass, tol 1e-6, t_end 500 → 4000;",
      "valgrind)\n\n")
  md_table(vrows)
}
cat("Machine:", machine_line(), "\n")
