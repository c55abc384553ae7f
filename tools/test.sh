#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what it needs, installs
# the package from this folder, runs every test, the long ones included
# (tools/run-tests.R). The output ends with the lines "N skipped" and
# "N passed, N failed"; whatever goes wrong, the last line has that shape.
set -eu
cd "$(dirname "$0")/.."
bash tools/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }
R CMD INSTALL --no-multiarch . >/tmp/morvenal-install.log 2>&1 || { cat /tmp/morvenal-install.log; echo "0 passed, 1 failed"; exit 1; }
out=$(mktemp)
set +e
Rscript --vanilla tools/run-tests.R | tee "$out"
status=${PIPESTATUS[0]}
set -e
# A runner that died (a crash) printed no summary: count it as a failure.
if ! tail -n 1 "$out" | grep -qE '^[0-9]+ passed, [0-9]+ failed$'; then
  echo "0 passed, 1 failed"
  [ "$status" -ne 0 ] || status=1
fi
rm -f "$out"
exit "$status"
