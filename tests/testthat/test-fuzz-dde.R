# Random calls of dde(), dde_continue() and the lag accessors (cases in
# helper-fuzz-dde.R), with hostile arguments and model functions. Every
# call must return a well-formed result or raise an R error with a message
# of its own, leave the package sound (no run, no probe flag, no table, the
# accessors refusing, a delay equation still solved right), and the results
# of models with a closed form must agree with it. A longer run of the same
# cases in a child process: tools/fuzz-child.R (entry "dde").

test_that("random dde() calls return or raise an R error and leave the package sound", {
  skip_on_cran()  # up to 25 s; tools/run-tests.R runs it
  res <- fzd_run(seeds = 1:300, limit = 0.3, budget = 25)
  expect_identical(res$problems, character(0))
  # The cases reach every way out of a call: a result, an argument error, a
  # failed run, a jump to a restart, an interrupt (on Unix, where the model
  # can send one). Under valgrind the time budget leaves too few cases for
  # every way to come up; the soundness checks hold all the same.
  if (!fz_under_valgrind()) {
    ways <- paste0("dde:", c("returned", "error", "dde_error", "escaped",
                             if (.Platform$OS.type == "unix") "interrupted"))
    expect_true(all(ways %in% names(res$outcomes)),
                label = paste(names(res$outcomes), res$outcomes, collapse = " "))
    expect_true("continue:returned" %in% names(res$outcomes))
    # and some of their results have a closed form to be checked against
    expect_gt(res$exact_checks, 0)
  }
  expect_null(fzd_unsound())
})
