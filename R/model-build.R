# Building compiled models: the C++ source written around the user's bodies,
# the compiler check, R CMD SHLIB in a folder of our own, the cache of built
# libraries, and loading a library once per process.

# Per process: the compiler command found (cxx), the number of libraries
# built (builds), and the models loaded in this process, by key (loaded:
# each a list(dll, pointer, library)). Not saved with a
# model, so a model object read by another process finds nothing here and is
# loaded (or built) again.
.compiled <- new.env(parent = emptyenv())
.compiled$loaded <- new.env(parent = emptyenv())

# ---------------------------------------------------------------------------
# The generated source
# ---------------------------------------------------------------------------

# Names the generated functions use themselves, and C++'s keywords: a
# parameter may not take one of them. (`n`, the map's switch number, is
# refused only for a model with a map: Mackey-Glass has a parameter n.)
model_reserved_names <- c(
  "t", "y", "dydt", "output", "parms", "ctx", "value", "y_new",
  "pastvalue", "pastgradient", "n_state", "n_output", "n_parms", "n_switch",
  "morvenal", "std")
cpp_keywords <- c(
  "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor",
  "bool", "break", "case", "catch", "char", "char16_t", "char32_t", "class",
  "compl", "const", "constexpr", "const_cast", "continue", "decltype",
  "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
  "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
  "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept",
  "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private",
  "protected", "public", "register", "reinterpret_cast", "return", "short",
  "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
  "switch", "template", "this", "thread_local", "throw", "true", "try",
  "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual",
  "void", "volatile", "wchar_t", "while", "xor", "xor_eq")

check_parameter_names <- function(parms) {
  if (!is.character(parms) || anyNA(parms))
    stop("dde_model(): 'parms' must be the names of the parameters, as a ",
         "character vector", call. = FALSE)
  bad <- parms[!grepl("^[A-Za-z_][A-Za-z0-9_]*$", parms)]
  if (length(bad))
    stop(sprintf(paste0(
      "dde_model(): the parameter name %s is not a C++ name: use letters, ",
      "digits and '_' (not starting with a digit), and the same names in ",
      "the run's parms"), quote_names(bad)), call. = FALSE)
  bad <- parms[parms %in% c(model_reserved_names, cpp_keywords) |
                 startsWith(parms, "morvenal_")]
  if (length(bad))
    stop(sprintf(paste0(
      "dde_model(): %s cannot name a parameter: the model's code uses %s ",
      "itself; choose another name"), quote_names(bad),
      if (length(bad) == 1) "it" else "them"), call. = FALSE)
  if (anyDuplicated(parms))
    stop(sprintf("dde_model(): the parameter %s is named twice",
                 quote_names(unique(parms[duplicated(parms)]))), call. = FALSE)
  invisible(parms)
}

quote_names <- function(x) {
  x <- sprintf("'%s'", x)
  if (length(x) == 1) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# Code without its comments and string literals (each left as a space), for
# the scans below: an index in a comment is no use of the array.
code_only <- function(code) {
  gsub("(?s)//[^\n]*|/\\*.*?\\*/|\"(\\\\.|[^\"\\\\\n])*\"|'(\\\\.|[^'\\\\\n])*'",
       " ", code, perl = TRUE)
}

# The largest literal index of name[k] in code (-1 when there is none).
largest_index <- function(code, name) {
  if (is.null(code)) return(-1L)
  code <- code_only(code)
  m <- regmatches(code, gregexpr(
    paste0("\\b", name, "\\s*\\[\\s*[0-9]+\\s*\\]"), code, perl = TRUE))[[1]]
  if (!length(m)) return(-1L)
  max(as.integer(gsub("[^0-9]", "", sub(paste0("^", name), "", m))))
}

# One body as the lines of a lambda: a #line directive puts the compiler's
# messages at the user's own lines (of the file named `label`), and another
# one goes back to the generated file.
body_lines <- function(body, label, after) {
  c(sprintf("#line 1 \"%s\"", label), body,
    sprintf("#line %d \"model.cpp\"", after))
}

# A body given as one string, as its lines (NULL for none).
source_split <- function(x) if (is.null(x)) NULL else strsplit(x, "\n", fixed = TRUE)[[1]]

# `lines` with a body of the user's appended, its #line markers counted in
# the finished file (the line after the body is the one after the marker).
source_add_body <- function(lines, body, label) {
  after <- length(lines) + length(body) + 3L
  c(lines, body_lines(body, label, after))
}

# After a generated model's header and includes: the user's includes, a
# stop for each parameter named like a macro of the headers (NAN, M_PI,
# NULL would be replaced by its expansion in the binding: the build stops
# with a marker that compile_error() turns into a plain message), and the
# interface version.
source_prologue <- function(lines, includes, parms) {
  if (!is.null(includes))
    lines <- source_add_body(lines, source_split(includes), "includes")
  for (p in parms)
    lines <- c(lines, sprintf("#ifdef %s", p),
               sprintf("#error \"%s %s\"", macro_marker, p), "#endif")
  c(lines, "",
    "extern \"C\" int morvenal_model_abi(void) { return MORVENAL_ABI_VERSION; }")
}

# One function of a generated model: its signature and binding, then the
# user's body inside a lambda whose exceptions become the model's failure
# (`what` names the function in that message).
source_function <- function(lines, signature, binding, body, label, what) {
  lines <- c(lines, "", signature, binding, "  try {", "    [&]() {")
  lines <- source_add_body(lines, source_split(body), label)
  c(lines,
    "    }();",
    "  } catch (const std::exception &thrown_) {",
    "    ctx->fail(ctx, MORVENAL_ERROR_EXCEPTION, thrown_.what());",
    "  } catch (...) {",
    sprintf("    ctx->fail(ctx, MORVENAL_ERROR_EXCEPTION, \"the %s threw an exception\");",
            what),
    "  }",
    "  return ctx->status;",
    "}")
}

# The generated source of a model: a character vector of lines. `bodies` is
# a list with code, switches, map and includes (each NULL or one string).
# The bodies see y, dydt, output, value and y_new as morvenal::model_array
# (model.h), whose subscript checks the index with `check_indices`.
#
# A model translated from R (`translated` TRUE) binds its parameters in its
# own bodies (their R names need not be C++ names, and some are vectors),
# names indices in its messages from 1, as R counts, and may have a
# Jacobian body (bodies$jacobian).
generate_source <- function(bodies, parms, n_output, n_switch,
                            check_indices = TRUE, translated = FALSE) {
  if (translated) parms <- character()
  binding <- c(
    sprintf("  const double %s = parms[%d]; (void)%s;", parms,
            seq_along(parms) - 1L, parms),
    "  const int n_state = ctx->n_state; (void)n_state;",
    "  const int n_output = ctx->n_output; (void)n_output;",
    "  const int n_switch = ctx->n_switch; (void)n_switch;",
    "  const morvenal::past_accessor pastvalue(ctx, 0), pastgradient(ctx, 1);",
    "  (void)pastvalue; (void)pastgradient; (void)t; (void)parms;")
  # The arrays a body sees, bound from the functions' own arguments
  # (morvenal_<name>_).
  arrays <- function(...) {
    vapply(list(...), function(x) sprintf(
      "  const morvenal::model_array<%s, %s> %s(morvenal_%s_, %s, ctx, \"%s\"%s); (void)%s;",
      x[[1]], if (check_indices) "true" else "false", x[[2]], x[[2]], x[[3]],
      x[[2]], if (translated) ", 1" else "", x[[2]]), "")
  }
  lines <- c(
    sprintf("// Generated by morvenal %s for dde_model(); built with R CMD SHLIB.",
            utils::packageVersion("morvenal")),
    # The sizes are bound with the library (and so are part of its key).
    sprintf("// parameters %d, outputs %d, switches %d, index checks %s",
            length(parms), as.integer(n_output), as.integer(n_switch),
            if (check_indices) "on" else "off"),
    if (translated) "// translated from R; built with floating-point contraction off",
    "#include <algorithm>", "#include <cmath>", "#include <exception>",
    "#include <morvenal/model.h>",
    "using std::abs;", "using std::max;", "using std::min;")
  lines <- source_prologue(lines, bodies$includes, parms)
  one_function <- function(lines, signature, body, label, what)
    source_function(lines, signature, binding, body, label, what)
  lines <- one_function(lines, c(
    "extern \"C\" int morvenal_model(double t, const double *morvenal_y_,",
    "                              double *morvenal_dydt_,",
    "                              double *morvenal_output_, const double *parms,",
    "                              morvenal_context *ctx) {",
    arrays(list("const double", "y", "ctx->n_state"),
           list("double", "dydt", "ctx->n_state"),
           list("double", "output", "ctx->n_output"))),
    bodies$code, "code", "model")
  if (!is.null(bodies$switches))
    lines <- one_function(lines, c(
      "extern \"C\" int morvenal_switches(double t, const double *morvenal_y_,",
      "                                 double *morvenal_value_,",
      "                                 const double *parms, morvenal_context *ctx) {",
      arrays(list("const double", "y", "ctx->n_state"),
             list("double", "value", "ctx->n_switch"))),
      bodies$switches, "switches", "switch function")
  if (!is.null(bodies$map))
    lines <- one_function(lines, c(
      "extern \"C\" int morvenal_map(double t, const double *morvenal_y_, int n,",
      "                            double *morvenal_y_new_,",
      "                            const double *parms, morvenal_context *ctx) {",
      "  (void)n;",
      arrays(list("const double", "y", "ctx->n_state"),
             list("double", "y_new", "ctx->n_state"))),
      bodies$map, "map", "map")
  if (!is.null(bodies$jacobian))
    lines <- one_function(lines, c(
      "extern \"C\" int morvenal_jacobian(double t, const double *morvenal_y_,",
      "                                 double *jac, int ld, int ml, int mu,",
      "                                 const double *parms, morvenal_context *ctx) {",
      "  (void)jac; (void)ld; (void)ml; (void)mu;",
      arrays(list("const double", "y", "ctx->n_state"))),
      bodies$jacobian, "jacobian", "Jacobian")
  lines
}

macro_marker <- "morvenal: a parameter named like a macro:"

# The line that ends the source of a built library: its key, as a string
# symbol that load_checked() reads back from the library (and, before it
# loads the file, looks for in its bytes).
key_text <- function(key) paste0("morvenal-model-key:", key)
key_line <- function(key)
  sprintf("extern \"C\" const char morvenal_model_key[] = \"%s\";", key_text(key))

# ---------------------------------------------------------------------------
# The compiler
# ---------------------------------------------------------------------------

r_program <- function() file.path(R.home("bin"), "R")

# A compiler given by the user (option morvenal.cxx, or the environment
# variable MORVENAL_CXX), or NULL. It reaches the build only through the
# Makevars file (as CXX17), never a command line of ours; but make hands its
# recipes to a shell, so the command is held to plain words, without
# anything a shell would read (`;`, `|`, `&`, `$`, quotes, redirections,
# wildcards).
compiler_override <- function() {
  cxx <- getOption("morvenal.cxx", Sys.getenv("MORVENAL_CXX", ""))
  if (is.null(cxx) || identical(cxx, "")) return(NULL)
  if (!is.character(cxx) || length(cxx) != 1 || is.na(cxx) ||
      !grepl("^[[:space:]]*[A-Za-z0-9_./+=,:@%-]+([ \t]+[A-Za-z0-9_./+=,:@%-]+)*[[:space:]]*$",
             cxx))
    stop("option morvenal.cxx (or MORVENAL_CXX) must be a compiler command ",
         "of plain words, such as \"clang++ -std=c++17\": letters, digits ",
         "and _ . / + = , : @ % -, separated by spaces (make runs it through ",
         "a shell, which would read ; | & $ quotes and the like)",
         call. = FALSE)
  trimws(cxx)
}

# The command that compiles the model (asked of R once per process).
compiler_command <- function() {
  cxx <- compiler_override()
  if (!is.null(cxx)) return(cxx)
  if (is.null(.compiled$cxx)) {
    # Read from R's Makeconf when no Makevars file of the user's can change
    # it (R CMD config starts a process, which a load from the cache would
    # otherwise wait for); asked of R CMD config when one may.
    makevars <- c(tools::makevars_user(), tools::makevars_site())
    cxx <- if (!any(file.exists(makevars))) makeconf_variable("CXX17")
    if (is.null(cxx)) {
      out <- tryCatch(suppressWarnings(system2(
        r_program(), c("CMD", "config", "CXX17"), stdout = TRUE, stderr = TRUE)),
        error = function(e) character())
      cxx <- if (length(out) && is.null(attr(out, "status"))) trimws(out[1]) else ""
    }
    .compiled$cxx <- cxx
  }
  .compiled$cxx
}

makeconf_path <- function()
  file.path(paste0(R.home("etc"), Sys.getenv("R_ARCH")), "Makeconf")

# The value of variable `name` in R's Makeconf, its $(VAR) references
# resolved from the same file; NULL when it is not a plain assignment there
# (appended to, or built with make's functions), for R CMD config to answer.
makeconf_variable <- function(name, lines = NULL, depth = 0L) {
  if (is.null(lines)) lines <- tryCatch(readLines(makeconf_path(), warn = FALSE),
                                        error = function(e) character())
  if (depth > 10L) return(NULL)
  at <- grep(paste0("^", name, "[[:space:]]*[:+?]?="), lines)
  if (length(at) != 1L || !grepl(paste0("^", name, "[[:space:]]*="), lines[at]))
    return(NULL)
  value <- trimws(sub("^[^=]*=", "", lines[at]))
  repeat {
    ref <- regmatches(value, regexpr("\\$[({][^)}]*[)}]", value))
    if (!length(ref)) break
    inner <- substr(ref, 3L, nchar(ref) - 1L)
    if (!grepl("^[A-Za-z0-9_]+$", inner)) return(NULL)
    part <- if (inner %in% c("R_HOME")) R.home() else
      makeconf_variable(inner, lines, depth + 1L)
    if (is.null(part)) return(NULL)
    value <- sub(ref, part, value, fixed = TRUE)
  }
  trimws(value)
}

# The first line the compiler gives for --version ("" when it gives none),
# asked once per process for each command.
compiler_version <- function(command) {
  if (!nzchar(command)) return("")
  if (is.null(.compiled$versions)) .compiled$versions <- list()
  known <- .compiled$versions[[command]]
  if (!is.null(known)) return(known)
  words <- strsplit(trimws(command), "[[:space:]]+")[[1]]
  # (a program that is not there fails, or its shell says so with status
  # 127: no version)
  out <- tryCatch(suppressWarnings(system2(  # (system2() quotes the program)
    words[1], shQuote(c(words[-1], "--version")), stdout = TRUE,
    stderr = TRUE)), error = function(e) character())
  if (identical(attr(out, "status"), 127L)) out <- character()
  out <- out[nzchar(trimws(out))]
  version <- if (length(out)) out[1] else ""
  .compiled$versions[[command]] <- version
  version
}

program_found <- function(command) {
  prog <- strsplit(trimws(command), "[[:space:]]+")[[1]][1]
  if (is.na(prog) || !nzchar(prog)) return(FALSE)
  if (grepl("[/\\\\]", prog)) file.exists(prog) else nzchar(Sys.which(prog))
}

# What is missing for building a model: "" when nothing is.
missing_tools <- function() {
  cxx <- compiler_command()
  make <- Sys.getenv("MAKE", "make")
  miss <- c(
    if (!nzchar(cxx)) "a C++ compiler (R knows of none)"
    else if (!program_found(cxx))
      sprintf("the C++ compiler '%s'", strsplit(trimws(cxx), "[[:space:]]+")[[1]][1]),
    if (!program_found(make)) sprintf("'%s'", make))
  paste(miss, collapse = " and ")
}

has_compiler <- function() !nzchar(missing_tools())

install_advice <- function() {
  rtools <- sprintf("Rtools%s%s", R.version$major,
                    substr(R.version$minor, 1, 1))
  paste0(
    "Install the tools R builds packages with: on Debian or Ubuntu ",
    "`sudo apt-get install r-base-dev` (it brings build-essential); on ",
    "Fedora `sudo dnf install R-devel`; on macOS the Xcode command line ",
    "tools (`xcode-select --install`); on Windows ", rtools, " from CRAN. ",
    "Without a compiler, write the model as an R function.")
}

check_compiler <- function() {
  miss <- missing_tools()
  if (nzchar(miss))
    stop(structure(class = c("dde_model_error", "error", "condition"), list(
      message = paste0(
        "dde_model() compiles the model's C++ code, and this machine lacks ",
        miss, ". ", install_advice()),
      call = NULL)))
}

# ---------------------------------------------------------------------------
# The cache
# ---------------------------------------------------------------------------

# The folder of built libraries: "session" (the default: in tempdir(), gone
# when R ends), "user" (tools::R_user_dir("morvenal", "cache"), kept), or a
# folder of one's own. NULL takes option morvenal.cache.
cache_folder <- function(cache) {
  if (is.null(cache)) cache <- getOption("morvenal.cache", "session")
  if (!is.character(cache) || length(cache) != 1 || is.na(cache) ||
      !nzchar(cache))
    stop("dde_model(): 'cache' must be \"session\", \"user\" or a folder",
         call. = FALSE)
  switch(cache,
         session = file.path(tempdir(), "morvenal-models"),
         user = tools::R_user_dir("morvenal", "cache"),
         absolute_path(cache))
}

# A folder relative to the working directory, made absolute (the build runs
# in a folder of its own, and workers may start elsewhere).
absolute_path <- function(path) {
  path <- path.expand(path)
  if (grepl("^(/|\\\\|[A-Za-z]:[/\\])", path)) path
  else file.path(getwd(), path)
}

# Everything besides the source that changes the library built from it:
# morvenal's version, R's version and platform, the compiler (command and
# version), R's compiler settings (its Makeconf, which holds CXX17FLAGS and
# the rest), the Makevars files and PKG_* variables the build reads, and the
# content of the include folder (model.h). Lines "what: value". What cannot
# change while R runs is found once per process.
build_inputs <- function() {
  if (is.null(.compiled$fixed_inputs)) {
    makeconf <- makeconf_path()
    headers <- sort(list.files(include_folder(), recursive = TRUE,
                               full.names = TRUE))
    .compiled$fixed_inputs <- c(
      package = paste("morvenal", utils::packageVersion("morvenal")),
      r = R.version.string, platform = R.version$platform,
      r_home = R.home(), arch = Sys.getenv("R_ARCH"),
      dynlib = .Platform$dynlib.ext,
      makeconf = file_hash(makeconf),
      include = paste(include_folder(),
                      paste(basename(headers), file_hash(headers),
                            collapse = " ")))
  }
  makevars <- c(tools::makevars_user(), tools::makevars_site())
  makevars <- makevars[file.exists(makevars)]
  vars <- c("PKG_CPPFLAGS", "PKG_CXXFLAGS", "PKG_LIBS", "R_MAKEVARS_USER",
            "R_MAKEVARS_SITE", "MAKE")
  cxx <- compiler_command()
  inputs <- c(.compiled$fixed_inputs,
              compiler = cxx, compiler_version = compiler_version(cxx),
              stats::setNames(Sys.getenv(vars), vars),
              makevars = paste(makevars, file_hash(makevars), collapse = " "))
  paste0(names(inputs), ": ", inputs)
}

file_hash <- function(paths) {
  if (!length(paths)) return(character())
  h <- unname(tools::md5sum(paths))
  h[is.na(h)] <- "missing"
  h
}

# The key of a source in this process: an MD5 hash of the source and of the
# build's inputs.
model_key <- function(source, inputs = build_inputs()) {
  f <- tempfile("morvenal-key-")
  on.exit(unlink(f))
  writeLines(c(source, "", inputs), f, useBytes = TRUE)
  unname(tools::md5sum(f))
}

# The file beside a library that holds its MD5 checksum.
checksum_file <- function(lib) paste0(lib, ".md5")

library_file <- function(key)
  paste0("morvenal_", substr(key, 1, 20), .Platform$dynlib.ext)

include_folder <- function() system.file("include", package = "morvenal")

# ---------------------------------------------------------------------------
# Building
# ---------------------------------------------------------------------------

# Builds the library of a source into the cache folder and returns its path.
# The build runs in a new folder of its own; the finished library is copied
# into the cache under a temporary name and renamed, so processes building
# the same model at once never see half a file.
build_library <- function(source, bodies, key, folder, translated = FALSE) {
  check_compiler()
  .compiled$builds <- (if (is.null(.compiled$builds)) 0L else .compiled$builds) + 1L
  build <- tempfile("morvenal-build-")
  dir.create(build, recursive = TRUE)
  owd <- getwd()
  on.exit({
    setwd(owd)
    unlink(build, recursive = TRUE)
  })
  # The bodies under the names of the #line directives, so that the
  # compiler can quote the user's lines beside its messages.
  for (nm in names(bodies))
    if (!is.null(bodies[[nm]])) writeLines(bodies[[nm]], file.path(build, nm))
  folder <- absolute_path(folder)
  source <- c(source, "", key_line(key))
  writeLines(source, file.path(build, "model.cpp"))
  cxx <- compiler_override()
  # A model translated from R computes as R does: each product rounded
  # before the sum, never fused into one multiply-add (GCC fuses by default
  # where the processor has the instruction).
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I\"%s\"", include_folder()),
               if (translated && knows_fp_contract())
                 "PKG_CXXFLAGS += -ffp-contract=off",
               if (!is.null(cxx)) paste("override CXX17 =", cxx)),
             file.path(build, "Makevars"))
  lib <- library_file(key)
  setwd(build)
  out <- suppressWarnings(system2(
    r_program(), c("CMD", "SHLIB", "-o", shQuote(lib), "model.cpp"),
    stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if ((!is.null(status) && status != 0) || !file.exists(lib))
    compile_error(out, cxx)
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  target <- file.path(folder, lib)
  # Each file is written under a temporary name and renamed into place:
  # first the library's checksum, then the library.
  put <- function(write, name) {
    part <- file.path(folder, sprintf(".%s.%d.part", name, Sys.getpid()))
    if (!write(part) || !file.rename(part, file.path(folder, name))) {
      unlink(part)
      if (!file.exists(file.path(folder, name)))
        stop(sprintf("dde_model(): could not write the built model into %s",
                     folder), call. = FALSE)
    }
  }
  put(function(f) { writeLines(file_hash(lib), f); TRUE }, checksum_file(lib))
  put(function(f) file.copy(lib, f, overwrite = TRUE), lib)
  writeLines(source, file.path(folder, sub("\\.[^.]*$", ".cpp", lib)))
  target
}

# Whether the compiler takes GCC's -ffp-contract (GCC and clang do).
knows_fp_contract <- function() {
  grepl("gcc|g\\+\\+|clang|Free Software Foundation",
        compiler_version(compiler_command()), ignore.case = TRUE)
}

# The compiler's messages, without the command lines, as an R error.
compile_error <- function(out, cxx) {
  prog <- strsplit(trimws(if (is.null(cxx)) compiler_command() else cxx),
                   "[[:space:]]+")[[1]][1]
  command <- startsWith(out, paste0(prog, " ")) | grepl("^make(\\[[0-9]+\\])?: ", out) |
    grepl("In (lambda )?function|In member function|At global scope", out)
  said <- out[!command]
  if (!length(said)) said <- out
  if (!program_found(prog)) check_compiler()
  macros <- regmatches(out, regexpr(paste0(macro_marker, " [A-Za-z0-9_]+"), out,
                                    fixed = FALSE))
  if (length(macros)) {
    names <- unique(sub(paste0(macro_marker, " "), "", macros, fixed = TRUE))
    stop(structure(class = c("dde_model_error", "error", "condition"), list(
      message = sprintf(paste0(
        "dde_model(): %s cannot name a parameter: the headers the model ",
        "includes define %s (as <cmath> does NAN and M_PI), which would ",
        "take the parameter's place in the code; choose another name"),
        quote_names(names),
        if (length(names) == 1) "it as a macro" else "them as macros"),
      call = NULL, compiler_output = out)))
  }
  stop(structure(class = c("dde_model_error", "error", "condition"), list(
    message = paste0(
      "dde_model(): the model's C++ code does not compile; the compiler ",
      "said (lines are counted from the first line of each of code, ",
      "switches, map and includes):\n", paste(said, collapse = "\n")),
    call = NULL, compiler_output = out)))
}

# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

# The DLL of a library file, loaded once per process: loading a path that R
# has loaded already would unload it first, under the models that use it.
load_library_once <- function(path) {
  path <- normalizePath(path, mustWork = TRUE)
  loaded <- loaded_library(path)
  if (!is.null(loaded)) return(loaded)
  dyn.load(path, local = TRUE, now = TRUE)
}

symbol_address <- function(name, dll) {
  info <- tryCatch(if (is.null(dll)) getNativeSymbolInfo(name)
                   else getNativeSymbolInfo(name, PACKAGE = dll),
                   error = function(e) NULL)
  if (is.null(info)) NULL else info$address
}

# The loaded record of a model built from source, loading or building the
# library: the object's own library when it was built for this process's
# key (a worker on the same machine), else the cache, else a new build. A
# file there that is not the library of this key (damaged, or another
# model's) is left out with a message, and the library built again.
load_source_model <- function(model) {
  key <- model_key(model$source)
  folder <- cache_folder(model$cache)
  cached <- file.path(folder, library_file(key))
  places <- unique(c(if (identical(key, model$key)) model$library, cached))
  dll <- NULL
  for (lib in places[file.exists(places)]) {
    dll <- load_checked(lib, key)
    if (!is.null(dll)) break
    message(sprintf(paste0(
      "dde_model(): %s is not the library of this model (a damaged file, or ",
      "one built from other code or settings); building it again"), lib))
  }
  if (is.null(dll)) {
    lib <- build_library(model$source, model$bodies, key, folder,
                         translated = !is.null(model$translated))
    dll <- load_checked(lib, key)
    if (is.null(dll))
      stop(sprintf(paste0("dde_model(): the library just built, %s, does not ",
                          "hold the model's key"), lib), call. = FALSE)
  }
  bind_model(model, dll, c(model = "morvenal_model",
                           switches = if (!is.null(model$bodies$switches))
                             "morvenal_switches",
                           map = if (!is.null(model$bodies$map)) "morvenal_map",
                           jacobian = if (!is.null(model$bodies$jacobian))
                             "morvenal_jacobian"),
             abi = "morvenal_model_abi", library = lib)
}

# The DLL of the library file `lib` when it is the one built for `key`, or
# NULL. A file not yet loaded is checked before it is loaded (so that no
# code of a damaged or foreign file runs): it must match the checksum
# written beside it at the build and hold the key's text among its bytes.
# It must then load, and define the key as its symbol morvenal_model_key
# (one that fails after loading is unloaded again).
load_checked <- function(lib, key) {
  lib <- normalizePath(lib, mustWork = FALSE)
  loaded <- loaded_library(lib)
  if (is.null(loaded)) {
    size <- file.size(lib)
    if (is.na(size) || size <= 0) return(NULL)
    sum <- checksum_file(lib)
    if (!file.exists(sum) ||
        !identical(readLines(sum, n = 1L, warn = FALSE), file_hash(lib)))
      return(NULL)
    bytes <- readBin(lib, "raw", size)
    if (!length(grepRaw(key_text(key), bytes, fixed = TRUE))) return(NULL)
  }
  dll <- if (!is.null(loaded)) loaded else
    tryCatch(dyn.load(lib, local = TRUE, now = TRUE), error = function(e) NULL)
  if (is.null(dll)) return(NULL)
  a <- symbol_address("morvenal_model_key", dll)
  held <- if (is.null(a)) NULL else .Call(morvenal_model_key_text, a)
  if (!identical(held, key_text(key))) {
    if (is.null(loaded)) try(dyn.unload(lib), silent = TRUE)
    return(NULL)
  }
  dll
}

# The loaded DLL of the library file at `path` (normalised), or NULL.
loaded_library <- function(path) {
  for (d in getLoadedDLLs())
    if (identical(normalizePath(d[["path"]], mustWork = FALSE), path))
      return(d)
  NULL
}

# The record of a model whose functions are named by `symbols` in `dll`.
bind_model <- function(model, dll, symbols, abi, library = NULL) {
  find <- function(what) {
    if (!what %in% names(symbols)) return(NULL)
    name <- symbols[[what]]
    a <- symbol_address(name, dll)
    # A function the package registered as a C callable.
    if (is.null(a) && !is.null(model$dll_package))
      a <- tryCatch(.Call(morvenal_model_symbol, model$dll_package, name),
                    error = function(e) NULL)
    if (is.null(a))
      stop(sprintf("dde_model(): no function '%s' in %s", name,
                   describe_dll(dll)), call. = FALSE)
    a
  }
  fns <- list(model = find("model"), switches = find("switches"),
              map = find("map"), jacobian = find("jacobian"))
  abi_address <- if (!is.null(abi)) symbol_address(abi, dll)
  pointer <- .Call(morvenal_model_bind, fns$model, fns$switches, fns$map,
                   abi_address, c(length(model$parms), length(model$outputs),
                                  as.integer(model$nswitch)), fns$jacobian)
  entry <- list(dll = dll, pointer = pointer, library = library)
  assign(model$key, entry, envir = .compiled$loaded)
  entry
}

describe_dll <- function(dll) {
  if (inherits(dll, "DLLInfo")) sprintf("the library %s", dll[["path"]])
  else if (is.character(dll)) sprintf("'%s'", dll)
  else "the loaded libraries"
}
