#!/usr/bin/env bash
# Installs what building, checking and testing morvenal needs: a compiler
# toolchain comes with R; RcppEigen (whose Eigen headers the sparse
# factorisations are built from) and the suggested R packages come from Debian's
# prebuilt r-cran-* packages when run as root on Debian, otherwise (or for
# anything still missing or too old) from the R installation's configured
# repositories. The future plans that the sweep tests run on (future.callr,
# future.mirai, future.batchtools) need a newer future than Debian's, and
# so newer versions of some of its dependencies: those come from the
# repositories too, into the first library of .libPaths(). mathjaxr is for
# the website only: it ships the MathJax that tools/site-build.R copies into
# the site to typeset the formulas.
set -u
pkgs_r="RcppEigen testthat deSolve minpack.lm FME knitr rmarkdown future future.apply progressr bench spelling callr mirai future.mirai future.callr future.batchtools mathjaxr"
# Versions below which a package is installed anew from the repositories:
# the plan packages' current releases need future (>= 1.58.0), and Debian's
# future.batchtools predates them.
mins_r="future=1.58.0 future.batchtools=0.20.0"

# The listed R packages that are not installed at all.
missing_r=$(MORVENAL_PKGS="$pkgs_r" Rscript --vanilla -e '
  want <- strsplit(Sys.getenv("MORVENAL_PKGS"), " ")[[1]]
  cat(setdiff(want, rownames(installed.packages())))' 2>/dev/null)

if [ -n "$missing_r" ] && [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  debs=""
  dpkg -s pandoc >/dev/null 2>&1 || debs="pandoc"
  for p in $missing_r; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || true
  # Only the packages Debian has: one unknown name would fail the lot.
  avail=""
  for d in $debs; do apt-cache show "$d" >/dev/null 2>&1 && avail="$avail $d"; done
  if [ -n "$avail" ]; then
    apt-get install -y -qq $avail >/dev/null 2>&1 || echo "install-deps: apt-get could not install:$avail (falling back to CRAN)"
  fi
fi

MORVENAL_PKGS="$pkgs_r" MORVENAL_MINS="$mins_r" Rscript --no-init-file -e '
  want <- strsplit(Sys.getenv("MORVENAL_PKGS"), " ")[[1]]
  mins <- strsplit(strsplit(Sys.getenv("MORVENAL_MINS"), " ")[[1]], "=")
  mins <- stats::setNames(vapply(mins, `[`, "", 2L), vapply(mins, `[`, "", 1L))
  # The version that library() would load: the first library holding it.
  inst <- installed.packages()
  version_of <- function(p) {
    i <- match(p, inst[, "Package"])
    if (is.na(i)) NA_character_ else inst[i, "Version"]
  }
  ok <- function(p) {
    v <- version_of(p)
    !is.na(v) && (is.na(mins[p]) || package_version(v) >= mins[p])
  }
  need <- want[!vapply(want, ok, NA)]
  if (length(need)) {
    ap <- available.packages()
    # Requirements of the packages to install on the versions of their
    # dependencies ("name (>= version)"); install.packages() installs only
    # the dependencies that are missing, not those that are too old.
    deps_of <- function(p) {
      if (!p %in% rownames(ap)) return(NULL)
      f <- ap[p, c("Depends", "Imports", "LinkingTo")]
      parts <- trimws(unlist(strsplit(f[!is.na(f)], ",")))
      parts <- parts[nzchar(parts)]
      name <- sub("^([A-Za-z0-9.]+).*$", "\\1", parts)
      req <- ifelse(grepl(">=", parts),
                    sub("^.*>=[[:space:]]*([^)[:space:]]+).*$", "\\1", parts),
                    NA_character_)
      data.frame(name = name, req = req)[name != "R", , drop = FALSE]
    }
    base <- rownames(installed.packages(priority = "base"))
    repeat {
      for (p in need) {
        d <- deps_of(p)
        for (k in seq_len(NROW(d))) {
          r <- d$req[k]
          n <- d$name[k]
          if (!is.na(r) && (is.na(mins[n]) ||
                            package_version(r) > package_version(mins[n])))
            mins[n] <- r
        }
      }
      cand <- setdiff(unique(c(want, unlist(lapply(need, function(p)
        deps_of(p)$name)))), base)
      more <- union(need, cand[!vapply(cand, ok, NA)])
      if (setequal(more, need)) break
      need <- more
    }
    gone <- setdiff(need, rownames(ap))
    if (length(gone))
      message("install-deps: not in the repositories: ", paste(gone, collapse = " "))
    need <- intersect(need, rownames(ap))
    message("install-deps: installing from CRAN: ", paste(need, collapse = " "))
    lib <- .libPaths()[1]
    if (file.access(lib, 2) != 0) {
      lib <- Sys.getenv("R_LIBS_USER"); dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    }
    install.packages(need, lib = lib, quiet = TRUE,
                     Ncpus = min(4L, parallel::detectCores()))
  }
' 2>&1 | grep -v '^$' || true
