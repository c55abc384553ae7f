# Load and unload actions.

.onLoad <- function(libname, pkgname) {
  # diagnostics() for results of dde() also through deSolve's generic.
  hook_into_desolve()
}

.onUnload <- function(libpath) {
  unhook_from_desolve()
}
