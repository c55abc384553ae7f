#!/usr/bin/env bash
# Runs every benchmark, one after the other (nothing else should be running),
# and keeps each one's printed tables in bench/results/NAME.md. About a
# quarter of an hour. The package used is the installed one; R_LIBS selects
# another installation.
set -eu
cd "$(dirname "$0")"
mkdir -p results
for b in compare overhead work-precision scaling; do
  echo "== $b"
  Rscript "$b.R" | tee "results/$b.md"
done
