# Time and memory of large problems: a million output times, a thousand
# variables, a history ring of ten million entries, and combinations. For
# each: elapsed seconds, the resident set (VmRSS) after the run, the peak
# resident set of the process so far (VmHWM) and its address space (VmSize),
# from /proc/self/status (Linux), beside the size the problem calls for.
#
#   Rscript tools/large-problems.R

suppressPackageStartupMessages(library(morvenal))

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
S <- function(g, y, settings, times)
  .Call("startDDE", g, NULL, NULL, globalenv(), y, NULL, settings, times,
        PACKAGE = "morvenal")
lagged <- function(t, y)
  if (t <= 1) -y else -.Call("getPastValue", t - 1, 0L, PACKAGE = "morvenal")

problems <- list(
  list(name = "1e6 output times, 1 variable", y = 1, hbsize = 100,
       times = seq(0, 10, length.out = 1e6), g = function(t, y) -y),
  list(name = "1000 variables, 11 times", y = rep(1, 1000), hbsize = 100,
       times = seq(0, 10, by = 1), g = function(t, y) -y),
  list(name = "1000 variables with lags", y = rep(1, 1000), hbsize = 10000,
       times = seq(0, 10, by = 1), g = lagged),
  list(name = "hbsize 1e7, 1 variable, lags", y = 1, hbsize = 1e7,
       times = seq(0, 10, by = 1), g = lagged),
  list(name = "hbsize 1e7, 1000 variables, lags", y = rep(1, 1000), hbsize = 1e7,
       times = seq(0, 10, by = 1), g = lagged),
  list(name = "1e5 output times, 1000 variables", y = rep(1, 1000), hbsize = 100,
       times = seq(0, 10, length.out = 1e5), g = function(t, y) -y)
)

cat(sprintf("%-36s %7s %8s %9s %9s %10s %9s\n", "problem", "seconds", "rows",
            "RSS MB", "peak MB", "VmSize MB", "table MB"))
for (p in problems) {
  gc()
  secs <- system.time(out <- S(p$g, p$y, c(1e-6, 0, 10, 0.1, p$hbsize),
                               p$times))[["elapsed"]]
  rows <- length(out$time)
  # The result (and, during the run, the compiled table of the same size).
  table_mb <- rows * length(out) * 8 / 2^20
  cat(sprintf("%-36s %7.2f %8d %9.1f %9.1f %10.1f %9.1f\n", p$name, secs,
              rows, status_mb("VmRSS"), status_mb("VmHWM"), status_mb("VmSize"),
              table_mb))
  rm(out)
}
ring_mb <- function(vars, hbsize) (2 * vars + 1) * hbsize * 8 / 2^20
cat(sprintf("\nhistory ring address space: hbsize 1e7 x 1 variable %.0f MB, x 1000 variables %.0f MB;\n",
            ring_mb(1, 1e7), ring_mb(1000, 1e7)))
cat("only the entries written are ever touched, so the resident set stays small.\n")
