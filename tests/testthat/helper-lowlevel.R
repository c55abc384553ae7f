# Direct calls of the compiled entry points, as the package's R side makes
# them, for the tests of the solver itself; and the soundness check that
# every test file uses after runs and errors.
sdde <- function(gradFunc, switchFunc = NULL, mapFunc = NULL,
                 env = globalenv(), yinit = 1, parms = NULL,
                 settings = c(1e-8, 0, 1, 0.1, 100), times = NULL) {
  .Call("startDDE", gradFunc, switchFunc, mapFunc, env, yinit, parms,
        settings, times, PACKAGE = "morvenal")
}
lowlevel_state <- function() .Call("morvenal_state", PACKAGE = "morvenal")
last_run <- function() .Call("morvenal_last_run", PACKAGE = "morvenal")
past_value <- function(t, markno = 0L)
  .Call("getPastValue", t, markno, PACKAGE = "morvenal")
past_gradient <- function(t, markno = 0L)
  .Call("getPastGradient", t, markno, PACKAGE = "morvenal")

# Asserts that no run is left behind, whatever history the last run had: no
# probe flag, no run in progress, no output table, and the accessors refuse
# outside a run, both the exported ones (which answer lags before the start
# from a history while a run has one) and the compiled entry points. With
# `next_run = TRUE` it also checks that the next dde() run is right.
expect_sound <- function(next_run = FALSE) {
  s <- lowlevel_state()
  testthat::expect_identical(s$the_test_phase, 0L)
  testthat::expect_identical(s$run_in_progress, 0L)
  testthat::expect_false(s$table_present)
  # (one expectation for the four: expect_error() costs milliseconds, and
  # this runs after nearly every case of the low-level tables)
  said <- function(expr) tryCatch({ expr; "an answer" }, error = conditionMessage)
  msgs <- c(pastvalue = said(pastvalue(-1)),
            pastgradient = said(pastgradient(-1)),
            getPastValue = said(past_value(0)),
            getPastGradient = said(past_gradient(0)))
  refused <- startsWith(msgs, paste(c("pastvalue", "pastgradient"),
                                    "can only be called from `func`"))
  testthat::expect(all(refused), paste0(
    "outside a run, ", paste0(names(msgs)[!refused], " gave \"",
                              msgs[!refused], "\"", collapse = "; ")))
  if (next_run) {
    r <- dde(c(y = 1), c(0, 1), function(t, y) -y)
    testthat::expect_equal(r$y[2], exp(-1), tolerance = 1e-6)
  }
}
