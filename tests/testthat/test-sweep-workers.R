# Sweeps on background R sessions whose workers die or run out of time.
# These start worker processes, so they are left out on CRAN.

# y' = -k y with a tiny random term. The run with k = 3 ends its own R
# process, as a model that crashes R would, when `die` is set and it runs
# outside the session `main` (so never in the session of the tests).
killer <- function(t, y, p) {
  if (p$k == 3 && p$die && Sys.getpid() != p$main)
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  -p$k * y + stats::runif(1, 0, 1e-9)
}

sweep_killer <- function(die, ...) {
  dde_sweep(parms = data.frame(k = 1:6, main = Sys.getpid(), die = die),
            y = c(x = 1), times = 0:2, func = killer, .seed = 1, ...)
}

test_that("a worker that dies costs only its runs, which are made again once", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  ref <- sweep_killer(die = FALSE)

  future::plan(future::multisession, workers = 2)
  # Two chunks, runs 1-3 and 4-6: the first worker dies in run 3, after runs
  # 1 and 2. Each of the three is made again in a future of its own, and
  # only run 3 fails, having ended its second process too.
  res <- sw_warnings(sw_count_progress(sweep_killer(die = TRUE)))
  sw <- res$value$value
  expect_length(res$warnings, 2L)
  expect_match(res$warnings[1], paste0(
    "the R process running 3 runs \\(1, 2, 3\\) ended unexpectedly; they ",
    "were made again, each on its own, and 2 of 3 succeeded; the workers ",
    "of the plan were started anew"))
  expect_match(res$warnings[2], paste(
    "1 of 6 runs failed.*run 3: the R process running this run ended",
    "unexpectedly, also when the run was made again on its own \\(.+\\)"))
  runs <- sweep_runs(sw)
  expect_identical(runs$ok, c(TRUE, TRUE, FALSE, TRUE, TRUE, TRUE))
  expect_identical(res$value$updates, 6L)
  # The runs made again drew the same random numbers as at the first try.
  keep <- ref$run != 3
  expect_identical(sw$x, ref$x[keep])
  expect_identical(sw$run, ref$run[keep])

  # Without retries the runs that shared the dead worker are lost too.
  res <- sw_warnings(sweep_killer(die = TRUE, .retry = FALSE,
                                  .combine = FALSE))
  sl <- res$value
  expect_match(res$warnings[1], paste(
    "the R process running 3 runs \\(1, 2, 3\\) ended unexpectedly; the",
    "workers of the plan were started anew"))
  expect_match(res$warnings[2], "3 of 6 runs failed")
  expect_identical(sweep_runs(sl)$ok, rep(c(FALSE, TRUE), each = 3))
  for (i in 1:3) {
    expect_s3_class(sl[[i]], "dde_sweep_lost")
    expect_match(conditionMessage(sl[[i]]),
                 "^the R process running this run ended unexpectedly \\(")
  }
  expect_identical(unclass(sl)[4:6],
                   unclass(sweep_killer(die = FALSE, .combine = FALSE))[4:6])

  # The plan is the one that was set, with two live workers again.
  expect_s3_class(future::plan(), "multisession")
  expect_identical(as.integer(future::nbrOfWorkers()), 2L)
  sw_expect_two_workers()
})

test_that("the time limit holds on workers and is lifted there after each run", {
  skip_on_cran()
  skip_if_not_installed("future")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  # Two chunks: runs 1-2 and 3-4.
  expect_warning(
    sl <- dde_sweep(parms = data.frame(pause = c(0.15, 30, 0.15, 0.15)),
                    y = c(x = 1), times = c(0, 1), func = sw_pausing,
                    .timeout = 0.6, .combine = FALSE),
    "1 of 4 runs failed.*run 2: the run exceeded its time limit of 0.6 s")
  expect_identical(sweep_runs(sl)$ok, c(TRUE, FALSE, TRUE, TRUE))
  expect_s3_class(sl[[2]], "dde_sweep_timeout")
  # Neither worker is left with a limit: each keeps busy for longer.
  fs <- lapply(1:2, function(i) future::future({
    start <- proc.time()[["elapsed"]]
    while (proc.time()[["elapsed"]] - start < 0.8) NULL
    Sys.getpid()
  }))
  pids <- vapply(fs, future::value, 0)
  expect_length(unique(pids), 2L)
})
