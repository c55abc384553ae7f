# Faults found by hardening the entry points; each test pins one fix.

test_that("altering the probe's answer of an accessor leaves the initial state alone", {
  # While the model is probed the accessors answer with the initial state
  # object itself. R code that changes its copy must not change the state
  # the run starts from (yinit as integers is converted to a private double
  # vector that nothing else references).
  for (y0 in list(1L, c(a = 1L, b = 2L), 1, c(1, 2))) {
    probing <- TRUE
    g <- function(t, y) {
      if (probing) {
        probing <<- FALSE
        v <- past_value(0)
        v[1] <- 99
      }
      -y
    }
    out <- sdde(g, yinit = y0, times = c(0, 1))
    expect_equal(unname(vapply(out[-1], `[`, 0, 1)), as.numeric(y0))
    expect_equal(unname(vapply(out[-1], `[`, 0, 2)), as.numeric(y0) * exp(-1),
                 tolerance = 1e-6)
  }
  expect_sound()
})
