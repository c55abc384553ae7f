#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what it needs, installs
# the package from this folder, runs every test, the long ones included
# (tools/run-tests.R). The output ends with the lines "N skipped" and
# "N passed, N failed"; whatever goes wrong, the last line has that shape.
set -eu
cd "$(dirname "$0")/.."
bash tools/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }
# Own temporary files: several checkouts may run this at once.
log=$(mktemp)
out=$(mktemp)
trap 'rm -f "$log" "$out"' EXIT
R CMD INSTALL --no-multiarch . >"$log" 2>&1 || { cat "$log"; echo "0 passed, 1 failed"; exit 1; }
set +e
Rscript --vanilla tools/run-tests.R | tee "$out"
status=${PIPESTATUS[0]}
set -e
# A runner that died (a crash) printed no summary: count it as a failure.
if ! tail -n 1 "$out" | grep -qE '^[0-9]+ passed, [0-9]+ failed$'; then
  echo "0 passed, 1 failed"
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
