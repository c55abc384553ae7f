# The problems of bench/large-stiff.R: the grid of reaction and diffusion
# with a delayed logistic term, and a chain of cells; each with its
# pattern and solve(solver, tol, pattern = TRUE) for morvenal's methods
# and dede's lsodes.

grid_problem <- function(m, D = 0.01, r = 2) {
  n <- m * m
  x <- (seq_len(m) - 0.5) / m
  u0 <- as.vector(outer(x, x, function(a, b)
    0.1 + 0.5 * exp(-20 * ((a - 0.3)^2 + (b - 0.4)^2))))
  lap <- function(u) {
    u <- matrix(u, m)
    as.vector((rbind(u[1, ], u[-m, ]) + rbind(u[-1, ], u[m, ]) +
                 cbind(u[, 1], u[, -m]) + cbind(u[, -1], u[, m]) - 4 * u) * m^2)
  }
  f_mv <- function(t, y) D * lap(y) + r * y * (1 - pastvalue(t - 1))
  f_de <- function(t, y, p) {
    z <- if (t <= 1) u0 else deSolve::lagvalue(t - 1)
    list(D * lap(y) + r * y * (1 - z))
  }
  idx <- matrix(seq_len(n), m)
  i <- c(idx, idx[-1, ], idx[-m, ], idx[, -1], idx[, -m])
  j <- c(idx, idx[-m, ], idx[-1, ], idx[, -m], idx[, -1])
  jp <- Matrix::sparseMatrix(i, j, x = 1, dims = c(n, n))
  times <- 0:10
  solve <- function(solver, tol, pattern = TRUE) {
    if (solver == "lsodes")
      return(suppressWarnings(deSolve::dede(u0, times, f_de, NULL,
                                            method = "lsodes", rtol = tol,
                                            atol = tol)))
    dde(u0, times, f_mv, history = u0, method = solver, tol = tol, atol = tol,
        jacpattern = if (pattern) jp)
  }
  list(n = n, solve = solve,
       rows = function(out) as.matrix(as.data.frame(out))[, -1, drop = FALSE])
}

chain_problem <- function(n, k = 1e3) {
  y0 <- rep(0, n)
  f <- function(t, y) {
    z <- c(1, y, 0)
    k * (z[-(1:2)] - 2 * y + z[seq_len(n)]) - 0.5 * pastvalue(t - 1)
  }
  jp <- Matrix::bandSparse(n, k = -1:1)
  solve <- function(solver, tol, pattern = TRUE)
    dde(y0, 0:5, f, history = y0, method = solver, tol = tol, atol = tol,
        jacpattern = if (pattern) jp)
  list(n = n, solve = solve)
}

# bench/scaling.R's ring: y_i' = -y_i + 1.5 tanh(y_{i-1}(t - 1)) +
# 0.1 sin(t + 2 pi i / n) on [0, 100], rows every 0.1. Its Jacobian in the
# current state is the diagonal (the coupling goes through the lag).
ring_problem <- function(n) {
  i <- seq_len(n)
  prev <- c(n, i[-n])
  phase <- 2 * pi * i / n
  h <- 0.5 * sin(3 * phase)
  f <- function(t, y) -y + 1.5 * tanh(pastvalue(t - 1)[prev]) + 0.1 * sin(t + phase)
  jp <- Matrix::Diagonal(n)
  solve <- function(solver, tol, pattern = TRUE)
    dde(h, seq(0, 100, by = 0.1), f, history = h, method = solver, tol = tol,
        jacpattern = if (isTRUE(pattern)) jp else if (identical(pattern, "found")) TRUE)
  list(n = n, solve = solve)
}
