# A failed run hands back what it computed: the dde_error condition and its
# partial result, dde_partial() after an interrupt, and the lag and memory
# errors that say what to do.

mg <- function(t, y) {
  l <- pastvalue(t - 17)
  0.2 * l / (1 + l^10) - 0.1 * y
}

test_that("a failed run raises a dde_error holding the rows computed so far", {
  times <- seq(0, 120, by = 0.5)
  whole <- dde(c(x = 0.5), times, mg, history = 0.5)
  broken <- function(t, y) {
    if (t > 100) stop("the model broke")
    mg(t, y)
  }
  err <- tryCatch(dde(c(x = 0.5), times, broken, history = 0.5),
                  error = function(e) e)
  expect_s3_class(err, c("dde_error", "error", "condition"), exact = TRUE)
  # which function failed, when, what it said, and how far the run got
  expect_match(conditionMessage(err),
               "^func failed at t = 10[0-9.]+: the model broke \\(the run had reached t = [0-9.]+\\)$")
  # the time of the last accepted step, given in the message too
  expect_gt(err$time, 90)
  expect_lte(err$time, 100)
  expect_match(conditionMessage(err), format(err$time, digits = 8),
               fixed = TRUE)
  p <- err$partial
  expect_s3_class(p, "dde")
  expect_identical(names(p), names(whole))
  # the rows before the failure are those of the undisturbed run
  expect_identical(p$time, whole$time[seq_len(nrow(p))])
  expect_identical(p$x, whole$x[seq_len(nrow(p))])
  # every output time up to the time reached, and no other
  expect_identical(p$time, times[times <= err$time])
  expect_identical(diagnostics(p)$nvar, 1L)
  expect_identical(dde_partial(), p)
  # print says how many rows were kept and how to get them
  out <- capture.output(print(err))
  expect_match(out[1], "<dde_error: func failed at t = ", fixed = TRUE)
  expect_match(out[2], paste(nrow(p), "rows computed before the failure are kept: tryCatch(dde(...), dde_error = function(e) e$partial) gives them"),
               fixed = TRUE)
  # an error before the run has rows keeps none
  err <- tryCatch(dde(1, c(0, 1), function(t, y) stop("at once")),
                  error = function(e) e)
  expect_null(err$partial)
  expect_match(capture.output(print(err))[2], "No rows were computed")
  # a finished run clears what a failed one kept
  dde(1, c(0, 1), function(t, y) -y)
  expect_null(dde_partial())
  expect_sound(next_run = TRUE)
})

test_that("time limits and interrupts leave the rows for dde_partial()", {
  slow <- function(t, y) {
    Sys.sleep(0.002)
    -pastvalue(t - 1)
  }
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  err <- tryCatch(dde(c(y = 1), seq(0, 1000, by = 1), slow, history = 1),
                  error = function(e) e)
  setTimeLimit(elapsed = Inf)
  expect_s3_class(err, "dde_error")
  expect_match(conditionMessage(err), "time limit")
  expect_gt(nrow(err$partial), 1)
  expect_equal(err$partial$y, delay_exact(err$partial$time), tolerance = 1e-6)
  # an interrupt (as Ctrl-C signals it) unwinds; the rows stay retrievable
  interrupt <- structure(class = c("interrupt", "condition"),
                         list(message = "interrupted", call = NULL))
  f <- function(t, y) {
    if (t > 5) signalCondition(interrupt)
    -pastvalue(t - 1)
  }
  res <- tryCatch(dde(c(y = 1), 0:10, f, history = 1),
                  interrupt = function(e) "interrupted")
  expect_identical(res, "interrupted")
  p <- dde_partial()
  reached <- diagnostics(p)$t_reached
  expect_lte(reached, 5)
  expect_identical(p$time, as.double(0:floor(reached)))
  expect_equal(p$y, delay_exact(p$time), tolerance = 1e-6)
  expect_sound(next_run = TRUE)
})

test_that("a lag too large says when, how far, what is held and which hbsize", {
  err <- tryCatch(dde(c(x = 0.5), seq(0, 100, by = 1), mg, history = 0.5,
                      hbsize = 20), error = function(e) e)
  msg <- conditionMessage(err)
  expect_match(msg, "^func failed at t = [0-9.]+: pastvalue\\(\\): lag too large: at t = [0-9.]+ the model asks for t = [0-9.]+ \\(a lag of 17\\), but the history holds only t >= [0-9.]+ \\(the last 20 steps\\); give hbsize = [0-9]+ or more")
  suggested <- as.numeric(sub(".*give hbsize = ([0-9]+) or more.*", "\\1", msg))
  expect_gt(suggested, 20)
  # the suggestion is enough
  expect_s3_class(dde(c(x = 0.5), seq(0, 100, by = 1), mg, history = 0.5,
                      hbsize = suggested), "dde")
  # and runs started by dde() print nothing beside their errors
  out <- capture.output(try(dde(c(x = 0.5), seq(0, 100, by = 1), mg,
                                history = 0.5, hbsize = 20), silent = TRUE))
  expect_identical(out, character(0))
  expect_sound(next_run = TRUE)
})

test_that("a ring that cannot fit is refused before it is made", {
  # 1e5 variables and 1e7 entries would need 16 TB of zero-filled rings.
  expect_error(sdde(function(t, y) -y, yinit = rep(1, 1e5),
                    settings = c(1e-6, 0, 1, 0.1, 1e7)),
               "History buffer too long", fixed = TRUE)
  expect_sound()
})

test_that("a million variables are solved with memory that follows the steps", {
  skip_on_cran()
  # The history of a run started by dde() grows with the steps it stores,
  # so a short run of a huge system needs little more than its state.
  out <- dde(rep(1, 1e6), c(0, 0.1), function(t, y) -y, tol = 1e-6)
  expect_identical(dim(out), c(2L, 1000001L))
  expect_equal(out[[2]][2], exp(-0.1), tolerance = 1e-6)
})
