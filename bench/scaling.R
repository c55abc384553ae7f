# Scaling of time and memory with the number of steps, of output times (up to
# 10^6), of state variables (up to 1000) and with hbsize. Every
# configuration runs in a fresh child process, which reports the median wall
# time of five runs (after a first one), the size of the result and the
# growth of the process's peak resident memory (VmHWM) during the first run,
# so that the solver's own arrays (history ring, output table) are counted
# along with R's objects. Large rings are taken from the system as zero
# pages, which count only once an entry is written there.
#
#   Rscript bench/scaling.R

source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(sub("^--file=", "", a[1])) else "bench"
}), "common.R"))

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
rm(out); gc()
tt <- numeric(5)
for (i in 1:5) { t1 <- proc.time()[["elapsed"]]; run(); tt[i] <- proc.time()[["elapsed"]] - t1 }
cat("RESULT", median(tt), d$accepted + d$rejected, sum(d$evaluations),
    size, grown, "\n")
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
  v <- as.numeric(strsplit(r, " ")[[1]][-1])
  data.frame(t_end = t_end, n_out = n_out, nvar = nvar, hbsize = hbsize,
             time = v[1], steps = v[2], evals = v[3], result = v[4],
             rss = v[5])
}

mb <- function(x) sprintf("%.1f", x / 2^20)
show <- function(title, d, per, per_label) {
  cat("##", title, "\n\n")
  tab <- data.frame(d$t_end, fmt_int(d$n_out), d$nvar, fmt_int(d$hbsize),
                    fmt_int(d$steps), fmt_int(d$evals), fmt_ms(d$time),
                    sprintf("%.3g", 1e6 * d$time / per(d)), mb(d$result),
                    mb(d$rss))
  names(tab) <- c("t_end", "output times", "variables", "hbsize",
                  "attempted steps", "model calls", "time (ms)", per_label,
                  "result (MB)", "peak RSS growth (MB)")
  md_table(tab)
}

# Steps: a longer interval at the same tolerance, 1001 output times.
d <- do.call(rbind, lapply(c(250, 1000, 4000, 16000), function(te)
  run_child(te, 1001, 10, 1e5)))
show("Number of steps (10 variables, 1001 output times, hbsize 1e5)", d,
     function(d) d$steps, "µs per step")

# Output times on a fixed interval.
d <- do.call(rbind, lapply(c(1e3, 1e4, 1e5, 1e6), function(n)
  run_child(200, n, 10, 1e4)))
show("Output times (10 variables on [0, 200])", d,
     function(d) d$time * (d$n_out - d$n_out[1]) / (d$time - d$time[1]),
     "µs per added output time")

# Variables.
d <- do.call(rbind, lapply(c(1, 10, 100, 1000), function(n)
  run_child(100, 1001, n, 1e4)))
show("State variables ([0, 100], 1001 output times, hbsize 1e4)", d,
     function(d) d$evals * d$nvar, "µs per call and variable")

# History size.
d <- do.call(rbind, lapply(c(1e3, 1e4, 1e5, 1e6), function(h)
  run_child(200, 1001, 10, h)))
show("hbsize (10 variables on [0, 200], 1001 output times)", d,
     function(d) d$steps, "µs per step")

cat("Machine:", machine_line(), "\n")
