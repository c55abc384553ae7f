# dde_model(): the generated code, the build and its cache, the compiler
# checks, and one evaluation of a compiled model outside a run (its lags
# from a made-up past that is linear in time: variable i has the value
# a[i] + b[i] s at time s and the derivative b[i]).

# Models built once for the whole file, in a cache folder of its own.
test_cache <- tempfile("morvenal-test-cache-")
built <- new.env()
model_of <- function(name, ...) {
  if (is.null(built[[name]])) built[[name]] <- dde_model(..., cache = test_cache)
  built[[name]]
}

lag_model <- function() model_of("lags", "
  double lag[3];
  pastvalue(t - tau, lag);                 // the whole state
  dydt[0] = -k * lag[0] + y[1];
  dydt[1] = pastgradient(t - tau, 1);
  dydt[2] = pastvalue(t - 2 * tau, 2) * n_state;
  output[0] = lag[1];
  output[1] = k * tau;
  const int which[2] = {2, 0};
  double two[2];
  pastvalue(t - 1, which, 2, two);
  output[2] = two[0] - two[1];
", parms = c("k", "tau"), outputs = c("lag1", "ktau", "diff"))

# One body whose `mode` parameter picks a way of failing.
failing_model <- function() model_of("failing", "
  dydt[0] = 1;
  dydt[1] = 2;
  if (mode == 1) dydt[0] = pastvalue(t - 1, 3);
  if (mode == 2) dydt[0] = pastgradient(t - 1, -1);
  if (mode == 3) morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"mode 3 is not allowed\");
  if (mode == 4) throw std::runtime_error(\"thrown from the body\");
  if (mode == 5) { dydt[1] = NAN; return; }
  if (mode == 6) dydt[0] = pastvalue(t - 1, 7) + pastvalue(t - 1, 9);
  if (mode == 7) dydt[0] = pastvalue(NAN, 0);
  if (mode == 8) dydt[0] = pastvalue(t - 1, 0);
  if (mode == 9) { dydt[0] = pastvalue(t - 1, 5); morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"second\"); }
  if (mode == 10) { morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"first\"); morvenal_fail(ctx, MORVENAL_ERROR_LAG, \"second\"); }
  if (mode == 11) { morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"first\"); dydt[0] = pastvalue(t - 1, 5); }
  if (mode == 12) { dydt[0] = y[2]; throw std::runtime_error(\"second\"); }
", parms = "mode", includes = "#include <stdexcept>")

past <- list(value = c(1, 2, 3), slope = c(0.5, -1, 0.25))
value_at <- function(s) past$value + past$slope * s

test_that("a compiled model fills dydt and its outputs from y, parms and its lags", {
  skip_if_no_compiler()
  m <- lag_model()
  expect_s3_class(m, "dde_model")
  t <- 10; y <- c(0.1, 0.2, 0.3); k <- 0.7; tau <- 2
  expected <- c(-k * value_at(t - tau)[1] + y[2], past$slope[2],
                value_at(t - 2 * tau)[3] * 3)
  # Parameters are bound by name, whatever their order or form.
  for (parms in list(c(tau = tau, k = k), list(k = k, tau = tau, other = "x"),
                     c(extra = 1, k = k, tau = tau))) {
    r <- model_eval(m, t, y, parms, past = past)
    expect_identical(r$status, 0L)
    expect_identical(r$message, "")
    expect_equal(r$result, expected, tolerance = 1e-15)
    expect_equal(r$output, c(lag1 = value_at(t - tau)[[2]], ktau = k * tau,
                             diff = value_at(t - 1)[[3]] - value_at(t - 1)[[1]]),
                 tolerance = 1e-15)
  }
  info <- .Call(morvenal_model_info, model_pointer(m))
  expect_identical(info[c("valid", "abi", "n_parms", "n_output", "n_switch")],
                   list(valid = TRUE, abi = 3L, n_parms = 2L, n_output = 3L,
                        n_switch = 0L))
})

test_that("a missing or malformed parameter is an R error before any call", {
  skip_if_no_compiler()
  m <- lag_model()
  cases <- list(
    list(NULL, "parms is missing: the compiled model reads 'k' and 'tau'"),
    list(c(k = 1), "parms has no value for 'tau': the compiled model reads 'k' and 'tau'"),
    list(list(1, 2), "must be a named numeric vector or a list of numbers"),
    list(list(k = 1, tau = c(1, 2)), "parms\\$tau must be one number .*2 numbers"),
    list(list(k = "a", tau = 1), "parms\\$k must be one number .*character"))
  for (case in cases)
    expect_error(model_eval(m, 1, c(0, 0, 0), case[[1]], past = past), case[[2]])
})

test_that("failures inside the body come back as a status and a message", {
  skip_if_no_compiler()
  m <- failing_model()
  y <- c(0.5, 0.5)
  lin <- list(value = c(1, 2), slope = c(0, 0))
  cases <- list(
    list(1, 2L, "pastvalue(): variable 3 is out of range: the model has 2 state variables, numbered from 0 to 1 (variables are counted from 0)"),
    list(2, 2L, "pastgradient(): variable -1 is out of range"),
    list(3, 3L, "mode 3 is not allowed"),
    list(4, 4L, "thrown from the body"),
    list(7, 1L, "pastvalue(): the time asked for is NaN"),
    # the first failure of a call is the one kept, whatever follows it
    list(6, 2L, "pastvalue(): variable 7 is out of range"),
    list(9, 2L, "pastvalue(): variable 5 is out of range"),
    list(10, 3L, "first"),
    list(11, 3L, "first"),
    list(12, 2L, "y[2] is out of range: y has 2 elements, y[0] to y[1] (counted from 0)"))
  for (case in cases) {
    r <- model_eval(m, 1, y, c(mode = case[[1]]), past = lin)
    expect_identical(r$status, case[[2]], info = case[[3]])
    expect_true(startsWith(r$message, case[[3]]), info = r$message)
    expect_false(grepl("second", r$message), info = r$message)
  }
  # An early return leaves the rest of dydt as it was filled: NaN.
  r <- model_eval(m, 1, y, c(mode = 5), past = lin)
  expect_identical(r$status, 0L)
  expect_identical(r$result, c(1, NaN))
  # Without a made-up past the lags go to the solver, which answers only
  # inside a run.
  r <- model_eval(m, 1, y, c(mode = 8))
  expect_identical(r$status, 1L)
  expect_match(r$message, "^pastvalue\\(\\): ")
  expect_identical(model_eval(m, 1, y, c(mode = 0))$result, c(1, 2))
})

test_that("compiled switches and map: value[k] counted, y_new starts as y", {
  skip_if_no_compiler()
  m <- model_of("switches",
                "dydt[0] = -y[0]; dydt[1] = 1;",
                parms = "level",
                switches = "value[0] = y[0] - level;\nvalue[1] = pastvalue(t - 1, 1);",
                map = "if (n == 0) y_new[0] = 2 * level; else y_new[1] = -y[1];")
  expect_identical(m$nswitch, 2L)
  lin <- list(value = c(0, 5), slope = c(0, 1))
  r <- model_eval(m, 3, c(0.4, 7), c(level = 0.25), "switches", past = lin)
  expect_identical(r$status, 0L)
  expect_equal(r$result, c(0.4 - 0.25, 5 + 2))
  r <- model_eval(m, 3, c(0.4, 7), c(level = 0.25), "map", n = 0L, past = lin)
  expect_identical(r$result, c(0.5, 7))
  r <- model_eval(m, 3, c(0.4, 7), c(level = 0.25), "map", n = 1L, past = lin)
  expect_identical(r$result, c(0.4, -7))
  expect_error(model_eval(m, 3, c(0.4, 7), c(level = 0.25), "map", n = 2L),
               "switch number from 0 to 1")
})

test_that("dde_model() refuses bad arguments before compiling", {
  cases <- list(
    list(list("dydt[0] = 1;", parms = "beta.1"), "'beta.1' is not a C\\+\\+ name"),
    list(list("dydt[0] = 1;", parms = c("dydt", "double")),
         "'dydt' and 'double' cannot name a parameter"),
    list(list("dydt[0] = 1;", parms = c("a", "a")), "'a' is named twice"),
    list(list("dydt[0] = 1;", map = "y_new[0] = 0;"), "a map needs switches"),
    list(list("dydt[0] = 1;", parms = "n", switches = "value[0] = y[0];",
              map = "y_new[0] = 0;"), "no parameter may be called 'n'"),
    list(list("dydt[0] = 1; output[1] = 2;", outputs = "a"),
         "writes output\\[1\\], but only 1 output is named"),
    list(list("dydt[0] = 1; output[0] = t;", outputs = "time"),
         "no output may be called 'time'"),
    list(list(symbol = "f", outputs = c("a", "time")), "no output may be called 'time'"),
    list(list("dydt[0] = 1;", parms = "morvenal_y_"), "'morvenal_y_' cannot name a parameter"),
    list(list("dydt[0] = 1;", check_indices = NA), "'check_indices' must be TRUE or FALSE"),
    list(list("dydt[0] = 1;", switches = "value[2] = y[0];", nswitch = 2),
         "writes value\\[2\\], but nswitch is 2"),
    list(list("dydt[0] = 1;", switches = "for (int k = 0; k < 2; k++) value[k] = 1;"),
         "say how many switches there are with 'nswitch'"),
    list(list("dydt[0] = 1;", symbol = "f"), "either 'code' or 'symbol'"),
    list(list(), "give the model's C\\+\\+ body as 'code'"),
    list(list("dydt[0] = 1;", dll = "x"), "'dll' goes with 'symbol'"),
    list(list("dydt[0] = 1;", cache = 3), "'cache' must be"),
    list(list(symbol = "f", switches = "g"), "say how many switches"))
  for (case in cases)
    expect_error(do.call(dde_model, case[[1]]), case[[2]])
})

test_that("a compile error quotes the compiler at the user's own lines", {
  skip_if_no_compiler()
  cases <- list(
    list(list("double a = 1;\n\ndydt[0] = a + lagg;"), "code:3:[0-9]+: error: .*lagg"),
    list(list("dydt[0] = 1;", switches = "value[0] = y[0];\nvalue[0] = undefined_here;"),
         "switches:2:[0-9]+: error: .*undefined_here"),
    list(list("dydt[0] = helper(t);", includes = "double helper(double x) { return x }"),
         "includes:1:[0-9]+: error"))
  for (case in cases) {
    e <- tryCatch(do.call(dde_model, c(case[[1]], cache = test_cache)),
                  error = identity)
    expect_s3_class(e, "dde_model_error")
    expect_match(conditionMessage(e), "^dde_model\\(\\): the model's C\\+\\+ code does not compile")
    expect_match(conditionMessage(e), case[[2]])
    # The compiler's command lines are left out of the message.
    expect_false(grepl("-c model.cpp", conditionMessage(e), fixed = TRUE))
  }
})

test_that("a library is built once per code and loaded from the cache after", {
  skip_if_no_compiler()
  folder <- tempfile("morvenal-cache-")
  builds <- function() if (is.null(.compiled$builds)) 0L else .compiled$builds
  code <- sprintf("dydt[0] = -r * y[0]; // %s", basename(folder))
  n0 <- builds()
  m1 <- dde_model(code, parms = "r", cache = folder)
  expect_identical(builds(), n0 + 1L)
  expect_true(file.exists(m1$library))
  expect_identical(dirname(m1$library), normalizePath(folder))
  # In this process: no build, no load.
  m2 <- dde_model(code, parms = "r", cache = folder)
  expect_identical(builds(), n0 + 1L)
  # A process that has not loaded it finds it in the cache.
  rm(list = m1$key, envir = .compiled$loaded)
  m3 <- dde_model(code, parms = "r", cache = folder)
  expect_identical(builds(), n0 + 1L)
  expect_equal(model_eval(m3, 0, 2, c(r = 3))$result, -6)
  # Other code is another library; other parameter values are not.
  dde_model(paste(code, "\n"), parms = "r", cache = folder)
  expect_identical(builds(), n0 + 2L)
  expect_equal(model_eval(m3, 0, 2, c(r = 5))$result, -10)
  # A library gone from the cache (a worker on another machine) is built
  # again from the source that the model carries.
  rm(list = m1$key, envir = .compiled$loaded)
  unlink(m1$library)
  expect_equal(model_eval(m1, 0, 2, c(r = 1))$result, -2)
  expect_identical(builds(), n0 + 3L)
  expect_identical(cache_folder("user"), tools::R_user_dir("morvenal", "cache"))
  expect_identical(cache_folder("session"), file.path(tempdir(), "morvenal-models"))
})

test_that("another process loads the library a model was built into, or builds it", {
  skip_if_no_compiler()
  skip_on_cran()
  m <- lag_model()
  moved <- m
  moved$library <- file.path(tempdir(), "gone", basename(m$library))
  moved$cache <- "session"  # the other process's own tempdir()
  # In a new R process: the model read from a file, evaluated once; prints
  # dydt[0] and the number of libraries that process built.
  in_other_process <- function(model) {
    f <- tempfile(fileext = ".rds")
    saveRDS(model, f)
    script <- tempfile(fileext = ".R")
    # The child loads the very morvenal this process runs, whatever its
    # R_LIBS says (relative paths in it point elsewhere from here).
    libs <- normalizePath(c(dirname(getNamespaceInfo("morvenal", "path")),
                            .libPaths()), mustWork = FALSE)
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(libs), collapse = "")),
      "suppressPackageStartupMessages(library(morvenal))",
      sprintf("m <- readRDS('%s')", f),
      "past <- list(value = c(1, 2, 3), slope = c(0.5, -1, 0.25))",
      "r <- morvenal:::model_eval(m, 10, c(0.1, 0.2, 0.3), c(k = 0.7, tau = 2), past = past)",
      "b <- morvenal:::.compiled$builds",
      "cat(format(c(r$result[1], if (is.null(b)) 0 else b), digits = 17), sep = '\\n')"),
      script)
    res <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                   stdout = TRUE, stderr = TRUE)
    expect_null(attr(res, "status"))
    as.numeric(res)
  }
  expected <- -0.7 * (1 + 0.5 * 8) + 0.2
  # Where it was built (the same machine): loaded, not built.
  expect_equal(in_other_process(m), c(expected, 0), tolerance = 1e-15)
  # No library anywhere (another machine): built once.
  expect_equal(in_other_process(moved), c(expected, 1), tolerance = 1e-15)
})

test_that("no compiler: one error that says what to install", {
  old <- options(morvenal.cxx = file.path(tempdir(), "no-such-compiler", "c++"))
  on.exit(options(old))
  expect_false(has_compiler())
  e <- tryCatch(dde_model("dydt[0] = 1; // no compiler", cache = tempfile()),
                error = identity)
  expect_s3_class(e, "dde_model_error")
  msg <- conditionMessage(e)
  expect_match(msg, "this machine lacks the C\\+\\+ compiler '.*no-such-compiler/c\\+\\+'")
  for (what in c("apt-get install r-base-dev", "build-essential", "Xcode",
                 "Rtools", "R function"))
    expect_match(msg, what, fixed = TRUE)
})

test_that("a model from a shared library: a registered routine or a C callable", {
  skip_if_no_compiler()
  skip_on_cran()
  lib <- shlib_fixture("fixture", c(
    "#include <morvenal/model.h>",
    "#include <R_ext/Rdynload.h>",
    "/* y_i' = -k y_i(t - 1); the output is variable 0's lagged gradient,",
    "   asked for without the context. */",
    "static int decay(double t, const double *y, double *dydt, double *output,",
    "                 const double *parms, morvenal_context *ctx) {",
    "    (void)y;",
    "    for (int i = 0; i < ctx->n_state; i++)",
    "        dydt[i] = -parms[0] * morvenal_pastvalue(ctx, t - 1, i);",
    "    output[0] = morvenal_lag_gradient(t - 1, 0);",
    "    return ctx->status;",
    "}",
    "static int twice(double t, const double *y, double *dydt, double *output,",
    "                 const double *parms, morvenal_context *ctx) {",
    "    (void)t; (void)output; (void)parms;",
    "    for (int i = 0; i < ctx->n_state; i++) dydt[i] = 2 * y[i];",
    "    if (ctx->n_state > 1) morvenal_fail(ctx, MORVENAL_ERROR_MODEL, \"one variable only\");",
    "    return ctx->status;",
    "}",
    "/* built, it says, against another version of the interface */",
    "static int other_abi(double t, const double *y, double *dydt, double *output,",
    "              const double *parms, morvenal_context *ctx) {",
    "    (void)t; (void)y; (void)dydt; (void)output; (void)parms;",
    "    return ctx->status;",
    "}",
    "static int other_abi_abi(void) { return 99; }",
    "static const R_CMethodDef routines[] = {",
    "    {\"decay\", (DL_FUNC)(void (*)(void))decay, 0, NULL},",
    "    {\"other_abi\", (DL_FUNC)(void (*)(void))other_abi, 0, NULL},",
    "    {\"other_abi_abi\", (DL_FUNC)(void (*)(void))other_abi_abi, 0, NULL},",
    "    {NULL, NULL, 0, NULL}};",
    "void R_init_fixture(DllInfo *dll) {",
    "    R_registerRoutines(dll, routines, NULL, NULL, NULL);",
    "    R_useDynamicSymbols(dll, FALSE);",
    "    R_RegisterCCallable(\"fixture\", \"twice\", (DL_FUNC)(void (*)(void))twice);",
    "}"))
  expect_true(file.exists(lib), info = attr(lib, "log"))

  m <- dde_model(symbol = "decay", dll = lib, parms = "k", outputs = "g")
  expect_output(print(m), "function:   decay in")
  r <- model_eval(m, 5, c(1, 1), c(k = 2), past = list(value = c(1, 3), slope = c(-0.5, 0)))
  expect_identical(r$status, 0L)
  expect_equal(r$result, -2 * c(1 - 0.5 * 4, 3))
  expect_equal(r$output, c(g = -0.5))
  # The library is loaded now, under its name: a C callable it registered.
  m2 <- dde_model(symbol = "twice", dll = "fixture")
  expect_equal(model_eval(m2, 0, 4)$result, 8)
  r <- model_eval(m2, 0, c(1, 2))
  expect_identical(r[c("status", "message")], list(status = 3L, message = "one variable only"))
  expect_error(dde_model(symbol = "nothing", dll = lib), "no function 'nothing' in")
  expect_error(dde_model(symbol = "other_abi", dll = lib),
               "built for version 99 of morvenal.s model interface; this morvenal speaks version [0-9]+")
})

test_that("every array of a body checks its index, of any integer type", {
  skip_if_no_compiler()
  code <- "
    const long k = (long)which;
    dydt[0] = 0; dydt[1] = 0; output[0] = 0;
    if (mode == 1) dydt[0] = y[k];
    if (mode == 2) dydt[k] = 1;
    if (mode == 3) output[k] = 1;
    if (mode == 4) dydt[0] = y[(std::size_t)k];
    if (mode == 5) dydt[0] = y[(unsigned char)k];
    if (mode == 6) dydt[0] = y[(short)k];
    if (mode == 7) { double *d = dydt; const double *p = y + 1; d[0] = *p; }
    if (mode == 8) std::copy(y.data(), y.data() + n_state, dydt.data());"
  switches <- "value[0] = 1; if (mode == 9) value[(int)which] = 1;"
  map <- "if (mode == 10) y_new[(int)which] = 0;"
  m <- model_of("checked", code, parms = c("mode", "which"), outputs = "o",
                switches = switches, map = map)
  y <- c(0.25, 0.75)
  eval_case <- function(mode, which, what = "model")
    model_eval(m, 0, y, c(mode = mode, which = which), what = what, n = 0L)
  range <- function(name, k, size) if (size == 1)
    sprintf("%s[%s] is out of range: %s has 1 element, %s[0]", name, k, name, name)
    else sprintf("%s[%s] is out of range: %s has %d elements, %s[0] to %s[%d] (counted from 0)",
                 name, k, name, size, name, name, size - 1)
  cases <- list(
    list(1, 2, "model", range("y", 2, 2)), list(1, -1, "model", range("y", -1, 2)),
    list(2, 2, "model", range("dydt", 2, 2)), list(3, 1, "model", range("output", 1, 1)),
    list(4, 2, "model", range("y", 2, 2)), list(5, 200, "model", range("y", 200, 2)),
    list(6, -3, "model", range("y", -3, 2)),
    list(9, 1, "switches", range("value", 1, 1)),
    list(10, 2, "map", range("y_new", 2, 2)), list(10, -1, "map", range("y_new", -1, 2)))
  for (case in cases) {
    r <- eval_case(case[[1]], case[[2]], case[[3]])
    expect_identical(r[c("status", "message")],
                     list(status = 2L, message = case[[4]]), info = case[[4]])
  }
  # In range, and the pointer forms, as the plain subscript reads them;
  # an unchecked build gives the same.
  plain <- model_of("unchecked", code, parms = c("mode", "which"), outputs = "o",
                    switches = switches, map = map, check_indices = FALSE)
  expect_false(identical(plain$key, m$key))
  for (case in list(list(1, 1, c(0.75, 0)), list(4, 0, c(0.25, 0)),
                    list(7, 0, c(0.75, 0)), list(8, 0, y))) {
    for (model in list(m, plain)) {
      r <- model_eval(model, 0, y, c(mode = case[[1]], which = case[[2]]))
      expect_identical(r$status, 0L)
      expect_identical(r$result, case[[3]])
    }
  }
  expect_identical(model_eval(m, 0, y, c(mode = 10, which = 1), "map", n = 0L)$result,
                   c(0.25, 0))
})

test_that("a parameter named like a macro of the headers is refused by name", {
  skip_if_no_compiler()
  cases <- list(
    list(parms = c("k", "NAN", "INFINITY", "NULL", "M_PI"),
         names = "'NAN', 'INFINITY', 'NULL' and 'M_PI' cannot name a parameter"),
    list(parms = "RATE", includes = "#define RATE 2",
         names = "'RATE' cannot name a parameter"))
  for (case in cases) {
    e <- tryCatch(dde_model("dydt[0] = 1;", parms = case$parms,
                            includes = case$includes, cache = test_cache),
                  error = identity)
    expect_s3_class(e, "dde_model_error")
    expect_match(conditionMessage(e), paste0("^dde_model\\(\\): ", case$names,
                                             ": the headers the model includes define"))
    expect_false(grepl("'k'", conditionMessage(e), fixed = TRUE))
  }
})

# The number of libraries this process has built.
builds <- function() if (is.null(.compiled$builds)) 0L else .compiled$builds

# Forgets that this process loaded model m, as a new process would, and
# unloads its library (so that the file may be replaced).
forget_model <- function(m) {
  rm(list = m$key, envir = .compiled$loaded)
  dyn.unload(m$library)
}

test_that("the cache key follows what changes the library", {
  skip_if_no_compiler()
  skip_on_cran()
  folder <- tempfile("morvenal-key-cache-")
  # The value of a macro the build may define, or 0.
  code <- sprintf("
    #ifndef MORVENAL_TEST_PROBE
    #define MORVENAL_TEST_PROBE 0
    #endif
    dydt[0] = MORVENAL_TEST_PROBE; // %s", basename(folder))
  probe <- function(m) model_eval(m, 0, 1)$result
  n0 <- builds()
  m <- dde_model(code, cache = folder)
  expect_identical(probe(m), 0)
  # Flags of the build: another key, a library built with them, and the
  # same model object finds that one in a new process, not its own.
  withr::with_envvar(c(PKG_CXXFLAGS = "-DMORVENAL_TEST_PROBE=2"), {
    flagged <- dde_model(code, cache = folder)
    expect_false(identical(flagged$key, m$key))
    expect_identical(probe(flagged), 2)
    expect_identical(builds(), n0 + 2L)
    rm(list = m$key, envir = .compiled$loaded)
    expect_silent(expect_identical(probe(m), 2))
    expect_identical(builds(), n0 + 2L)
  })
  # The compiler given as an option, with a flag of its own.
  withr::with_options(list(morvenal.cxx = paste(compiler_command(),
                                                "-DMORVENAL_TEST_PROBE=3")), {
    expect_identical(probe(dde_model(code, cache = folder)), 3)
  })
  expect_identical(builds(), n0 + 3L)
  # The headers' content: the same folder holding another model.h.
  include <- file.path(tempfile("morvenal-include-"), "include")
  dir.create(file.path(include, "morvenal"), recursive = TRUE)
  file.copy(file.path(include_folder(), "morvenal", "model.h"),
            file.path(include, "morvenal"))
  ns <- asNamespace("morvenal")
  installed <- include_folder
  fixed <- .compiled$fixed_inputs
  unlockBinding("include_folder", ns)
  assign("include_folder", function() include, envir = ns)
  on.exit({
    assign("include_folder", installed, envir = ns)
    lockBinding("include_folder", ns)
    .compiled$fixed_inputs <- fixed
  }, add = TRUE)
  .compiled$fixed_inputs <- NULL
  copied <- dde_model(code, cache = folder)
  expect_identical(probe(copied), 0)
  cat("#define MORVENAL_TEST_PROBE 4\n",
      file = file.path(include, "morvenal", "model.h"), append = TRUE)
  .compiled$fixed_inputs <- NULL  # (a new process reads the headers anew)
  changed <- dde_model(code, cache = folder)
  expect_false(identical(changed$key, copied$key))
  expect_identical(probe(changed), 4)
  expect_identical(builds(), n0 + 5L)
})

test_that("the key's inputs are what this machine builds with", {
  skip_if_no_compiler()
  inputs <- build_inputs()
  fact <- function(what) sub(paste0("^", what, ": "), "",
                             grep(paste0("^", what, ": "), inputs, value = TRUE))
  cxx <- compiler_command()
  # (read from R's Makeconf, it is what R CMD config says)
  config <- function(v) system2(file.path(R.home("bin"), "R"), c("CMD", "config", v),
                                stdout = TRUE)
  for (v in c("CXX17", "CXX17FLAGS", "SHLIB_CXX17LD"))
    expect_identical(makeconf_variable(v), config(v), info = v)
  if (!any(file.exists(c(tools::makevars_user(), tools::makevars_site()))))
    expect_identical(cxx, config("CXX17"))
  words <- strsplit(cxx, " +")[[1]]
  version <- system2(words[1], c(words[-1], "--version"), stdout = TRUE)[1]
  makeconf <- file.path(paste0(R.home("etc"), Sys.getenv("R_ARCH")), "Makeconf")
  expect_identical(fact("r"), R.version.string)
  expect_identical(fact("package"), paste("morvenal", packageVersion("morvenal")))
  expect_identical(fact("compiler"), cxx)
  expect_identical(fact("compiler_version"), version)
  expect_true(nzchar(version))
  expect_identical(fact("makeconf"), unname(tools::md5sum(makeconf)))
  expect_match(fact("include"), paste("model.h",
    tools::md5sum(file.path(include_folder(), "morvenal", "model.h"))), fixed = TRUE)
  # and a change of any one is another key
  source <- "int x;"
  key <- model_key(source, inputs)
  for (k in seq_along(inputs)) {
    other <- inputs
    other[k] <- paste(other[k], "changed")
    expect_false(identical(model_key(source, other), key), info = inputs[k])
  }
})

test_that("a cached file that is not the model's library is built again, with a message", {
  skip_if_no_compiler()
  skip_on_cran()
  folder <- tempfile("morvenal-damage-cache-")
  tag <- basename(folder)
  decay <- function() dde_model(sprintf("dydt[0] = -k * y[0]; // %s", tag),
                                parms = "k", cache = folder)
  growth <- dde_model(sprintf("dydt[0] = k * y[0]; // %s", tag), parms = "k",
                      cache = folder)
  end_value <- function(m) {
    out <- dde(c(y = 1), c(0, 2.75), m, parms = c(k = 1))
    out$y[nrow(out)]
  }
  key_of <- function(m) paste0("morvenal-model-key:", m$key)
  # What lands in the cache file of the decay: another model's library
  # (alone, or with its checksum); the library without its checksum; a
  # file cut short (which still holds the key's text, and may still load);
  # random bytes; the key's text alone; an empty file.
  damages <- list(
    foreign = function(lib) file.copy(growth$library, lib, overwrite = TRUE),
    foreign_with_checksum = function(lib) {
      file.copy(growth$library, lib, overwrite = TRUE)
      file.copy(paste0(growth$library, ".md5"), paste0(lib, ".md5"),
                overwrite = TRUE)
    },
    no_checksum = function(lib) unlink(paste0(lib, ".md5")),
    cut = function(lib) {
      bytes <- readBin(lib, "raw", file.size(lib))
      at <- grepRaw(key_of(m), bytes, fixed = TRUE)
      writeBin(bytes[seq_len(max(at + 200L, length(bytes) %/% 2))], lib)
    },
    random = function(lib) writeBin(as.raw(sample(0:255, 20000, TRUE)), lib),
    key_only = function(lib) writeBin(charToRaw(key_of(m)), lib),
    empty = function(lib) writeBin(raw(), lib))
  m <- decay()
  expect_equal(end_value(m), exp(-2.75), tolerance = 1e-6)
  for (name in names(damages)) {
    forget_model(m)
    damages[[name]](m$library)
    n0 <- builds()
    expect_message(again <- decay(), paste0(
      "^dde_model\\(\\): ", gsub("([.\\\\+*?()^$|{}\\[])", "\\\\\\1", m$library),
      " is not the library of this model \\(a damaged file, or one built ",
      "from other code or settings\\); building it again"), info = name)
    expect_identical(builds(), n0 + 1L, info = name)
    expect_identical(again$library, m$library)
    expect_equal(end_value(again), exp(-2.75), tolerance = 1e-6, label = name)
    # the file rebuilt is sound: a new process loads it without a build
    forget_model(m)
    expect_silent(decay())
    expect_identical(builds(), n0 + 1L, info = name)
  }
  expect_equal(end_value(growth), exp(2.75), tolerance = 1e-6)
})

test_that("a foreign library in the cache never runs, unless it mimics the key, and is replaced", {
  skip_if_no_compiler()
  skip_on_cran()
  folder <- tempfile("morvenal-foreign-cache-")
  decay <- function() dde_model(sprintf("dydt[0] = -k * y[0]; // %s", basename(folder)),
                                parms = "k", cache = folder)
  m <- decay()
  # Libraries whose loading leaves a trace; the second holds the model's
  # key among its strings (but defines another key).
  foreign <- function(name, decoy) shlib_fixture(name, c(
    "#include <stdlib.h>",
    "__attribute__((constructor)) static void loaded(void) {",
    sprintf("    setenv(\"MORVENAL_TEST_FOREIGN\", \"%s\", 1);", name),
    "}",
    "const char morvenal_model_key[] = \"morvenal-model-key:another\";",
    sprintf("const char decoy[] = \"%s\";", decoy)))
  cases <- list(list(name = "plain", decoy = "none", runs = FALSE),
                list(name = "mimic", decoy = paste0("morvenal-model-key:", m$key),
                     runs = TRUE))
  for (case in cases) {
    lib <- foreign(case$name, case$decoy)
    expect_true(file.exists(lib), info = attr(lib, "log"))
    Sys.unsetenv("MORVENAL_TEST_FOREIGN")
    forget_model(m)
    # the foreign file with a checksum that fits it
    file.copy(lib, m$library, overwrite = TRUE)
    writeLines(unname(tools::md5sum(lib)), paste0(m$library, ".md5"))
    n0 <- builds()
    expect_message(again <- decay(), "is not the library of this model")
    expect_identical(builds(), n0 + 1L)
    expect_identical(Sys.getenv("MORVENAL_TEST_FOREIGN") == case$name, case$runs,
                     info = case$name)
    out <- dde(c(y = 1), c(0, 2.75), again, parms = c(k = 1))
    expect_equal(out$y[2], exp(-2.75), tolerance = 1e-6, label = case$name)
  }
  Sys.unsetenv("MORVENAL_TEST_FOREIGN")
})

test_that("a cache folder relative to the working directory is taken from there", {
  skip_if_no_compiler()
  top <- tempfile("morvenal-relative-")
  dir.create(top)
  withr::local_dir(top)
  m <- dde_model("dydt[0] = 2 * y[0]; // relative", cache = "models")
  expect_identical(dirname(m$library), file.path(normalizePath(top), "models"))
  expect_true(file.exists(m$library))
  # loaded again from elsewhere, it finds the same folder
  withr::local_dir(tempdir())
  forget_model(m)
  n0 <- builds()
  expect_identical(model_eval(m, 0, 3)$result, 6)
  expect_identical(builds(), n0)
})

test_that("a compiler given as an option is plain words, never shell code", {
  witness <- tempfile("morvenal-shell-")
  for (cxx in c(sprintf("c++; touch %s", witness), sprintf("c++ && touch %s", witness),
                sprintf("c++ | touch %s", witness), sprintf("c++ `touch %s`", witness),
                sprintf("c++ $(touch %s)", witness), sprintf("c++ > %s", witness),
                sprintf("c++ '-DX=1'"), "c++\ntouch x", NA)) {
    withr::local_options(morvenal.cxx = cxx)
    expect_error(dde_model(sprintf("dydt[0] = 1; // %s", cxx), cache = tempfile()),
                 "option morvenal.cxx (or MORVENAL_CXX) must be a compiler command of plain words",
                 fixed = TRUE, info = cxx)
  }
  withr::local_options(morvenal.cxx = NULL)
  withr::local_envvar(MORVENAL_CXX = sprintf("c++;touch %s", witness))
  expect_error(has_compiler(), "must be a compiler command of plain words")
  expect_false(file.exists(witness))
})

test_that("ctx->past_slopes answers the values and the derivatives of one lookup", {
  skip_if_no_compiler()
  # Variables 1 and 0 at t - tau with the derivatives of the first `slopes`
  # of them, beside the same numbers from pastvalue() and pastgradient().
  m <- model_of("slopes", "
    double both[4] = {0, 0, 0, 0};
    const int which[2] = {1, 0};
    const int k = (int)slopes;
    ctx->past_slopes(ctx, t - tau, k == 9 ? NULL : which, 2, k == 9 ? 1 : k, both);
    dydt[0] = -y[0] + both[0];
    dydt[1] = -y[1];
    for (int q = 0; q < 4; q++) output[q] = both[q];
    output[4] = pastvalue(t - tau, 1);
    output[5] = pastvalue(t - tau, 0);
    output[6] = pastgradient(t - tau, 1);
    output[7] = pastgradient(t - tau, 0);
  ", parms = c("tau", "slopes"), outputs = c(paste0("b", 1:4), "v1", "v0", "g1", "g0"))
  lin <- list(value = c(1, 2), slope = c(0.5, -1))
  at <- 3 - 0.5
  for (case in list(list(2, c(2 + -1 * at, 1 + 0.5 * at, -1, 0.5)),
                    list(1, c(2 + -1 * at, 1 + 0.5 * at, -1, 0)),
                    list(0, c(2 + -1 * at, 1 + 0.5 * at, 0, 0)),
                    # (NULL: every variable, in order)
                    list(9, c(1 + 0.5 * at, 2 + -1 * at, 0.5, 0)))) {
    r <- model_eval(m, 3, c(0, 0), c(tau = 0.5, slopes = case[[1]]), past = lin)
    expect_identical(r$status, 0L)
    expect_equal(unname(r$output[1:4]), case[[2]], tolerance = 1e-15)
  }
  r <- model_eval(m, 3, c(0, 0), c(tau = 0.5, slopes = 3), past = lin)
  expect_identical(r$status, 2L)
  expect_match(r$message, "derivatives of 3 variables were asked for, of 2")
  # In a run: the numbers of pastvalue() and pastgradient() at that time,
  # from the history, the steps and the step in progress alike, whatever
  # the number of vectors of the method's extension (slopes = 0: the
  # values of two variables in one lookup, as ctx->past gives them).
  for (method in c("dp5", "dp853", "rk23", "radau5")) for (k in c(2, 0)) {
    out <- dde(c(a = 1, b = 2), seq(0, 3, by = 0.25), m, method = method,
               parms = c(tau = 0.4, slopes = k),
               history = function(t) c(1 + t, 2 - t))
    cols <- if (k == 2) c("v1", "v0", "g1", "g0") else c("v1", "v0")
    expect_identical(unname(as.list(out[paste0("b", seq_along(cols))])),
                     unname(as.list(out[cols])), info = paste(method, k))
  }
})
