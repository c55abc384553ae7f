# Parameter sweeps: the same model solved for many parameter sets and/or
# initial states. The compiled solver holds one problem per R process, so
# runs go to separate R processes through the future framework, chosen by
# the user's future::plan(); without future.apply the runs go through
# lapply() in this process.

# Remembers, for the session, that the sequential fallback was announced.
.sweep <- new.env(parent = emptyenv())
.sweep$told <- FALSE

#' Solve one model for many parameter sets or initial states
#'
#' Runs [dde()] once per parameter set and/or initial state and gathers the
#' results. The runs are independent, so they are spread over R processes
#' with [future.apply::future_lapply()]: where they run is decided by the
#' [future::plan()] in force, not by morvenal. `plan(sequential)` (the
#' default) runs them one after the other in this session,
#' `plan(multisession, workers = 4)` on four background R sessions of this
#' machine, `plan(cluster, workers = c("node1", "node2"))` on other
#' machines, and future.batchtools' plans through a job scheduler. Each
#' worker needs morvenal installed. Without the future.apply package the runs
#' are made sequentially with [lapply()], and a message says so once per
#' session.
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
#' A run that fails does not stop the sweep: its error is kept (see
#' [sweep_runs()]), the other runs are returned, and one warning at the end
#' lists the failed runs.
#'
#' @section Progress:
#' When the progressr package is installed, every finished run signals a
#' progress update, so `progressr::with_progress(dde_sweep(...))`, or
#' `progressr::handlers(global = TRUE)` once per session, shows a progress
#' bar, on every plan.
#'
#' @section Reproducibility:
#' The results do not depend on the plan, the number of workers or how the
#' runs are chunked. The solver itself uses no random numbers. Should the
#' model draw any, give `.seed` (as `future.seed` of
#' [future.apply::future_lapply()]): `TRUE`, or a single integer for
#' results that can be repeated exactly. Every run then gets its own
#' L'Ecuyer-CMRG stream, the same stream whatever the plan, also in the
#' sequential fallback without future.apply.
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
#'   every run: `times` and `func` at least, and any of `switchfunc`,
#'   `mapfunc`, `tol`, `dt`, `hbsize` and `history` (which may be a list
#'   with one history per run, see "Runs").
#' @param .combine `TRUE` to return one long data frame; `FALSE` to return
#'   the list of per-run results.
#' @param .seed Random number streams for models that draw random numbers:
#'   `FALSE` (none), `TRUE` or a single integer. See "Reproducibility".
#' @param .scheduling How many chunks of runs each worker gets on average
#'   (`future.scheduling` of [future.apply::future_lapply()]); larger values
#'   balance runs of unequal length better at some cost per chunk, `Inf`
#'   sends every run on its own.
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
#'   condition.
#'
#'   Both carry the table of runs, [sweep_runs()], and have `plot` methods
#'   ([plot.dde_sweep()]); [as.data.frame()] of the list combines it.
#'
#' @seealso [plot.dde_sweep()] for time courses and bifurcation diagrams,
#'   [sweep_maxima()], [sweep_runs()], `vignette("sweeps", package =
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
#' # The same on two background R sessions (needs future.apply):
#' \dontrun{
#' future::plan(future::multisession, workers = 2)
#' sw2 <- dde_sweep(parms = runs, y = c(x = 0.5),
#'                  times = seq(0, 300, by = 0.5), func = mackey_glass,
#'                  history = 0.5, tol = 1e-6)
#' future::plan(future::sequential)
#' identical(sw, sw2)
#' }
#'
#' # An ensemble of initial states of a model without parameters
#' inits <- lapply(c(0.2, 0.5, 1), function(v) c(x = v))
#' ens <- dde_sweep(y = inits, history = inits, times = seq(0, 20, by = 0.1),
#'                  func = function(t, y) -pastvalue(t - 1))
#' plot(ens)
#' @export
dde_sweep <- function(parms = NULL, y = NULL, ..., .combine = TRUE,
                      .seed = FALSE, .scheduling = 1) {
  if (!isTRUE(.combine) && !isFALSE(.combine))
    stop("\u2018.combine\u2019 must be TRUE or FALSE", call. = FALSE)
  check_seed(.seed)
  if (!is.numeric(.scheduling) && !isTRUE(.scheduling) &&
      !isFALSE(.scheduling) || length(.scheduling) != 1L ||
      is.na(.scheduling))
    stop("\u2018.scheduling\u2019 must be a single number, TRUE or FALSE",
         call. = FALSE)

  common <- list(...)
  check_common(common)
  history <- common$history
  per_run_history <- is.list(history) && !is.function(history)
  if (per_run_history) common$history <- NULL

  if (is.null(y))
    stop("\u2018y\u2019 is missing: give the initial state, or one per run",
         call. = FALSE)
  ys <- as_run_states(y)
  ps <- as_run_parms(parms)
  hs <- if (per_run_history) {
    if (length(history) == 0L)
      stop("\u2018history\u2019 is an empty list: give one history per run, or one ",
           "for all", call. = FALSE)
    unname(history)
  } else list(NULL)

  if (length(ps) == 0L)
    stop("nothing to sweep: \u2018parms\u2019 has no runs", call. = FALSE)
  lens <- c(parms = length(ps), y = length(ys), history = length(hs))
  n <- max(lens)
  bad <- lens != 1L & lens != n
  if (any(bad))
    stop("the numbers of runs do not match: ",
         paste0("\u2018", names(lens), "\u2019 gives ", lens, collapse = ", "),
         "; each must give one value for all runs or one per run",
         call. = FALSE)

  items <- lapply(seq_len(n), function(i) {
    list(run = i,
         y = ys[[if (length(ys) == 1L) 1L else i]],
         parms = ps[[if (length(ps) == 1L) 1L else i]],
         history = hs[[if (length(hs) == 1L) 1L else i]],
         use_history = per_run_history)
  })

  results <- sweep_apply(items, common, .seed, .scheduling)
  names(results) <- run_names(parms, y, n)

  failed <- vapply(results, inherits, NA, what = "error")
  runs <- run_table(parms, ps, n, failed, results)
  if (any(failed)) warn_failed(runs)

  if (!.combine)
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
  known <- setdiff(names(formals(dde)), c("y", "parms"))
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

# --- running --------------------------------------------------------------

sweep_engine <- function() {
  if (requireNamespace("future.apply", quietly = TRUE)) "future" else "lapply"
}

# Runs the items on the future engine when future.apply is there, else with
# lapply() here; returns the list of results (or error conditions).
sweep_apply <- function(items, common, seed, scheduling,
                        engine = sweep_engine()) {
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(items))
  } else function(...) invisible()

  if (engine == "future") {
    model <- model_globals(common)
    return(future.apply::future_lapply(
      items, sweep_worker, common = common, progress = progress,
      future.seed = if (isFALSE(seed)) FALSE else seed,
      future.scheduling = scheduling,
      future.globals = model$globals,
      future.packages = unique(c("morvenal", model$packages))))
  }
  if (!.sweep$told) {
    message("dde_sweep(): future.apply is not installed, so the runs are ",
            "made one after the other in this session")
    .sweep$told <- TRUE
  }
  sweep_lapply(items, common, progress, seed)
}

# The runs in this process, with the same random number streams as
# future_lapply() would give them.
sweep_lapply <- function(items, common, progress, seed) {
  if (isFALSE(seed))
    return(lapply(items, sweep_one, common = common, progress = progress))
  seeds <- rng_streams(length(items), seed)
  genv <- globalenv()
  old <- if (exists(".Random.seed", envir = genv, inherits = FALSE))
    get(".Random.seed", envir = genv) else NULL
  on.exit(if (is.null(old)) {
    if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  } else assign(".Random.seed", old, envir = genv), add = TRUE)
  lapply(seq_along(items), function(i) {
    assign(".Random.seed", seeds[[i]], envir = genv)
    sweep_one(items[[i]], common, progress)
  })
}

# One L'Ecuyer-CMRG stream per run: from a seed, each run takes the next
# stream's first substream. The caller's generator is left advanced by one
# draw.
rng_streams <- function(n, seed) {
  genv <- globalenv()
  get_seed <- function()
    if (exists(".Random.seed", envir = genv, inherits = FALSE))
      get(".Random.seed", envir = genv) else NULL
  put_seed <- function(s) {
    if (!is.null(s)) assign(".Random.seed", s, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  }
  is_cmrg <- function(s) is.integer(s) && length(s) == 7L &&
    s[1L] %% 10000L == 407L
  old <- get_seed()
  if (isTRUE(seed) && is_cmrg(old)) {
    s <- old
  } else {
    on.exit(put_seed(old))
    RNGkind("L'Ecuyer-CMRG")
    if (!isTRUE(seed)) set.seed(as.integer(seed))
    s <- get_seed()
    put_seed(old)
    on.exit()
  }
  sample.int(1L, 1L)
  streams <- vector("list", n)
  for (i in seq_len(n)) {
    streams[[i]] <- parallel::nextRNGSubStream(s)
    s <- parallel::nextRNGStream(s)
  }
  streams
}

# The objects that the model functions (func, switchfunc, mapfunc and a
# history function) use from their environments, such as helper functions
# and constants of the user's session, and the packages they come from.
# future_lapply() passes the arguments in `...` as they are, without looking
# into them, so these are found here and sent to the workers with them.
model_globals <- function(common) {
  fns <- Filter(is.function, common)
  if (!length(fns)) return(list(globals = list(), packages = character(0)))
  env <- list2env(fns, parent = globalenv())
  expr <- as.call(c(quote(list), lapply(names(fns), as.name)))
  found <- future::getGlobalsAndPackages(expr, envir = env, globals = TRUE)
  globals <- found$globals
  attributes(globals) <- list(names = names(globals))
  list(globals = globals, packages = found$packages)
}

# What the futures call: it finds sweep_one() in the worker's own copy of
# the package instead of carrying it along, which saves a round trip per
# chunk (exporting a package function to a worker costs tens of
# milliseconds).
sweep_worker <- function(item, common, progress) {
  asNamespace("morvenal")$sweep_one(item, common, progress)
}
environment(sweep_worker) <- baseenv()

# One run, in whichever process the plan chose. The call is built from
# symbols so that an error's call stays short.
sweep_one <- function(item, common, progress) {
  args <- c(list(y = item$y, parms = item$parms), common)
  if (item$use_history) args$history <- item$history
  env <- list2env(args, parent = environment(sweep_one))
  call <- as.call(c(quote(morvenal::dde),
                    sapply(names(args), as.name, simplify = FALSE)))
  res <- tryCatch(eval(call, env), error = function(e) e)
  progress(sprintf("run %d", item$run))
  res
}

# --- results --------------------------------------------------------------

# The scalar parameters of each run, as columns.
scalar_parms <- function(parms, ps, n) {
  if (is.null(parms)) return(list())
  if (is.data.frame(parms)) {
    keep <- vapply(parms, function(col) is.atomic(col) && !is.matrix(col), NA)
    cols <- lapply(parms[keep], function(col)
      if (length(col) == 1L) rep(col, n) else col)
    names(cols) <- names(parms)[keep]
    return(cols)
  }
  ps <- lapply(ps, function(p) {
    if (is.atomic(p) && length(p) == 1L && is.null(names(p))) {
      list(parms = p)
    } else if (is.atomic(p) && !is.null(names(p))) {
      as.list(p)
    } else if (is.list(p)) p else list()
  })
  if (length(ps) == 1L) ps <- rep(ps, n)
  nm <- unique(unlist(lapply(ps, names)))
  nm <- nm[!is.na(nm) & nm != ""]
  cols <- list()
  for (k in nm) {
    vals <- lapply(ps, function(p) p[[k]])
    scalar <- vapply(vals, function(v) is.null(v) ||
                       (is.atomic(v) && length(v) == 1L &&
                          (is.numeric(v) || is.character(v) ||
                             is.logical(v))), NA)
    present <- !vapply(vals, is.null, NA)
    if (!all(scalar) || !any(present)) next
    proto <- vals[[which(present)[1L]]][0L]
    vals[!present] <- list(proto[NA_integer_])
    cols[[k]] <- do.call(c, unname(vals))
  }
  cols
}

run_table <- function(parms, ps, n, failed, results) {
  cols <- scalar_parms(parms, ps, n)
  clash <- names(cols) %in% c("run", "ok", "error")
  names(cols)[clash] <- paste0("parms.", names(cols)[clash])
  tab <- c(list(run = seq_len(n)), cols)
  tab$ok <- !failed
  tab$error <- rep(NA_character_, n)
  tab$error[failed] <- vapply(results[failed], conditionMessage, "")
  as.data.frame(tab, stringsAsFactors = FALSE, optional = TRUE)
}

warn_failed <- function(runs) {
  bad <- which(!runs$ok)
  shown <- bad[seq_len(min(length(bad), 3L))]
  lines <- paste0("  run ", runs$run[shown], ": ", runs$error[shown])
  if (length(bad) > length(shown))
    lines <- c(lines, sprintf("  ... and %d more", length(bad) -
                                length(shown)))
  warning(sprintf("%d of %d runs failed (the others are kept; ",
                  length(bad), nrow(runs)),
          "sweep_runs() lists the errors):\n",
          paste(lines, collapse = "\n"), call. = FALSE)
}

combine_runs <- function(results, runs) {
  ok <- which(runs$ok)
  parm_cols <- setdiff(names(runs), c("run", "ok", "error"))
  sol_cols <- unique(unlist(lapply(results[ok], names)))
  rows <- vapply(results[ok], nrow, 1L)
  idx <- rep(ok, rows)

  out <- list(run = runs$run[idx])
  taken <- c("run", sol_cols)
  parm_names <- ifelse(parm_cols %in% taken, paste0("parms.", parm_cols),
                       parm_cols)
  for (j in seq_along(parm_cols)) out[[parm_names[j]]] <- runs[[parm_cols[j]]][idx]
  for (k in sol_cols) {
    out[[k]] <- unlist(lapply(results[ok], function(r) {
      if (k %in% names(r)) r[[k]] else rep(NA_real_, nrow(r))
    }), use.names = FALSE)
    if (is.null(out[[k]])) out[[k]] <- numeric(0)
  }
  first <- if (length(ok)) results[[ok[1L]]] else NULL
  states <- if (!is.null(first)) {
    d <- attr(first, "diagnostics", exact = TRUE)
    names(first)[1L + seq_len(if (is.null(d$nvar)) ncol(first) - 1L else
      d$nvar)]
  } else character(0)
  structure(out, row.names = .set_row_names(length(idx)),
            class = c("dde_sweep", "data.frame"), runs = runs,
            parm_columns = stats::setNames(parm_names, parm_cols),
            states = states)
}

#' The table of runs of a sweep
#'
#' @param x A result of [dde_sweep()], combined or not.
#' @return A data frame with one row per run: `run`, the run's number; one
#'   column per scalar parameter (as in the combined result); `ok`, whether
#'   the run succeeded; and `error`, the error message of a failed run (`NA`
#'   for the others).
#' @seealso [dde_sweep()]
#' @examples
#' sw <- dde_sweep(parms = list(1, -1, "a"), y = 1, times = 0:2,
#'                 func = function(t, y, k) -k * y)
#' sweep_runs(sw)
#' @export
sweep_runs <- function(x) {
  r <- attr(x, "runs", exact = TRUE)
  if (is.null(r)) stop("\u2018x\u2019 is not a result of dde_sweep()", call. = FALSE)
  r
}

#' @export
as.data.frame.dde_sweep_list <- function(x, row.names = NULL,
                                         optional = FALSE, ...) {
  as.data.frame(combine_runs(unclass(x), sweep_runs(x)))
}

#' @export
as.data.frame.dde_sweep <- function(x, row.names = NULL, optional = FALSE,
                                    ...) {
  attr(x, "runs") <- NULL
  attr(x, "parm_columns") <- NULL
  attr(x, "states") <- NULL
  class(x) <- "data.frame"
  x
}

# Rows or columns taken from a sweep stay a sweep while the run and time
# columns are there, with the record of its runs, parameter and state
# columns cut down to what is left; otherwise they are a plain data frame.
#' @export
`[.dde_sweep` <- function(x, ...) {
  runs <- attr(x, "runs", exact = TRUE)
  pc <- attr(x, "parm_columns", exact = TRUE)
  st <- attr(x, "states", exact = TRUE)
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  if (!all(c("run", "time") %in% names(out))) {
    return(as.data.frame.dde_sweep(out))
  }
  if (!is.null(runs)) attr(out, "runs") <- runs[runs$run %in% out$run, ,
                                               drop = FALSE]
  if (!is.null(pc)) attr(out, "parm_columns") <- pc[pc %in% names(out)]
  if (!is.null(st)) attr(out, "states") <- st[st %in% names(out)]
  out
}

#' @export
print.dde_sweep <- function(x, n = 6L, ...) {
  runs <- attr(x, "runs", exact = TRUE)
  if (!is.null(runs)) {
    nbad <- sum(!runs$ok)
    cat("dde sweep: ", sweep_count(nrow(runs), "run"),
        if (nbad) paste0(" (", nbad, " failed, see sweep_runs())"), ", ",
        sweep_count(nrow(x), "row"), "\n", sep = "")
  }
  shown <- min(max(0L, as.integer(n)), nrow(x))
  if (shown > 0L)
    print(as.data.frame(x)[seq_len(shown), , drop = FALSE], ...)
  if (nrow(x) > shown)
    cat("  ... ", sweep_count(nrow(x) - shown, "more row"),
        " (as.data.frame(x) gives them all)\n", sep = "")
  invisible(x)
}

#' @export
print.dde_sweep_list <- function(x, ...) {
  runs <- sweep_runs(x)
  nbad <- sum(!runs$ok)
  cat("dde sweep: ", sweep_count(nrow(runs), "run"), " (list of results",
      if (nbad) paste0("; ", nbad, " failed"), ")\n", sep = "")
  print(runs, ...)
  invisible(x)
}

# "1 run", "32 runs".
sweep_count <- function(n, what) {
  paste(format(n, big.mark = ","), if (n == 1) what else paste0(what, "s"))
}

# --- maxima and plots -----------------------------------------------------

#' Local maxima of a variable in every run of a sweep
#'
#' Finds, in each run after a transient, the output rows where the chosen
#' variable is larger than at the row before and at least as large as at the
#' row after, and refines each maximum with the parabola through the three
#' points. These are the points of a bifurcation diagram: one maximum per
#' run for a stable cycle, several for a cycle of higher period, a cloud for
#' chaos. A run that settles to a steady state through damped oscillations
#' gives maxima at the steady state (down to the tolerance of the solution),
#' one that settles monotonically gives none.
#'
#' @param x A result of [dde_sweep()].
#' @param var The variable: a column name of the solution; the first state
#'   variable by default.
#' @param parm The parameter to report beside each maximum, a column name of
#'   `x`, or `NULL`.
#' @param transient Rows with `time` below this are ignored. `NULL` (the
#'   default) ignores the first half of each run's time span.
#' @return A data frame with columns `run`, the parameter `parm` (if given),
#'   `time` and `value` of each maximum.
#' @seealso [plot.dde_sweep()]
#' @examples
#' sw <- dde_sweep(parms = data.frame(a = 1:3), y = 0,
#'                 times = seq(0, 20, by = 0.1),
#'                 func = function(t, y, p) p$a * cos(t))
#' sweep_maxima(sw, parm = "a", transient = 10)
#' @export
sweep_maxima <- function(x, var = NULL, parm = NULL, transient = NULL) {
  if (is.dde_sweep_list(x)) x <- as_combined(x)
  if (!is.data.frame(x) || !all(c("run", "time") %in% names(x)))
    stop("\u2018x\u2019 must be a result of dde_sweep()", call. = FALSE)
  var <- choose_var(x, var)
  if (!is.null(parm)) parm <- choose_parm(x, parm)
  if (!is.null(transient) && !(is.numeric(transient) &&
                                length(transient) == 1L && !is.na(transient)))
    stop("\u2018transient\u2019 must be NULL or a single number", call. = FALSE)

  pieces <- lapply(split(seq_len(nrow(x)), x$run), function(rows) {
    t <- x$time[rows]
    v <- x[[var]][rows]
    cut <- if (is.null(transient)) t[1L] + (t[length(t)] - t[1L]) / 2 else
      transient
    keep <- t >= cut
    t <- t[keep]
    v <- v[keep]
    m <- length(v)
    if (m < 3L) return(NULL)
    i <- which(v[2:(m - 1L)] > v[1:(m - 2L)] & v[2:(m - 1L)] >= v[3:m]) + 1L
    if (!length(i)) return(NULL)
    peak <- parabola_peak(t[i - 1L], t[i], t[i + 1L], v[i - 1L], v[i],
                          v[i + 1L])
    out <- list(run = rep(x$run[rows[1L]], length(i)))
    if (!is.null(parm)) out[[parm]] <- rep(x[[parm]][rows[1L]], length(i))
    out$time <- peak$t
    out$value <- peak$v
    out
  })
  pieces <- pieces[!vapply(pieces, is.null, NA)]
  res <- list(run = integer(0))
  if (!is.null(parm)) res[[parm]] <- x[[parm]][0L]
  res$time <- numeric(0)
  res$value <- numeric(0)
  if (length(pieces))
    for (k in names(res))
      res[[k]] <- do.call(c, unname(lapply(pieces, `[[`, k)))
  as.data.frame(res, stringsAsFactors = FALSE, optional = TRUE)
}

# The vertex of the parabola through three points; the middle point itself
# where the three are not distinct in time or lie on a line.
parabola_peak <- function(t0, t1, t2, v0, v1, v2) {
  d0 <- t1 - t0
  d2 <- t2 - t1
  # Slopes of the two chords and the curvature.
  s0 <- (v1 - v0) / d0
  s2 <- (v2 - v1) / d2
  curv <- (s2 - s0) / (d0 + d2)
  # Vertex relative to t1: the derivative at t1 is the chords' weighted mean.
  slope1 <- (s0 * d2 + s2 * d0) / (d0 + d2)
  ok <- is.finite(curv) & curv < 0 & d0 > 0 & d2 > 0
  h <- ifelse(ok, -slope1 / (2 * curv), 0)
  h <- pmin(pmax(h, -d0), d2)
  list(t = t1 + h, v = ifelse(ok, v1 + slope1 * h + curv * h^2, v1))
}

is.dde_sweep_list <- function(x) inherits(x, "dde_sweep_list")

as_combined <- function(x) combine_runs(unclass(x), sweep_runs(x))

state_columns <- function(x) {
  st <- attr(x, "states", exact = TRUE)
  if (length(st) && all(st %in% names(x))) return(st)
  setdiff(names(x), c("run", "time", parm_columns(x)))
}

parm_columns <- function(x) {
  pc <- attr(x, "parm_columns", exact = TRUE)
  if (is.null(pc)) character(0) else unname(pc)
}

choose_var <- function(x, var) {
  if (is.null(var)) {
    st <- state_columns(x)
    if (!length(st)) stop("\u2018x\u2019 has no state columns", call. = FALSE)
    return(st[1L])
  }
  if (!is.character(var) || length(var) != 1L || !(var %in% names(x)) ||
      var %in% c("run", "time"))
    stop("\u2018var\u2019 must name one column of the solution, such as \"",
         state_columns(x)[1L], "\"", call. = FALSE)
  var
}

# The column of a numeric scalar parameter. A sweep knows its parameter
# columns; a data frame that lost that record may use any numeric column
# other than run and time.
choose_parm <- function(x, parm) {
  known <- attr(x, "parm_columns", exact = TRUE)
  pc <- if (is.null(known)) {
    setdiff(names(x)[vapply(x, is.numeric, NA)], c("run", "time"))
  } else unname(known)
  if (!is.character(parm) || length(parm) != 1L)
    stop("\u2018parm\u2019 must be the name of a scalar parameter", call. = FALSE)
  if (!(parm %in% pc) && parm %in% names(known)) parm <- known[[parm]]
  if (!(parm %in% pc) || !is.numeric(x[[parm]]))
    stop("\u2018parm\u2019 must name a numeric scalar parameter of the runs",
         if (length(pc)) paste0(" (", paste0("\"", pc, "\"", collapse = ", "),
                                ")"), call. = FALSE)
  parm
}

#' Plot a parameter sweep
#'
#' Without `parm`, draws the time course of each run: one panel per
#' variable, one line per run, coloured by run (and labelled by the values of
#' a parameter when exactly one scalar parameter varies between the runs).
#' With `parm`, draws a bifurcation diagram: the local maxima of `var` after
#' the transient (see [sweep_maxima()]) against the parameter.
#'
#' @param x A result of [dde_sweep()].
#' @param parm `NULL` for time courses, or the name of a numeric scalar
#'   parameter for a bifurcation diagram.
#' @param var The variables to draw: for time courses, column names of the
#'   solution (the state variables by default, at most 16 panels); for a
#'   bifurcation diagram one column (the first state variable by default).
#' @param transient For a bifurcation diagram: see [sweep_maxima()].
#' @param col The colours of the runs (time courses) or of the points.
#' @param legend For time courses, whether to label the runs (done for at
#'   most 12 runs by default).
#' @param xlab,ylab,main,pch,cex Passed to [graphics::plot()].
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [dde_sweep()], [sweep_maxima()]
#' @examples
#' mackey_glass <- function(t, y, p) {
#'   lag <- pastvalue(t - p$tau)
#'   0.2 * lag / (1 + lag^10) - 0.1 * y
#' }
#' sw <- dde_sweep(parms = data.frame(tau = seq(4, 20, by = 2)),
#'                 y = c(x = 0.5), times = seq(0, 400, by = 0.5),
#'                 func = mackey_glass, history = 0.5, tol = 1e-6)
#' plot(sw)
#' plot(sw, parm = "tau", transient = 200)
#' @export
plot.dde_sweep <- function(x, parm = NULL, var = NULL, transient = NULL,
                           col = NULL, legend = NULL, xlab = NULL,
                           ylab = NULL, main = NULL, pch = 20, cex = 0.5,
                           ...) {
  if (!is.null(parm)) {
    var <- choose_var(x, var)
    parm <- choose_parm(x, parm)
    m <- sweep_maxima(x, var = var, parm = parm, transient = transient)
    xr <- range(x[[parm]], na.rm = TRUE)
    yr <- if (nrow(m)) range(m$value) else range(x[[var]], na.rm = TRUE)
    graphics::plot(m[[parm]], m$value, xlim = xr, ylim = yr,
                   xlab = if (is.null(xlab)) parm else xlab,
                   ylab = if (is.null(ylab)) paste("local maxima of", var)
                          else ylab,
                   main = if (is.null(main)) "" else main,
                   pch = pch, cex = cex,
                   col = if (is.null(col)) "black" else col, ...)
    return(invisible(x))
  }

  vars <- if (is.null(var)) state_columns(x) else var
  bad <- setdiff(vars, names(x))
  if (!is.character(vars) || length(bad) || any(vars %in% c("run", "time")))
    stop("\u2018var\u2019 must name columns of the solution", call. = FALSE)
  if (length(vars) > 16L) {
    message("plotting the first 16 of ", length(vars),
            " variables; choose others with \u2018var\u2019")
    vars <- vars[1:16]
  }
  if (!length(vars)) stop("nothing to plot", call. = FALSE)
  ids <- unique(x$run)
  cols <- if (is.null(col)) {
    if (length(ids) == 1L) "black" else
      grDevices::hcl.colors(length(ids), "Dark 3")
  } else rep_len(col, length(ids))
  labels <- run_labels(x, ids)
  if (is.null(legend)) legend <- length(ids) <= 12L

  np <- length(vars)
  if (np > 1L) {
    op <- graphics::par(mfrow = grDevices::n2mfrow(np),
                        mar = c(3.6, 4.1, if (is.null(main)) 0.8 else 2.2, 1),
                        mgp = c(2.3, 0.8, 0))
    on.exit(graphics::par(op), add = TRUE)
  }
  rows <- split(seq_len(nrow(x)), factor(x$run, levels = ids))
  for (k in seq_len(np)) {
    v <- x[[vars[k]]]
    graphics::plot(range(x$time), range(v[is.finite(v)]), type = "n",
                   xlab = if (is.null(xlab)) "time" else xlab,
                   ylab = if (is.null(ylab)) vars[k] else
                     rep_len(ylab, np)[k],
                   main = if (is.null(main)) "" else rep_len(main, np)[k],
                   ...)
    for (j in seq_along(ids))
      graphics::lines(x$time[rows[[j]]], v[rows[[j]]], col = cols[j])
    if (isTRUE(legend) && k == 1L && length(ids) > 1L)
      graphics::legend("topright", legend = labels, col = cols, lty = 1,
                       cex = 0.8, box.col = NA,
                       bg = grDevices::adjustcolor("white", 0.8))
  }
  invisible(x)
}

#' @export
plot.dde_sweep_list <- function(x, ...) {
  plot(as_combined(x), ...)
  invisible(x)
}

# Labels of the runs: "tau = 17" when one scalar parameter varies, else
# "run 3".
run_labels <- function(x, ids) {
  first <- match(ids, x$run)
  varying <- Filter(function(p) length(unique(x[[p]][first])) > 1L,
                    parm_columns(x))
  if (length(varying) == 1L)
    return(paste(varying, "=", format(x[[varying]][first], trim = TRUE)))
  paste("run", ids)
}
