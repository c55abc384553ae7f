# Memory of the R process across many runs that fail: in the model, in a
# probe, in switch location and in a lag lookup (and some ended by a time
# limit). Each kind runs `n` times after a warm-up; the resident set size
# (VmRSS of /proc/self/status, Linux) is read before and after, with R's own
# heap collected both times.
#
#   Rscript tools/leak-check.R [n]        (default n = 10000 per kind)

suppressPackageStartupMessages(library(morvenal))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1L]) else 10000L

rss_mb <- function() {
  gc(full = TRUE)
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
S <- function(g, s = NULL, m = NULL, y = c(1, 2), settings = c(1e-6, 0, 5, 0.1, 100),
              times = seq(0, 5, by = 0.5))
  .Call("startDDE", g, s, m, globalenv(), y, NULL, settings, times,
        PACKAGE = "morvenal")

kinds <- list(
  model = function() {
    calls <- 0
    S(function(t, y) {
      calls <<- calls + 1
      if (calls > 30) stop("model fails")
      -y
    })
  },
  probe = function() S(function(t, y) c(1, 2, 3)),
  probe_list = function() S(function(t, y) list(-y, "x")),
  switch_probe = function() S(function(t, y) -y, function(t, y) "s",
                              function(t, y, n) y),
  map_probe = function() S(function(t, y) -y, function(t, y) 1 - t,
                           function(t, y, n) 1),
  # two switches that cross together: the location gives up
  switch_location = function() S(function(t, y) -y,
                                 function(t, y) c(1 - t, 1 - t),
                                 function(t, y, n) y),
  # a lag beyond a ring of three entries
  lag_lookup = function() S(function(t, y) {
    if (t > 2) .Call("getPastValue", t - 1.5, 0L, PACKAGE = "morvenal")
    -y
  }, settings = c(1e-6, 0, 5, 0.1, 3)),
  # the run's output grows its table, then the model fails
  late_model = function() {
    S(function(t, y) {
      if (t > 4) stop("late failure")
      list(-y, c(a = t))
    }, times = seq(0, 5, length.out = 5000))
  }
)

expected <- c(model = "model fails", probe = "length of vector",
              probe_list = "second element", switch_probe = "numeric vector or list",
              map_probe = "mapFunc return error", switch_location = "Problem with switch logic",
              lag_lookup = "lag too large", late_model = "late failure")

fail <- function(kind) {
  msg <- tryCatch({
    kinds[[kind]]()
    "no error"
  }, error = function(e) conditionMessage(e))
  if (!grepl(expected[[kind]], msg, fixed = TRUE))
    stop(sprintf("%s: unexpected outcome: %s", kind, msg))
}

quiet <- function(expr) invisible(utils::capture.output(expr))

cat(sprintf("%d failing runs of each kind\n", n))
cat(sprintf("%-16s %10s %10s %10s %8s\n", "kind", "before MB", "after MB",
            "growth MB", "seconds"))
total_before <- rss_mb()
for (kind in names(kinds)) {
  quiet(for (i in 1:200) fail(kind))  # warm-up: allocator caches, R's heap
  before <- rss_mb()
  secs <- system.time(quiet(for (i in seq_len(n)) fail(kind)))[["elapsed"]]
  after <- rss_mb()
  cat(sprintf("%-16s %10.1f %10.1f %10.1f %8.1f\n", kind, before, after,
              after - before, secs))
}

# Runs ended by a time limit (fewer: each takes the limit's time).
m <- max(1L, n %/% 50L)
limited <- function() {
  on.exit(setTimeLimit(elapsed = Inf))
  setTimeLimit(elapsed = 0.02, transient = TRUE)
  tryCatch(S(function(t, y) -y, settings = c(1e-6, 0, 1e9, 0.1, 100)),
           error = function(e) NULL)
  setTimeLimit(elapsed = Inf)
}
for (i in 1:20) limited()
before <- rss_mb()
secs <- system.time(for (i in seq_len(m)) limited())[["elapsed"]]
after <- rss_mb()
cat(sprintf("%-16s %10.1f %10.1f %10.1f %8.1f   (%d runs)\n", "time_limit",
            before, after, after - before, secs, m))

# A normal run is still right.
r <- S(function(t, y) -y, settings = c(1e-8, 0, 1, 0.1, 100), times = c(0, 1))
stopifnot(abs(r$y1[2] - exp(-1)) < 1e-5)
s <- .Call("morvenal_state", PACKAGE = "morvenal")
stopifnot(s$the_test_phase == 0, s$run_in_progress == 0, !s$table_present)
cat(sprintf("whole script: %.1f MB before, %.1f MB after\n", total_before, rss_mb()))
