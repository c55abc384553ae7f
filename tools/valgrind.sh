#!/usr/bin/env bash
# The whole test suite under valgrind's memcheck, against the installed
# package, then a summary of what memcheck found in the package's code.
#
#   bash tools/valgrind.sh [log]   (default log: $TMPDIR/morvenal-valgrind.log)
#   FUZZ_CALLS=3000 bash tools/valgrind.sh fuzz.log
#
# The first form runs the suite (some minutes); with FUZZ_CALLS set it runs
# that many fuzz cases (tests/testthat/helper-fuzz.R, from seed 1, 2 s per
# call) in one traced process instead. The tests notice valgrind
# (MORVENAL_VALGRIND) and leave out the history rings of many gigabytes
# that memcheck would fill by hand. Child R processes are not traced.
# Exit status 1 when memcheck reports an invalid access, a use of
# uninitialised memory or a definite leak whose stack passes through
# morvenal's shared library.
set -u
cd "$(dirname "$0")/.."
log=$(realpath -m "${1:-${TMPDIR:-/tmp}/morvenal-valgrind.log}")
out="${log%.log}.out"

if [ -n "${FUZZ_CALLS:-}" ]; then
  work=$(mktemp -d)
  run=(--file=tools/fuzz-child.R --args --child 1 "$FUZZ_CALLS" 2
       "$work/progress" "$work/result.rds")
else
  run=(-f tools/run-tests.R)
fi
MORVENAL_VALGRIND=1 R -d "valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite \
  --num-callers=40 --log-file=$log" \
  --vanilla --no-echo "${run[@]}" >"$out" 2>&1
status=$?
tail -n 3 "$out"
echo "exit status: $status (full output: $out, memcheck log: $log)"
if [ -n "${FUZZ_CALLS:-}" ]; then
  Rscript --vanilla -e 'r <- readRDS(commandArgs(TRUE)[1]);
    cat(r$calls, "fuzz calls:", paste(names(r$outcomes), r$outcomes), "\n");
    cat("unsound afterwards:", if (length(r$problems)) r$problems else "none", "\n")' \
    "$work/result.rds"
fi

Rscript --vanilla - "$log" <<'EOF'
log <- readLines(commandArgs(TRUE)[1])
body <- sub("^==[0-9]+== ?", "", log)
# Records are separated by blank lines; each starts with its headline.
starts <- which(body != "" & c(TRUE, body[-length(body)] == ""))
ends <- c(starts[-1] - 1, length(body))
records <- Map(function(a, b) body[a:b], starts, ends)
kinds <- c(invalid = "^Invalid (read|write|free)|^Mismatched free",
           uninitialised = "uninitialised|unaddressable",
           definite = "definitely lost in loss record",
           possible = "possibly lost in loss record")
ours <- function(r) any(grepl("morvenal\\.so|/morvenal/", r))
bad <- 0
for (k in names(kinds)) {
  hits <- Filter(function(r) grepl(kinds[[k]], r[1]), records)
  mine <- Filter(ours, hits)
  cat(sprintf("%-14s %4d records, %4d through morvenal's code\n", k,
              length(hits), length(mine)))
  if (k != "possible") bad <- bad + length(mine)
  for (r in mine) cat("   ", head(r, 12), sep = "\n    ")
}
cat(grep("ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:",
         body, value = TRUE), sep = "\n")
quit(status = if (bad > 0) 1 else 0)
EOF
