# The entry point: argument checks, probes, naming, and what is left behind.

decay <- function(t, y) -y

test_that("argument checks raise their messages in order", {
  f1 <- function(t) 0
  f4 <- function(t, y, p, q) 0
  cases <- list(
    list(args = list(gradFunc = 1), msg = "‘gradFunc’ must be a function"),
    # env is checked before yinit is looked at
    list(args = list(env = list(), yinit = "a"),
         msg = "‘env’ should be an environment"),
    list(args = list(yinit = "a"), msg = "‘yinit’ should be a numeric vector"),
    list(args = list(yinit = factor("a")),
         msg = "‘yinit’ should be a numeric vector"),
    list(args = list(settings = "a"),
         msg = "‘settings’ should be a numeric vector"),
    list(args = list(times = "a"),
         msg = "‘times’ should be a numeric vector or NULL"),
    list(args = list(gradFunc = f1),
         msg = "‘gradFunc’ must be in the form func(y,t) or func(y,t,parms)"),
    list(args = list(gradFunc = f4),
         msg = "‘gradFunc’ must be in the form func(y,t) or func(y,t,parms)"),
    list(args = list(gradFunc = sum),
         msg = "‘gradFunc’ must be in the form func(y,t) or func(y,t,parms)")
  )
  for (case in cases) {
    args <- modifyList(list(gradFunc = decay), case$args)
    expect_error(do.call(sdde, args), case$msg, fixed = TRUE)
    expect_sound()
  }
})

test_that("settings that would hang the run or break the conversions are refused", {
  cases <- list(
    list(s = c(1e-8, 0, 1, 0.1), msg = "‘settings’ should have at least 5"),
    list(s = numeric(0), msg = "‘settings’ should have at least 5"),
    list(s = c(1e-8, NA, 1, 0.1, 10), msg = "start time"),
    list(s = c(1e-8, -Inf, 1, 0.1, 10), msg = "start time"),
    list(s = c(1e-8, 0, Inf, 0.1, 10), msg = "end time"),
    list(s = c(1e-8, 0, NaN, 0.1, 10), msg = "end time"),
    list(s = c(1e-8, 0, 1, 0, 10), msg = "initial step size"),
    list(s = c(1e-8, 0, 1, -0.1, 10), msg = "initial step size"),
    list(s = c(1e-8, 0, 1, Inf, 10), msg = "initial step size"),
    list(s = c(1e-8, 0, 1, NA, 10), msg = "initial step size"),
    list(s = c(1e-8, 0, 1, 0.1, NaN), msg = "history size"),
    list(s = c(1e-8, 0, 1, 0.1, 3e9), msg = "history size"),
    list(s = c(1e-8, 0, 1, 0.1, -3e9), msg = "history size"),
    # a negative size in range keeps its meaning: no ring can be made
    list(s = c(1e-8, 0, 1, 0.1, -5), msg = "History buffer too long")
  )
  for (case in cases) {
    expect_error(sdde(decay, settings = case$s), case$msg, fixed = TRUE)
    expect_sound()
  }
  # within range, fractions are truncated toward zero
  r <- sdde(decay, settings = c(1e-8, 0, 1, 0.1, 10.9), times = c(0, 1))
  expect_equal(r$y1[2], exp(-1), tolerance = 1e-6)
  expect_identical(lowlevel_state()$hbsize, 10L)
  sdde(decay, settings = c(1e-8, 0, 1, 0.1, -0.5), times = c(0, 1))
  expect_identical(lowlevel_state()$hbsize, 0L)
})

test_that("a step too small to move the start time is refused, not repeated for ever", {
  # Past 1e20 a step of 1 (or the cap of 100 such steps) is lost in the
  # rounding of t, so the driver would take zero-length steps without end.
  on.exit(setTimeLimit(elapsed = Inf))
  bounded <- function(settings) {
    setTimeLimit(elapsed = 20, transient = TRUE)
    # A constant solution: every step passes the error test, so only the
    # rounding of t could hold the run back.
    out <- sdde(function(t, y) 0 * y, settings = settings)
    setTimeLimit(elapsed = Inf)
    out
  }
  refused <- list(c(1e-6, 1e20, 1e20 + 1e6, 1, 10),
                  c(1e-6, -1e20, 0, 1, 10),
                  c(1e-6, 1, 2, 1e-300, 10))
  for (s in refused) {
    expect_error(bounded(s), "too small to advance from the start time",
                 fixed = TRUE)
    expect_sound()
  }
  # A step that rounding keeps once grown, and a run without steps, are not
  # refused.
  out <- bounded(c(1e-6, 1e17, 1e17 + 2000, 1, 10))
  expect_identical(names(out), c("time", "y1"))
  expect_gt(last_run()$accepted, 0L)
  expect_identical(lowlevel_state()$t_now, 1e17 + 2000)
  expect_error(bounded(c(1e-6, 1e20, 1e20, 1, 10)), NA)
  expect_sound()
})

test_that("probes refuse malformed model results with their messages", {
  v <- function(x) function(t, y) x
  cases <- list(
    list(g = v("a"), msg = "func return error: should return numeric vector or list. (got type \"16\")\n"),
    list(g = v(1L), msg = "func return error: should return numeric vector or list. (got type \"13\")\n"),
    list(g = v(c(1, 2)), msg = "func return error: length of vector (2) does not match that of initial y values (1)\n"),
    list(g = v(list()), msg = "func return error: returned list should have length one or two\n"),
    list(g = v(list(1, 2, 3)), msg = "func return error: returned list should have length one or two\n"),
    list(g = v(list("a")), msg = "func return error: first element of list should be numeric. (got type \"16\")\n"),
    list(g = v(list(1, "x")), msg = "func return error: second element of list should be numeric or NULL. (got type \"16\")\n"),
    list(g = v(list(c(1, 2))), msg = "func return error: length of first element vector (2) does not match that of initial y values (1)\n"),
    list(g = decay, s = v("a"), m = function(t, y, n) y,
         msg = "func return error: should return numeric vector or list. (got type \"16\")\n"),
    list(g = decay, s = v(c(1, 1, 1)),
         msg = "mapFunc is missing, but switchFunc was supplied. both must be defined, or both null"),
    list(g = decay, s = v(1), m = function(t, y, n) "a",
         msg = "mapFunc return error: should return numeric vector. (got type \"16\")\n"),
    list(g = decay, s = v(1), m = function(t, y, n) c(1, 2),
         msg = "mapFunc return error: should return vector of length 1 \n")
  )
  for (case in cases) {
    expect_error(sdde(case[["g"]], case[["s"]], case[["m"]]), case$msg,
                 fixed = TRUE)
    expect_sound()
  }
  # without switches the map function is never probed, whatever it is
  expect_silent(sdde(decay, NULL, "not a function", times = 0))
})

test_that("columns are named from yinit, the extra values, or by position", {
  r <- sdde(function(t, y) list(-y, sum(y)), yinit = c(a = 1, b = 2),
            times = c(0, 1))
  expect_identical(names(r), c("time", "a", "b", "extra1"))
  expect_equal(r$extra1[1], 3)
  r <- sdde(function(t, y) list(-y, c(p = 1, q = y[[1]])), yinit = c(1, 2, 3),
            times = 0)
  expect_identical(names(r), c("time", "y1", "y2", "y3", "p", "q"))
  r <- sdde(function(t, y) list(-y, NULL), yinit = c(x = 1), times = 0)
  expect_identical(names(r), c("time", "x"))
  # names that R would mangle stand as they are
  r <- sdde(function(t, y) list(-y, c(`a b` = 1)), yinit = c(`1st` = 1),
            times = 0)
  expect_identical(names(r), c("time", "1st", "a b"))
  # no output times: all columns, no rows
  r <- sdde(decay, yinit = c(u = 1, v = 2), times = NULL)
  expect_identical(names(r), c("time", "u", "v"))
  expect_true(all(lengths(r) == 0))
  expect_identical(names(attributes(r)), "names")
})

test_that("probes run in order at the start time with the initial state", {
  calls <- list()
  rec <- function(what, ...) calls[[length(calls) + 1]] <<- list(what, ...)
  g <- function(t, y, p) { rec("grad", t, y, p); -y }
  s <- function(t, y, p) { rec("switch", t, y, p); c(1, 1) }
  m <- function(t, y, n, p) { rec("map", t, y, n, p); y }
  # t0 = t_end: nothing is integrated, so only probes and set-up calls occur
  sdde(g, s, m, yinit = c(a = 1, b = 2), parms = "P",
       settings = c(1e-8, 2, 2, 0.1, 10), times = 2)
  expect_identical(calls[[1]], list("grad", 2, c(a = 1, b = 2), "P"))
  expect_identical(calls[[2]], list("switch", 2, c(1, 2), "P"))
  expect_identical(calls[[3]], list("map", 2, c(1, 2), 1, "P"))
  expect_identical(calls[[4]], list("map", 2, c(1, 2), 2, "P"))
  # then the driver: switches at t0, the start gradient
  expect_identical(vapply(calls, `[[`, "", 1)[5:6], c("switch", "grad"))
  # two formals: parms is not passed
  seen <- NULL
  sdde(function(t, y) { seen <<- nargs(); -y }, parms = "P", times = 0)
  expect_identical(seen, 2L)
})

test_that("integer and logical vectors are read as numbers", {
  ref <- sdde(decay, yinit = 1, times = c(0, 1, 2),
              settings = c(1e-6, 0, 2, 1, 100))
  expect_identical(sdde(decay, yinit = 1L, times = 0:2,
                        settings = c(1e-6, 0, 2, 1, 100)), ref)
  expect_identical(sdde(decay, yinit = TRUE, times = c(0L, 1L, 2L),
                        settings = c(1e-6, 0L, 2L, 1L, 100L)), ref)
})

test_that("the probe flag and the table are cleared when errors end a run", {
  in_probe <- function(t, y) stop("model failed while probed")
  expect_error(sdde(in_probe), "model failed while probed")
  expect_sound()
  late <- function(t, y) { if (t > 0.5) stop("late failure"); -y }
  expect_error(sdde(late, times = seq(0, 1, 0.1)), "late failure")
  expect_sound()
  in_switch <- function(t, y) { if (t > 0.5) stop("switch failure"); 1 }
  expect_error(sdde(decay, in_switch, function(t, y, n) y), "switch failure")
  expect_sound()
  # the next run is right
  r <- sdde(decay, times = c(0, 1))
  expect_equal(r$y1[2], exp(-1), tolerance = 1e-6)
  expect_sound()
})

test_that("model results that change shape during the run are refused", {
  after <- function(bad) function(t, y) if (t > 0.3) bad else -y
  cases <- list(
    list(g = after(c(1, 2)), msg = "func return error: length of vector (2) does not match that of initial y values (1)"),
    list(g = after(numeric(0)), msg = "func return error: length of vector (0)"),
    list(g = after("a"), msg = "should return numeric vector or list. (got type \"16\")"),
    list(g = after(list(1)), msg = "should return a numeric vector, as it did at the start time"),
    list(g = function(t, y) if (t > 0.3) -y else list(-y, 1),
         msg = "should return a list, as it did at the start time"),
    list(g = function(t, y) if (t > 0.3) list(-y) else list(-y, 1),
         msg = "length of second element vector (0) does not match the number of extra values (1)"),
    list(g = function(t, y) if (t > 0.3) list(-y, c(1, 2)) else list(-y, 1),
         msg = "length of second element vector (2)"),
    list(g = function(t, y) if (t > 0.3) list(c(1, 2), 1) else list(-y, 1),
         msg = "length of first element vector (2)"),
    list(g = decay, s = function(t, y) if (t > 0.3) c(1, 1) else 1,
         m = function(t, y, n) y,
         msg = "switchFunc return error: length of vector (2) does not match the number of switches (1)"),
    list(g = decay, s = function(t, y) if (t > 0.3) "x" else 1,
         m = function(t, y, n) y, msg = "(got type \"16\")"),
    list(g = decay, s = function(t, y) 0.5 - t,
         m = function(t, y, n) if (t > 0) numeric(0) else y,
         msg = "mapFunc return error: should return vector of length 1 \n"),
    list(g = decay, s = function(t, y) 0.5 - t,
         m = function(t, y, n) if (t > 0) 1L else y,
         msg = "mapFunc return error: should return numeric vector. (got type \"13\")")
  )
  for (case in cases) {
    expect_error(sdde(case[["g"]], case[["s"]], case[["m"]], times = c(0, 1)),
                 case$msg,
                 fixed = TRUE)
    expect_sound()
  }
})

test_that("a nested run is refused and leaves the outer run intact", {
  inner_error <- NULL
  nested <- function(t, y) {
    if (is.null(inner_error))
      inner_error <<- tryCatch(sdde(decay, times = 0), error = conditionMessage)
    -y
  }
  r <- sdde(nested, yinit = c(a = 2), times = c(0, 0.5, 1))
  expect_match(inner_error, "cannot be called while a run is in progress")
  expect_identical(r, sdde(decay, yinit = c(a = 2), times = c(0, 0.5, 1)))
  expect_sound()
})

test_that("accessors answer with the initial state while probing", {
  seen <- NULL
  g <- function(t, y) {
    if (is.null(seen))
      seen <<- list(value = past_value(-5), gradient = past_gradient("x", 3))
    -y
  }
  sdde(g, yinit = c(a = 4), settings = c(1e-8, 0, 0, 0.1, 10))
  expect_identical(seen, list(value = c(a = 4), gradient = c(a = 4)))
})

test_that("the entry point is found by name and by its registered symbol", {
  sym <- getNativeSymbolInfo("startDDE", "morvenal")
  r1 <- .Call(sym, decay, NULL, NULL, globalenv(), 1, NULL,
              c(1e-8, 0, 1, 0.1, 10), c(0, 1))
  r2 <- .Call("startDDE", decay, NULL, NULL, globalenv(), 1, NULL,
              c(1e-8, 0, 1, 0.1, 10), c(0, 1), PACKAGE = "morvenal")
  expect_identical(r1, r2)
})

test_that("runs of different sizes follow each other; counters keep counting", {
  before <- lowlevel_state()
  r1 <- sdde(decay, yinit = 1, times = c(0, 1))
  n1 <- last_run()
  r3 <- sdde(decay, yinit = c(1, 2, 3), times = c(0, 1))
  n3 <- last_run()
  r1b <- sdde(decay, yinit = 1, times = c(0, 1))
  expect_identical(r1b, r1)
  expect_equal(r3$y3[2], 3 * exp(-1), tolerance = 1e-6)
  after <- lowlevel_state()
  expect_identical(after$accepted - before$accepted,
                   2L * n1$accepted + n3$accepted)
  expect_identical(after$rejected - before$rejected,
                   2L * n1$rejected + n3$rejected)
  # the step size left by the driver, not the one given
  expect_false(isTRUE(all.equal(after$dt, 0.1)))
})

test_that("solver errors pass their text literally; info warns", {
  expect_error(.Call("test_qxjerror", "100% sure %d %s", PACKAGE = "morvenal"),
               "100% sure %d %s", fixed = TRUE)
  expect_warning(.Call("test_info", "text", 42L, PACKAGE = "morvenal"),
                 "info: text and 42", fixed = TRUE)
})

test_that("parms reaches every model function as the object itself", {
  e <- new.env()
  objects <- list(quote(a + b), as.name("zz"), expression(1 + 1), e, NULL,
                  list(k = 1), function(x) x)
  for (p in objects) {
    seen <- list()
    keep <- function(x) seen[[length(seen) + 1]] <<- x
    g <- function(t, y, parms) { keep(parms); -y }
    s <- function(t, y, parms) { keep(parms); 0.5 - t }
    m <- function(t, y, n, parms) { keep(parms); y }
    r <- sdde(g, s, m, parms = p, times = c(0, 1))
    expect_true(all(vapply(seen, identical, TRUE, p)))
    expect_equal(r$y1[length(r$y1)], exp(-1), tolerance = 1e-6)
  }
})

test_that("a sixth element of settings chooses the method", {
  f <- function(t, y) -y
  five <- sdde(f, settings = c(1e-8, 0, 1, 0.1, 100), times = c(0, 1))
  zero <- sdde(f, settings = c(1e-8, 0, 1, 0.1, 100, 0), times = c(0, 1))
  expect_identical(zero, five)
  for (code in 1:2) {
    r <- sdde(f, settings = c(1e-10, 0, 1, 0.1, 100, code), times = c(0, 1))
    expect_equal(r$y1[2], exp(-1), tolerance = 1e-10)
  }
  expect_error(sdde(f, settings = c(1e-8, 0, 1, 0.1, 100, 7)),
               "element 6 chooses the method and must be 0 (rk23), 1 (dp5) or 2 (dp853)",
               fixed = TRUE)
  expect_sound()
})
