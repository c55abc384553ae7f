# Parameter sweeps: the same model solved for many parameter sets and/or
# initial states. A compiled model's runs may go to threads of this
# process (sweep-threads.R); otherwise runs go to the R processes of the
# user's future::plan(), and without the future package they are made one
# after the other in this process.

# Remembers, for the session, that the sequential fallback was announced.
.sweep <- new.env(parent = emptyenv())
.sweep$told <- FALSE

#' Solve one model for many parameter sets or initial states
#'
#' Runs [dde()] once per parameter set and/or initial state and gathers the
#' results. The runs are independent, so they are spread over R processes
#' as futures ([future::future()]), in chunks: where they run is decided by
#' the [future::plan()] in force, not by morvenal. `plan(sequential)` (the
#' default) runs them one after the other in this session,
#' `plan(multisession, workers = 4)` or `plan(mirai_multisession, workers =
#' 4)` (package future.mirai) on four background R sessions of this
#' machine, and mirai daemons, `plan(cluster)` or future.batchtools'
#' plans on other machines (see "Beyond one machine"). Each worker needs
#' morvenal installed. Without the future package the runs are made one
#' after the other in this session, and a message says so once per session.
#' A compiled model ([dde_model()]) can instead be solved on threads of this
#' session, `threads = k`: several times faster than as many processes (see
#' "Threads").
#'
#' The arguments that all runs share (`times`, `func`, `method`, `tol` and
#' the other settings) are checked once, before any run, with the messages
#' [dde()] gives: a bad one stops the sweep instead of failing every run.
#'
#' @section Runs:
#' `parms` and `y` each give either one value for every run or one value per
#' run; the number of runs is the longer of the two, and a one-value input
#' is recycled. To cross two parameters, build the rows with
#' [expand.grid()]. A `history` (see [dde()]) in `...` is shared by all the
#' runs, unless it is a list: then it holds one history per run (or one for
#' all), for example `history = inits` with `y = inits` to start every run
#' from a constant past equal to its initial state.
#'
#' `events`, where [dde()] takes them, work the same way: one events list
#' for all runs (`list(time = , func = )` or `list(data = )`; a list with
#' any of the names `time`, `func` and `data` is taken as one), or an
#' unnamed list of them with one per run (or one for all; `NULL` for a run
#' without events).
#'
#' A run that fails does not stop the sweep: its error is kept (see
#' [sweep_runs()]), the other runs are returned, and one warning at the end
#' lists the failed runs.
#'
#' @section Time limits and lost workers:
#' With a finite `.timeout`, each run may take at most that many seconds
#' (elapsed time, measured where it runs); a run that takes longer is
#' stopped and ends as a failed run whose error says it exceeded the limit.
#' The limit is set with [setTimeLimit()] around each run and lifted after
#' it, also when the runs are made in this session (`plan(sequential)`, or
#' no future package); since R cannot tell which limit was in force before,
#' an elapsed or CPU time limit that the session had set for itself is lifted
#' too. R checks the limit while it evaluates R code, such as the model
#' functions: a run busy in compiled code is stopped when it next calls
#' back into R.
#'
#' On mirai plans (`mirai_multisession`, `mirai_cluster`) the session holds
#' the daemons to the limit as well, for a daemon that does not answer at
#' all (a process stopped, a machine gone quiet, a run held in compiled
#' code): a chunk of k runs that has not come back within
#' `1.1 * k * .timeout + 2` seconds of being sent is given up and its future
#' cancelled. A run sent on its own then fails with an error of class
#' `"dde_sweep_timeout"`, as one stopped on its worker does, and the sweep
#' goes on; the runs of a longer chunk are first made again, each on its
#' own (with `.retry = TRUE`), and a warning says so. mirai sends nothing
#' more to a daemon that holds a task: the daemons of `mirai_multisession`
#' are started anew once the runs on the others have finished, as after a
#' worker died, while with daemons that the user started the sweep goes on
#' with the others, and once none is free the runs left fail at once with
#' an error of class `"dde_sweep_no_daemon"`. The other plans leave it to the
#' workers: their futures cannot be given up without waiting on the worker
#' (measured with a worker stopped by a signal: the cancellation of a
#' future.callr future waits for it, and on multicore and multisession the
#' next future waits for its place), and future.batchtools' jobs may wait
#' in the scheduler's queue for any time.
#' There, an interrupt ends the wait.
#'
#' An interrupt (Ctrl-C) stops the sweep and keeps the runs that had
#' finished: [dde_sweep_partial()] returns them, and a message says so.
#' The futures still running are cancelled.
#'
#' A worker process that ends while it holds runs (killed from outside, out
#' of memory, or crashed by the model itself) costs only those runs: the
#' other runs are kept, and the lost ones fail with an error saying that the
#' R process running them ended unexpectedly. With `.retry = TRUE` (the
#' default) each lost run is first made once more, on its own, so that the
#' runs that merely shared a chunk with the culprit are recovered and only a
#' run that ends its process again fails. A warning lists the runs whose
#' process ended. The workers of multisession, cluster and
#' `mirai_multisession` plans are then started anew by setting the same plan
#' again (once the runs still going on the other workers have finished);
#' the plan stays as it was, and later sweeps and futures work as before.
#' The plans of future.callr and future.batchtools start a process for
#' each chunk and lose nothing more. Workers that `dde_sweep()` cannot start
#' stay dead: the nodes of a cluster object made by the user
#' (`plan(cluster, workers = cl)`), where runs sent to a dead one fail, and
#' mirai daemons that the user started (`plan(mirai_cluster)`), which mirai
#' does not start again: the runs go to the daemons left, and once none is
#' connected the runs left fail at once with an error of class
#' `"dde_sweep_no_daemon"`. A sweep started with no daemon connected stops
#' at once with that error, instead of waiting for a daemon: measured,
#' 2 ms once mirai has noticed the daemons' end, 30 to 45 ms for a sweep of
#' 64 runs started right after they were killed. Under `plan(sequential)` the
#' runs are made in this session, which a model that ends its own process
#' ends too.
#'
#' @section Beyond one machine:
#' Every machine needs R and morvenal; the model and the objects it uses
#' travel with the runs.
#' * mirai daemons (packages mirai and future.mirai) dial in over TCP to a
#'   port that this session listens on, from wherever they run. Started
#'   over SSH from here, one on each machine:
#'   ```
#'   mirai::daemons(n = 2, url = mirai::host_url(port = 5555),
#'                  remote = mirai::ssh_config(c("ssh://node1", "ssh://node2")))
#'   future::plan(future.mirai::mirai_cluster)
#'   ```
#'   or started on each machine by hand or by a job script, with
#'   `Rscript -e 'mirai::daemon("tcp://head:5555")'`, after
#'   `mirai::daemons(url = "tcp://head:5555")` here (`head` being this
#'   machine's address). Daemons may join at any time; one that dies is not
#'   started again (see "Time limits and lost workers"): start new ones
#'   with `mirai::launch_remote()` or by hand.
#' * `plan(cluster, workers = c("node1", "node2"))` starts R over SSH on the
#'   machines named, and `dde_sweep()` starts them again when one dies.
#'   future (1.40 and later) garbage-collects a cluster worker after every
#'   future, some 0.4 s each here: `plan(cluster, workers = ..., gc = FALSE)`
#'   makes it as fast as multisession.
#' * future.batchtools submits each chunk as a job to a scheduler (Slurm,
#'   SGE, LSF, ...), for example
#'   `plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl")`.
#'   Each job starts R anew (0.1 to 0.2 s here, plus the wait in the queue),
#'   so keep the chunks few and long: the default, one chunk per worker.
#'
#' @section Choosing a plan:
#' A sweep costs some tens of milliseconds to start its chunks and then
#' about 1 ms per run on the fast plans. Measured (`bench/sweep.R`, figures
#' vary by some 20% between runs on a shared machine): 64 runs of 1.5 ms
#' each on 4 workers already running, the time beyond a quarter of the
#' sequential time, per run:
#'
#' | plan | per run | one run per future (`.scheduling = Inf`) |
#' |---|---|---|
#' | multisession, `options(socketOptions = "no-delay")` | 0.8 ms | 5 ms |
#' | multisession, default sockets | 1.7 ms | 16 ms |
#' | `mirai_multisession`, or mirai daemons over TCP | 0.6 to 0.8 ms | 5.5 ms |
#' | cluster with `gc = FALSE` | 0.7 ms | 5.5 ms |
#' | cluster (default `gc = TRUE`) | 24 ms | 370 ms |
#' | future.callr | 9 ms | 110 ms |
#' | future.batchtools, `batchtools_multicore` | 11 ms | 170 ms |
#'
#' For many short runs, keep the default chunks and use multisession with
#' "no-delay" sockets (set the option before `plan()`) or mirai; callr and
#' batchtools start R for every chunk and suit long runs.
#'
#' Workers pay off once the sweep takes some 0.3 s or more in sequence;
#' below that, `plan(sequential)` is as fast. Measured on multisession and
#' `mirai_multisession`, the speed-up over `plan(sequential)` was 0.7 to
#' 1.2 for 40 runs of 2 ms on 2, 4 or 8 workers; for 40 runs of 8 ms, 1.4
#' to 1.6 on 4 workers and 2.2 to 2.3 on 8; for runs of 70 to 90 ms, 2.1 to
#' 2.7 on 4 and 3.0 to 4.1 on 8 (40 runs), 4.7 to 6.3 on 8 (160 runs).
#'
#' @section Threads:
#' `threads = k` solves the runs of a compiled model ([dde_model()], or a
#' package's compiled model) on `k` threads of this R process, without
#' worker processes and without the future package. R's own thread sets
#' every run up, with the checks [dde()] makes, and turns every run that
#' is back into its result, while the `k` threads drive the runs in
#' between. The results are those of [dde()] run by run, bit for bit, for
#' every `k`: rows, columns, diagnostics, and for a failed run its error
#' and partial rows. Each result keeps its own run, so [dde_interpolate()],
#' [as.function()][as.function.dde] and [dde_continue()] answer for it as
#' for a result of [dde()]. `.timeout` holds for each run; `.seed`,
#' `.scheduling` and `.retry` do not apply (no R code runs, and no process
#' can be lost).
#'
#' Nothing may need R while a run goes on, since R runs on one thread: the
#' model and its switches and map are compiled (`switches` and `map` of
#' [dde_model()]), the history is numbers (one vector for all runs, or a
#' list with one per run), and there are no `events`, no `jacfunc` and no
#' `progress = TRUE`. A sweep that needs any of these is refused before
#' any run, with an error naming what needs R: leave out `threads` to make
#' it on a future plan. `k` is at most the number of cores.
#'
#' Measured (`bench/threads.R`, on 15 cores shared with other work):
#' 10,000 runs of a compiled Mackey–Glass model (tau drawn in \[5, 20\], t
#' in \[0, 200\], tol 1e-6, some 80 microseconds of solving each) with
#' output at every time unit, combined into one data frame of 2,010,000
#' rows; on processes, the same sweep without `threads` on `k` workers
#' already running:
#'
#' | cores | `threads = k` | speed-up | `mirai_multisession` | multisession, "no-delay" sockets | processes / threads |
#' |---|---|---|---|---|---|
#' | 1 | 0.92 s | 1 | 1.9 s (`plan(sequential)`) | | 2.0 |
#' | 2 | 0.51 s | 1.8 | 1.6 s | 1.5 s | 2.9 to 3.1 |
#' | 4 | 0.30 s | 3.0 | 1.05 s | 0.95 s | 3.1 to 3.5 |
#' | 8 | 0.19 s | 4.8 | 0.76 s | 0.75 s | 3.9 |
#' | 15 | 0.16 s | 5.7 | | | |
#'
#' Here the rows are combined on R's thread after the runs, some 7
#' microseconds per run. With the final states only (`times = c(0, 200)`,
#' `.combine = FALSE`) 8 threads took 0.13 to 0.14 s, 5.8 to 6.3 times one
#' thread's time in four runs of the benchmark, and what the sweep itself
#' costs beside the solving came to 2.3 to 3.2 microseconds per run,
#' against 0.6 to 0.95 ms per run on workers (see "Choosing
#' a plan"). On one machine, threads beat processes in every sweep of a
#' compiled model measured, on 2, 4 and 8 cores: by 2.6 to 3.6 times for
#' 100 to 10,000 runs of 0.1 ms, and by 1.1 to 2.2 times for 100 or 1000
#' runs of 0.9 ms, where both spend most of their time solving. Processes
#' are the way for models written in R, and for more cores than one
#' machine has.
#'
#' Past one machine, use both: a plan with a worker on each machine (mirai
#' daemons, `plan(cluster)`, future.batchtools jobs given several cores;
#' see "Beyond one machine"), and on each worker a sweep of a share of the
#' runs on threads of its own cores. The model travels with the future; a
#' machine that has not built it yet builds it from its code (it needs a
#' compiler). For example, with two workers:
#' ```
#' shares <- split(seq_len(nrow(runs)), rep(1:2, length.out = nrow(runs)))
#' fs <- lapply(shares, function(i) future::future(
#'   morvenal::dde_sweep(runs[i, ], y = c(x = 0.5), times = times,
#'                       func = model, history = 0.5,
#'                       threads = parallel::detectCores()),
#'   seed = NULL))
#' parts <- lapply(fs, future::value)  # a data frame per share; `run`
#'                                     # counts the runs within it
#' ```
#' Let each worker combine its rows (`.combine = TRUE`, the default): the
#' data frame travels faster than the list of results. A result brought
#' back from another process keeps its rows and diagnostics but not its run,
#' unless the sweep was made with `keep = "save"` (see [dde_keep()]). Measured on one machine with 8 cores, as a stand-in
#' (the sweep of the table above): 2 `mirai_multisession` workers with
#' `threads = 4` took 0.36 s, 4 with `threads = 2` 0.32 s and 8 with
#' `threads = 1` 0.25 s, against 0.19 s for 8 threads in one process and
#' 0.76 s for 8 workers without threads. A worker's own work (setting runs
#' up, making and combining their results, sending them back) is done on
#' one thread, so more workers with fewer threads each do better, up to
#' one worker per core; and even `threads = 1` inside each worker beats a
#' sweep without threads, which makes each run through [dde()].
#'
#' @section Progress:
#' When the progressr package is installed, every finished run signals a
#' progress update, on every plan: from the workers, the updates reach the
#' session while it waits for the runs (on plans that do not relay them,
#' such as future.batchtools' and `mirai_cluster`, as each chunk's results
#' arrive). progressr shows them only when told
#' to, and by default only in an interactive session: wrap the call as
#' `progressr::with_progress(dde_sweep(...))`, or call
#' `progressr::handlers(global = TRUE)` once to show progress for every
#' call. Outside an interactive session (`Rscript`, `R CMD BATCH`) also set
#' `options(progressr.enable = TRUE)` (or the environment variable
#' `R_PROGRESSR_ENABLE=TRUE`), or use `with_progress(..., enable = TRUE)`.
#' The bar is the text progress bar of [utils::txtProgressBar()] unless
#' another one is chosen with `progressr::handlers()`, for example
#' `progressr::handlers("progress")`.
#'
#' @section Reproducibility:
#' The results do not depend on the plan, the number of workers or how the
#' runs are chunked. The solver itself uses no random numbers. Should the
#' model draw any, give `.seed` (as `future.seed` of
#' future.apply's `future_lapply()`): `TRUE`, or a single integer for
#' results that can be repeated exactly. Every run then gets its own
#' L'Ecuyer-CMRG stream, the same stream whatever the plan, also in the
#' sequential fallback without future, and also when a run is made again
#' after its process ended. Without `.seed`, future warns about a model
#' that draws random numbers (not so in the fallback without future).
#'
#' @param parms The parameter sets: a data frame with one run per row (each
#'   row becomes a named list, the run's `parms`; list columns carry values
#'   that are not scalars), or a list whose elements are the runs' `parms`
#'   (wrap a single parameter set for all runs as `list(p)`), or `NULL` for
#'   a model without parameters.
#' @param y The initial states: a single numeric vector for every run, or a
#'   list of numeric vectors, or a matrix or data frame with one run per row
#'   (its column names name the state variables).
#' @param ... Further arguments of [dde()], passed by name and the same in
#'   every run: `times` and `func` at least, and any others that [dde()]
#'   takes, such as `switchfunc`, `mapfunc`, `tol`, `dt`, `hbsize` and
#'   `history` (which, like `events`, may give one value per run, see
#'   "Runs").
#' @param threads `NULL` (the default) to make the runs on the
#'   `future::plan()` in force, or a number of threads of this R process
#'   (from 1 to the number of cores) to solve them on: for a compiled model
#'   ([dde_model()]) whose runs need no R while they go on (no R `switchfunc`,
#'   `mapfunc`, event or `history` function, `jacfunc` or `progress`); the
#'   results are those of [dde()] run by run, bit for bit. See "Threads".
#' @param .combine `TRUE` to return one long data frame; `FALSE` to return
#'   the list of per-run results.
#' @param .seed Random number streams for models that draw random numbers:
#'   `FALSE` (none), `TRUE` or a single integer. See "Reproducibility".
#' @param .scheduling How many chunks of runs each worker gets on average
#'   (as `future.scheduling` of future.apply's `future_lapply()`): one
#'   future is made per chunk; larger values balance runs of unequal length
#'   better at some cost per chunk, `Inf` (or `FALSE`) sends every run on its
#'   own, `0` all runs in one chunk.
#' @param .timeout The most time in seconds that one run may take, `Inf` for
#'   no limit (the session then waits for a worker for as long as it
#'   takes). See "Time limits and lost workers".
#' @param .retry Whether runs whose R process ended unexpectedly are made
#'   once more, each on its own. See "Time limits and lost workers".
#'
#' @return With `.combine = TRUE`, a data frame of class
#'   `c("dde_sweep", "data.frame")`: a column `run` (the run's number), one
#'   column per parameter that is a single number, string or logical in the
#'   runs (named after the parameter; `parms` itself for unnamed scalar
#'   parameters; prefixed with `parms.` when the name is already taken by a
#'   column of the solution), then the columns of the [dde()] result, the
#'   runs' rows one after the other. Failed runs have no rows.
#'
#'   With `.combine = FALSE`, a list of class `"dde_sweep_list"` with one
#'   element per run: the [dde()] result, or for a failed run the error
#'   condition (of class `"dde_sweep_timeout"` for a run stopped by
#'   `.timeout`, `"dde_sweep_lost"` for one whose process ended).
#'
#'   Both carry the table of runs, [sweep_runs()], and have `plot` methods
#'   ([plot.dde_sweep()]); [as.data.frame()] of the list combines it.
#'
#' @seealso [plot.dde_sweep()] for time courses and bifurcation diagrams,
#'   [sweep_maxima()], [sweep_runs()], [dde_sweep_partial()] after an
#'   interrupt, `vignette("sweeps", package =
#'   "morvenal")`.
#' @examples
#' mackey_glass <- function(t, y, p) {
#'   lag <- pastvalue(t - p$tau)
#'   p$beta * lag / (1 + lag^p$n) - p$gamma * y
#' }
#' runs <- data.frame(beta = 0.2, gamma = 0.1, n = 10, tau = c(6, 10, 17))
#' sw <- dde_sweep(parms = runs, y = c(x = 0.5),
#'                 times = seq(0, 300, by = 0.5), func = mackey_glass,
#'                 history = 0.5, tol = 1e-6)
#' head(sw)
#' sweep_runs(sw)
#' plot(sw)
#'
#' # The same on two background R sessions (needs future), with at most a
#' # minute per run:
#' \dontrun{
#' future::plan(future::multisession, workers = 2)
#' sw2 <- dde_sweep(parms = runs, y = c(x = 0.5),
#'                  times = seq(0, 300, by = 0.5), func = mackey_glass,
#'                  history = 0.5, tol = 1e-6, .timeout = 60)
#' future::plan(future::sequential)
#' identical(sw, sw2)
#' }
#'
#' # An ensemble of initial states of a model without parameters
#' inits <- lapply(c(0.2, 0.5, 1), function(v) c(x = v))
#' ens <- dde_sweep(y = inits, history = inits, times = seq(0, 20, by = 0.1),
#'                  func = function(t, y) -pastvalue(t - 1))
#' plot(ens)
#' @concept sweeps
#' @export
dde_sweep <- function(parms = NULL, y = NULL, ..., threads = NULL,
                      .combine = TRUE, .seed = FALSE, .scheduling = 1,
                      .timeout = Inf, .retry = TRUE) {
  if (!isTRUE(.combine) && !isFALSE(.combine))
    stop("\u2018.combine\u2019 must be TRUE or FALSE", call. = FALSE)
  check_seed(.seed)
  if (!is.numeric(.scheduling) && !isTRUE(.scheduling) &&
      !isFALSE(.scheduling) || length(.scheduling) != 1L ||
      is.na(.scheduling) || is.numeric(.scheduling) && .scheduling < 0)
    stop("\u2018.scheduling\u2019 must be a single number (0 or more), TRUE or ",
         "FALSE", call. = FALSE)
  if (!is.numeric(.timeout) || length(.timeout) != 1L || is.na(.timeout) ||
      .timeout <= 0)
    stop("\u2018.timeout\u2019 must be a single positive number of seconds, or Inf",
         call. = FALSE)
  if (!isTRUE(.retry) && !isFALSE(.retry))
    stop("\u2018.retry\u2019 must be TRUE or FALSE", call. = FALSE)
  if (!is.null(threads)) threads <- check_threads(threads)

  common <- list(...)
  check_common(common)
  per_run <- per_run_args(common)
  common[names(per_run)] <- NULL

  if (is.null(y))
    stop("\u2018y\u2019 is missing: give the initial state, or one per run",
         call. = FALSE)
  ys <- as_run_states(y)
  # (on threads a data frame's rows are read as columns, not made lists)
  ps <- if (!is.null(threads) && is.data.frame(parms)) NULL else
    as_run_parms(parms)
  n_parms <- if (is.null(ps)) nrow(parms) else length(ps)
  if (n_parms == 0L)
    stop("nothing to sweep: \u2018parms\u2019 has no runs", call. = FALSE)
  check_shared(common, ys,
               if (is.null(ps)) list(sweep_run_parms(parms, NULL, 1L)) else ps)
  lens <- c(parms = n_parms, y = length(ys), lengths(per_run))
  n <- max(lens)
  bad <- lens != 1L & lens != n
  if (any(bad))
    stop("the numbers of runs do not match: ",
         paste0("\u2018", names(lens), "\u2019 gives ", lens, collapse = ", "),
         "; each must give one value for all runs or one per run",
         call. = FALSE)

  finish <- function(out, warn = TRUE)
    sweep_value(out, parms, ps, y, n, .combine, .retry, warn)
  if (!is.null(threads)) {
    out <- sweep_threads(parms, ps, ys, per_run, common, n, threads, .timeout,
                         parent.frame())
    if (isTRUE(out$stopped)) {
      # The user interrupted: what finished is kept, and the interrupt goes
      # on as it would have.
      keep_interrupted(out$results, finish)
      resignal_interrupt()
    }
  } else {
    pick <- function(x, i) x[[if (length(x) == 1L) 1L else i]]
    items <- lapply(seq_len(n), function(i) {
      args <- lapply(per_run, pick, i = i)
      list(run = i, y = pick(ys, i), parms = pick(ps, i),
           args = args[!vapply(args, is.null, NA)])
    })
    out <- sweep_apply(items, common, .seed, .scheduling, .timeout, .retry,
                       on_interrupt = function(results)
                         keep_interrupted(results, finish))
  }
  .sweep$partial <- NULL
  finish(out)
}

# The value of a sweep from its runs' results (and, with `warn`, the
# warnings about lost and failed runs).
sweep_value <- function(out, parms, ps, y, n, combine, retry, warn = TRUE) {
  results <- out$results
  names(results) <- run_names(parms, y, n)

  failed <- vapply(results, inherits, NA, what = "error")
  runs <- run_table(parms, ps, n, failed, results)
  if (warn) {
    if (length(out$lost)) warn_lost(out$lost, runs, retry, out$restarted)
    if (length(out$unanswered)) warn_unanswered(out$unanswered, runs)
    if (any(failed)) warn_failed(runs)
  }

  if (!combine)
    return(structure(results, runs = runs, class = "dde_sweep_list"))
  combine_runs(results, runs)
}

# --- inputs ---------------------------------------------------------------

check_seed <- function(seed) {
  ok <- (is.logical(seed) && length(seed) == 1L && !is.na(seed)) ||
    (is.numeric(seed) && length(seed) == 1L && is.finite(seed))
  if (!ok)
    stop("\u2018.seed\u2019 must be FALSE, TRUE or a single integer", call. = FALSE)
}

check_common <- function(common) {
  nm <- names(common)
  if (length(common) && (is.null(nm) || any(nm == "")))
    stop("the arguments passed on to dde() must be named, as in ",
         "dde_sweep(parms, y, times = ..., func = ...)", call. = FALSE)
  known <- setdiff(names(formals(dde)), c("y", "parms", "..."))
  unknown <- setdiff(nm, known)
  if (length(unknown))
    stop("unknown argument", if (length(unknown) > 1L) "s", " for dde(): ",
         paste0("\u2018", unknown, "\u2019", collapse = ", "), call. = FALSE)
  if (anyDuplicated(nm))
    stop("argument \u2018", nm[anyDuplicated(nm)], "\u2019 is given more than once",
         call. = FALSE)
  for (arg in c("times", "func"))
    if (!(arg %in% nm))
      stop("argument \u2018", arg, "\u2019 is missing: it is passed on to dde()",
           call. = FALSE)
}

# The arguments of dde() that every run shares are checked once, before
# any run, by dde()'s own checks, so that a bad one stops the sweep with
# the message dde() gives instead of failing every run. The settings that
# depend on the state's length are checked for each length among the
# runs; events and a history that is a function depend on the run (its
# state, its parameters) and are left to it.
check_shared <- function(common, ys, ps) {
  arg <- function(nm)
    if (nm %in% names(common)) common[[nm]] else eval(formals(dde)[[nm]])
  check_method(arg("method"))
  check_model(arg("func"), arg("switchfunc"), arg("mapfunc"), ps[[1L]])
  times <- check_times(arg("times"))
  history <- arg("history")
  for (n in unique(lengths(ys))) {
    # Its warnings (a tol raised to the precision of doubles) come from
    # the runs themselves.
    suppressWarnings(check_tuning(arg("tol"), arg("atol"), arg("dt"),
                                  arg("hmax"), arg("maxsteps"), arg("hbsize"),
                                  n))
    if (!is.null(history) && !is.function(history))
      check_history(history, times[1L], n)
    check_jacobian(arg("jacfunc"), arg("bandup"), arg("banddown"),
                   arg("method"), n, ps[[1L]], arg("jacpattern"))
  }
  check_lags(arg("lags"))
  check_tcrit(arg("tcrit"))
  invisible(NULL)
}

# The arguments of dde() that give one value per run, each as an unnamed
# list: a history that is a list (a history itself is a vector or a
# function), and events given as a list of events lists (one events list
# has the names time and func, or data).
per_run_args <- function(common) {
  out <- list()
  h <- common[["history"]]
  if (is.list(h)) out$history <- h
  e <- common[["events"]]
  if (is.list(e) && !is.data.frame(e) &&
      !any(c("time", "func", "data") %in% names(e)))
    out$events <- e
  for (nm in names(out))
    if (length(out[[nm]]) == 0L)
      stop("\u2018", nm, "\u2019 is an empty list: give one ",
           if (nm == "history") "history" else "events list",
           " per run, or one for all", call. = FALSE)
  lapply(out, unname)
}

# The initial states as a list with one element per run (or one for all).
as_run_states <- function(y) {
  if (is.data.frame(y)) {
    if (nrow(y) == 0L) stop("\u2018y\u2019 has no rows", call. = FALSE)
    num <- vapply(y, is.numeric, NA)
    if (!all(num))
      stop("\u2018y\u2019: every column of the data frame must be numeric",
           call. = FALSE)
    y <- as.matrix(y)
  }
  if (is.matrix(y)) {
    if (!is.numeric(y)) stop("\u2018y\u2019: the matrix must be numeric", call. = FALSE)
    if (nrow(y) == 0L) stop("\u2018y\u2019 has no rows", call. = FALSE)
    nm <- colnames(y)
    return(lapply(seq_len(nrow(y)), function(i) {
      v <- y[i, ]
      names(v) <- nm
      v
    }))
  }
  if (is.list(y)) {
    if (length(y) == 0L) stop("\u2018y\u2019 is an empty list", call. = FALSE)
    return(unname(y))
  }
  if (is.numeric(y)) return(list(y))
  stop("\u2018y\u2019 must be a numeric vector, a list of them, or a matrix or data ",
       "frame with one initial state per row", call. = FALSE)
}

# The parameter sets as a list with one element per run (or one for all).
as_run_parms <- function(parms) {
  if (is.null(parms)) return(list(NULL))
  if (is.data.frame(parms)) {
    cols <- names(parms)
    if (is.null(cols) || any(cols == "") || anyDuplicated(cols))
      stop("\u2018parms\u2019: the columns of the data frame need distinct names",
           call. = FALSE)
    return(lapply(seq_len(nrow(parms)), function(i) {
      p <- lapply(parms, function(col) col[[i]])
      names(p) <- cols
      p
    }))
  }
  if (is.list(parms)) return(unname(parms))
  stop("\u2018parms\u2019 must be NULL, a data frame with one parameter set per ",
       "row, or a list of parameter sets (use list(p) for one set for all ",
       "runs)", call. = FALSE)
}

# Names of the runs for the list result: those of the inputs, if any.
run_names <- function(parms, y, n) {
  for (x in list(parms, y)) {
    if (is.data.frame(x) && nrow(x) == n &&
        is.character(attr(x, "row.names"))) return(row.names(x))
    if (is.matrix(x) && nrow(x) == n && !is.null(rownames(x)))
      return(rownames(x))
    if (is.list(x) && !is.data.frame(x) && length(x) == n &&
        !is.null(names(x))) return(names(x))
  }
  NULL
}
