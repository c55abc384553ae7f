# dde()'s own argument checks, errors raised inside the model, and the
# package's soundness afterwards.

test_that("every bad argument is refused by dde() naming the argument", {
  f <- function(t, y) -y
  sw <- function(t, y) 1 - t
  mp <- function(t, y, n) y
  ok <- list(y = c(y = 1), times = c(0, 1), func = f)
  cases <- list(
    list(list(func = "f"), "‘func’ must be a function"),
    list(list(func = NULL), "‘func’ must be a function"),
    list(list(func = function(t) 1), "‘func’ must be in the form"),
    list(list(func = function(t, y, p, q) 1), "‘func’ must be in the form"),
    list(list(func = sum), "‘func’ must be in the form"),
    list(list(y = "a"), "‘y’ must be a numeric vector"),
    list(list(y = TRUE), "‘y’ must be a numeric vector"),
    list(list(y = list(1)), "‘y’ must be a numeric vector"),
    list(list(y = factor(1)), "‘y’ must be a numeric vector"),
    list(list(y = numeric(0)), "‘y’ must have at least one element"),
    list(list(y = c(1, NA)), "‘y’ must hold finite numbers"),
    list(list(y = NaN), "‘y’ must hold finite numbers"),
    list(list(y = Inf), "‘y’ must hold finite numbers"),
    list(list(times = "1"), "‘times’ must be a numeric vector"),
    list(list(times = NULL), "‘times’ must be a numeric vector"),
    list(list(times = c(0, NA, 1)), "‘times’ must not contain NA"),
    list(list(times = c(0, Inf)), "‘times’ must hold finite numbers"),
    list(list(times = c(1, 0)), "‘times’ must be increasing"),
    list(list(times = c(0, 2, 1)), "‘times’ must be increasing"),
    list(list(times = c(0, 1, 1)), "‘times’ must be increasing"),
    list(list(times = 0), "‘times’ must hold at least two times"),
    list(list(tol = 0), "‘tol’ must be a single positive number"),
    list(list(tol = -1e-6), "‘tol’ must be a single positive number"),
    list(list(tol = NA), "‘tol’ must be a single positive number"),
    list(list(tol = "1e-6"), "‘tol’ must be a single positive number"),
    list(list(tol = c(1e-6, 1e-7)), "‘tol’ must be a single positive number"),
    list(list(tol = Inf), "‘tol’ must be a single positive number"),
    list(list(dt = 0), "‘dt’ must be a single positive finite number"),
    list(list(dt = -0.1), "‘dt’ must be a single positive finite number"),
    list(list(dt = Inf), "‘dt’ must be a single positive finite number"),
    list(list(dt = NaN), "‘dt’ must be a single positive finite number"),
    list(list(dt = numeric(0)), "‘dt’ must be a single positive finite number"),
    list(list(hbsize = -1), "‘hbsize’ must be a single non-negative whole number"),
    list(list(hbsize = 10.5), "‘hbsize’ must be a single non-negative whole number"),
    list(list(hbsize = NA), "‘hbsize’ must be a single non-negative whole number"),
    list(list(hbsize = Inf), "‘hbsize’ must be a single non-negative whole number"),
    list(list(hbsize = 3e9), "‘hbsize’ must be a single non-negative whole number"),
    list(list(hbsize = "100"), "‘hbsize’ must be a single non-negative whole number"),
    list(list(switchfunc = 1, mapfunc = mp), "‘switchfunc’ must be NULL or a function"),
    list(list(switchfunc = sw), "‘mapfunc’ is missing"),
    list(list(switchfunc = sw, mapfunc = "m"), "‘mapfunc’ must be NULL or a function"),
    list(list(switchfunc = function(t) 1, mapfunc = mp), "‘switchfunc’ must be in the form"),
    list(list(switchfunc = sw, mapfunc = function(t, y) y), "‘mapfunc’ must be in the form"),
    list(list(history = c(1, 2)), "‘history’ must have one value per state variable"),
    list(list(history = "a"), "‘history’ must be NULL, a numeric vector"),
    list(list(history = NA_real_), "‘history’ must hold finite numbers"),
    list(list(history = function(t) c(1, 2)), "‘history’ must return a numeric vector of length 1"),
    list(list(history = function(t) "a"), "‘history’ must return a numeric vector"),
    list(list(history = function(t) stop("no past")), "‘history’ failed at the start time t = 0: no past"),
    list(list(history = structure(function(t) 1, gradient = 0)), "attr(history, \"gradient\") must be a function")
  )
  for (case in cases) {
    args <- modifyList(ok, case[[1]], keep.null = TRUE)
    expect_error(do.call(dde, args), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  expect_error(dde(times = c(0, 1), func = f), "‘y’ is missing", fixed = TRUE)
  expect_error(dde(1, func = f), "‘times’ is missing", fixed = TRUE)
  expect_error(dde(1, c(0, 1)), "‘func’ is missing", fixed = TRUE)
  # the checks come before any evaluation of the model
  called <- FALSE
  expect_error(dde(1, c(0, 1), function(t, y) { called <<- TRUE; -y },
                   tol = -1), "‘tol’")
  expect_false(called)
  expect_sound(next_run = TRUE)
})

test_that("hbsize 0 keeps no history, so lags after the start fail", {
  f <- function(t, y) -y
  expect_s3_class(dde(1, c(0, 1), f, hbsize = 0), "dde")
  expect_error(dde(1, c(0, 1), function(t, y) -pastvalue(t / 2), hbsize = 0),
               "no history buffer")
  expect_sound(next_run = TRUE)
})

test_that("an error inside the model reaches the user with its own message", {
  boom <- function(t, y) stop("the model broke at t = ", t)
  expect_error(dde(1, c(0, 1), boom), "the model broke at t = 0",
               fixed = TRUE)
  expect_sound(next_run = TRUE)
  late <- function(t, y) { if (t > 0.5) stop("late failure"); -y }
  expect_error(dde(1, c(0, 1), late), "late failure", fixed = TRUE)
  expect_sound(next_run = TRUE)
  sw <- function(t, y) { if (t > 0.3) stop("switch failure"); 1 }
  expect_error(dde(1, c(0, 1), function(t, y) -y, switchfunc = sw,
                   mapfunc = function(t, y, n) y), "switch failure",
               fixed = TRUE)
  expect_sound(next_run = TRUE)
  mp <- function(t, y, n) stop("map failure in switch ", n)
  expect_error(dde(1, c(0, 1), function(t, y) -y,
                   switchfunc = function(t, y) 0.5 - t, mapfunc = mp),
               "map failure in switch 1", fixed = TRUE)
  expect_sound(next_run = TRUE)
  # a warning in the model is a warning, and the run completes
  warned <- FALSE
  expect_warning(r <- dde(1, c(0, 1), function(t, y) {
    if (!warned) { warned <<- TRUE; warning("just so") }
    -y
  }), "just so")
  expect_equal(r$y[2], exp(-1), tolerance = 1e-6)
})

test_that("wrong model results are refused with the solver's message", {
  expect_error(dde(1, c(0, 1), function(t, y) 1L),
               "should return numeric vector or list")
  expect_error(dde(c(1, 2), c(0, 1), function(t, y) 1),
               "does not match that of initial y values")
  expect_error(dde(1, c(0, 1), function(t, y) -y,
                   switchfunc = function(t, y) "x",
                   mapfunc = function(t, y, n) y),
               "should return numeric vector or list")
  expect_sound(next_run = TRUE)
})

test_that("dde() inside a model is refused and the outer run survives it", {
  inner <- NULL
  f <- function(t, y) {
    if (is.null(inner))
      inner <<- tryCatch(dde(1, c(0, 1), function(t, y) -y),
                         error = conditionMessage)
    -pastvalue(t - 1)
  }
  r <- dde(c(y = 1), seq(0, 2, by = 0.5), f, history = 1)
  expect_match(inner, "cannot be called while another dde() run is in progress",
               fixed = TRUE)
  # the refused inner call did not disturb the outer run's history
  expect_equal(r$y, c(1, 0.5, 0, -0.375, -0.5), tolerance = 1e-6)
  expect_sound(next_run = TRUE)
})

test_that("an interrupted run leaves the package usable", {
  # an interrupt condition, as Ctrl-C gives, unwinds through the solver
  interrupt <- structure(class = c("interrupt", "condition"),
                         list(message = "interrupted", call = NULL))
  f <- function(t, y) {
    if (t > 0.5) signalCondition(interrupt)
    -pastvalue(t - 1)
  }
  res <- tryCatch(dde(1, c(0, 1), f, history = 1),
                  interrupt = function(e) "caught")
  expect_identical(res, "caught")
  expect_sound(next_run = TRUE)
})
