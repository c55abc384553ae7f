#' Carry a run on to later times
#'
#' `dde_continue(x, times)` integrates the run of the result `x` further,
#' from its end state with its last step size and its history, so that lags
#' reach back into the part already solved. It gives the same solution as
#' one longer run, to the accuracy of the method. Any result can be carried
#' on, whatever ran after it, and more than once (`x` stays as it was); the
#' partial result of a failed run (`e$partial`) is carried on from the last
#' step it reached (`diagnostics(e$partial)$t_reached`), with the model or
#' `parms` changed, say.
#'
#' The model functions, `parms`, the history before the first start and the
#' other settings are those of the run being carried on; any argument of
#' [dde()] given here replaces its value (`tol` may change, for example, or
#' `parms` for a change of regime). `times[1]` must be the end time of `x`;
#' the first row of the result is the state there.
#'
#' @param x A result of [dde()] or `dde_continue()`, or the partial result of
#'   a failed run.
#' @param times The output times, starting at the end time of `x`.
#' @param ... Arguments of [dde()] to change, by name: `func`, `parms`,
#'   `switchfunc`, `mapfunc`, `events`, `tcrit`, `method`, `jacfunc`,
#'   `bandup`, `banddown`, `jacpattern`, `tol`, `atol`, `hmax`, `maxsteps`, `history`,
#'   `keep`.
#' @return A result of [dde()] for the times given.
#' @seealso [dde()]
#' @examples
#' mg <- function(t, y) {
#'   l <- pastvalue(t - 17)
#'   0.2 * l / (1 + l^10) - 0.1 * y
#' }
#' a <- dde(c(x = 0.5), seq(0, 250, by = 1), mg, history = 0.5)
#' b <- dde_continue(a, seq(250, 500, by = 1))
#' whole <- dde(c(x = 0.5), seq(0, 500, by = 1), mg, history = 0.5)
#' max(abs(b$x - whole$x[251:501]))
#' @concept failures and continuation
#' @export
dde_continue <- function(x, times, ...) {
  args <- list(...)
  allowed <- c("func", "parms", "switchfunc", "mapfunc", "events", "tcrit",
               "method", "jacfunc", "bandup", "banddown", "jacpattern", "tol",
               "atol",
               "hmax", "maxsteps", "history", "keep")
  nm <- names(args)
  if (length(args) && (is.null(nm) || any(nm == "")))
    stop("the arguments of dde_continue() after \u2018times\u2019 must be given ",
         "by name", call. = FALSE)
  bad <- setdiff(nm, allowed)
  if (length(bad))
    stop("\u2018", bad[1L], "\u2019 cannot be given to dde_continue()",
         if (bad[1L] %in% names(formals(dde))) ": it stays as the run being carried on had it" else
           ": it is no argument of dde()", call. = FALSE)
  d <- attr(x, "diagnostics", exact = TRUE)
  if (!is.null(attr(x, "sensitivities", exact = TRUE)))
    stop("\u2018x\u2019 holds sensitivities, and a run with them cannot be ",
         "carried on: run dde(..., sensitivity = ) again over the longer times",
         call. = FALSE)
  if (!inherits(x, "dde") || is.null(d$t_reached))
    stop("\u2018x\u2019 must be a result of dde() or dde_continue()", call. = FALSE)
  h <- live_handle(x, what = "carried on")
  s <- .Call(morvenal_run_status, h)
  if (s$status == 1L)
    stop("\u2018x\u2019 cannot be carried on while its own run is in progress ",
         "(from inside one of its functions)", call. = FALSE)
  if (!isTRUE(s$continuable))
    stop("\u2018x\u2019 cannot be carried on: its run ended before it took a ",
         "step", if (identical(d$hbsize, 0)) " that it kept (hbsize = 0)",
         call. = FALSE)
  setup <- run_keep(h)
  times <- check_times(times)
  t_end <- s$t_reached
  if (!isTRUE(times[1L] == t_end))
    stop("\u2018times\u2019 must start at the end of the run being carried on, ",
         "t = ", format(t_end, digits = 15),
         if (t_end != x$time[nrow(x)]) paste0(
           " (the time its last step reached; its last row is at t = ",
           format(x$time[nrow(x)], digits = 15), ")"), call. = FALSE)

  if (!is.null(args$func)) setup$func <- args$func
  if ("parms" %in% nm) setup$parms <- args$parms
  if ("method" %in% nm) setup$method <- check_method(args$method)
  model <- check_model(setup$func,
                       if ("switchfunc" %in% nm) args$switchfunc else setup$switchfunc,
                       if ("mapfunc" %in% nm) args$mapfunc else setup$mapfunc,
                       setup$parms)
  setup$switchfunc <- model$switchfunc
  setup$mapfunc <- model$mapfunc
  n <- d$nvar
  # The Jacobian's arguments carry on (naming any of the three gives all
  # three anew); they serve the implicit method only.
  jac_names <- c("jacfunc", "bandup", "banddown", "jacpattern")
  if (any(jac_names %in% nm))
    setup$jacobian_args <- list(jacfunc = args$jacfunc, bandup = args$bandup,
                                banddown = args$banddown,
                                jacpattern = args$jacpattern)
  ja <- setup$jacobian_args
  setup$jacobian <- if (implicit_method(setup$method) ||
                        any(jac_names %in% nm))
    check_jacobian(ja$jacfunc, ja$bandup, ja$banddown, setup$method, n,
                   setup$parms, ja$jacpattern) else no_jacobian
  tuning <- setup$tuning
  pick <- function(name) if (name %in% nm) args[[name]] else tuning[[name]]
  setup$tuning <- check_tuning(pick("tol"), pick("atol"), tuning$dt,
                              if ("hmax" %in% nm) args$hmax else
                                if (is.na(tuning$hmax)) NULL else tuning$hmax,
                              pick("maxsteps"), tuning$hbsize, n)
  if ("history" %in% nm)
    setup$history <- if (is.null(args$history)) NULL else
      check_history(args$history, times[1L], n, names(x)[1L + seq_len(n)])
  # The state where x's run got to, named as x's state columns.
  y <- .Call(morvenal_run_end_state, h)
  names(y) <- names(x)[1L + seq_len(n)]
  stops <- prepare_stops(args$events, args$tcrit, y, times[1L],
                         times[length(times)], model$use_parms, setup$parms)
  setup$env <- parent.frame()
  solve_run(setup, y, times, stops, before = h,
            keep = if ("keep" %in% nm) check_keep(args$keep) else TRUE)
}
