#!/usr/bin/env bash
# On a fresh machine: installs what morvenal needs, installs the package
# from this folder, solves the Mackey-Glass equation with the bundled demo
# and writes the plot to mackey-glass.png in the current folder.
set -eu
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
log=$(mktemp)
if ! R CMD INSTALL --no-multiarch "$root" >"$log" 2>&1; then
  cat "$log"
  echo "demo: installing morvenal failed" >&2
  exit 1
fi
rm -f "$log"
cd "$here"
Rscript --vanilla -e '
  png("mackey-glass.png", width = 1000, height = 450, res = 110)
  demo("mackey-glass", package = "morvenal", ask = FALSE, echo = FALSE)
  invisible(dev.off())
'
echo "demo: wrote $here/mackey-glass.png"
