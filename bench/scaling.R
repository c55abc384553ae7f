# Scaling of time and memory with the number of steps, of output times (up to
# 10^6), of state variables (up to 1000) and with hbsize. Memory: every
# configuration runs once in a fresh child process, which reports the size
# of the result and the growth of its peak resident memory (VmHWM) during
# the run, so that the solver's own arrays (history ring, output table) are
# counted along with R's objects; large rings are taken from the system as
# zero pages, which count only once an entry is written there. Time: the
# configurations of a table are timed here, in one process, round-robin
# (five rounds after a first one), and the medians are reported.
#
#   Rscript bench/scaling.R

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))
warm_up()

child_code <- '
suppressPackageStartupMessages(library(morvenal))
a <- as.list(as.numeric(commandArgs(TRUE)))
names(a) <- c("t_end", "n_out", "nvar", "hbsize", "tol")
hwm <- function() {
  l <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l)) * 1024
}
n <- a$nvar
# n delayed decays, each driven by its own lag and a periodic input: the
# model costs O(n) per evaluation and the lookups n per call.
k <- seq(0.5, 1.5, length.out = n)
f <- function(t, y) -k * y + 0.5 * pastvalue(t - 1) + sin(k * t)
times <- seq(0, a$t_end, length.out = a$n_out)
run <- function() dde(rep(1, n), times, f, tol = a$tol, hbsize = a$hbsize,
                      history = rep(1, n))
gc(); h0 <- hwm()
out <- run()
grown <- hwm() - h0
d <- diagnostics(out)
size <- as.numeric(object.size(out))
cat("RESULT", NA, d$accepted + d$rejected, sum(d$evaluations), size, grown,
    "\n")
'
child <- tempfile(fileext = ".R")
writeLines(child_code, child)

run_child <- function(t_end, n_out, nvar, hbsize, tol = 1e-8) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", child, t_end, n_out, nvar, hbsize, tol),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  r <- grep("^RESULT", out, value = TRUE)
  if (!length(r)) {
    cat(out, sep = "\n")
    stop("child run failed")
  }
  v <- suppressWarnings(as.numeric(strsplit(r, " ")[[1]][-1]))
  data.frame(t_end = t_end, n_out = n_out, nvar = nvar, hbsize = hbsize,
             time = v[1], steps = v[2], evals = v[3], result = v[4],
             rss = v[5])
}

# The same model as the child's, for timing here.
solver_for <- function(t_end, n_out, nvar, hbsize, tol = 1e-8) {
  force(hbsize)
  k <- seq(0.5, 1.5, length.out = nvar)
  f <- function(t, y) -k * y + 0.5 * pastvalue(t - 1) + sin(k * t)
  times <- seq(0, t_end, length.out = n_out)
  y0 <- rep(1, nvar)
  function() dde(y0, times, f, tol = tol, hbsize = hbsize, history = y0)
}

# Children for memory, then round-robin timing of all configurations.
measure <- function(configs, rounds = 5L) {
  d <- do.call(rbind, lapply(configs, function(cf) do.call(run_child, cf)))
  runs <- lapply(configs, function(cf) do.call(solver_for, cf))
  for (r in runs) r()
  tt <- matrix(NA, rounds, length(runs))
  for (i in seq_len(rounds)) for (j in seq_along(runs)) {
    t1 <- now()
    runs[[j]]()
    tt[i, j] <- as.numeric(now() - t1)
  }
  d$time <- apply(tt, 2, stats::median)
  d
}

mb <- function(x) sprintf("%.1f", x / 2^20)
show <- function(title, d, per, per_label) {
  cat("##", title, "\n\n")
  tab <- data.frame(d$t_end, fmt_int(d$n_out), d$nvar, fmt_int(d$hbsize),
                    fmt_int(d$steps), fmt_int(d$evals), fmt_ms(d$time),
                    sprintf("%.3g", per(d)), mb(d$result),
                    mb(d$rss))
  names(tab) <- c("t_end", "output times", "variables", "hbsize",
                  "attempted steps", "model calls", "time (ms)", per_label,
                  "result (MB)", "peak RSS growth (MB)")
  md_table(tab)
}

cfg <- function(t_end, n_out, nvar, hbsize)
  list(t_end = t_end, n_out = n_out, nvar = nvar, hbsize = hbsize)

# Steps: a longer interval at the same tolerance, 1001 output times.
d <- measure(lapply(c(250, 1000, 4000, 16000), function(te)
  cfg(te, 1001, 10, 1e5)), rounds = 3L)
show("Number of steps (10 variables, 1001 output times, hbsize 1e5)", d,
     function(d) 1e6 * d$time / d$steps, "µs per step")

# Output times on a fixed interval.
d <- measure(lapply(c(1e3, 1e4, 1e5, 1e6), function(n) cfg(200, n, 10, 1e4)))
show("Output times (10 variables on [0, 200])", d,
     function(d) 1000 * (d$time - d$time[1]),
     "ms more than with 1,000")

# Variables.
d <- measure(lapply(c(1, 10, 100, 1000), function(n) cfg(100, 1001, n, 1e4)))
show("State variables ([0, 100], 1001 output times, hbsize 1e4)", d,
     function(d) 1e6 * d$time / (d$evals * d$nvar),
     "µs per call and variable")

# History size.
d <- measure(lapply(c(1e3, 1e4, 1e5, 1e6), function(h) cfg(200, 1001, 10, h)))
show("hbsize (10 variables on [0, 200], 1001 output times)", d,
     function(d) 1e6 * d$time / d$steps, "µs per step")

cat("Machine:", machine_line(), "\n")
