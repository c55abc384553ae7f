# Runs the whole test suite against the installed package, the long and
# machine-heavy tests included: they call skip_on_cran(), so R CMD check
# (and a plain testthat run) leaves them out, and this script sets
# NOT_CRAN=true, the switch skip_on_cran() reads. The output ends with two
# plain lines,
#   N skipped
#   N passed, N failed
# the last of which CI reads. Exit status 1 when anything failed; a run that
# cannot start (testthat or morvenal not installed, no tests folder) counts
# as one failure.
Sys.setenv(NOT_CRAN = "true")
summary_line <- function(passed, failed, skipped = 0L) {
  cat(sprintf("\n%d skipped\n%d passed, %d failed\n", as.integer(skipped),
              as.integer(passed), as.integer(failed)))
}
res <- tryCatch({
  suppressPackageStartupMessages(library(testthat))
  library(morvenal)
  if (!dir.exists("tests/testthat")) stop("run from the package's top folder")
  testthat::test_dir("tests/testthat", package = "morvenal",
                     load_package = "installed",
                     reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                     stop_on_failure = FALSE)
}, error = function(e) {
  message("the test run could not complete: ", conditionMessage(e))
  NULL
})
if (is.null(res)) {
  summary_line(0L, 1L)
  quit(status = 1)
}
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
# Expectations inside tests that errored are not counted as passes.
passed <- max(sum(df$nb) - sum(df$failed) - sum(df$skipped), 0)
summary_line(passed, failed, sum(df$skipped))
quit(status = if (failed > 0) 1 else 0)
