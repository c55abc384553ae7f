#' Diagnostics of a dde() run
#'
#' `diagnostics()` is generic. For a result of [dde()] it returns the run's
#' diagnostics, described below.
#'
#' The deSolve package has a generic of the same name for the results of its
#' solvers, and whichever of the two packages is attached last masks the
#' other's. Both answer for both packages' results: morvenal's hands an
#' object that deSolve has a method for (such as a result of
#' `deSolve::ode()`) to deSolve's `diagnostics()`, and once deSolve is
#' loaded morvenal's method for results of [dde()] is registered with
#' deSolve's generic too. deSolve is not needed otherwise.
#'
#' @param x A result of [dde()], or an object that deSolve's `diagnostics()`
#'   knows (see Details).
#' @param ... Passed on to deSolve's `diagnostics()` for the objects it
#'   handles; not used for results of [dde()].
#' @return For a result of [dde()], a list: `accepted` and `rejected` steps;
#'   `evaluations`, the numbers of calls of `func`, `switchfunc`, `mapfunc`
#'   and of the event functions (including the start-time probe and the
#'   calls that compute extra values for output rows); `switch_times`,
#'   `switch_numbers` (from 1) and, for named switches, `switch_names` of the
#'   switches that fired, in order; `event_times`, the times of the events
#'   applied; `lags`, the constant lags the run knew (given as `lags` or
#'   found as the model asked for them: a lag asked for unchanged at three
#'   evaluation times), whose breakpoints the steps land on; `untested`, the number of steps taken at the smallest step
#'   size without meeting the tolerance; `last_dt`, the step size at the
#'   end; `t_reached`, the time of the last accepted step; `nvar` and
#'   `nextra`, the numbers of state variables and extra values; `row_kind`
#'   (see [row_kind()]); the settings `method`, `tol`, `atol`, `dt` and
#'   `hbsize`; `stiff_from`, the time from which `"dp5"` or `"dp853"` found
#'   the problem stiff (`NA` when they did not); `implicit`, for runs that
#'   took steps of `"radau5"`, `"rodas5p"` or `"bdf"`, the numbers of its
#'   `jacobians`, `factorisations` and linear `solves` (`NULL` otherwise);
#'   and `auto`, for `method = "auto"`, a list of the accepted `steps` of
#'   each method (`dp5`, and `radau5` or `rodas5p`), and the
#'   `switch_times` at which the run changed to
#'   the method `switch_to` (`NULL` for other methods). For an object handed to deSolve, what deSolve's
#'   `diagnostics()` returns. Any other object is an error.
#' @seealso [dde()], [summary.dde()]
#' @examples
#' out <- dde(y = c(y = 1), times = 0:5, func = function(t, y) -y)
#' diagnostics(out)$accepted
#' str(diagnostics(out)$evaluations)
#' @concept results and plots
#' @export
diagnostics <- function(x, ...) UseMethod("diagnostics")

#' @rdname diagnostics
#' @export
diagnostics.dde <- function(x, ...) {
  d <- attr(x, "diagnostics", exact = TRUE)
  if (is.null(d)) no_diagnostics()
  d
}

#' @rdname diagnostics
#' @export
diagnostics.default <- function(x, ...) {
  # A run's diagnostics wherever they are still attached (an unclassed
  # result), else deSolve's answer for its own objects.
  d <- attr(x, "diagnostics", exact = TRUE)
  if (!is.null(d)) return(d)
  if (desolve_knows(x)) return(deSolve::diagnostics(x, ...))
  no_diagnostics()
}

no_diagnostics <- function() {
  stop("\u2018x\u2019 carries no diagnostics: it is not a result of dde()",
       call. = FALSE)
}

# Whether deSolve is installed and has a diagnostics() method of its own
# (or one registered by another package) for a class of x. Its default
# method, which only warns, does not count.
desolve_knows <- function(x) {
  if (!requireNamespace("deSolve", quietly = TRUE)) return(FALSE)
  table <- asNamespace("deSolve")[[".__S3MethodsTable__."]]
  if (!is.environment(table)) return(FALSE)
  for (cl in setdiff(class(x), "default"))
    if (exists(paste0("diagnostics.", cl), envir = table, inherits = FALSE))
      return(TRUE)
  FALSE
}

# The method registered with deSolve's generic, whose argument is `obj`.
diagnostics_for_desolve <- function(obj, ...) diagnostics.dde(obj, ...)

# Registers the method for results of dde() with deSolve's generic (called
# from .onLoad when deSolve is already loaded, and from a hook on deSolve's
# loading otherwise).
register_with_desolve <- function(...) {
  if (!isNamespaceLoaded("deSolve")) return(invisible())
  ns <- asNamespace("deSolve")
  if (is.function(ns[["diagnostics"]]))
    registerS3method("diagnostics", "dde", diagnostics_for_desolve,
                     envir = ns)
  invisible()
}

desolve_hook <- function() packageEvent("deSolve", "onLoad")

hook_into_desolve <- function() {
  setHook(desolve_hook(), register_with_desolve)
  register_with_desolve()
}

# On unloading, the hook goes (a reloaded morvenal sets its own).
unhook_from_desolve <- function() {
  hooks <- getHook(desolve_hook())
  kept <- Filter(function(f) !identical(f, register_with_desolve), hooks)
  if (length(kept) < length(hooks)) setHook(desolve_hook(), kept, "replace")
}
