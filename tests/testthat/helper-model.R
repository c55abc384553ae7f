# Shared by the tests of compiled models.

skip_if_no_compiler <- function() skip_if_not(has_compiler(), "no C++ compiler")

# Builds `code` (lines of C that include <morvenal/model.h>) into a shared
# library NAME in a folder of its own with R CMD SHLIB. Returns the
# library's path, with the build's output as its "log" attribute (for the
# message of a test that finds no library).
shlib_fixture <- function(name, code) {
  dir <- tempfile(paste0("morvenal-", name, "-"))
  dir.create(dir)
  writeLines(code, file.path(dir, paste0(name, ".c")))
  writeLines(sprintf("PKG_CPPFLAGS = -I\"%s\"",
                     system.file("include", package = "morvenal")),
             file.path(dir, "Makevars"))
  owd <- setwd(dir)
  on.exit(setwd(owd))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", paste0(name, ".c")),
                 stdout = TRUE, stderr = TRUE)
  structure(file.path(dir, paste0(name, .Platform$dynlib.ext)),
            log = paste(out, collapse = "\n"))
}
