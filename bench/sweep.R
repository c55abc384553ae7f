# Wall time of a 32-run Mackey-Glass sweep over tau with dde_sweep(), on one
# core and on all cores of this machine.
#
#   Rscript bench/sweep.R            # prints a markdown table
#   Rscript bench/sweep.R --quick    # one repetition, shorter runs
#
# One core: plan(sequential), the runs one after the other in this session.
# All cores: plan(multisession) with parallelly::availableCores() workers,
# timed with the workers already running (the usual case in a session that
# sweeps more than once), with R's default sockets and with
# options(socketOptions = "no-delay") set before the workers start, and
# once including their start-up. Each figure is the median of the
# repetitions. The results of every plan are checked to be identical to the
# sequential ones.

suppressPackageStartupMessages({
  library(morvenal)
  library(future)
})

quick <- "--quick" %in% commandArgs(TRUE)
reps <- if (quick) 1L else 3L
cores <- parallelly::availableCores()

mackey_glass <- function(t, y, p) {
  lag <- pastvalue(t - p$tau)
  p$beta * lag / (1 + lag^p$n) - p$gamma * y
}
runs <- data.frame(beta = 0.2, gamma = 0.1, n = 10,
                   tau = seq(2, 33, length.out = 32))

sweep <- function(t_end, ...) {
  dde_sweep(parms = runs, y = c(x = 0.5),
            times = seq(0, t_end, by = 0.5), func = mackey_glass,
            history = 0.5, tol = 1e-8, ...)
}

wall <- function(f) {
  t1 <- proc.time()[["elapsed"]]
  value <- f()
  list(value = value, seconds = proc.time()[["elapsed"]] - t1)
}

median_wall <- function(f, reference = NULL) {
  tt <- numeric(reps)
  for (i in seq_len(reps)) {
    w <- wall(f)
    if (!is.null(reference)) stopifnot(identical(w$value, reference))
    tt[i] <- w$seconds
  }
  stats::median(tt)
}

fmt <- function(s) formatC(s, digits = 3, format = "fg", flag = "#")

cat("# dde_sweep(): 32 runs of Mackey-Glass over tau\n\n")
cat(R.version.string, "; ", parallel::detectCores(), " cores, ",
    cores, " available; future ", as.character(packageVersion("future")),
    "; median of ", reps, " repetition", if (reps > 1) "s", "\n\n", sep = "")
cat("tau = 2, 3, ..., 33; tol = 1e-8; output every 0.5 time units.\n\n")

ends <- if (quick) c(500) else c(500, 4000)
rows <- list()
socket_options <- getOption("socketOptions")
for (t_end in ends) {
  plan(sequential)
  ref <- sweep(t_end)
  one <- median_wall(function() sweep(t_end), ref)

  # All cores, workers started outside the timing, R's default sockets.
  options(socketOptions = socket_options)
  plan(multisession, workers = cores)
  invisible(sweep(50))
  all_default <- median_wall(function() sweep(t_end), ref)
  plan(sequential)

  # The same with the main session's sockets to the workers opened with
  # "no-delay": without it, each object sent to a worker can wait some 40 ms
  # for the worker's acknowledgement, once per global and chunk.
  options(socketOptions = "no-delay")
  plan(multisession, workers = cores)
  invisible(sweep(50))
  all_chunked <- median_wall(function() sweep(t_end), ref)
  all_each <- median_wall(function() sweep(t_end, .scheduling = Inf), ref)
  plan(sequential)

  # Including the start of the workers.
  all_cold <- median_wall(function() {
    plan(multisession, workers = cores)
    on.exit(plan(sequential))
    sweep(t_end)
  }, ref)
  options(socketOptions = socket_options)

  rows[[length(rows) + 1L]] <- data.frame(
    t_end = t_end, rows = format(nrow(ref), big.mark = ","),
    one = fmt(one), all_default = fmt(all_default), all = fmt(all_chunked),
    all_each = fmt(all_each), all_cold = fmt(all_cold),
    speedup = fmt(one / all_chunked))
}
tab <- do.call(rbind, rows)
names(tab) <- c("time span", "output rows", "1 core (s)",
                sprintf("%d cores, default sockets (s)", cores),
                sprintf("%d cores, no-delay (s)", cores),
                sprintf("%d cores, no-delay, one run per future (s)", cores),
                sprintf("%d cores, no-delay, with worker start-up (s)",
                        cores),
                "speed-up (no-delay)")
cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---", ncol(tab)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(tab)))
  cat("| ", paste(unlist(tab[i, ]), collapse = " | "), " |\n", sep = "")
cat("\nEvery parallel result was identical to the sequential one.\n")
