#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what it needs, installs
# the package from this folder, runs every test. Last line: "N passed, N failed".
set -eu
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
R CMD INSTALL --no-multiarch . >/tmp/morvenal-install.log 2>&1 || { cat /tmp/morvenal-install.log; echo "0 passed, 1 failed"; exit 1; }
Rscript --vanilla tools/run-tests.R
