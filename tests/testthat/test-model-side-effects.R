# Model code that reaches into what a run holds: the probe's answer, the
# output table of a continuation run, the caller's vectors the run was
# started from. None of it may change the run, and the package is sound
# afterwards.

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

test_that("model code cannot release or replace the table under a continuation run", {
  # A run of the continuation entry owns the records like startDDE: from its
  # model, releasing the table or starting another run is refused, and the
  # run goes on to the right answer.
  settings <- c(1e-8, 0, 1, 0.1, 100)
  times <- c(0, 0.5, 1)
  intruders <- list(
    release = function() .Call("test_numerics_release", PACKAGE = "morvenal"),
    start = function() sdde(function(t, y) -y, settings = settings))
  for (name in names(intruders)) {
    refused <- 0
    intrude <- intruders[[name]]
    g <- function(t, y) {
      if (t > 0.3 && refused == 0)
        refused <<- refused + inherits(try(intrude(), silent = TRUE),
                                       "try-error")
      -y
    }
    .Call("test_numerics_setup", g, globalenv(), 1, settings, times,
          PACKAGE = "morvenal")
    out <- .Call("test_numerics_run", 1, 0L, PACKAGE = "morvenal")
    .Call("test_numerics_release", PACKAGE = "morvenal")
    expect_identical(refused, 1, label = name)
    expect_equal(out$table[[2]], exp(-times), tolerance = 1e-6)
  }
  # An error inside such a run leaves no run in progress behind.
  .Call("test_numerics_setup", function(t, y) stop("boom"), globalenv(), 1,
        settings, times, PACKAGE = "morvenal")
  expect_error(.Call("test_numerics_run", 1, 0L, PACKAGE = "morvenal"), "boom")
  expect_identical(lowlevel_state()$run_in_progress, 0L)
  .Call("test_numerics_release", PACKAGE = "morvenal")
  expect_sound()
  expect_equal(sdde(function(t, y) -y, times = 1)[[2]], exp(-1),
               tolerance = 1e-6)
})

test_that("model code assigning into the caller's vectors changes nothing of the run", {
  # The run reads the initial state, the settings and the output times in
  # place. R code that assigns into the variables they came from must not
  # change the start, bypass the checks of the settings or move the rows.
  y0 <- c(1, 2)
  settings <- c(1e-8, 0, 1, 0.1, 100)
  times <- c(0, 0.5, 1, 2)
  g <- function(t, y) {
    y0[1] <<- 99
    settings[3] <<- 2       # t_end, checked before this ran
    settings[4] <<- -0.1    # a step the checks refuse
    times[2] <<- 0.75
    -y
  }
  # Called directly: a closure in between would hold its own references.
  # (Were the negative step taken, the run would never end: bounded.)
  on.exit(setTimeLimit(elapsed = Inf))
  setTimeLimit(elapsed = 20, transient = TRUE)
  out <- .Call("startDDE", g, NULL, NULL, globalenv(), y0, NULL, settings,
               times, PACKAGE = "morvenal")
  setTimeLimit(elapsed = Inf)
  expect_identical(out$time, c(0, 0.5, 1))
  expect_equal(out$y1, exp(-c(0, 0.5, 1)), tolerance = 1e-6)
  expect_equal(out$y2, 2 * exp(-c(0, 0.5, 1)), tolerance = 1e-6)
  # The caller's variables hold what the model assigned and nothing else:
  # the run wrote nothing of its own (state, step size) into them.
  expect_identical(y0, c(99, 2))
  expect_identical(settings, c(1e-8, 0, 2, -0.1, 100))
  expect_identical(times, c(0, 0.75, 1, 2))
  expect_sound()
})
