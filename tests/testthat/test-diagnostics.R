# diagnostics() beside deSolve's generic of the same name: each package's
# generic answers for both packages' results.

test_that("diagnostics() answers for dde() and deSolve results in this session", {
  skip_if_not_installed("deSolve")
  out <- dde(c(y = 1), 0:2, function(t, y) -y)
  ode <- deSolve::ode(1, 0:2, function(t, y, p) list(-y), NULL)
  # morvenal's generic hands deSolve's results over (deSolve is loaded, not
  # attached; deSolve's generic is tried in child processes below, as code
  # in this test file would find morvenal's method in its namespace first)
  printed <- capture.output(d <- diagnostics(ode))
  expect_named(d, c("istate", "rstate"))
  expect_identical(d$istate, attr(ode, "istate"))
  expect_true(any(grepl("Integration was successful", printed, fixed = TRUE)))
  # what neither package knows is still refused
  expect_error(diagnostics(data.frame(a = 1)), "not a result of dde")
  expect_error(diagnostics(structure(list(), class = "dde")),
               "not a result of dde")
  # an unclassed result keeps its diagnostics
  expect_identical(diagnostics(unclass(out)), attr(out, "diagnostics"))
})

test_that("diagnostics() works for both packages whichever is attached last", {
  skip_if_not_installed("deSolve")
  child <- tempfile(fileext = ".R")
  on.exit(unlink(child))
  writeLines(c(
    'for (p in commandArgs(TRUE)) suppressPackageStartupMessages(',
    '  library(p, character.only = TRUE))',
    'out <- morvenal::dde(c(y = 1), 0:2, function(t, y) -y)',
    'ode <- deSolve::ode(1, 0:2, function(t, y, p) list(-y), NULL)',
    'quiet <- function(expr) { utils::capture.output(v <- expr); v }',
    'ok_dde <- function(d) identical(d, attr(out, "diagnostics"))',
    'ok_ode <- function(d) identical(d$istate, attr(ode, "istate"))',
    'cat("generic", environmentName(environment(diagnostics)), "\\n")',
    'cat("dde", ok_dde(diagnostics(out)), "\\n")',
    'cat("ode", ok_ode(quiet(diagnostics(ode))), "\\n")',
    'cat("dde_by_deSolve", ok_dde(deSolve::diagnostics(out)), "\\n")',
    'cat("obj_by_deSolve", ok_dde(deSolve::diagnostics(obj = out)), "\\n")',
    'cat("ode_by_morvenal", ok_ode(quiet(morvenal::diagnostics(ode))), "\\n")'),
    child)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  for (order in list(c("morvenal", "deSolve"), c("deSolve", "morvenal"))) {
    what <- paste("attached", paste(order, collapse = ", then "))
    got <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(child), order),
                                    stdout = TRUE, stderr = TRUE, env = libs))
    expect_identical(trimws(got), c(paste("generic", order[2]), "dde TRUE",
                                    "ode TRUE", "dde_by_deSolve TRUE",
                                    "obj_by_deSolve TRUE", "ode_by_morvenal TRUE"),
                     label = what)
  }
})
