# Large problems: a million output rows, a thousand variables, a history
# ring of ten million entries. Their time and memory are measured by
# tools/large-problems.R; here they must simply run and be right.

test_that("a million output times give a million right rows", {
  times <- seq(0, 10, length.out = 1e6)
  out <- sdde(function(t, y) -y, settings = c(1e-8, 0, 10, 0.1, 100),
              times = times)
  expect_identical(out$time, times)
  expect_lt(max(abs(out$y1 - exp(-times))), 1e-6)
  expect_sound()
})

test_that("a thousand variables with lags and extra values run right", {
  n <- 1000
  y0 <- stats::setNames(seq(0.5, 2, length.out = n), paste0("v", seq_len(n)))
  rate <- seq(0.1, 1, length.out = n)
  # y' = -rate * y(t - 1), with y = y0 before the start.
  g <- function(t, y) {
    lag <- if (t <= 1) y0 else past_value(t - 1)
    list(-rate * lag, c(total = sum(y)))
  }
  out <- sdde(g, yinit = y0, settings = c(1e-8, 0, 3, 0.01, 10000),
              times = c(0, 0.5, 1, 2, 3))
  expect_identical(names(out), c("time", names(y0), "total"))
  # The last variable (rate 1) follows the closed form of y' = -y(t - 1)
  # scaled by its start; up to t = 1 every variable falls linearly.
  expect_equal(out$v1000, y0[[n]] * delay_exact(c(0, 0.5, 1, 2, 3)),
               tolerance = 1e-5)
  expect_equal(vapply(out[2:(n + 1)], `[`, 0, 3), y0 * (1 - rate),
               tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(out$total, vapply(seq_along(out$time), function(i)
    sum(vapply(out[2:(n + 1)], `[`, 0, i)), 0), tolerance = 1e-10)
  expect_sound()
})

test_that("a history ring of ten million entries serves lags", {
  g <- function(t, y) if (t <= 1) -1 else -past_value(t - 1)
  times <- seq(0, 3, by = 0.5)
  out <- sdde(g, settings = c(1e-8, 0, 3, 0.01, 1e7), times = times)
  expect_equal(out$y1, delay_exact(times), tolerance = 1e-6)
  expect_identical(lowlevel_state()$hbsize, 10000000L)
  # With a thousand variables the rings are 160 GB of address space, of
  # which only the entries written are ever touched. (Under valgrind every
  # allocation is zero-filled by hand, so this one is left out there.) Not
  # on a user's machine either; tools/run-tests.R runs it.
  skip_on_cran()
  skip_if(fz_under_valgrind(), "rings of 160 GB under valgrind")
  n <- 1000L
  # A system that does not overcommit memory refuses rings this large: then
  # the refusal is the sound answer, and the rest cannot be checked here.
  out <- tryCatch(
    sdde(function(t, y) if (t <= 1) -y else -past_value(t - 1),
         yinit = rep(1, n), settings = c(1e-8, 0, 3, 0.01, 1e7),
         times = times),
    error = function(e) {
      if (!grepl("History buffer too long", conditionMessage(e), fixed = TRUE))
        stop(e)
      NULL
    })
  if (is.null(out)) {
    expect_sound()
    skip("this system refuses 160 GB of address space for the rings")
  }
  expect_identical(length(out), n + 1L)
  expect_equal(out$y1000, out$y1)
  expect_sound()
})
