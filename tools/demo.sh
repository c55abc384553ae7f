#!/usr/bin/env bash
# On a fresh machine: installs what morvenal needs, builds the package from
# this folder (with its vignettes) and installs the tarball, so that
# vignette("morvenal") works, then solves the Mackey-Glass equation with the
# bundled demo and writes the plot to mackey-glass.png in the current folder.
set -eu
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
log=$(mktemp)
build=$(mktemp -d)
if ! (cd "$build" && R CMD build "$root" >"$log" 2>&1); then
  cat "$log"
  echo "demo: building morvenal failed" >&2
  exit 1
fi
if ! R CMD INSTALL --no-multiarch "$build"/morvenal_*.tar.gz >"$log" 2>&1; then
  cat "$log"
  echo "demo: installing morvenal failed" >&2
  exit 1
fi
rm -rf "$log" "$build"
cd "$here"
Rscript --vanilla -e '
  png("mackey-glass.png", width = 1000, height = 450, res = 110)
  demo("mackey-glass", package = "morvenal", ask = FALSE, echo = FALSE)
  invisible(dev.off())
'
echo "demo: wrote $here/mackey-glass.png"
