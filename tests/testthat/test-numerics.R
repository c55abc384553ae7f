# The continuation entry: fresh runs and continuations from the run record.

setup <- function(f, y, settings, times) {
  .Call("test_numerics_setup", f, globalenv(), y, settings, times,
        PACKAGE = "morvenal")
}
numerics <- function(y, continue_run)
  .Call("test_numerics_run", y, as.integer(continue_run), PACKAGE = "morvenal")
release <- function() .Call("test_numerics_release", PACKAGE = "morvenal")

test_that("a fresh run, a continuation, then a fresh run again", {
  y0 <- c(1, 2)
  times <- c(0, 0.5, 1)
  settings <- c(1e-8, 0, 1, 0.1, 1000)
  # the run record refers to these objects: they must stay alive
  f <- function(t, y) -y
  setup(f, y0, settings, times)
  on.exit(release())
  first <- numerics(y0, 0)
  expect_equal(first$state, y0 * exp(-1), tolerance = 1e-6)
  expect_equal(first$table[[2]], exp(-times), tolerance = 1e-6)
  # the continuation starts where the first run ended, with its step size,
  # and writes its rows after the first run's (the first row again at t0)
  second <- numerics(c(99, 99), 1)
  expect_equal(second$state, y0 * exp(-2), tolerance = 1e-6)
  expect_identical(second$table[[1]], c(times, times))
  expect_equal(second$table[[2]][4:6], exp(-1 - times), tolerance = 1e-6)
  # a second fresh run starts from its initial state again
  third <- numerics(y0, 0)
  expect_equal(third$state, first$state, tolerance = 1e-6)
  expect_identical(length(third$table[[1]]), 9L)
})

test_that("a continuation keeps the ring: lags reach into the earlier run", {
  # y' = y(t - 0.5) on [0, 1] with history 1 before 0; the continuation
  # integrates again from t0 = 0 and its first lags read the old ring
  seen <- NULL
  f <- function(t, y) {
    if (t < 0.5) return(1)
    v <- .Call("getPastValue", t - 0.5, 0L, PACKAGE = "morvenal")
    if (is.null(seen)) seen <<- t
    v
  }
  y0 <- 1
  settings <- c(1e-8, 0, 1, 0.1, 1000)
  times <- c(0, 1)
  setup(f, y0, settings, times)
  on.exit(release())
  first <- numerics(y0, 0)
  expect_equal(first$state, 1 + 0.5 + 0.5 + 0.125, tolerance = 1e-6)
  second <- numerics(y0, 1)
  expect_true(is.finite(second$state))
  expect_gt(second$state, first$state)
})

test_that("numerics refuses to run without an output table", {
  release()
  expect_error(numerics(1, 0), "initial_state|output table")
  expect_sound()
})
