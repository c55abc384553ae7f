#!/usr/bin/env bash
# Sweeps on threads under valgrind's helgrind, against the installed
# package: a compiled Mackey-Glass swept over its delay on three threads
# with dp5, radau5, rodas5p and bdf, one run failing (a delay that asks for the future).
# Exit status 1 when helgrind reports a data race or a misuse of a lock.
#
#   bash tools/helgrind-threads.sh [log]   (default: $TMPDIR/morvenal-helgrind.log)
set -u
cd "$(dirname "$0")/.."
log=$(realpath -m "${1:-${TMPDIR:-/tmp}/morvenal-helgrind.log}")
script=$(mktemp --suffix=.R)
cache=$(mktemp -d)
trap 'rm -rf "$script" "$cache"' EXIT
cat >"$script" <<EOR
library(morvenal)
m <- dde_model("
    double lag = pastvalue(t - tau, 0);
    dydt[0] = beta * lag / (1 + pow(lag, n)) - gamma * y[0];
  ", parms = c("beta", "gamma", "n", "tau"), cache = "$cache")
p <- data.frame(beta = 0.2, gamma = 0.1, n = 10, tau = c(5, 8, 11, -1, 14, 17))
for (method in c("dp5", "radau5", "rodas5p", "bdf"))
  suppressWarnings(dde_sweep(p, y = c(x = 0.5), times = seq(0, 40, by = 1),
                             func = m, history = 0.5, method = method,
                             threads = 3, .combine = FALSE))
cat("swept\n")
EOR
Rscript --vanilla "$script" >/dev/null 2>&1   # (builds the model outside valgrind)
R -d "valgrind --tool=helgrind --log-file=$log" --vanilla -f "$script" >/dev/null 2>&1
errors=$(grep -E "ERROR SUMMARY" "$log" | tail -n 1 | sed -E 's/.*SUMMARY: ([0-9]+) errors.*/\1/')
echo "helgrind: ${errors:-?} errors (log: $log)"
[ "${errors:-1}" = "0" ]
