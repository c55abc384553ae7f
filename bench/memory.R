# Peak memory of one large run, morvenal against dde::dopri, side by side:
# the ring of bench/scaling.R (each variable driven by its neighbour's value
# one time unit earlier) with 10,000 variables on [0, 160], output every
# 1, tol = 1e-6 (dopri: rtol = atol = 1e-6). Every run is made in a fresh
# child process, which reports the growth of its peak resident memory
# (VmHWM) during the run and the run's time; three runs of each, in
# alternation, medians reported. morvenal runs with its defaults (hbsize
# 10000, the history's memory bound at 2^22 doubles), and with the bound
# off (the store keeps every step up to hbsize, as before the bound);
# dopri keeps n_history = 1000 steps (enough for the lag) and 10000.
#
#   Rscript bench/memory.R     # writes results/memory.md

here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
})

child_code <- '
args <- commandArgs(TRUE)
who <- args[1]
n_history <- as.integer(args[2])
hwm <- function() {
  l <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l)) * 1024
}
n <- 10000
i <- seq_len(n)
prev <- c(n, i[-n])
phase <- 2 * pi * i / n
h <- 0.5 * sin(3 * phase)
times <- seq(0, 160, by = 1)
if (who == "morvenal") {
  suppressPackageStartupMessages(library(morvenal))
  if (n_history < 0) options(morvenal.history_memory = Inf)
  f <- function(t, y)
    -y + 1.5 * tanh(pastvalue(t - 1)[prev]) + 0.1 * sin(t + phase)
  run <- function() dde(h, times, f, tol = 1e-6, history = h)
  evaluations <- function(out) diagnostics(out)$evaluations[[1]]
} else {
  ylag <- dde::ylag
  f <- function(t, y, p)
    -y + 1.5 * tanh((if (t <= 1) h else ylag(t - 1))[prev]) +
    0.1 * sin(t + phase)
  run <- function() dde::dopri(h, times, f, NULL, rtol = 1e-6, atol = 1e-6,
                               n_history = n_history, return_history = FALSE,
                               return_statistics = TRUE)
  evaluations <- function(out) attr(out, "statistics")[["n_eval"]]
}
gc(); h0 <- hwm()
t0 <- proc.time()[[3]]
out <- run()
el <- proc.time()[[3]] - t0
cat("RESULT", hwm(), hwm() - h0, el, evaluations(out), "\n")
'
child <- tempfile(fileext = ".R")
writeLines(child_code, child)

run_child <- function(who, n_history) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", child, who, n_history), stdout = TRUE,
                 stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  r <- grep("^RESULT", out, value = TRUE)
  if (!length(r)) {
    cat(out, sep = "\n")
    stop("child run failed")
  }
  as.numeric(strsplit(r, " ")[[1]][-1])
}

configs <- list(
  list(label = "morvenal dp5 (defaults)", who = "morvenal", n = 0),
  list(label = "morvenal dp5, no memory bound (every step up to hbsize)",
       who = "morvenal", n = -1),
  list(label = "dde::dopri dopri5, n_history = 1000", who = "dde", n = 1000),
  list(label = "dde::dopri dopri5, n_history = 10000", who = "dde", n = 10000))
if (!requireNamespace("dde", quietly = TRUE)) configs <- configs[1:2]
res <- lapply(configs, function(c) matrix(NA_real_, 3, 4))
for (round in 1:3)
  for (k in seq_along(configs))
    res[[k]][round, ] <- run_child(configs[[k]]$who, configs[[k]]$n)

lines <- c(
  "# Peak memory of a large run",
  "",
  "The ring of `bench/scaling.R` with 10,000 variables on [0, 160], output every 1, tol = 1e-6; each run in a fresh child process, three runs of each in alternation, medians. Peak: the process's peak resident memory (VmHWM); growth: its growth during the run.",
  "",
  "| solver | peak (MB) | growth during the run (MB) | time (s) | evaluations |",
  "|---|---|---|---|---|")
for (k in seq_along(configs)) {
  m <- apply(res[[k]], 2, stats::median)
  lines <- c(lines, sprintf("| %s | %.0f | %.0f | %.2f | %s |",
                            configs[[k]]$label, m[1] / 2^20, m[2] / 2^20,
                            m[3], format(m[4], big.mark = ",")))
}
lines <- c(lines, "",
  paste("The times are not at equal accuracy: with the same tolerances the",
        "two solvers take different numbers of evaluations (morvenal's",
        "default atol = 0 controls every variable relatively, and its error",
        "test is the largest over the variables where dopri's is their root",
        "mean square); bench/scaling.R and bench/compiled.R compare the",
        "solvers' cost per evaluation and their time at equal error."),
  "", paste0("Machine: ", R.version.string, "; ",
                             parallel::detectCores(), " cores"))
writeLines(lines, file.path(here, "results", "memory.md"))
cat(lines, sep = "\n")
