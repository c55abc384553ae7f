# One pass over the paths of runs started by dde(), small enough to run
# under valgrind's memcheck in a minute or two:
#
#   R -d "valgrind --tool=memcheck --leak-check=full" --vanilla \
#     -f tools/memcheck-paths.R
#
# (with R_LIBS pointing at the library the package is installed in). Every
# method; rodas5p and radau5 dense, banded and with sparse Jacobians
# (given, found, under "auto", carried on; a model that fails in the
# pattern's search); events in both forms; critical times; declared lags;
# pastvalue() with `which` and vectors of times; dde_continue() with a
# change of method and back; switches that cross together; the surface
# check; a failed run with partial rows; a time limit; a huge hbsize with
# few steps; no variables; 2000 variables. Prints "memcheck paths: done" at
# the end; any check that fails stops the script.
suppressPackageStartupMessages(library(morvenal))

ok <- function(cond, what) if (!isTRUE(cond)) stop("check failed: ", what)
sound <- function() {
  s <- .Call("morvenal_state", PACKAGE = "morvenal")
  ok(s$run_in_progress == 0L && s$the_test_phase == 0L && !s$table_present,
     "sound state")
  msg <- tryCatch({ pastvalue(0); "answered" }, error = conditionMessage)
  ok(grepl("can only be called", msg), "pastvalue refuses outside a run")
}
delay <- function(t, y) -pastvalue(t - 1)
reference <- function() {
  r <- dde(c(y = 1), seq(0, 2, by = 0.5), delay, history = 1)
  tt <- r$time
  exact <- ifelse(tt <= 1, 1 - tt, tt^2 / 2 - 2 * tt + 3 / 2)
  ok(max(abs(r$y - exact)) < 1e-7, "reference run")
}

# Every method, with lags, which and vectors of times.
for (m in c("dp5", "dp853", "rk23")) {
  f <- function(t, y) {
    a <- pastvalue(t - 1, which = "x")
    b <- pastvalue(t - c(0.5, 1, 1.5), which = c(2, 1))
    g <- pastgradient(t - 0.7, which = "v")
    c(x = y[["v"]], v = -a - 0.1 * sum(b) + 0.01 * g)
  }
  r <- dde(c(x = 1, v = 0), seq(0, 5, by = 0.25), f, method = m,
           history = function(t) c(1, 0), lags = c(0.5, 0.7, 1, 1.5))
  ok(nrow(r) == 21L, paste("method", m))
  sound()
}

# The implicit methods: rodas5p dense and banded; sparse Jacobians given,
# found by differences, with method = "auto", carried on with another
# method; a model that fails inside the pattern's search.
chain <- function(t, y) {
  z <- c(1, y, 0)
  100 * (z[-(1:2)] - 2 * y + z[seq_along(y)]) - 0.5 * pastvalue(t - 1)
}
tri <- abs(row(diag(8)) - col(diag(8))) <= 1
for (m in c("rodas5p", "radau5")) {
  r <- dde(rep(0, 8), 0:3, chain, method = m, history = 0, tol = 1e-7)
  b <- dde(rep(0, 8), 0:3, chain, method = m, history = 0, tol = 1e-7,
           bandup = 1, banddown = 1)
  for (p in list(tri, TRUE)) {
    s <- dde(rep(0, 8), 0:3, chain, method = m, history = 0, tol = 1e-7,
             jacpattern = p)
    ok(max(abs(as.matrix(s[, -1]) - as.matrix(r[, -1]))) < 1e-5, paste("sparse", m))
  }
  ok(max(abs(as.matrix(b[, -1]) - as.matrix(r[, -1]))) < 1e-5, paste("banded", m))
  sound()
}
a <- dde(rep(0, 8), 0:2, chain, method = "auto", history = 0, jacpattern = tri)
b <- dde_continue(a, 2:3, method = "rodas5p", jacpattern = TRUE)
b <- dde_continue(b, 3:4, method = "dp5")
calls <- 0
e <- tryCatch(dde(rep(0, 8), 0:2, function(t, y) {
  calls <<- calls + 1
  if (calls == 5) stop("broke in the search") else chain(t, y)
}, method = "rodas5p", history = 0, jacpattern = TRUE), error = function(e) e)
ok(grepl("broke in the search", conditionMessage(e)), "failure in the search")
sound()

# Events, both forms, at t0, at t_end, repeated; critical times inside and
# outside the run.
ev_data <- data.frame(var = factor(c("y", "y", "z", "y")), time = c(0, 1, 1, 3),
                      value = c(1, 2, 0.5, 1), method = c("add", "mult", "rep", "add"))
r <- suppressMessages(dde(c(y = 1, z = 2), seq(0, 3, by = 0.5),
                          function(t, y) -y + pastvalue(t - 0.3, 1),
                          events = list(data = ev_data), tcrit = c(-1, 0.75, 2.5, 9),
                          history = c(1, 2)))
ok(sum(row_kind(r) == "after event") == 3L, "data events")
r <- dde(c(y = 1), seq(0, 3, by = 0.5), function(t, y, p) -p * y, parms = 2,
         events = list(time = c(1, 1, 2.25, 3), func = function(t, y, p) y + p))
ok(length(diagnostics(r)$event_times) == 3L, "function events")
sound()

# Continuation with a change of method and back, and of tol.
a <- dde(c(y = 1), seq(0, 2, by = 0.5), delay, history = 1, method = "rk23")
b <- dde_continue(a, seq(2, 4, by = 0.5), method = "dp853", tol = 1e-10)
c2 <- dde_continue(b, seq(4, 5, by = 0.5), method = "rk23")
d <- dde_continue(c2, seq(5, 6, by = 0.5), method = "dp5")
ok(nrow(d) == 3L, "continuation")
sound()

# Switches that cross together, and the surface check (a ball put back on
# the floor rises and falls again within a step).
r <- dde(c(x = 1), seq(0, 2, by = 0.1), function(t, y) -1,
         switchfunc = function(t, y) c(a = y[[1]] - 0.5, b = y[[1]] - 0.5, c = 1),
         mapfunc = function(t, y, n) y + 1)
ok(length(diagnostics(r)$switch_times) >= 2L, "switches together")
ball <- dde(c(h = 0, v = 3), seq(0, 2, by = 0.05),
            function(t, y) c(y[["v"]], -9.81),
            switchfunc = function(t, y) y[["h"]],
            mapfunc = function(t, y, n) c(0, -0.7 * y[["v"]]), dt = 0.5)
ok(length(diagnostics(ball)$switch_times) >= 1L, "surface check")
sound()

# A failed run with partial rows; a poisoned attempt; a time limit.
e <- tryCatch(dde(c(y = 1), seq(0, 5, by = 0.5),
                  function(t, y) if (t > 2) stop("broke") else -y),
              dde_error = function(e) e)
ok(inherits(e, "dde_error") && nrow(e$partial) >= 4L, "partial rows")
e <- tryCatch(dde(c(y = 1), seq(0, 5, by = 0.5), function(t, y) -exp(y^4),
                  dt = 1), error = function(e) e)
sound()
e <- local({
  # (one top-level expression: a transient limit ends with it)
  setTimeLimit(elapsed = 1, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  tryCatch(dde(c(y = 1), c(0, 1e9), function(t, y) -y, maxsteps = 1e12,
               hmax = 0.1, hbsize = 100), error = function(e) e)
})
ok(grepl("time limit", conditionMessage(e)), "time limit")
p <- dde_partial()
sound()

# A huge hbsize with few steps; no variables; many variables.
r <- dde(c(y = 1), c(0, 1), function(t, y) -y, hbsize = 2^31 - 1)
ok(abs(r$y[2] - exp(-1)) < 1e-6, "huge hbsize")
r <- tryCatch(dde(numeric(0), c(0, 1), function(t, y) numeric(0)),
              error = function(e) e)
n <- 2000
r <- dde(rep(1, n), c(0, 0.5, 1), function(t, y) -y + 0.1 * pastvalue(t - 0.2),
         history = rep(1, n), tol = 1e-6)
ok(ncol(r) == n + 1L, "2000 variables")
r <- dde(rep(1, n), c(0, 1), function(t, y) -y + 0.1 * pastvalue(t - 0.2, n),
         history = rep(1, n), method = "dp853", tol = 1e-6)
sound()
reference()
gc()
cat("memcheck paths: done\n")
