# Running the runs of a sweep: on the future framework when future.apply is
# installed (where they run is the user's future::plan()), else with lapply()
# in this session; random number streams per run; the call of dde() for one
# run.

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
  old <- get_rng_state()
  on.exit(set_rng_state(old), add = TRUE)
  lapply(seq_along(items), function(i) {
    set_rng_state(seeds[[i]])
    sweep_one(items[[i]], common, progress)
  })
}

# The random number state of this session, .Random.seed in the global
# environment, or NULL while the generator has not been used; and setting
# it back (NULL removes it, as before the first draw).
get_rng_state <- function() {
  genv <- globalenv()
  if (exists(".Random.seed", envir = genv, inherits = FALSE))
    get(".Random.seed", envir = genv, inherits = FALSE) else NULL
}

set_rng_state <- function(state) {
  genv <- globalenv()
  if (!is.null(state)) {
    assign(".Random.seed", state, envir = genv)
  } else if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
    rm(".Random.seed", envir = genv)
  }
  invisible(NULL)
}

# One L'Ecuyer-CMRG stream per run: from a seed, each run takes the next
# stream's first substream. The caller's generator is left advanced by one
# draw.
rng_streams <- function(n, seed) {
  is_cmrg <- function(s) is.integer(s) && length(s) == 7L &&
    s[1L] %% 10000L == 407L
  old <- get_rng_state()
  if (isTRUE(seed) && is_cmrg(old)) {
    s <- old
  } else {
    on.exit(set_rng_state(old))
    RNGkind("L'Ecuyer-CMRG")
    if (!isTRUE(seed)) set.seed(as.integer(seed))
    s <- get_rng_state()
    set_rng_state(old)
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
