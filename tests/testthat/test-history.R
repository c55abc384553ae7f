# The history ring and the lookups on it, through test-only entry points that
# fill a ring with chosen entries.

ring_build <- function(times, values, gradients = values * 0, hbsize = 100) {
  .Call("test_ring_build", as.double(times), as.matrix(values) + 0,
        as.matrix(gradients) + 0, as.integer(hbsize), PACKAGE = "morvenal")
}
ring_lookup <- function(t, which = "value")
  .Call("test_ring_lookup", as.double(t), which, 0L, PACKAGE = "morvenal")
ring_state <- function() .Call("test_ring_state", PACKAGE = "morvenal")

test_that("appends fill the ring in order and wrap when it is full", {
  ring_build(0, cbind(1, 2), cbind(3, 4), hbsize = 5)
  s <- ring_state()
  expect_identical(s$latest_index, 0L)
  expect_identical(s$latest_time, 0)
  expect_identical(s$values, cbind(c(1, 0, 0, 0, 0), c(2, 0, 0, 0, 0)))
  expect_identical(s$gradients, cbind(c(3, 0, 0, 0, 0), c(4, 0, 0, 0, 0)))
  expect_identical(s$lag_marks, c(0L, 0L))
  # the sixth entry overwrites position 0
  ring_build(1:6, cbind(1:6), hbsize = 5)
  s <- ring_state()
  expect_identical(s$latest_index, 0L)
  expect_identical(s$time_ring, c(6, 2, 3, 4, 5))
  # one position: every entry overwrites it
  ring_build(1:3, cbind(1:3), hbsize = 1)
  expect_identical(ring_state()$time_ring, 3)
  # no positions: nothing is stored
  ring_build(1:3, cbind(1:3), hbsize = 0)
  expect_identical(ring_state()$latest_index, -1L)
})

test_that("lookups reproduce a cubic between entries and beyond the newest", {
  p <- function(t) 1 + 2 * t - t^2 + 0.5 * t^3
  dp <- function(t) 2 - 2 * t + 1.5 * t^2
  times <- c(0.3, 0.7, 1.6, 2.0, 3.1, 3.5)
  ring_build(times, cbind(p(times), -p(times)), cbind(dp(times), -dp(times)))
  q <- c(0.3, 0.35, 0.9, 1.6, 2.2, 3.3, 3.5, 3.7, 4.0, 2.5, 0.5)
  v <- ring_lookup(q, "value")
  g <- ring_lookup(q, "gradient")
  expect_equal(v[, 1], p(q), tolerance = 1e-13)
  expect_equal(v[, 2], -p(q), tolerance = 1e-13)
  expect_equal(g[, 1], dp(q), tolerance = 1e-12)
  # the interpolation values of the last lookup (0.5 between 0.3 and 0.7)
  expect_equal(ring_state()$hermite, c(0.4, 0.2, -0.2, 0.04, 0.04),
               tolerance = 1e-14)
  # a wrapped ring serves the same cubic from its newest entries
  times <- seq(0, 5, by = 0.5)
  ring_build(times, cbind(p(times)), cbind(dp(times)), hbsize = 4)
  q <- c(3.6, 4.2, 4.9, 5.3)
  expect_equal(ring_lookup(q)[, 1], p(q), tolerance = 1e-12)
})

test_that("a ring that has not wrapped is searched over its entries only", {
  # a start time other than 0: the never-written positions (time 0) must not
  # pair with the entries
  ring_build(c(1, 2), cbind(c(1, 3)), cbind(c(2, 2)), hbsize = 10)
  expect_equal(ring_lookup(c(1.5, 2.5))[, 1], c(2, 4))
  expect_error(ring_lookup(0.5),
               "lag too large for history buffer - try increasing the value of ‘hbsize’",
               fixed = TRUE) |> expect_output("ERROR: lag for variable 0 too large")
  # one entry: a straight line from it later, an error earlier
  ring_build(5, cbind(10), cbind(-1), hbsize = 10)
  expect_equal(ring_lookup(c(5, 6, 7.5))[, 1], c(10, 9, 7.5))
  expect_equal(ring_lookup(c(5, 6), "gradient")[, 1], c(-1, -1))
  expect_error(ring_lookup(4.9), "lag too large") |> expect_output("ERROR")
  # the same with start time 0
  ring_build(0, cbind(10), cbind(-1), hbsize = 10)
  expect_equal(ring_lookup(c(0.5, 0, 0.25))[, 1], c(9.5, 10, 9.75))
})

test_that("a full ring refuses times before its oldest entry", {
  ring_build(1:8, cbind((1:8)^2), cbind(2 * (1:8)), hbsize = 5)
  # the oldest entry is t = 4 at position 3
  expect_equal(ring_lookup(4)[, 1], 16)
  out <- capture.output(
    expect_error(ring_lookup(3.9), "lag too large for history buffer", fixed = TRUE))
  expect_identical(out[2:3], c("ERROR: lag for variable 0 too large at 4.1",
                               "x[k]=4   k=3   t=3.9"))
  out <- capture.output(expect_error(ring_lookup(3.9, "gradient"), "lag too large"))
  expect_identical(out[2], "ERROR: lag for variable 0 too large at 4.1")
})

test_that("two entries at one time: value after, gradient before, line beyond", {
  # the shape of a switch at t = 1: the entry before the map, then after it
  ring_build(c(0, 1, 1), cbind(c(0, 1, 5)), cbind(c(1, 1, -2)))
  expect_equal(ring_lookup(1)[, 1], 5)
  expect_equal(ring_lookup(1, "gradient")[, 1], 1)
  expect_equal(ring_lookup(1.5)[, 1], 5 - 2 * 0.5)
  expect_equal(ring_lookup(1.5, "gradient")[, 1], -2)
  # between the earlier entries the cubic through them
  expect_equal(ring_lookup(0.5)[, 1], 0.5)
})
