# Helpers of the sweep tests.

# Makes dde_sweep() behave as if the future package were not installed,
# until `code` has run.
sw_without_future <- function(code) {
  ns <- asNamespace("morvenal")
  old <- get("sweep_engine", envir = ns)
  state <- get(".sweep", envir = ns)
  told <- state$told
  unlockBinding("sweep_engine", ns)
  assign("sweep_engine", function() "lapply", envir = ns)
  on.exit({
    assign("sweep_engine", old, envir = ns)
    lockBinding("sweep_engine", ns)
    assign("told", told, envir = state)
  })
  assign("told", FALSE, envir = state)
  force(code)
}

# The value of `code` and the number of progress updates it signalled.
sw_count_progress <- function(code) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  n <- 0L
  value <- withCallingHandlers(code, progression = function(c)
    if (identical(c$type, "update")) n <<- n + as.integer(c$amount))
  list(value = value, updates = n)
}

# The value of `code` and the messages of the warnings it gave.
sw_warnings <- function(code) {
  msgs <- character(0)
  value <- withCallingHandlers(code, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# Keeps R busy (evaluating, so that time limits are checked) for `seconds`.
sw_busy <- function(seconds) {
  start <- proc.time()[["elapsed"]]
  while (proc.time()[["elapsed"]] - start < seconds) NULL
  invisible(NULL)
}

# y' = -y, keeping R busy for `p$pause` seconds at every evaluation at t = 0
# (dde() makes two).
sw_pausing <- function(t, y, p) {
  if (t == 0) {
    start <- proc.time()[["elapsed"]]
    while (proc.time()[["elapsed"]] - start < p$pause) NULL
  }
  -y
}

# Expects a sweep of two runs, one per chunk, to go to two worker
# processes other than this one: each run records its process id.
sw_expect_two_workers <- function() {
  pids <- dde_sweep(parms = list(1, 2), y = 0, times = 0:1,
                    func = function(t, y, p)
                      list(0 * y, c(pid = as.double(Sys.getpid()))),
                    .scheduling = Inf)$pid
  expect_length(unique(pids), 2L)
  expect_false(Sys.getpid() %in% pids)
}
