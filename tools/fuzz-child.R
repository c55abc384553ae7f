# Long fuzz run of the entry points in child R processes, outside the test
# suite. Uses the installed package and the case generators of
# tests/testthat/helper-fuzz.R (startDDE and the compiled accessors) or
# tests/testthat/helper-fuzz-dde.R (dde(), dde_continue(), pastvalue()),
# with the closed form they check against, from
# tests/testthat/helper-closed-forms.R.
#
#   Rscript tools/fuzz-child.R [calls] [first_seed] [batch] [limit] [entry]
#
# defaults 20000 calls from seed 100001, in batches of 2000 per child
# process, each call bounded to `limit` = 1 s of elapsed time; `entry` is
# "startDDE" (the default) or "dde". A case of "dde" is a dde() call and
# up to three continuations of its result, each bounded so. The parent
# watches the children: a child that dies (a crash) or that stops reporting
# progress for 120 s (a hang that no time limit can break) is recorded with
# the seed of the call in progress, and the run goes on after that seed.
# Prints a summary; exits 1 when any call crashed, hung or left the package
# unsound.

args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "",
                            grep("^--file=", commandArgs(FALSE), value = TRUE)))
root <- dirname(dirname(script))
helpers <- file.path(root, "tests", "testthat",
                     c("helper-closed-forms.R", "helper-fuzz.R",
                       "helper-fuzz-dde.R"))

if (length(args) >= 1L && args[1L] == "--child") {
  # Child: run seeds from..to, report each seed before its call.
  from <- as.integer(args[2L]); to <- as.integer(args[3L])
  limit <- as.numeric(args[4L]); progress <- args[5L]; result <- args[6L]
  entry <- if (length(args) >= 7L) args[7L] else "startDDE"
  suppressPackageStartupMessages(library(morvenal))
  for (h in helpers) source(h)
  pid <- Sys.getpid()
  runner <- if (identical(entry, "dde")) fzd_run else fz_run
  res <- runner(from:to, limit = limit, on_case = function(seed)
    writeLines(paste(pid, seed), progress))
  status <- if (file.exists("/proc/self/status")) readLines("/proc/self/status") else ""
  hwm <- grep("^VmHWM:", status, value = TRUE)
  res$peak_mb <- if (length(hwm)) as.numeric(gsub("[^0-9]", "", hwm)) / 1024 else NA
  saveRDS(res, result)
  quit(status = 0)
}

num <- function(i, default) if (length(args) >= i) as.numeric(args[i]) else default
calls <- num(1L, 20000); first <- num(2L, 100001)
batch <- num(3L, 2000); limit <- num(4L, 1)
entry <- if (length(args) >= 5L) args[5L] else "startDDE"
if (!entry %in% c("startDDE", "dde")) stop("entry must be \"startDDE\" or \"dde\"")
stale_after <- 120

work <- tempfile("fuzz-child-"); dir.create(work)
progress <- file.path(work, "progress")
rscript <- file.path(R.home("bin"), "Rscript")

totals <- integer(0)
problems <- character(0)
crashes <- character(0)
hangs <- character(0)
done <- 0
peak_mb <- 0
exact <- 0L
started <- Sys.time()
seed <- first
last <- first + calls - 1

while (seed <= last) {
  to <- min(seed + batch - 1, last)
  status_file <- file.path(work, "status"); result <- file.path(work, "result.rds")
  unlink(c(status_file, result, progress))
  cmd <- sprintf("%s --vanilla %s --child %d %d %g %s %s %s >%s 2>&1; echo $? >%s",
                 shQuote(rscript), shQuote(script), as.integer(seed),
                 as.integer(to), limit, shQuote(progress), shQuote(result),
                 entry, shQuote(file.path(work, "child.log")),
                 shQuote(status_file))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  last_seen <- Sys.time(); last_line <- ""
  repeat {
    Sys.sleep(0.5)
    if (file.exists(status_file) && length(readLines(status_file, warn = FALSE)))
      break
    line <- if (file.exists(progress)) readLines(progress, warn = FALSE)[1L] else ""
    if (!is.na(line) && !identical(line, last_line)) {
      last_line <- line; last_seen <- Sys.time()
    } else if (difftime(Sys.time(), last_seen, units = "secs") > stale_after) {
      parts <- strsplit(last_line, " ")[[1L]]
      if (length(parts) == 2L) {
        hangs <- c(hangs, parts[2L])
        tools::pskill(as.integer(parts[1L]), tools::SIGKILL)
      } else {
        hangs <- c(hangs, sprintf("before seed %d", as.integer(seed)))
      }
      Sys.sleep(1)
      break
    }
  }
  status <- if (file.exists(status_file))
    suppressWarnings(as.integer(readLines(status_file, warn = FALSE)[1L])) else NA
  line <- if (file.exists(progress)) readLines(progress, warn = FALSE)[1L] else NA
  at <- if (is.na(line)) seed else as.integer(strsplit(line, " ")[[1L]][2L])
  if (identical(status, 0L) && file.exists(result)) {
    res <- readRDS(result)
    for (k in names(res$outcomes))
      totals[k] <- (if (is.na(totals[k])) 0L else totals[k]) + res$outcomes[[k]]
    problems <- c(problems, res$problems)
    exact <- exact + if (is.null(res$exact_checks)) 0L else res$exact_checks
    peak_mb <- max(peak_mb, res$peak_mb, na.rm = TRUE)
    done <- done + res$calls
    seed <- to + 1
  } else {
    # The child died or was killed in the call of seed `at`.
    if (!(as.character(at) %in% hangs)) {
      # Status 1 is an R error that escaped the harness itself; a crash of
      # the process ends with a signal (status above 128).
      crashes <- c(crashes, sprintf("seed %d (exit status %s%s)", at, status,
                                    if (identical(status, 1L)) ": an R error in the harness" else ""))
      log <- file.path(work, "child.log")
      if (file.exists(log)) cat(tail(readLines(log, warn = FALSE), 15), sep = "\n")
    }
    done <- done + (at - seed) + 1
    seed <- at + 1
  }
  cat(sprintf("[%s] %d calls done, next seed %d\n", format(Sys.time(), "%T"),
              as.integer(done), as.integer(seed)))
}

minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
cat(sprintf("\n%d %s cases in %.1f minutes (seeds %d..%d, limit %g s per call)\n",
            as.integer(done), entry, minutes, as.integer(first), as.integer(last),
            limit))
cat("outcomes:", paste(names(totals), totals, sep = " ", collapse = ", "), "\n")
if (entry == "dde")
  cat("results checked against a closed form:", exact, "\n")
cat(sprintf("largest peak resident set of a child: %.0f MB\n", peak_mb))
cat("crashed:", if (length(crashes)) paste(crashes, collapse = "; ") else "none", "\n")
cat("hung:", if (length(hangs)) paste(hangs, collapse = "; ") else "none", "\n")
cat("unsound afterwards:", if (length(problems)) "" else "none", "\n")
if (length(problems)) cat(problems, sep = "\n")
quit(status = if (length(crashes) || length(hangs) || length(problems)) 1 else 0)
