#' A compiled model for dde(): an R function translated to C++, or C++
#'
#' `dde_model()` turns a model into compiled code that is used in place of
#' an R `func` in [dde()], [dde_continue()] and [dde_sweep()]: the R
#' function you wrote for `dde()` (or `deSolve::dede()`), which it
#' translates to C++ (see "Models written in R"), or the body of a model
#' written in C++. It is built once with `R CMD SHLIB` and kept in a
#' cache, and its parameters are read from the run's `parms`, so that
#' changing them never rebuilds it. It can also wrap a function that a
#' package or a shared library of your own provides (`symbol =`, `dll =`).
#' A compiled model takes the same steps and gives the same rows as the
#' same model written in R, for every method, only faster: the table of
#' `vignette("morvenal")`, section "When R is too slow", has the times.
#'
#' @section Models written in R:
#' `dde_model(func)`, with the function given to [dde()] as `func`
#' (`func(t, y)` or `func(t, y, parms)`), translates it to C++ and builds
#' it; `switches` and `map` may be R functions as well, the `switchfunc`
#' and `mapfunc` of [dde()]. The translated model computes what the R
#' function computes, operation by operation in R's order and with R's
#' arithmetic (`x^2` as `x * x`, `sum()` in long double, `round()` to
#' even), so it takes the same steps and gives the same rows. Numbers it
#' reads from the function's environment (`g <- 9.81` beside the model)
#' are read once, when it is translated.
#'
#' What is translated:
#' * arithmetic (`+ - * / ^ %% %/%`), comparisons, `!`, `&`, `|`, `&&`,
#'   `||`; `if`/`else` as statements and as values, `ifelse()`; `for` over
#'   `seq_len()`, `seq_along()`, `a:b`, `seq()` or any vector whose length
#'   is known; `while`, `repeat`, `break`, `next`, `return()`,
#'   `stop("a message")`;
#' * `exp`, `log` (also `log(x, base)`), `log2`, `log10`, `log1p`,
#'   `expm1`, `sqrt`, `abs`, `sign`, `floor`, `ceiling`, `trunc`,
#'   `round(x)`, the trigonometric and hyperbolic functions and their
#'   inverses, `atan2`, `min`, `max`, `pmin`, `pmax`, `sum`, `prod`, `mean`,
#'   `cumsum`, `rev`, `length`, `is.na`, `is.nan`, `is.finite`,
#'   `is.infinite`, `as.numeric`, `unname`, `setNames`;
#' * local variables: numbers, vectors and matrices whose sizes are known
#'   before the run (`numeric(n)`, `rep()`, `c()`, `matrix()`, `t()`,
#'   `seq_len(n)`, `length(y)`, and variables assigned once from such
#'   sizes, as in `n <- length(y)`); indexing by numbers, names, negative
#'   numbers, ranges and computed numbers (`x[i]`, `x[[i]]`, `x["S"]`,
#'   `x[-1]`, `x[2:n]`, `m[i, j]`, `m[, j]`) and assignments to elements;
#'   elementwise arithmetic, with R's recycling; `%*%`;
#' * parameters as `parms$beta`, `parms[["beta"]]` or `parms["beta"]`, or
#'   by their names inside `with(as.list(c(y, parms)), ...)` (deSolve's
#'   idiom; the state variables are named there too) or
#'   `with(as.list(parms), ...)`; state variables by number or name
#'   (`y[2]`, `y[["S"]]`);
#' * [pastvalue()] and [pastgradient()] with a time, `which =` (numbers or
#'   names) or a vector of times, and deSolve's `lagvalue(T, nr)` and
#'   `lagderiv(T, nr)`, read as `pastvalue()` and `pastgradient()`;
#' * the results `dde()` takes: the derivative as a vector, `list(dy)`, or
#'   `list(dy, extra = ..., ...)`, whose extra values are named as `dde()`
#'   names them (they become the model's outputs).
#'
#' What cannot be translated is refused with an error of class
#' `"dde_translate_error"` that names the construct and its line (when R
#' kept the function's source): a call of any other R function (helpers of
#' your own too: write what they compute into the model), `<<-`,
#' environments (`assign()`, `get()`, `eval()`, ...), recursion, the apply
#' family, sizes known only when the model runs (`numeric(parms$n)`,
#' `seq(0, t)`), a vector that changes its length, strings used as
#' numbers. The function itself still works as an R model in `dde()`.
#'
#' The state's length and names are part of the translation. Give the
#' state as `y =` when the model reads variables by name (`y[["S"]]`,
#' `with(as.list(c(y, parms)), ...)`) or depends on `length(y)`; without
#' it the length is taken from the code (the largest `y[k]`, the length of
#' the result). A run with a state of another length, or other names where
#' the model reads names, is refused with a message. Parameters are found
#' in the code and read by name from each run's `parms`; a parameter that
#' is a vector or a matrix needs an example of the run's `parms`
#' (`parms = p`), whose sizes are kept.
#'
#' Where the translated model differs from R: an index beyond the end of a
#' vector is an error that names it, counted from 1 (R gives `NA`); a
#' condition that is `NA` counts as false (R stops); integer arithmetic
#' does not overflow to `NA`; an extra value whose name R would take from
#' an element picked by an index computed while the model runs is named as
#' if it had none; `lagvalue()` in a vector `ifelse()` is asked for every
#' element. `cat(model$bodies$code)` shows the C++.
#'
#' For `method = "radau5"` (and `"auto"`) a translated model brings the
#' Jacobian of its own expressions (the derivatives of the right-hand side
#' by the state variables), used when no `jacfunc` is given:
#' the expressions are followed through loops and branches, the
#' derivatives of the elementary functions come from [stats::D()], those
#' of `abs`, `min`, `max`, `ifelse` and `if` are taken on the side that
#' the current values select, and lagged values are held fixed, as in the
#' difference quotients the solver takes otherwise. It saves the model
#' evaluations of those quotients (`bench/translate.R` compares the work);
#' a run with it takes steps that differ from the R model's within the
#' tolerance, and `jacobian = FALSE` leaves it out (the run then takes the
#' R model's steps exactly). A model that cannot be followed so (a `while`
#' loop, an index computed while it runs, more than 20000 operations once
#' its loops are unrolled) keeps the difference quotients; printing the
#' model says which it has.
#'
#' @section The model's body:
#' `code` is the body of a C++ function that sees
#' * `t` (`double`), the time, and `y` (`const double *`), the state;
#' * `dydt` (`double *`), the derivative to fill, one value per state
#'   variable, and `output` (`double *`), the extra values named by
#'   `outputs`, in that order;
#' * every parameter named in `parms` as a `const double` of that name,
#'   bound by name from the run's numeric `parms` (a named vector or a list
#'   of numbers);
#' * `n_state`, the number of state variables (and `n_output`);
#' * `pastvalue(s, i)` and `pastgradient(s, i)`: variable `i` of the state,
#'   or of its derivative, at the earlier time `s`; `pastvalue(s, out)` fills
#'   the array `out` with the whole state at `s`, and
#'   `pastvalue(s, which, count, out)` the `count` variables listed in the
#'   `int` array `which`. They answer exactly as [pastvalue()] does in an R
#'   model.
#'
#' **Variables, outputs and switches are counted from 0, as in C++**:
#' `y[0]` is the first variable, and `pastvalue(t - tau, 0)` its lagged
#' value. `y`, `dydt`, `output`, `value` and `y_new` check their index (a
#' `y[i]` past the end is an error naming the array and the index, not a
#' read of other memory); they convert to plain pointers where a function
#' takes one (`helper(y)`, `y + 1`), and `y.data()` gives the pointer for a
#' template such as `std::copy`. With `check_indices = FALSE` the subscript
#' does no check (which costs nothing that shows in `bench/compiled-checks.R`:
#' within a few per cent, the noise of the timings, on a ring of 1000
#' variables). A constant index (`y[5]`, `dydt[2]`, `y_new[3]`) is checked
#' against the state before a run starts. `<cmath>` and `<algorithm>` are included (`pow`, `exp`, `tanh`,
#' `abs`, `min`, `max`, ...); `includes` adds lines before the functions
#' (more `#include`s, helper functions). `return;` ends the body early.
#'
#' `switches` is the body of the switch function, which fills `value[k]`
#' for each switch `k` (there are `nswitch` of them, by default one more
#' than the largest `value[k]` the body writes): switch `k` fires when its
#' value goes from positive to zero or below. `map` is the body of the map
#' applied when switch `n` (counted from 0) fired: it reads `y` and `n` and
#' writes the new state into `y_new`, which holds a copy of `y` on entry.
#' Both see the parameters and the lag accessors. An R `switchfunc`,
#' `mapfunc` or `events` can be used beside a compiled model too.
#'
#' @section Running it:
#' Give the model to [dde()] as `func`, with the parameters in `parms` (a
#' named numeric vector or a list of numbers; names the model does not read
#' are ignored, so R functions beside it may use them too):
#' `dde(y, times, model, parms = c(beta = 0.2, tau = 17), history = 0.5)`.
#' Everything else of `dde()` works as with an R model: `history` (a
#' vector, or an R function, which `pastvalue()` in the body then calls),
#' `events`, `tcrit`, `lags`, every `method`. A model with compiled
#' `switches` and `map` needs no `switchfunc` and `mapfunc` (and refuses
#' them); a model with compiled switches but no map takes an R `mapfunc`;
#' a model without switches takes an R `switchfunc` and `mapfunc` beside
#' it. The R functions beside a compiled model are called with `parms`
#' when they take it (`switchfunc(t, y, parms)`). [dde_continue()] carries
#' a compiled run on (with new `parms`, or another `func`, if you like),
#' and [dde_sweep()] runs one on its workers, which load the library from
#' the cache, or build it, on first use.
#'
#' Errors inside the body reach you as R errors of class `"dde_error"` with
#' the rows computed so far in `$partial`, as for R models: a lag that
#' cannot be had (before the start without a history, further back than
#' `hbsize` keeps, in the future), a variable index out of range (in a lag
#' accessor or in `y[i]`, `dydt[i]`, ...), a
#' derivative that is not finite (an element of `dydt` left unset counts as
#' one), or a C++ exception; the message names the function (`func`,
#' `switchfunc`, `mapfunc`) and the time. A parameter the model reads that
#' `parms` lacks or gives as `NA`, a state shorter than a constant index of
#' the bodies, and an output named like a state variable, are errors before
#' the run, with no rows. To stop with a message of your own, write
#' `morvenal_fail(ctx, MORVENAL_ERROR_MODEL, "what went wrong"); return;`.
#' The first failure of a call is the one reported. A write past the end of
#' an array through a pointer of your own, or with `check_indices = FALSE`,
#' cannot be caught: keep to the sizes.
#'
#' An interrupt (Ctrl-C) or a time limit (`setTimeLimit()`) is seen between
#' the model's calls, within about a tenth of a second for a body that takes
#' milliseconds, and the rows so far are kept ([dde_partial()]). A body
#' that never returns (an endless loop) cannot be stopped: only ending the
#' R process ends it.
#'
#' @section Building and the cache:
#' The model is compiled by `R CMD SHLIB` with R's own compiler settings,
#' which needs the tools R builds packages with (on Debian or Ubuntu
#' `r-base-dev`, on macOS the Xcode command line tools, on Windows Rtools);
#' without them `dde_model()` says what to install. A compiler error is
#' reported with the line numbers of `code` (or `switches`, `map`,
#' `includes`). The library is kept under a hash of the generated code and
#' of everything that changes the library built from it: the compiler and
#' its version, R's compiler settings (its `Makeconf`), the `Makevars` files
#' and `PKG_CPPFLAGS`, `PKG_CXXFLAGS` and `PKG_LIBS`, R's version and
#' platform, morvenal's version and the content of its headers.
#' `cache = "session"` (the default) keeps it in `tempdir()` for the R
#' session, `cache = "user"` in `tools::R_user_dir("morvenal", "cache")`
#' across sessions, and a folder name there (one relative to the working
#' directory is taken from the working directory of the `dde_model()`
#' call). `options(morvenal.cache = "user")` changes the default. A library
#' carries its key, and a checksum is kept beside it: a cached file that is
#' damaged, or holds another model's library, is never loaded but built
#' again, with a message. `options(morvenal.cxx = "clang++")` (or the
#' environment variable `MORVENAL_CXX`) builds with another compiler; it is
#' a command of plain words (make runs it through a shell, so `;`, `|`, `$`,
#' quotes and the like are refused). The first build of a small model took
#' 0.23 s here (R's default compiler settings), loading it from the cache in
#' a new R session about 15 ms, and a model already loaded in the session 1
#' to 2 ms.
#'
#' The model object carries its source: saved and read again, or sent to
#' the workers of [dde_sweep()], it loads the library from the cache (or
#' where it was built, on the same machine) and builds it again where there
#' is none.
#'
#' @section Models from packages and shared libraries:
#' With `symbol`, the model is the function of that name in `dll` (a
#' package's name, the path of a shared library, or a loaded `DLLInfo`;
#' `NULL` searches every loaded library), found with
#' [getNativeSymbolInfo()] or, for a package, as a C callable it registered
#' with `R_RegisterCCallable()`. It must have the signature
#' \preformatted{int model(double t, const double *y, double *dydt,
#'           double *output, const double *parms, morvenal_context *ctx);}
#' declared with the lag accessors in the header `morvenal/model.h` that
#' morvenal installs (`LinkingTo: morvenal` in a package's DESCRIPTION;
#' `system.file("include", package = "morvenal")` otherwise); `switches`
#' and `map` then name the switch function and the map in the same library.
#' The header documents the interface (status codes, the context, the
#' accessors). A package that ships its own compiled model registers it in
#' its `R_init_<pkg>()`, as a routine (`R_registerRoutines()`) or as a C
#' callable (`R_RegisterCCallable("<pkg>", "name", ...)`), and hands its
#' users `dde_model(symbol = "name", dll = "<pkg>", parms = ...)`. The lag
#' accessors serve any C or C++ code of it: through the context,
#' `morvenal_pastvalue(ctx, s, i)`, or, deeper down where the context was
#' not passed, `morvenal_lag_value(s, i)`, which answers for the compiled
#' model being evaluated.
#'
#' @param code The model: an R function, `func(t, y)` or `func(t, y,
#'   parms)` as [dde()] takes it, to be translated; or the body of the
#'   model in C++: one string, or lines.
#' @param parms The names of the parameters the bodies read, bound from the
#'   run's `parms` by name. A name the headers define as a macro (`NAN`,
#'   `M_PI`, `NULL`) is refused. With an R function: `character()` (the
#'   default) to find them in the code, their names, or an example of the
#'   run's `parms`, which gives the sizes of parameters that are vectors or
#'   matrices.
#' @param outputs The names of the extra values the model writes into
#'   `output[0]`, `output[1]`, ..., recorded as columns of the result; not
#'   `time`, nor the name of a state variable.
#' @param switches `NULL`, or the body of the switch function (with `code`),
#'   or its symbol's name (with `symbol`), or an R function
#'   `switchfunc(t, y[, parms])` (with an R function as `code`).
#' @param map `NULL`, or the body of the map (with `code`), or its symbol's
#'   name (with `symbol`), or an R function `mapfunc(t, y, n[, parms])`
#'   (with an R function as `code`); needs `switches`.
#' @param nswitch The number of switches; by default one more than the
#'   largest `value[k]` in `switches`. Needed with `symbol`.
#' @param includes `NULL`, or C++ placed before the model's functions
#'   (`#include` lines, helper functions).
#' @param symbol The name of a compiled model function in `dll`, in place of
#'   `code`.
#' @param dll Where `symbol` lives: a package's name, a shared library's
#'   path, a `DLLInfo`, or `NULL` (every loaded library).
#' @param cache Where built libraries are kept: `"session"`, `"user"` or a
#'   folder; `NULL` takes `getOption("morvenal.cache", "session")`.
#' @param check_indices `TRUE` (the default) to check every index of `y`,
#'   `dydt`, `output`, `value` and `y_new` in the bodies as the model runs;
#'   `FALSE` for the plain subscript.
#' @param y With an R function: the state it will be run with (only its
#'   length and names are used), or the names of the state variables;
#'   `NULL` to take the number of variables from the code.
#' @param jacobian With an R function: `TRUE` (the default) to give
#'   `method = "radau5"` the Jacobian of the translated expressions,
#'   `FALSE` to leave it to difference quotients.
#' @return An object of class `"dde_model"`, to be given to [dde()] as
#'   `func`. Its print method shows the parameters, outputs and code.
#' @seealso [dde()], [pastvalue()], [dde_sweep()]
#' @examples
#' \donttest{
#' # (compiling needs R's build tools; a build takes a second or so)
#' if (morvenal:::has_compiler()) {
#'   # Mackey-Glass: a two-line model body, four parameters
#'   mg <- dde_model("
#'     double lag = pastvalue(t - tau, 0);
#'     dydt[0] = beta * lag / (1 + pow(lag, n)) - gamma * y[0];
#'   ", parms = c("beta", "gamma", "n", "tau"))
#'   mg
#'   p <- c(beta = 0.2, gamma = 0.1, n = 10, tau = 17)
#'   out <- dde(c(x = 0.5), seq(0, 300, by = 0.5), mg, parms = p,
#'              history = 0.5)
#'   # the same model in R gives the same rows
#'   r_model <- function(t, y, p) {
#'     lag <- pastvalue(t - p[["tau"]])
#'     p[["beta"]] * lag / (1 + lag^p[["n"]]) - p[["gamma"]] * y
#'   }
#'   same <- dde(c(x = 0.5), seq(0, 300, by = 0.5), r_model, parms = p,
#'               history = 0.5)
#'   max(abs(out$x - same$x))
#'
#'   # other parameters: the same library, no new build
#'   p[["tau"]] <- 8
#'   plot(dde(c(x = 0.5), seq(0, 300, by = 0.5), mg, parms = p,
#'            history = 0.5))
#'
#'   # the R model itself, translated: the same rows again
#'   mg_r <- dde_model(r_model)
#'   mg_r
#'   translated <- dde(c(x = 0.5), seq(0, 300, by = 0.5), mg_r, parms = p,
#'                     history = 0.5)
#'
#'   # deSolve's style: the state and the parameters by name
#'   lv <- function(t, y, parms) {
#'     with(as.list(c(y, parms)), {
#'       Plag <- if (t > tau) lagvalue(t - tau, 2) else P
#'       list(c(r * N * (1 - N / K) - a * N * P, b * a * N * Plag - d * P),
#'            Plag = Plag)
#'     })
#'   }
#'   lv_c <- dde_model(lv, y = c(N = 1, P = 0.5))
#'   out <- dde(c(N = 1, P = 0.5), seq(0, 50, by = 0.5), lv_c,
#'              parms = c(r = 1, K = 10, a = 0.5, b = 0.5, d = 0.3, tau = 1))
#'
#'   # what cannot be translated is refused, naming it
#'   helper <- function(x) x^2
#'   try(dde_model(function(t, y) -helper(y)))
#' }
#' }
#' @concept compiled models
#' @export
dde_model <- function(code = NULL, parms = character(), outputs = character(),
                      switches = NULL, map = NULL, nswitch = NULL,
                      includes = NULL, symbol = NULL, dll = NULL,
                      cache = NULL, check_indices = TRUE, y = NULL,
                      jacobian = TRUE) {
  if (is.function(code) || is.function(switches) || is.function(map))
    return(translated_dde_model(code, parms, outputs, switches, map, nswitch,
                                includes, symbol, dll, cache, check_indices,
                                y, jacobian))
  if (!is.null(y))
    stop("dde_model(): 'y' goes with a model written as an R function",
         call. = FALSE)
  check_parameter_names(parms)
  if (!is.character(outputs) || anyNA(outputs) || any(!nzchar(outputs)) ||
      anyDuplicated(outputs))
    stop("dde_model(): 'outputs' must be distinct names of the extra values",
         call. = FALSE)
  if ("time" %in% outputs)
    stop("dde_model(): no output may be called 'time': the results have a ",
         "column of that name already", call. = FALSE)
  if (!isTRUE(check_indices) && !isFALSE(check_indices))
    stop("dde_model(): 'check_indices' must be TRUE or FALSE", call. = FALSE)
  if (!is.null(map) && is.null(switches))
    stop("dde_model(): a map needs switches: give 'switches' too",
         call. = FALSE)
  if (!is.null(map) && is.null(symbol) && "n" %in% parms)
    stop("dde_model(): the map reads the switch number as 'n', so no ",
         "parameter may be called 'n' in a model with a map; rename it",
         call. = FALSE)
  cache_folder(cache)  # checks the argument
  # A folder relative to the working directory is the one there now, for
  # the build and for the processes that load the model later.
  if (!is.null(cache) && !cache %in% c("session", "user"))
    cache <- absolute_path(cache)
  if (!is.null(symbol)) {
    if (!is.null(code))
      stop("dde_model(): give either 'code' or 'symbol', not both",
           call. = FALSE)
    model <- symbol_model(symbol, dll, parms, outputs, switches, map, nswitch)
  } else {
    if (is.null(code))
      stop("dde_model(): give the model's C++ body as 'code' (or a compiled ",
           "function as 'symbol')", call. = FALSE)
    if (!is.null(dll))
      stop("dde_model(): 'dll' goes with 'symbol', not with 'code'",
           call. = FALSE)
    model <- source_model(code, parms, outputs, switches, map, nswitch,
                          includes, cache, check_indices)
  }
  model_pointer(model)  # build or load now, so errors show here
  model
}

# dde_model() of R functions: the model, and its switch function and map
# when given, translated to C++ (translate.R) and built as any other.
translated_dde_model <- function(code, parms, outputs, switches, map, nswitch,
                                 includes, symbol, dll, cache, check_indices,
                                 y, jacobian) {
  if (!is.function(code))
    stop("dde_model(): with switches or a map written as R functions, give ",
         "the model as an R function too", call. = FALSE)
  for (x in list(switches, map))
    if (!is.null(x) && !is.function(x))
      stop("dde_model(): with a model written as an R function, 'switches' ",
           "and 'map' are R functions too", call. = FALSE)
  given <- c(outputs = length(outputs) > 0L, nswitch = !is.null(nswitch),
             includes = !is.null(includes), symbol = !is.null(symbol),
             dll = !is.null(dll))
  if (any(given))
    stop(sprintf(paste0(
      "dde_model(): %s %s not go with a model written as an R function (its ",
      "extra values are named by what it returns, its switches counted ",
      "from what the switch function returns)"),
      quote_names(names(given)[given]), if (sum(given) == 1L) "does" else "do"),
      call. = FALSE)
  if (!isTRUE(check_indices) && !isFALSE(check_indices))
    stop("dde_model(): 'check_indices' must be TRUE or FALSE", call. = FALSE)
  if (!isTRUE(jacobian) && !isFALSE(jacobian))
    stop("dde_model(): 'jacobian' must be TRUE or FALSE", call. = FALSE)
  cache_folder(cache)
  if (!is.null(cache) && !cache %in% c("session", "user"))
    cache <- absolute_path(cache)
  # (a translation made before, kept in the cache folder, is used again)
  fns <- list(func = code, switchfunc = switches, mapfunc = map)
  memo <- tr_memo_file(cache_folder(cache), fns, y, parms, jacobian,
                       check_indices)
  tr <- tr_memo_read(memo, fns)
  if (is.null(tr)) {
    tr <- translate_model(code, switches, map, y = y, parms = parms,
                          jacobian = jacobian, check_indices = check_indices)
    tr_memo_write(memo, tr)
  }
  if ("time" %in% tr$outputs)
    stop("dde_model(): the model returns an extra value named 'time': the ",
         "results have a column of that name already", call. = FALSE)
  bodies <- tr$bodies
  source <- generate_source(bodies, tr$parms, length(tr$outputs), tr$nswitch,
                            check_indices, translated = TRUE)
  key <- model_key(source)
  text <- function(f) if (!is.null(f)) deparse(f, control = "useSource")
  model <- structure(list(
    kind = "code", bodies = bodies, parms = tr$parms, outputs = tr$outputs,
    nswitch = tr$nswitch, state_use = NULL, check_indices = check_indices,
    source = source, key = key,
    library = file.path(cache_folder(cache), library_file(key)),
    cache = cache, built_by = as.character(utils::packageVersion("morvenal")),
    translated = list(
      n_state = tr$n_state, state_names = tr$state_names,
      names_used = tr$names_used, length_guessed = tr$length_guessed,
      layout = tr$layout, jacobian = !is.null(bodies$jacobian),
      jacobian_note = tr$jacobian_note,
      text = list(func = text(code), switches = text(switches), map = text(map)))),
    class = "dde_model")
  model_pointer(model)
  model
}

one_text <- function(x, what) {
  if (is.null(x)) return(NULL)
  if (!is.character(x) || anyNA(x) || !length(x))
    stop(sprintf("dde_model(): '%s' must be C++ code as a string", what),
         call. = FALSE)
  paste(x, collapse = "\n")
}

source_model <- function(code, parms, outputs, switches, map, nswitch,
                         includes, cache, check_indices = TRUE) {
  bodies <- list(code = one_text(code, "code"),
                 switches = one_text(switches, "switches"),
                 map = one_text(map, "map"),
                 includes = one_text(includes, "includes"))
  used <- largest_index(bodies$code, "output") + 1L
  if (used > length(outputs))
    stop(sprintf(paste0(
      "dde_model(): the code writes output[%d], but only %d output%s named ",
      "in 'outputs'"), used - 1L, length(outputs),
      if (length(outputs) == 1) " is" else "s are"), call. = FALSE)
  nswitch <- switch_count(bodies$switches, nswitch)
  source <- generate_source(bodies, parms, length(outputs), nswitch,
                            check_indices)
  key <- model_key(source)
  structure(list(
    kind = "code", bodies = bodies, parms = parms, outputs = outputs,
    nswitch = nswitch, state_use = state_use(bodies),
    check_indices = check_indices, source = source, key = key,
    library = file.path(cache_folder(cache), library_file(key)),
    cache = cache, built_by = as.character(utils::packageVersion("morvenal"))),
    class = "dde_model")
}

# The largest constant index of the state's arrays in the bodies (y, dydt,
# y_new), as the text of its use ("y[5]") with the number of variables it
# needs as attribute "needs"; NULL when the bodies index them with
# constants nowhere. A run with fewer variables is refused before it starts.
state_use <- function(bodies) {
  uses <- c(y = max(largest_index(bodies$code, "y"),
                    largest_index(bodies$switches, "y"),
                    largest_index(bodies$map, "y")),
            dydt = largest_index(bodies$code, "dydt"),
            y_new = largest_index(bodies$map, "y_new"))
  if (all(uses < 0L)) return(NULL)
  k <- which.max(uses)
  structure(sprintf("%s[%d]", names(uses)[k], uses[[k]]),
            needs = uses[[k]] + 1L)
}

switch_count <- function(body, nswitch) {
  if (is.null(body)) {
    if (!is.null(nswitch) && !identical(as.integer(nswitch), 0L))
      stop("dde_model(): 'nswitch' goes with 'switches'", call. = FALSE)
    return(0L)
  }
  used <- largest_index(body, "value") + 1L
  if (is.null(nswitch)) {
    if (used < 1L)
      stop("dde_model(): say how many switches there are with 'nswitch' ",
           "(the switch body writes no value[k] with a number k)",
           call. = FALSE)
    return(used)
  }
  if (!is.numeric(nswitch) || length(nswitch) != 1 || is.na(nswitch) ||
      nswitch < 1 || nswitch != round(nswitch))
    stop("dde_model(): 'nswitch' must be a whole number of switches, 1 or more",
         call. = FALSE)
  if (used > nswitch)
    stop(sprintf("dde_model(): the switch body writes value[%d], but nswitch is %d",
                 used - 1L, as.integer(nswitch)), call. = FALSE)
  as.integer(nswitch)
}

symbol_model <- function(symbol, dll, parms, outputs, switches, map, nswitch) {
  name_ok <- function(x) is.null(x) || (is.character(x) && length(x) == 1 &&
                                          !is.na(x) && nzchar(x))
  if (!name_ok(symbol) || !name_ok(switches) || !name_ok(map))
    stop("dde_model(): with 'symbol', 'symbol', 'switches' and 'map' are ",
         "the names of functions", call. = FALSE)
  if (!is.null(switches)) {
    if (is.null(nswitch) || !is.numeric(nswitch) || length(nswitch) != 1 ||
        is.na(nswitch) || nswitch < 1 || nswitch != round(nswitch))
      stop("dde_model(): say how many switches the compiled switch function ",
           "fills with 'nswitch'", call. = FALSE)
  } else if (!is.null(nswitch)) {
    stop("dde_model(): 'nswitch' goes with 'switches'", call. = FALSE)
  }
  package <- NULL
  if (inherits(dll, "DLLInfo")) {
    dll <- dll[["path"]]
  } else if (!is.null(dll) && !(is.character(dll) && length(dll) == 1 &&
                                !is.na(dll) && nzchar(dll))) {
    stop("dde_model(): 'dll' must be a package's name, a shared library's ",
         "path or a DLLInfo", call. = FALSE)
  } else if (!is.null(dll) && !file.exists(dll)) {
    package <- dll
  }
  symbols <- c(model = symbol, switches = switches, map = map)
  structure(list(
    kind = "symbol", symbols = symbols, dll = dll, dll_package = package,
    parms = parms, outputs = outputs,
    nswitch = if (is.null(switches)) 0L else as.integer(nswitch),
    key = paste(c("symbol", if (is.null(dll)) "" else dll, symbols,
                  parms, "|", outputs, "|", nswitch), collapse = "\r"),
    built_by = as.character(utils::packageVersion("morvenal"))),
    class = "dde_model")
}

# The library of a symbol model, loaded.
symbol_dll <- function(model) {
  dll <- model$dll
  if (is.null(dll)) return(NULL)
  if (!is.null(model$dll_package)) {
    if (!requireNamespace(dll, quietly = TRUE) &&
        is.null(getLoadedDLLs()[[dll]]))
      stop(sprintf("dde_model(): there is no package or shared library '%s'",
                   dll), call. = FALSE)
    loaded <- getLoadedDLLs()
    return(if (dll %in% names(loaded)) loaded[[dll]] else dll)
  }
  load_library_once(dll)
}

load_symbol_model <- function(model) {
  dll <- symbol_dll(model)
  bind_model(model, dll, as.list(model$symbols),
             abi = paste0(model$symbols[["model"]], "_abi"),
             library = if (inherits(dll, "DLLInfo")) dll[["path"]])
}

# The external pointer to the loaded record of a model, loading (or
# building) it on first use in this process.
model_pointer <- function(model) {
  # (.subset2: `$` on the classed model looks for a method first, which
  # costs more than the rest of this look-up)
  entry <- get0(.subset2(model, "key"), envir = .compiled$loaded,
                inherits = FALSE)
  if (is.null(entry))
    entry <- if (identical(model$kind, "symbol")) load_symbol_model(model)
             else load_source_model(model)
  entry$pointer
}

# The run's parms as the model's parameter vector, in the declared order:
# `parms` is a named numeric vector or a list of numbers; names it has
# beyond the model's are ignored.
model_parms <- function(model, parms) {
  need <- model$parms
  if (!length(need)) return(numeric())
  if (!is.null(model$translated) &&
      length(model$translated$layout$params) != length(need))
    return(translated_parms(model, parms))
  # The common case first: a named double vector that has them all.
  if (is.double(parms) && !is.object(parms)) {
    values <- parms[need]
    if (!anyNA(values)) return(unname(values))
  }
  reads <- function() sprintf("the compiled model reads %s", quote_names(need))
  if (is.null(parms))
    stop(sprintf("parms is missing: %s; give them as a named vector or list",
                 reads()), call. = FALSE)
  nm <- names(parms)
  if (!(is.numeric(parms) || is.list(parms)) || is.null(nm))
    stop(sprintf("parms must be a named numeric vector or a list of numbers: %s",
                 reads()), call. = FALSE)
  absent <- need[!need %in% nm]
  if (length(absent))
    stop(sprintf("parms has no value for %s: %s", quote_names(absent), reads()),
         call. = FALSE)
  values <- numeric(length(need))
  for (k in seq_along(need)) {
    v <- parms[[need[k]]]
    if (!is.numeric(v) || length(v) != 1)
      stop(sprintf("parms$%s must be one number for the compiled model (it is %s)",
                   need[k], if (is.numeric(v)) sprintf("%d numbers", length(v))
                            else class(v)[1]), call. = FALSE)
    if (is.na(v))
      stop(sprintf(paste0("parms$%s is %s: the compiled model reads it as a ",
                          "number; give it one"), need[k],
                   if (is.nan(v)) "NaN" else "NA"), call. = FALSE)
    values[k] <- as.double(v)
  }
  values
}

# The parameters of a translated model some of which are vectors or
# matrices, flattened in the model's order.
translated_parms <- function(model, parms) {
  params <- model$translated$layout$params
  reads <- function() sprintf("the compiled model reads %s",
                              quote_names(names(params)))
  nm <- names(parms)
  if (is.null(parms) || !(is.numeric(parms) || is.list(parms)) || is.null(nm))
    stop(sprintf("parms must be a named list (or numeric vector): %s", reads()),
         call. = FALSE)
  absent <- setdiff(names(params), nm)
  if (length(absent))
    stop(sprintf("parms has no value for %s: %s", quote_names(absent), reads()),
         call. = FALSE)
  out <- lapply(params, function(p) {
    v <- parms[[p$name]]
    len <- p$shape$len
    d <- p$shape$dim
    if (!is.numeric(v) || length(v) != len ||
        (!is.null(d) && !identical(as.integer(dim(v)), d)))
      stop(sprintf(paste0(
        "parms$%s must be %s for the compiled model (it was translated for ",
        "that size); it is %s"), p$name,
        if (!is.null(d)) sprintf("a %d x %d matrix", d[1L], d[2L])
        else if (len == 1L) "one number" else sprintf("%d numbers", len),
        if (!is.numeric(v)) class(v)[1L]
        else if (!is.null(dim(v))) sprintf("a %s matrix", paste(dim(v), collapse = " x "))
        else sprintf("%d number%s", length(v), if (length(v) == 1L) "" else "s")),
        call. = FALSE)
    if (anyNA(v))
      stop(sprintf("parms$%s holds NA: the compiled model reads numbers", p$name),
           call. = FALSE)
    as.double(v)
  })
  unlist(out, use.names = FALSE)
}

# What a run's state must give a compiled model: as many variables as its
# bodies index with constants, and names that its outputs do not take
# (the results' columns are time, the state, then the outputs).
check_model_state <- function(model, y) {
  tr <- model$translated
  if (!is.null(tr)) {
    n <- tr$n_state
    if (length(y) != n)
      stop(sprintf(paste0(
        "the compiled model was translated for a state of %d variable%s, and ",
        "this run's state has %d%s"), n, if (n == 1L) "" else "s", length(y),
        if (isTRUE(tr$length_guessed))
          ": give the state to dde_model() as y = (dde_model(func, y = y0))"
        else ": translate it again with dde_model(func, y = <this state>)"),
        call. = FALSE)
    if (isTRUE(tr$names_used) && !identical(names(y), tr$state_names))
      stop(sprintf(paste0(
        "the compiled model reads the state by the names %s, and this run's ",
        "state is named %s: translate it again with dde_model(func, y = ",
        "<this state>)"), quote_names(tr$state_names),
        if (is.null(names(y))) "not at all" else quote_names(names(y))),
        call. = FALSE)
    # (its extra values are named as the R function names them, a state
    # variable's name included, as dde() names an R model's)
    return(invisible())
  }
  use <- model$state_use
  if (!is.null(use) && length(y) < attr(use, "needs"))
    stop(sprintf(paste0(
      "the compiled model uses %s, but the state has %d variable%s (%s); ",
      "indices are counted from 0"), use, length(y),
      if (length(y) == 1) "" else "s",
      if (length(y) == 1) "y[0] only" else sprintf("y[0] to y[%d]", length(y) - 1L)),
      call. = FALSE)
  columns <- if (is.null(names(y))) paste0("y", seq_along(y)) else names(y)
  taken <- intersect(model$outputs, columns)
  if (length(taken))
    stop(sprintf(paste0(
      "the compiled model's output%s %s %s the name of a state variable: ",
      "the results would have two columns of that name; rename the output ",
      "in dde_model() or the variable in y"),
      if (length(taken) == 1) "" else "s", quote_names(taken),
      if (length(taken) == 1) "takes" else "take"), call. = FALSE)
}

# Whether the model has a compiled map.
compiled_has_map <- function(model) {
  if (identical(model$kind, "symbol")) "map" %in% names(model$symbols)
  else !is.null(model$bodies$map)
}

# The options of the compiled entry for a run of a compiled model: its
# loaded record (loaded, or built, in this process on first use), its
# parameters from the run's parms, and the names of its outputs. A
# parameter that parms lacks is the model failing before the run, as an R
# model reading it would: a "dde_error" with no rows.
compiled_options <- function(model, parms, y = NULL) {
  values <- plain_model_parms(model, parms, y)
  if (is.null(values)) values <- tryCatch({
    if (!is.null(y)) check_model_state(model, y)
    model_parms(model, parms)
  }, error = function(e) {
    .last$partial <- NULL
    stop(start_error(conditionMessage(e), e))
  })
  outputs <- .subset2(model, "outputs")
  list(model = model_pointer(model), model_parms = values,
       model_outputs = if (length(outputs)) outputs)
}

# The common case of compiled_options()'s checks without their handler:
# a model written in dde()'s C (not translated) whose state is long enough
# and that has no outputs to clash with the state's names, its parameters
# a named double vector, or a list of plain numbers, that has them all.
# NULL: anything else, which the full checks take.
plain_model_parms <- function(model, parms, y) {
  if (!state_passes(model, y)) return(NULL)
  need <- .subset2(model, "parms")
  if (!length(need)) return(numeric())
  if (is.double(parms) && !is.object(parms)) {
    values <- parms[need]
    if (!anyNA(values)) return(unname(values))
  } else if (is.list(parms) && !is.object(parms)) {
    values <- list_of_numbers(parms[need])
    if (!is.null(values)) return(values)
  }
  NULL
}

# Whether check_model_state() would pass on sight: a model written in
# dde()'s C with no outputs, whose state (if given) is long enough.
state_passes <- function(model, y) {
  if (!is.null(.subset2(model, "translated")) ||
      length(.subset2(model, "outputs"))) return(FALSE)
  use <- .subset2(model, "state_use")
  is.null(y) || is.null(use) || length(y) >= attr(use, "needs")
}

# The elements of a list as one double vector when each is a single double
# that is not NA and has no class (what model_parms() takes from a list
# with no conversion); NULL otherwise, a missing element (NULL) included.
list_of_numbers <- function(x) {
  if (!all(lengths(x) == 1L)) return(NULL)
  values <- unlist(x, use.names = FALSE)
  if (!is.double(values) || length(values) != length(x) || anyNA(values) ||
      !all(vapply(x, is_plain_double, NA)))
    return(NULL)
  values
}

is_plain_double <- function(v) is.double(v) && !is.object(v)

# One evaluation of a compiled model outside a run, for checks and tests:
# what = "model", "switches", "map" (for switch n, counted from 0) or
# "jacobian" (its own, an n x n matrix). The lags come from `past`, a list(value, slope) of a state that is linear in
# time, or from the solver (which answers only inside a run). Returns
# list(status, message, result, output).
model_eval <- function(model, t, y, parms = NULL,
                       what = c("model", "switches", "map", "jacobian"), n = 0L,
                       past = NULL) {
  what <- match.arg(what)
  if (!is.null(past))
    past <- rbind(as.double(past$value), as.double(past$slope))
  out <- .Call(morvenal_model_eval, model_pointer(model),
               match(what, c("model", "switches", "map", "jacobian")) - 1L,
               as.double(t), as.double(y), model_parms(model, parms),
               as.integer(n), past)
  if (length(out$output)) names(out$output) <- model$outputs
  out
}

#' @export
print.dde_model <- function(x, ...) {
  none <- function(v) if (length(v)) paste(v, collapse = ", ") else "none"
  if (!is.null(x$translated)) return(print_translated(x, none))
  cat("<dde_model> a compiled model for dde()\n")
  cat("  parameters:", none(x$parms), "\n")
  cat("  outputs:   ", none(x$outputs), "\n")
  if (identical(x$kind, "symbol")) {
    where <- if (is.null(x$dll)) "a loaded library" else x$dll
    cat(sprintf("  function:   %s in %s\n", x$symbols[["model"]], where))
    if (x$nswitch > 0)
      cat(sprintf("  switches:   %d (%s)%s\n", x$nswitch, x$symbols[["switches"]],
                  if (!is.na(x$symbols["map"]))
                    sprintf(", map %s", x$symbols[["map"]]) else ""))
    return(invisible(x))
  }
  if (x$nswitch > 0)
    cat(sprintf("  switches:   %d (compiled)%s\n", x$nswitch,
                if (!is.null(x$bodies$map)) ", map compiled" else ""))
  entry <- get0(x$key, envir = .compiled$loaded, inherits = FALSE)
  cat("  library:   ", if (!is.null(entry)) entry$library
      else "not loaded in this session", "\n")
  cat("  code:\n")
  lines <- strsplit(x$bodies$code, "\n", fixed = TRUE)[[1]]
  lines <- trimws(lines[nzchar(trimws(lines))], "right")
  indent <- min(nchar(lines) - nchar(trimws(lines, "left")))
  cat(paste0("    ", substring(lines, indent + 1L)), sep = "\n")
  invisible(x)
}

print_translated <- function(x, none) {
  tr <- x$translated
  cat("<dde_model> a compiled model for dde(), translated from R\n")
  cat(sprintf("  state:      %d variable%s%s%s\n", tr$n_state,
              if (tr$n_state == 1L) "" else "s",
              if (!is.null(tr$state_names) && tr$n_state <= 12L)
                sprintf(" (%s)", paste(tr$state_names, collapse = ", ")) else "",
              if (isTRUE(tr$length_guessed)) ", as the code shows (y = gives it)" else ""))
  cat("  parameters:", none(names(tr$layout$params)), "\n")
  cat("  outputs:   ", none(x$outputs), "\n")
  if (x$nswitch > 0)
    cat(sprintf("  switches:   %d (translated)%s\n", x$nswitch,
                if (!is.null(x$bodies$map)) ", map translated" else ""))
  cat("  Jacobian:  ", tr$jacobian_note, "\n")
  entry <- get0(x$key, envir = .compiled$loaded, inherits = FALSE)
  cat("  library:   ", if (!is.null(entry)) entry$library
      else "not loaded in this session", "\n")
  cat("  func:\n")
  cat(paste0("    ", tr$text$func), sep = "\n")
  cat("  (the C++: cat(model$bodies$code))\n")
  invisible(x)
}
