# Shared pieces of the tests of the user interface (dde(), the accessors and
# the methods). The soundness check after runs and errors, expect_sound(),
# is in helper-lowlevel.R.

# A bouncing ball from height 1 with restitution e; `dt` small enough that
# the step after a bounce (which does not look for a crossing) cannot pass
# the next one.
bouncing_ball <- function(times = seq(0, 3, by = 0.01), e = 0.8, ...) {
  dde(y = c(height = 1, velocity = 0), times = times,
      func = function(t, y) c(y[[2]], -9.81),
      switchfunc = function(t, y) y[1],
      mapfunc = function(t, y, n) c(0, -e * y[2]),
      dt = 0.001, ...)
}

# The bounce times of that ball, from the closed form.
bounce_times <- function(k, e = 0.8, g = 9.81) {
  t1 <- sqrt(2 / g)
  c(t1, t1 + cumsum(2 * e^seq_len(k - 1) * t1))[seq_len(k)]
}
