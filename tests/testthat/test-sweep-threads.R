# Sweeps of compiled models on threads of this process: the same results,
# bit for bit, as dde() gives run by run and as the same sweep on one
# thread; each run's failure kept as dde() makes it; what needs R refused.

thread_cache <- tempfile("morvenal-thread-cache-")
thread_models <- new.env()
thread_model <- function(name, ...) {
  if (is.null(thread_models[[name]]))
    thread_models[[name]] <- dde_model(..., cache = thread_cache)
  thread_models[[name]]
}
mg_model <- function() thread_model("mg", "
    double lag = pastvalue(t - tau, 0);
    dydt[0] = beta * lag / (1 + pow(lag, n)) - gamma * y[0];
  ", parms = c("beta", "gamma", "n", "tau"))
threads_here <- function(k) min(k, parallel::detectCores())

# A result without its handle (two runs' handles differ, their rows not).
without_run <- function(x) {
  attr(x, "run") <- NULL
  x
}
expect_same_results <- function(a, b) {
  expect_identical(lapply(unclass(a), without_run),
                   lapply(unclass(b), without_run))
}

test_that("threads give what dde() gives, run by run, for every method", {
  skip_if_no_compiler()
  m <- mg_model()
  runs <- data.frame(beta = 0.2, gamma = 0.1, n = 10,
                     tau = c(3, 7.5, 11, 17, 20.25))
  for (method in c("dp5", "rk23", "dp853", "radau5", "rodas5p", "bdf")) {
    one_by_one <- lapply(seq_len(nrow(runs)), function(i)
      dde(c(x = 0.5), seq(0, 120, by = 0.5), m, as.list(runs[i, ]),
          history = 0.5, tol = 1e-7, method = method))
    sweep <- function(k, ...)
      dde_sweep(runs, y = c(x = 0.5), times = seq(0, 120, by = 0.5),
                func = m, history = 0.5, tol = 1e-7, method = method,
                threads = k, ...)
    many <- sweep(threads_here(4), .combine = FALSE)
    expect_same_results(many, one_by_one)
    expect_same_results(many, sweep(1, .combine = FALSE))
    # the combined table too, and the runs' table
    expect_identical(sweep(threads_here(3)), dde_sweep(
      runs, y = c(x = 0.5), times = seq(0, 120, by = 0.5), func = m,
      history = 0.5, tol = 1e-7, method = method), ignore_attr = "run")
  }
  # every result owns its run: interpolated and carried on as dde()'s
  many <- dde_sweep(runs, y = c(x = 0.5), times = seq(0, 120, by = 1),
                    func = m, history = 0.5, tol = 1e-7, threads = 2,
                    .combine = FALSE)
  alone <- dde(c(x = 0.5), seq(0, 120, by = 1), m, as.list(runs[4, ]),
               history = 0.5, tol = 1e-7)
  expect_identical(dde_interpolate(many[[4]], c(33.3, 99.1)),
                   dde_interpolate(alone, c(33.3, 99.1)))
  expect_identical(dde_continue(many[[4]], seq(120, 150, by = 1)),
                   dde_continue(alone, seq(120, 150, by = 1)),
                   ignore_attr = "run")
})

test_that("states, histories and parameters per run, and compiled switches", {
  skip_if_no_compiler()
  m <- mg_model()
  y <- matrix(c(0.5, 0.8, 1.1), ncol = 1, dimnames = list(NULL, "x"))
  hist <- list(0.5, 0.9, 1.2)
  p <- list(c(beta = 0.2, gamma = 0.1, n = 10, tau = 9),
            list(beta = 0.25, gamma = 0.1, n = 9, tau = 12),
            c(beta = 0.2, gamma = 0.12, n = 10, tau = 15))
  many <- dde_sweep(p, y = y, times = seq(0, 60, by = 1), func = m,
                    history = hist, threads = threads_here(3),
                    .combine = FALSE)
  one_by_one <- lapply(1:3, function(i)
    dde(y[i, ], seq(0, 60, by = 1), m, p[[i]], history = hist[[i]]))
  expect_same_results(many, one_by_one)

  ball <- thread_model("ball", "dydt[0] = y[1]; dydt[1] = -g;",
                       parms = c("g", "e"), switches = "value[0] = y[0];",
                       map = "if (n == 0) { y_new[0] = 0; y_new[1] = -e * y[1]; }")
  e <- data.frame(g = 9.81, e = c(0.8, 0.85, 0.9))
  many <- dde_sweep(e, y = c(h = 1, v = 0), times = seq(0, 2, by = 0.1),
                    func = ball, threads = 2, .combine = FALSE)
  for (i in 1:3)
    expect_identical(without_run(many[[i]]), without_run(dde(
      c(h = 1, v = 0), seq(0, 2, by = 0.1), ball, as.list(e[i, ]))))
  expect_length(diagnostics(many[[3]])$switch_times, 3)
})

test_that("a failing run fails as dde() fails it, and the others are kept", {
  skip_if_no_compiler()
  m <- mg_model()
  # a negative delay asks for the future, a derivative that is not finite
  # ends the third, and a lag that is not a number the fourth
  runs <- data.frame(beta = c(0.2, 0.2, Inf, 0.2), gamma = 0.1, n = 10,
                     tau = c(10, -1, 10, NA))
  expect_warning(many <- dde_sweep(runs, y = c(x = 0.5), times = 0:40,
                                   func = m, history = 0.5, threads = 2,
                                   .combine = FALSE),
                 "3 of 4 runs failed")
  expect_s3_class(many[[1]], "dde")
  for (i in 2:4) {
    alone <- tryCatch(dde(c(x = 0.5), 0:40, m, as.list(runs[i, ]),
                          history = 0.5), error = identity)
    expect_s3_class(many[[i]], class(alone)[1])
    expect_identical(conditionMessage(many[[i]]), conditionMessage(alone))
    expect_identical(without_run(many[[i]]$partial),
                     without_run(alone$partial))
  }
  expect_identical(sweep_runs(many)$ok, c(TRUE, FALSE, FALSE, FALSE))
})

test_that("a run that takes too long stops at .timeout, alone", {
  skip_if_no_compiler()
  skip_on_cran()
  m <- mg_model()
  res <- suppressWarnings(dde_sweep(
    data.frame(beta = 0.2, gamma = 0.1, n = 10, tau = 17),
    y = list(c(x = 0.5), c(x = 0.6)), times = c(0, 5e6), func = m,
    history = 0.5, tol = 1e-12, threads = 2,
    .timeout = 0.2, .combine = FALSE))
  for (r in res) expect_s3_class(r, "dde_sweep_timeout")
  expect_match(conditionMessage(res[[1]]), "time limit of 0.2 s")
  expect_false(is.null(res[[1]]$partial))
})

test_that("what needs R, or a number of threads out of range, is refused", {
  skip_if_no_compiler()
  m <- mg_model()
  p <- data.frame(beta = 0.2, gamma = 0.1, n = 10, tau = 17)
  r_model <- function(t, y, parms) -y
  cases <- list(
    list(args = list(func = r_model), msg = "compiled models (dde_model()) only"),
    list(args = list(func = m, history = function(t) 0.5),
         msg = "history (a function) needs R"),
    list(args = list(func = m, history = 0.5,
                     events = list(time = 5, func = function(t, y, parms) y)),
         msg = "events (applied by R) needs R"),
    list(args = list(func = m, history = 0.5, progress = TRUE),
         msg = "progress = TRUE needs R"),
    list(args = list(func = m, history = 0.5, threads = 0),
         msg = "must be a whole number from 1"),
    list(args = list(func = m, history = 0.5, threads = 1.5),
         msg = "must be a whole number from 1"),
    list(args = list(func = m, history = 0.5,
                     threads = parallel::detectCores() + 1),
         msg = "cores of this machine"))
  for (case in cases) {
    args <- c(list(parms = p, y = c(x = 0.5), times = 0:10), case$args)
    if (is.null(args$threads)) args$threads <- 1
    expect_error(do.call(dde_sweep, args), case$msg, fixed = TRUE)
  }
  ball_r <- thread_model("ball-r-map", "dydt[0] = y[1]; dydt[1] = -9.81;")
  expect_error(dde_sweep(p, y = c(h = 1, v = 0), times = 0:2, func = ball_r,
                         switchfunc = function(t, y, parms) y[1],
                         mapfunc = function(t, y, n, parms) -y, threads = 1),
               "switchfunc (an R function), mapfunc (an R function) need R",
               fixed = TRUE)
  expect_sound(next_run = TRUE)
})

test_that("an interrupt stops the threads and keeps the runs that finished", {
  skip_if_no_compiler()
  skip_on_cran()
  skip_on_os("windows")
  m <- mg_model()
  runs <- data.frame(beta = 0.2, gamma = 0.1, n = 10,
                     tau = seq(5, 20, length.out = 3000))
  skip_if_not_installed("callr")
  # a process of its own sends the interrupt, as Ctrl-C would, once the
  # sweep is well under way
  sender <- callr::r_bg(function(pid) {
    Sys.sleep(1.5)
    tools::pskill(pid, tools::SIGINT)
  }, list(Sys.getpid()))
  expect_message(
    got <- tryCatch(dde_sweep(runs, y = c(x = 0.5), times = c(0, 3000),
                              func = m, history = 0.5, tol = 1e-11,
                              threads = 2, .combine = FALSE),
                    interrupt = function(e) "interrupted"),
    "dde_sweep() was interrupted with", fixed = TRUE)
  sender$wait()
  expect_identical(got, "interrupted")
  kept <- dde_sweep_partial()
  ok <- sweep_runs(kept)$ok
  expect_true(any(ok) && !all(ok))
  i <- which(ok)[1]
  expect_identical(without_run(kept[[i]]), without_run(dde(
    c(x = 0.5), c(0, 3000), m, as.list(runs[i, ]), history = 0.5,
    tol = 1e-11)))
  expect_s3_class(kept[[which(!ok)[1]]], "dde_sweep_interrupted")
  expect_sound(next_run = TRUE)
})

test_that("a model without parameters sweeps its histories", {
  skip_if_no_compiler()
  m <- thread_model("decay", "dydt[0] = -pastvalue(t - 1, 0);")
  many <- dde_sweep(NULL, y = c(x = 1), times = seq(0, 5, by = 0.5), func = m,
                    history = list(1, 2, 3), threads = 2, .combine = FALSE)
  expect_length(many, 3)
  for (i in 1:3)
    expect_identical(without_run(many[[i]]), without_run(
      dde(c(x = 1), seq(0, 5, by = 0.5), m, history = i)))
})

test_that("a result of a sweep on threads keeps its own run, not the sweep's", {
  skip_if_no_compiler()
  m <- mg_model()
  runs <- data.frame(beta = 0.2, gamma = 0.1, n = 10,
                     tau = seq(5, 20, length.out = 500))
  many <- dde_sweep(runs, y = c(x = 0.5), times = c(0, 50), func = m,
                    history = 0.5, threads = 2, .combine = FALSE)
  one <- dde(c(x = 0.5), c(0, 50), m, as.list(runs[7, ]), history = 0.5)
  # saved, it costs what a result of dde() costs, whatever the sweep's size
  expect_lt(length(serialize(many[[7]], NULL)),
            2 * length(serialize(one, NULL)))
  expect_identical(dde_continue(many[[7]], c(50, 60)),
                   dde_continue(one, c(50, 60)), ignore_attr = "run")
})
