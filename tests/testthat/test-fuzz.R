# Random calls of startDDE and of the lag accessors (generators in
# helper-fuzz.R). Every call must return a well-formed table or raise an R
# error, and leave the package sound: no probe flag, no run, no table, the
# accessors refusing, and a delay equation still solved right. A longer run
# of the same cases in a child process: tools/fuzz-child.R.

test_that("random calls return or raise an R error and leave the package sound", {
  skip_on_cran()  # up to 25 s; tools/run-tests.R runs it
  # Seeded cases; each call is bounded by an elapsed-time limit (some
  # settings make a run very long, though no longer endless), and the whole test
  # by a time budget so that a slow machine runs fewer of them.
  res <- fz_run(seeds = 1:1000, limit = 0.3, budget = 25)
  expect_identical(res$problems, character(0))
  # The cases reach every way out of a call: a result, an R error, a jump
  # to a restart, an interrupt (on Unix, where the model can send one).
  ways <- c("returned", "error", "escaped",
            if (.Platform$OS.type == "unix") "interrupted")
  expect_true(all(ways %in% names(res$outcomes)),
              label = paste(names(res$outcomes), res$outcomes, collapse = " "))
  expect_null(fz_unsound())
  expect_null(fz_reference_error())
})
