# Sparse Jacobians (jacpattern): the pattern given as a Matrix sparse
# matrix or a base matrix, or found by differences; the Jacobian by one
# evaluation a group of columns that share no row; the runs against the
# dense Jacobian's; the argument's checks.

# Reaction and diffusion on an m x m grid with a delayed logistic term:
# u' = D lap(u) + r u (1 - u(t - 1)), no flux across the border.
grid_model <- function(m, D = 0.05) {
  force(m)
  function(t, y) {
    u <- matrix(y, m)
    lap <- rbind(u[1, ], u[-m, ]) + rbind(u[-1, ], u[m, ]) +
      cbind(u[, 1], u[, -m]) + cbind(u[, -1], u[, m]) - 4 * u
    as.vector(D * m^2 * lap) + 2 * y * (1 - pastvalue(t - 1))
  }
}
grid_start <- function(m) {
  x <- (seq_len(m) - 0.5) / m
  as.vector(outer(x, x, function(a, b) 0.1 + 0.5 * exp(-20 * ((a - 0.3)^2 + (b - 0.4)^2))))
}
# the five-point stencil as (row, column) pairs
grid_pairs <- function(m) {
  idx <- matrix(seq_len(m * m), m)
  rbind(cbind(as.vector(idx), as.vector(idx)),
        cbind(as.vector(idx[-1, ]), as.vector(idx[-m, ])),
        cbind(as.vector(idx[-m, ]), as.vector(idx[-1, ])),
        cbind(as.vector(idx[, -1]), as.vector(idx[, -m])),
        cbind(as.vector(idx[, -m]), as.vector(idx[, -1])))
}

test_that("a sparse Jacobian gives the dense one's run at a fraction of the evaluations", {
  m <- 6
  n <- m * m
  f <- grid_model(m)
  y0 <- grid_start(m)
  pairs <- grid_pairs(m)
  base <- matrix(FALSE, n, n)
  base[pairs] <- TRUE
  patterns <- list(base = base, found = TRUE)
  if (requireNamespace("Matrix", quietly = TRUE))
    patterns$Matrix <- Matrix::sparseMatrix(pairs[, 1], pairs[, 2], x = 1,
                                            dims = c(n, n))
  for (method in c("radau5", "rodas5p")) {
    go <- function(...) dde(y0, 0:4, f, history = y0, method = method,
                            tol = 1e-7, ...)
    dense <- go()
    for (key in names(patterns)) {
      out <- go(jacpattern = patterns[[key]])
      expect_lt(max(abs(as.matrix(out[, -1]) - as.matrix(dense[, -1]))), 1e-6)
      # a Jacobian costs one evaluation a group of columns (the five-point
      # stencil's fall in at most 9) where the dense one costs n = 36; the
      # pattern found costs n evaluations once
      ev <- function(x) diagnostics(x)$evaluations[["func"]]
      saved <- (n - 9) * diagnostics(dense)$implicit[["jacobians"]] -
        if (isTRUE(patterns[[key]])) n else 0
      expect_lt(ev(out), ev(dense) - 0.8 * saved)
    }
  }
  # the base and the Matrix forms are one pattern: the same run, bit for bit
  if (!is.null(patterns$Matrix)) {
    a <- dde(y0, 0:4, f, history = y0, method = "rodas5p", tol = 1e-7,
             jacpattern = base)
    b <- dde(y0, 0:4, f, history = y0, method = "rodas5p", tol = 1e-7,
             jacpattern = patterns$Matrix)
    expect_identical(as.matrix(a[, -1]), as.matrix(b[, -1]))
  }
})

test_that("the pattern found by differences sees entries that vanish at the start", {
  # df1/dy2 = y1 is zero at y1 = 0: searched from the start itself, the
  # pattern would be the diagonal alone
  f <- function(t, y) c(-1e3 * y[1] + y[1] * y[2] + 1, -y[2] + pastvalue(t - 1)[1])
  go <- function(pattern)
    as.matrix(dde(c(0, 1), 0:5, f, history = c(0, 1), method = "rodas5p",
                  tol = 1e-8, jacpattern = pattern)[, -1])
  found <- go(TRUE)
  expect_identical(found, go(matrix(c(TRUE, FALSE, TRUE, TRUE), 2)))
  expect_false(identical(found, go(diag(2) > 0)))
})

test_that("jacpattern is carried by dde_continue() and checked with clear errors", {
  m <- 4
  n <- m * m
  f <- grid_model(m)
  y0 <- grid_start(m)
  pat <- matrix(FALSE, n, n)
  pat[grid_pairs(m)] <- TRUE
  a <- dde(y0, 0:2, f, history = y0, method = "radau5", tol = 1e-7,
           jacpattern = pat)
  b <- dde_continue(a, 2:4)
  whole <- dde(y0, 0:4, f, history = y0, method = "radau5", tol = 1e-7,
               jacpattern = pat)
  expect_lt(max(abs(as.matrix(b[, -1]) - as.matrix(whole[3:5, -1]))), 1e-6)
  c2 <- dde_continue(a, 2:4, method = "rodas5p", jacpattern = TRUE)
  expect_lt(max(abs(as.matrix(c2[, -1]) - as.matrix(whole[3:5, -1]))), 1e-6)

  # a model that fails mid-run: its rows so far, and the next run is sound
  broken <- function(t, y) if (t > 1.5) stop("the model broke") else f(t, y)
  for (pattern in list(pat, TRUE)) {
    err <- tryCatch(dde(y0, 0:4, broken, history = y0, method = "rodas5p",
                        tol = 1e-7, jacpattern = pattern),
                    dde_error = function(e) e)
    expect_s3_class(err, "dde_error")
    expect_identical(err$partial$time, c(0, 1))
  }
  again <- dde(y0, 0:4, f, history = y0, method = "radau5", tol = 1e-7,
               jacpattern = pat)
  expect_identical(as.matrix(again[, -1]), as.matrix(whole[, -1]))

  go <- function(...) dde(y0, 0:1, f, history = y0, ...)
  cases <- list(
    list(args = list(method = "dp5", jacpattern = pat),
         msg = "serves the implicit methods"),
    list(args = list(method = "radau5", jacpattern = pat[-1, ]),
         msg = "16 rows and 16 columns.*it is 15 x 16"),
    list(args = list(method = "radau5", jacpattern = "yes"),
         msg = "must be TRUE.*a character vector"),
    list(args = list(method = "radau5", jacpattern = FALSE),
         msg = "must be TRUE"),
    list(args = list(method = "rodas5p", jacpattern = pat, bandup = 1, banddown = 1),
         msg = "goes alone"),
    list(args = list(method = "rodas5p", jacpattern = pat,
                     jacfunc = function(t, y) diag(n)),
         msg = "goes alone"))
  for (case in cases)
    expect_error(do.call(go, case$args), case$msg)
})

test_that("sweeps on threads take the pattern and the band, as dde() does run by run", {
  skip_if_no_compiler()
  m <- dde_model("
    for (int i = 0; i < 12; i++) {
      double left = i > 0 ? y[i - 1] : 1, right = i < 11 ? y[i + 1] : 0;
      dydt[i] = k * (left - 2 * y[i] + right) - 0.5 * pastvalue(t - 1, i);
    }
  ", parms = "k")
  n <- 12
  pat <- abs(row(diag(n)) - col(diag(n))) <= 1
  runs <- data.frame(k = c(10, 100, 1000))
  for (extra in list(list(jacpattern = pat), list(bandup = 1, banddown = 1))) {
    one_by_one <- lapply(seq_len(nrow(runs)), function(i)
      do.call(dde, c(list(rep(0, n), 0:5, m, as.list(runs[i, , drop = FALSE]),
                          history = 0, tol = 1e-7, method = "rodas5p"), extra)))
    many <- do.call(dde_sweep, c(list(runs, y = rep(0, n), times = 0:5,
                                      func = m, history = 0, tol = 1e-7,
                                      method = "rodas5p",
                                      threads = min(2, parallel::detectCores()),
                                      .combine = FALSE), extra))
    for (i in seq_along(many))
      expect_identical(as.matrix(many[[i]][, -1]), as.matrix(one_by_one[[i]][, -1]))
    # and fewer evaluations than the dense Jacobian's
    dense <- dde(rep(0, n), 0:5, m, list(k = 1000), history = 0, tol = 1e-7,
                 method = "rodas5p")
    expect_lt(diagnostics(many[[3]])$evaluations[["func"]],
              diagnostics(dense)$evaluations[["func"]])
  }
})

test_that("method = \"auto\" takes rodas5p for a sparse Jacobian that fills in, radau5 for a narrow one", {
  m <- 20  # the five-point stencil's band is the grid's side
  n <- m * m
  f <- grid_model(m, D = 1)
  y0 <- grid_start(m)
  pairs <- grid_pairs(m)
  wide <- matrix(FALSE, n, n)
  wide[pairs] <- TRUE
  go <- function(method, pattern)
    dde(y0, 0:2, f, history = y0, method = method, tol = 1e-6,
        jacpattern = pattern)
  a <- go("auto", wide)
  d <- diagnostics(a)$auto
  expect_identical(names(d$steps), c("dp5", "rodas5p"))
  expect_identical(d$switch_to[1], "rodas5p")
  expect_lt(max(abs(as.matrix(a[, -1]) - as.matrix(go("rodas5p", wide)[, -1]))), 1e-5)
  # a tridiagonal chain stays with radau5
  chain <- function(t, y) {
    z <- c(1, y, 0)
    1e3 * (z[-(1:2)] - 2 * y + z[seq_len(30)]) - 0.5 * pastvalue(t - 1)
  }
  narrow <- abs(row(diag(30)) - col(diag(30))) <= 1
  b <- suppressWarnings(dde(rep(0, 30), 0:2, chain, history = 0, method = "auto",
                            tol = 1e-6, jacpattern = narrow))
  expect_identical(names(diagnostics(b)$auto$steps), c("dp5", "radau5"))
})

test_that("sensitivities take the model's pattern, widened to the augmented run", {
  m <- 3
  n <- m * m
  f0 <- grid_model(m)
  f <- function(t, y, parms) f0(t, y) * parms$s
  y0 <- grid_start(m)
  base <- matrix(FALSE, n, n)
  base[grid_pairs(m)] <- TRUE
  go <- function(...) dde(y0, 0:3, f, parms = list(s = 1), history = y0,
                          method = "rodas5p", tol = 1e-8, sensitivity = "s", ...)
  dense <- go()
  sparse <- go(jacpattern = base)
  expect_equal(sensitivities(sparse), sensitivities(dense), tolerance = 1e-6)
  expect_equal(sparse$y1, dense$y1, tolerance = 1e-7)
  expect_error(go(jacpattern = base[-1, ]), "9 rows and 9 columns")
})

test_that("any matrix of the Matrix package gives the run of the base matrix of its pattern", {
  skip_if_not_installed("Matrix")
  # a chain with a delayed feedback from the end to the start
  f <- function(t, y) {
    z <- c(0, y, 0)
    50 * (z[1:4] - 2 * y + z[3:6]) - c(0.5 * pastvalue(t - 1, 4), 0, 0, 0)
  }
  # (radau5 copes with the patterns that miss entries of this Jacobian;
  # the count of evaluations tells the groups of columns apart)
  go <- function(pattern) {
    r <- dde(rep(1, 4), 0:3, f, history = 1, method = "radau5", tol = 1e-7,
             jacpattern = pattern)
    list(as.matrix(r[, -1]), diagnostics(r)$evaluations)
  }
  tri <- abs(row(diag(4)) - col(diag(4))) <= 1
  upper <- row(diag(4)) <= col(diag(4))
  cases <- list(
    # Matrix() makes a dense symmetric matrix of a pattern this full
    list(Matrix::Matrix(tri), tri),
    list(Matrix::Matrix(tri + 0, sparse = TRUE), tri),
    list(Matrix::forceSymmetric(Matrix::Matrix(tri + 0, sparse = TRUE)), tri),
    list(methods::as(Matrix::Matrix(tri, sparse = TRUE), "nMatrix"), tri),
    list(Matrix::Matrix(upper + 0, sparse = TRUE), upper),
    # unit triangular: the diagonal is implicit
    list(methods::new("dtCMatrix", Dim = c(4L, 4L), p = c(0L, 0L, 1L, 2L, 3L),
                      i = 0:2, x = rep(1, 3), uplo = "U", diag = "U"),
         abs(row(diag(4)) - col(diag(4))) == 1 & row(diag(4)) < col(diag(4)) |
           row(diag(4)) == col(diag(4))),
    list(Matrix::Matrix(1, 4, 4), matrix(TRUE, 4, 4)),
    list(Matrix::Diagonal(4), diag(4) > 0),
    list(methods::as(c(2L, 3L, 4L, 1L), "indMatrix"),
         diag(4)[c(2, 3, 4, 1), ] > 0),
    # an NA marks an entry, as a non-zero does
    list(replace(diag(4), c(2, 5), NA), replace(diag(4) > 0, c(2, 5), TRUE)))
  for (case in cases)
    expect_identical(go(case[[1]]), go(case[[2]]), info = class(case[[1]])[1])
})

test_that("a pattern too dense for the memory is refused with a clear error, and the package stays usable", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("MORVENAL_VALGRIND")))
  # every derivative reads every variable: the search stops once it has
  # counted more entries than fit in half the memory (or an int), long
  # before the n^2 = 2.5e9 of the whole pattern
  n <- 5e4
  f <- function(t, y) -y - 1e-3 * sum(y)
  expect_error(dde(rep(1, n), c(0, 1), f, method = "rodas5p", jacpattern = TRUE),
               "pattern found by differences has more than [0-9]+ entries.*half the memory")
  expect_equal(dde(c(1, 2), c(0, 1), function(t, y) -y, method = "rodas5p",
                   jacpattern = TRUE)$y1[2], exp(-1), tolerance = 1e-6)
})

test_that("a sparse factorisation that runs out of memory ends the run with a clear error, never a crash", {
  skip_on_cran()  # child R processes; tools/run-tests.R runs them
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("Matrix")
  skip_if(nzchar(Sys.getenv("MORVENAL_VALGRIND")))
  # Children under address-space limits from just above R's own needs to
  # enough for the run: the sparse LU of 300,000 variables then fails to
  # get its working memory at one limit or another (Eigen leaves its status
  # as it was when that happens, and factors that were never made used to
  # be solved with: double frees, segfaults, or a Newton iteration said
  # not to converge).
  child <- tempfile(fileext = ".R")
  writeLines(c(
    'library(morvenal)',
    'n <- 3e5',
    'for (m in c("radau5", "rodas5p")) {',
    '  r <- tryCatch({',
    '    x <- dde(rep(1, n), c(0, 0.001), function(t, y) -1e3 * y, method = m,',
    '             jacpattern = Matrix::Diagonal(n), tol = 1e-3, hbsize = 2)',
    '    if (abs(x[2, 2] - exp(-1)) < 1e-3) "ok" else "wrong"',
    '  }, error = function(e) if (grepl("memory.*allocation failed|cannot allocate",',
    '                                   conditionMessage(e))) "memory" else conditionMessage(e))',
    '  cat(m, r, "\\n")',
    '}'), child)
  rscript <- file.path(R.home("bin"), "Rscript")
  for (limit in seq(480, 900, by = 60)) {
    out <- suppressWarnings(system2("sh", c("-c", shQuote(sprintf(
      "ulimit -v %d; R_LIBS=%s %s --vanilla %s 2>&1", limit * 1024L,
      shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript),
      shQuote(child)))), stdout = TRUE))
    status <- attr(out, "status")
    got <- grep("^(radau5|rodas5p) ", out, value = TRUE)
    # (at the lowest limits R itself may fail to start the package: then
    # no line, and no crash either)
    expect_true(is.null(status) || status == 0L,
                label = paste(limit, "MB: the child ended normally"))
    expect_true(all(grepl("^(radau5|rodas5p) (ok|memory) $", got)),
                label = paste(limit, "MB:", paste(got, collapse = "; ")))
  }
})
