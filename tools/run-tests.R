# Runs the whole test suite against the installed package and ends with one
# plain summary line "N passed, N failed". Exit status 1 when anything failed.
# Tests that start worker processes are skipped on CRAN; here they run,
# unless NOT_CRAN is set otherwise.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
library(morvenal)
dir <- if (dir.exists("tests/testthat")) "tests/testthat" else
  stop("run from the package's top folder")
res <- testthat::test_dir(dir, package = "morvenal", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
# Expectations inside tests that errored are not counted as passes.
passed <- max(passed, 0)
skipped <- sum(df$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", as.integer(passed), as.integer(failed), as.integer(skipped)))
quit(status = if (failed > 0) 1 else 0)
