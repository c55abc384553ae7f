# Models written in R, translated to C++ by dde_model(func).

# A function with its source kept (so that errors can name lines), from
# the lines of its text.
with_source <- function(...) {
  f <- eval(parse(text = c(...), keep.source = TRUE))
  environment(f) <- parent.frame()
  f
}

rows_of <- function(out) as.matrix(as.data.frame(out))

# Runs the R model and the translated one with the same arguments; the
# translated run must take the same steps and give the same rows.
expect_same_run <- function(label, r_func, model, args, r_args = list()) {
  a <- do.call(dde, c(list(func = r_func), args, r_args))
  b <- do.call(dde, c(list(func = model), args))
  expect_identical(names(b), names(a), label = label)
  expect_equal(rows_of(b), rows_of(a), tolerance = 1e-10, label = label)
  da <- diagnostics(a)
  db <- diagnostics(b)
  expect_identical(c(db$accepted, db$rejected), c(da$accepted, da$rejected),
                   label = paste(label, "steps"))
  expect_equal(db$switch_times, da$switch_times, tolerance = 1e-10,
               label = paste(label, "switch times"))
  invisible(list(r = a, translated = b))
}

test_that("the models of the README and the vignettes translate unchanged and take the same steps", {
  skip_if_no_compiler()
  g <- 9.81
  history <- function(t) exp(t)
  attr(history, "gradient") <- function(t) exp(t)
  harvest <- data.frame(var = "N", time = seq(5, 35, by = 5), value = 0.7,
                        method = "mult")
  seir <- function(t, y, parms) {
    lagged <- pastvalue(t - parms$tau)
    infection <- parms$beta * y[["S"]] * y[["I"]]
    onset <- parms$beta * lagged[1] * lagged[3]
    list(c(-infection, infection - onset, onset - parms$gamma * y[["I"]],
           parms$gamma * y[["I"]]),
         c(incidence = infection, total = sum(y)))
  }
  cases <- list(
    list(label = "Hutchinson",
         func = function(t, y, parms) {
           lagged <- pastvalue(t - parms$tau)
           parms$r * y * (1 - lagged / parms$K)
         },
         args = list(y = c(N = 0.5), times = seq(0, 40, by = 0.1),
                     parms = list(r = 1.8, tau = 1, K = 1), history = 0.5)),
    list(label = "Mackey-Glass",
         func = function(t, y, parms) {
           lagged <- pastvalue(t - parms$tau)
           parms$beta * lagged / (1 + lagged^parms$n) - parms$gamma * y
         },
         args = list(y = c(x = 0.5), times = seq(0, 300, by = 0.5),
                     parms = list(beta = 0.2, gamma = 0.1, n = 10, tau = 17),
                     history = 0.5)),
    list(label = "bouncing ball: switches, map, a number from the environment",
         func = function(t, y) {
           energy <- g * y[["height"]] + y[["velocity"]]^2 / 2
           list(c(y[["velocity"]], -g), energy = energy)
         },
         switchfunc = function(t, y) c(floor = y[["height"]]),
         mapfunc = function(t, y, n) c(0, -0.8 * y[["velocity"]]),
         translate = list(y = c(height = 1, velocity = 0)),
         args = list(y = c(height = 1, velocity = 0),
                     times = seq(0, 3.3, by = 0.01))),
    list(label = "delayed SEIR: extra values of c()",
         func = seir, translate = list(y = c(S = 0.999, E = 0, I = 0.001, R = 0)),
         args = list(y = c(S = 0.999, E = 0, I = 0.001, R = 0),
                     times = seq(0, 150, by = 0.5),
                     parms = list(beta = 0.5, gamma = 1 / 7, tau = 5),
                     history = c(0.999, 0, 0, 0))),
    list(label = "harvests (events)",
         func = function(t, y) 1.8 * y * (1 - pastvalue(t - 1)),
         args = list(y = c(N = 0.5), times = seq(0, 40, by = 0.1),
                     history = 0.5, events = list(data = harvest))),
    list(label = "neutral: pastgradient(), a history function",
         func = function(t, y) {
           slope <- -y[[1]] + pastgradient(t - 1) / 2
           list(slope, c(slope = slope))
         },
         args = list(y = c(y = 1), times = seq(0, 8, by = 0.02),
                     history = history)),
    list(label = "pantograph",
         func = function(t, y) -y + pastvalue(t / 2) / 2,
         args = list(y = c(y = 1), times = seq(0, 5, by = 0.5))),
    list(label = "several times, which = by name, mean()",
         func = function(t, y) {
           infectious <- pastvalue(t - seq(1, 5, by = 0.5), which = "I")
           force <- 0.4 * mean(infectious)
           c(S = -force * y[["S"]], I = force * y[["S"]] - 0.2 * y[["I"]])
         },
         translate = list(y = c(S = 0.99, I = 0.01)),
         args = list(y = c(S = 0.99, I = 0.01), times = seq(0, 60, by = 1),
                     history = c(0.99, 0.01))),
    list(label = "stiff, radau5 by differences",
         func = function(t, y, parms) -parms$lambda * (y - cos(t)) + pastvalue(t - 1),
         translate = list(jacobian = FALSE),
         args = list(y = c(y = 1), times = seq(0, 10, by = 0.1),
                     parms = list(lambda = 1e4), history = 1, tol = 1e-6,
                     atol = 1e-6, method = "radau5")))
  for (case in cases) {
    model <- do.call(dde_model, c(list(case$func, switches = case$switchfunc,
                                       map = case$mapfunc), case$translate))
    expect_s3_class(model, "dde_model")
    # (the translated model has its own switches and map)
    expect_same_run(case$label, case$func, model, case$args, Filter(
      Negate(is.null), list(switchfunc = case$switchfunc, mapfunc = case$mapfunc)))
  }
})

test_that("deSolve's style translates: with(as.list(c(y, parms))), lagvalue() and lagderiv()", {
  skip_if_no_compiler()
  lv <- function(t, y, parms) {
    with(as.list(c(y, parms)), {
      if (t > tau) Plag <- lagvalue(t - tau, 2) else Plag <- P
      Nslope <- if (t > tau) lagderiv(t - tau, 1) else 0
      dN <- r * N * (1 - N / K) - a * N * P + 0.01 * Nslope
      dP <- b * a * N * Plag - d * P
      list(c(dN, dP), Plag = Plag)
    })
  }
  # The same function in R, with deSolve's accessors standing for ours.
  lv_r <- lv
  environment(lv_r) <- list2env(list(
    lagvalue = function(T, nr) pastvalue(T, nr),
    lagderiv = function(T, nr) pastgradient(T, nr)), parent = environment(lv))
  y0 <- c(N = 1, P = 0.5)
  pp <- c(r = 1, K = 10, a = 0.5, b = 0.5, d = 0.3, tau = 1)
  model <- dde_model(lv, y = y0)
  expect_identical(model$parms, c("tau", "r", "K", "a", "b", "d"))
  expect_identical(model$outputs, "Plag")
  for (method in c("dp5", "rk23", "dp853"))
    expect_same_run(method, lv_r, model,
                    list(y = y0, times = seq(0, 50, by = 0.5), parms = pp,
                         method = method))
  # parms as a list works as well (R's with() takes either)
  expect_equal(rows_of(dde(y0, 0:5, model, parms = as.list(pp))),
               rows_of(dde(y0, 0:5, lv_r, parms = pp)), tolerance = 1e-12)
})

test_that("translated arithmetic gives R's values, bit for bit", {
  skip_if_no_compiler()
  # Each body computes a vector from y = c(a = 0.3, b = -1.7, c = 2.5) and
  # parms; R's own evaluation of the function is the reference.
  W <- matrix(c(2, -1, 0.5, 3, 1, -2), 2)
  p <- list(k = 3, W = W, v = c(0.25, -4, 1e16))
  bodies <- c(
    powers = "c(y^2, y^0.5, y^3, (-8)^(1/3), 0^-1, 1^NaN, y^0, 2^10)",
    modulo = "c(y %% 0.7, y %/% 0.7, -7 %% 3, 7 %% -3, 5L %/% 2L, -5L %/% 2L, 5 %% 0)",
    division = "c((1:3) / 2, 7L / 2L, 1 / 0, -1 / 0)",
    reductions = "c(sum(c(1e16, 1, -1e16)), sum(parms$v, 1), prod(y), mean(c(1e16, 1, 3)), min(y), max(y, 7), min(c(1, NaN, 0)))",
    elementwise = "c(pmin(y, 0.5), pmax(y, -1, 0), abs(y), sign(y), round(c(2.5, 3.5, -2.5)), trunc(y), floor(y), ceiling(y))",
    functions = "c(exp(y), log(abs(y)), log(abs(y), 10), log(abs(y), 3), log2(4), log1p(y[1]), sqrt(abs(y)), atan2(y, 1), tanh(y), asinh(y), cosh(y))",
    recycling = "c(y + c(1, 2, 3, 4, 5, 6), 1:6 * 2 - y)",
    logic = "as.numeric(c(y > 0 & y < 1, y > 0 | y < -1, !(y > 0), is.na(c(NA, 1)), is.finite(c(Inf, 1)), y[1] > 0 && y[2] > 0, y[1] > 0 || y[2] > 0))",
    ifelse = "c(ifelse(y > 0, sqrt(y), -y), ifelse(y[1] > 1, 1, 2))",
    matrices = "c(parms$W %*% y, t(parms$W) %*% c(1, 2), matrix(1:6, 2, byrow = TRUE)[2, ], parms$W[2, 3], parms$W[, 2], nrow(parms$W))",
    indexing = "c(y[-1], y[c(3, 1)], y[['b']], y['c'], rev(y), rep(y, 2), rep(y[1:2], each = 2), rep(y, length.out = 4), cumsum(y), y[2:3] * 2)",
    sequences = "c(seq(0.1, 0.5, by = 0.1), seq_len(3), seq_along(y), 3:1, seq(2, 11, length.out = 4), length(y))",
    loops = "{ s <- 0; for (i in 3:1) s <- s * 10 + i; for (x in y) s <- s + x; k <- 0; while (TRUE) { k <- k + 1; if (k %% 2 == 0) next; if (k > 6) break }; w <- numeric(3); for (j in seq_along(y)) w[j] <- y[j] * j; c(s, k, w) }",
    values = "{ z <- if (y[1] > 0) { w <- y[1] * 2; w + 1 } else 0; u <- with(as.list(parms), k * 2); c(z, u, w) }")
  y <- c(a = 0.3, b = -1.7, c = 2.5)
  for (nm in names(bodies)) {
    # (the values are the model's extra values; its derivative is y)
    f <- eval(parse(text = sprintf(
      "function(t, y, parms) { v <- %s; list(y, v) }", bodies[[nm]])))
    expected <- unname(as.vector(suppressWarnings(f(0, y, p))[[2L]]))
    model <- dde_model(f, y = y, parms = p)
    got <- model_eval(model, 0, y, p)
    expect_identical(got$status, 0L, label = nm)
    expect_identical(unname(got$output), expected, label = nm)
  }
})

test_that("long vectors, indices computed as the model runs and a matrix index translate", {
  skip_if_no_compiler()
  # (more than 2048 values: the translated model keeps them on the heap)
  n <- 2500L
  y0 <- sin(seq_len(n))
  M <- matrix(seq(0.1, 0.6, by = 0.1), 2)
  long <- function(t, y, parms) {
    lag <- pastvalue(t - 1)
    dy <- -y + 0.5 * tanh(c(lag[n], lag[-n]))
    m <- ifelse(dy > 0, dy, -dy * 0.5)
    k <- 1 + floor(t * 10) %% n
    j <- 1 + floor(t) %% 3
    dy[k] <- dy[k] + 0.001 * sum(dy) + 0.0001 * m[k] + 0.01 * parms$M[2, j] +
      0.01 * (dy * 2)[k]
    dy
  }
  model <- dde_model(long, y = y0, parms = list(M = M))
  expect_same_run("long", long, model, list(y = y0, times = seq(0, 3, by = 0.5),
                                            history = y0, parms = list(M = M)))
})

test_that("what cannot be translated is refused, naming the construct and its line", {
  skip_if_no_compiler()
  helper <- function(x) x^2
  count <- 0
  cases <- list(
    list(c("function(t, y) {", "  a <- 1", "  -helper(y) * a", "}"), 3L,
         "helper\\(\\) is an R function that dde_model\\(\\) does not translate"),
    list(c("function(t, y) {", "  print(t)", "  -y", "}"), 2L, "print\\(\\) is an R function"),
    list(c("function(t, y) {", "  count <<- count + 1", "  -y", "}"), 2L, "<<-"),
    list(c("function(t, y) {", "  e <- environment()", "  -y", "}"), 2L,
         "uses environments \\(environment\\(\\)\\)"),
    list(c("function(t, y) {", "  if (t > 1) -y else rec(t - 1, y)", "}"), 2L,
         "calls itself \\(recursion\\)"),
    list(c("function(t, y, parms) {", "  v <- numeric(parms$n)", "  -y", "}"), 2L,
         "known only when the model runs"),
    list(c("function(t, y) {", "  s <- sum(seq(0, t, by = 0.1))", "  -y * s", "}"), 2L,
         "seq\\(\\) of values known only when the model runs"),
    list(c("function(t, y) sapply(y, function(x) -x)"), 1L, "write a for loop"),
    list(c("function(t, y) -y[[\"x\"]]"), 1L, "give the\\s+state as y ="),
    list(c("function(t, y, parms) -parms[1] * y"), 1L, "read by name"),
    list(c("function(t, y) {", "  v <- 1", "  v <- c(v, 2)", "  -y", "}"), 3L,
         "'v' changes its size from one value to 2 values"),
    list(c("function(t, y) with(list(a = 1), -a * y)"), 1L,
         "over the state and the parameters only"),
    list(c("function(t, y) {", "  s <- 'a'", "  -y", "}"), 2L, "character value"),
    list(c("function(t, y) {", "  g <- function(x) x", "  -y", "}"), 2L,
         "defines a function"),
    list(c("function(t, y) {", "  for (i in 1:2) NULL", "}"), 2L, "ends with a for loop"))
  for (case in cases) {
    f <- with_source(case[[1L]])
    rec <- f
    err <- tryCatch(dde_model(f), error = function(e) e)
    label <- paste(case[[1L]], collapse = " ")
    expect_s3_class(err, "dde_translate_error")
    expect_match(conditionMessage(err), case[[3L]], label = label)
    expect_identical(err$line, case[[2L]], label = label)
    expect_match(conditionMessage(err), "still works as an R model", label = label)
  }
  # The refused function still runs as an R model.
  f <- with_source(cases[[1L]][[1L]])
  expect_equal(dde(c(x = 1), c(0, 1), f)$x[2], 1 / 2, tolerance = 1e-7)
  # A switch function returns a vector, not a list.
  expect_error(dde_model(function(t, y) -y, switches = function(t, y) list(y)),
               "switchfunc returns a list", class = "dde_translate_error")
})

test_that("a run is refused when its state or parameters differ from those the model was translated for", {
  skip_if_no_compiler()
  guessed <- dde_model(function(t, y) -y)
  expect_error(dde(c(1, 2, 3), 0:1, guessed),
               "translated for a state of 1 variable.*y = ", class = "dde_error")
  named <- dde_model(function(t, y) c(-y[["S"]], y[["S"]]), y = c(S = 1, I = 0))
  expect_error(dde(c(a = 1, b = 0), 0:1, named),
               "reads the state by the names 'S' and 'I'", class = "dde_error")
  expect_equal(dde(c(S = 1, I = 0), 0:1, named)$S[2], exp(-1), tolerance = 1e-7)
  mat <- dde_model(function(t, y, parms) as.vector(parms$W %*% y) * parms$k,
                   y = c(1, 1), parms = list(W = diag(2), k = 1))
  expect_identical(mat$parms, c("W[1]", "W[2]", "W[3]", "W[4]", "k"))
  expect_error(dde(c(1, 1), 0:1, mat, parms = list(W = diag(3), k = 1)),
               "parms\\$W must be a 2 x 2 matrix.*it is a 3 x 3 matrix", class = "dde_error")
  expect_error(dde(c(1, 1), 0:1, mat, parms = list(W = diag(2))),
               "parms has no value for 'k'", class = "dde_error")
  W <- matrix(c(-1, 0.5, 0, -2), 2)
  out <- dde(c(1, 1), seq(0, 1, by = 0.5), mat, parms = list(W = W, k = 2))
  expect_equal(out$y1[3], exp(-2), tolerance = 1e-7)
})

test_that("an error inside a translated model ends the run as it does in R", {
  skip_if_no_compiler()
  fragile <- function(t, y) {
    if (t > 15) stop("the model broke")
    l <- pastvalue(t - 1)
    -l
  }
  out <- function(f) tryCatch(dde(c(x = 1), seq(0, 30, by = 1), f, history = 1),
                              dde_error = function(e) e)
  a <- out(fragile)
  b <- out(dde_model(fragile))
  expect_identical(conditionMessage(b), conditionMessage(a))
  expect_equal(rows_of(b$partial), rows_of(a$partial), tolerance = 1e-12)
  # an index beyond the state, counted from 1 as in R
  reach <- dde_model(function(t, y) {
    i <- 1 + floor(t)
    -y * y[i]
  }, y = c(a = 1, b = 1, c = 1))
  e <- tryCatch(dde(c(a = 1, b = 1, c = 1), seq(0, 5, by = 0.5), reach),
                dde_error = function(e) e)
  expect_match(conditionMessage(e), "y\\[4\\] is out of range: y has 3 elements, y\\[1\\] to y\\[3\\]")
  expect_true(nrow(e$partial) > 1L)
})

# The Jacobian by central differences of the translated model itself.
difference_jacobian <- function(model, t, y, parms, past) {
  columns <- lapply(seq_along(y), function(j) {
    h <- 1e-6 * max(1, abs(y[j]))
    up <- y; up[j] <- up[j] + h
    down <- y; down[j] <- down[j] - h
    (model_eval(model, t, up, parms, past = past)$result -
       model_eval(model, t, down, parms, past = past)$result) / (2 * h)
  })
  matrix(unlist(columns), length(y))
}

test_that("a translated model's Jacobian is df/dy with the lags held fixed", {
  skip_if_no_compiler()
  W <- matrix(c(-2, 1, 0, 1, -2, 1, 0, 1, -2), 3)
  cases <- list(
    list(label = "Van der Pol, a lag",
         f = function(t, y, p) c(y[2], p[["mu"]] * (1 - y[1]^2) * y[2] - pastvalue(t - 1)[1]),
         y = c(x = 1.3, v = -0.4), parms = c(mu = 100)),
    list(label = "with(), exp(), a division, two lags",
         f = function(t, y, p) {
           z1 <- pastvalue(t - 1)
           z2 <- pastvalue(t - 7)
           with(as.list(p), c(s - d * y[1] - beta * y[1] * y[3],
                              beta * z1[1] * z1[3] * exp(-m) - delta * y[2] - k * y[2] * y[4],
                              p * y[2] - c * y[3],
                              a * z2[2] * y[4] / (K + y[2]) - b * y[4]^1.5))
         },
         y = c(T = 900, I = 20, V = 30, E = 2),
         parms = c(s = 10, d = 0.01, beta = 1e-3, m = 0.5, delta = 0.5, k = 0.05,
                   p = 100, c = 50, a = 0.2, K = 100, b = 0.1)),
    list(label = "loops, branches, abs, max, ifelse, an early return",
         f = function(t, y, p) {
           s <- 0
           for (i in seq_along(y)) {
             if (y[i] > 0.5) s <- s + y[i]^2 else s <- s - abs(y[i])
           }
           dy <- numeric(length(y))
           for (i in seq_along(y))
             dy[i] <- -s * y[i] + max(y[i], 0.4) + ifelse(y[i] > 0.6, sqrt(y[i]), exp(y[i]))
           if (t > 10) return(dy * 2)
           dy
         },
         y = c(a = 0.3, b = 0.7, c = 0.55), parms = NULL),
    list(label = "a matrix from parms, tanh, a sum",
         f = function(t, y, parms) as.vector(parms$W %*% tanh(y)) + sum(y^3) / 10 +
           pastvalue(t - 1) * 0.1,
         y = c(0.25, 0.5, 0.75), parms = list(W = W)),
    list(label = "a lag guarded by a condition on t",
         f = function(t, y, parms) {
           lag <- if (t < parms$tau) 0.5 else pastvalue(t - parms$tau)
           parms$r * y * (1 - lag / parms$K) + log1p(y^2) - atan2(y, 2)
         },
         y = c(N = 0.8), parms = list(r = 1.8, tau = 1, K = 1)))
  past <- function(n) list(value = seq_len(n) * 0.3, slope = rep(0.1, n))
  for (case in cases) {
    model <- dde_model(case$f, y = case$y, parms = case$parms)
    expect_match(model$translated$jacobian_note, "^symbolic", label = case$label)
    for (t in c(0.5, 12)) {
      got <- model_eval(model, t, case$y, case$parms, what = "jacobian",
                        past = past(length(case$y)))
      expect_identical(got$status, 0L, label = case$label)
      num <- difference_jacobian(model, t, case$y, case$parms, past(length(case$y)))
      expect_equal(got$result, num, tolerance = 1e-6,
                   label = paste(case$label, "at t =", t))
    }
  }
})

test_that("radau5 uses a translated model's Jacobian, banded or not, and differences without one", {
  skip_if_no_compiler()
  # a chain of 6 stiff variables: tridiagonal
  chain <- function(t, y, parms) {
    n <- length(y)
    dy <- numeric(n)
    for (i in 1:n) {
      left <- if (i > 1) y[i - 1] else 0
      right <- if (i < n) y[i + 1] else 0
      dy[i] <- parms$k * (left - 2 * y[i] + right) - y[i]^3 + pastvalue(t - 1, i) * 0.1
    }
    dy
  }
  y0 <- c(1, 0.5, 0, 0, -0.5, 1)
  p <- list(k = 500)
  sym <- dde_model(chain, y = y0)
  dif <- dde_model(chain, y = y0, jacobian = FALSE)
  expect_match(sym$translated$jacobian_note, "symbolic \\(16 of 36")
  run <- function(m, ...) dde(y0, seq(0, 5, by = 0.25), m, parms = p, history = y0,
                              method = "radau5", tol = 1e-8, atol = 1e-8, ...)
  a <- run(sym)
  b <- run(dif)
  r <- run(chain)
  expect_equal(rows_of(a), rows_of(b), tolerance = 1e-6)
  # without its own Jacobian the translated model takes the R model's steps
  expect_equal(rows_of(b), rows_of(r), tolerance = 1e-10)
  expect_identical(diagnostics(b)$accepted, diagnostics(r)$accepted)
  expect_lt(diagnostics(a)$evaluations[["func"]], diagnostics(b)$evaluations[["func"]])
  # the band layout
  banded <- run(sym, bandup = 1, banddown = 1)
  expect_equal(rows_of(banded), rows_of(a), tolerance = 1e-6)
  expect_lt(diagnostics(banded)$evaluations[["func"]],
            diagnostics(run(dif, bandup = 1, banddown = 1))$evaluations[["func"]])
  # a jacfunc given to dde() is used in its place
  jac <- function(t, y, parms) {
    J <- diag(-2 * parms$k - 3 * y^2)
    J[cbind(1:5, 2:6)] <- parms$k
    J[cbind(2:6, 1:5)] <- parms$k
    J
  }
  expect_equal(rows_of(run(sym, jacfunc = jac)), rows_of(run(chain, jacfunc = jac)),
               tolerance = 1e-10)
  # a model the Jacobian cannot follow keeps differences, and runs
  loopy <- function(t, y) {
    k <- 0
    while (k < 2) k <- k + 1
    -1e4 * (y - cos(t)) * k / 2 + pastvalue(t - 1)
  }
  m <- dde_model(loopy)
  expect_match(m$translated$jacobian_note, "by differences \\(a while or repeat loop\\)")
  expect_output(print(m), "Jacobian:   by differences")
  expect_same_run("while loop, radau5", loopy, m,
                  list(y = c(y = 1), times = seq(0, 3, by = 0.5), history = 1,
                       method = "radau5", tol = 1e-6, atol = 1e-6))
})

test_that("every implicit method takes a translated model's Jacobian, dense and banded", {
  skip_if_no_compiler()
  # (rodas5p read the band of its matrices from radau5's record, which its
  # runs lack: a run with the model's own Jacobian crashed)
  f <- function(t, y, parms) {
    z <- pastvalue(t - 1)
    c(-1000 * (y[1] - cos(t)) + z[1], -2 * y[2] + 0.5 * y[1] + z[2])
  }
  y0 <- c(a = 1, b = 1)
  sym <- dde_model(f, y = y0)
  dif <- dde_model(f, y = y0, jacobian = FALSE)
  for (method in c("radau5", "rodas5p", "bdf")) {
    run <- function(m, ...) dde(y0, 0:4, m, history = y0, method = method,
                                tol = 1e-8, ...)
    ref <- run(dif)
    for (band in list(NULL, c(1, 1))) {
      got <- if (is.null(band)) run(sym) else
        run(sym, bandup = band[1], banddown = band[2])
      expect_equal(rows_of(got), rows_of(ref), tolerance = 1e-6,
                   label = paste(method, if (is.null(band)) "dense" else "banded"))
    }
  }
})

test_that("a translated model runs on a sweep's threads, carries on, and survives saving", {
  skip_if_no_compiler()
  mg <- function(t, y, p) {
    lag <- pastvalue(t - p$tau)
    p$beta * lag / (1 + lag^p$n) - p$gamma * y
  }
  model <- dde_model(mg)
  runs <- data.frame(beta = 0.2, gamma = 0.1, n = 10, tau = c(6, 12, 17))
  args <- list(y = c(x = 0.5), times = seq(0, 200, by = 1), history = 0.5)
  threaded <- do.call(dde_sweep, c(list(runs, func = model, threads = 2L), args))
  in_r <- do.call(dde_sweep, c(list(runs, func = mg), args))
  expect_equal(as.data.frame(threaded)$x, as.data.frame(in_r)$x, tolerance = 1e-10)
  p <- as.list(runs[3, ])
  first <- dde(c(x = 0.5), seq(0, 100, by = 1), model, parms = p, history = 0.5)
  first_r <- dde(c(x = 0.5), seq(0, 100, by = 1), mg, parms = p, history = 0.5)
  expect_equal(dde_continue(first, seq(100, 200, by = 1))$x,
               dde_continue(first_r, seq(100, 200, by = 1))$x, tolerance = 1e-10)
  file <- tempfile(fileext = ".rds")
  saveRDS(model, file)
  again <- readRDS(file)
  expect_equal(dde(c(x = 0.5), 0:50, again, parms = p, history = 0.5)$x,
               dde(c(x = 0.5), 0:50, mg, parms = p, history = 0.5)$x, tolerance = 1e-10)
})

test_that("a translation kept in the cache is used again only for the same function and numbers", {
  skip_if_no_compiler()
  folder <- tempfile("morvenal-translate-cache-")
  on.exit(unlink(folder, recursive = TRUE))
  rate <- 2
  f <- function(t, y) -rate * y
  a <- dde_model(f, cache = folder)
  expect_length(list.files(folder, "^translation_"), 1L)
  builds <- morvenal:::.compiled$builds
  b <- dde_model(f, cache = folder)
  expect_identical(b$key, a$key)
  expect_identical(morvenal:::.compiled$builds, builds)
  rate <- 3  # the number the model read from its environment has changed
  c <- dde_model(f, cache = folder)
  expect_false(identical(c$key, a$key))
  expect_equal(dde(c(y = 1), 0:1, c)$y[2], exp(-3), tolerance = 1e-7)
  g <- function(t, y) -rate * y * 2  # other code
  expect_false(identical(dde_model(g, cache = folder)$key, c$key))
  # a function named like one the model calls, defined beside it, is refused
  # even where a translation of the model is kept
  h <- function(t, y) -exp(y)
  dde_model(h, cache = folder)
  exp <- function(x) x
  expect_error(dde_model(h, cache = folder), "exp\\(\\) is an R function of the model's environment")
})

test_that("a compiled model built for version 1 of the interface still binds, without a Jacobian", {
  skip_if_no_compiler()
  lib <- shlib_fixture("version1", c(
    "#include <morvenal/model.h>",
    "int halve(double t, const double *y, double *dydt, double *output,",
    "          const double *parms, morvenal_context *ctx) {",
    "  dydt[0] = -0.5 * y[0];",
    "  return ctx->status;",
    "}",
    "int halve_abi(void) { return 1; }"))
  skip_if_not(file.exists(lib), attr(lib, "log"))
  model <- dde_model(symbol = "halve", dll = lib)
  info <- .Call(morvenal_model_info, model_pointer(model))
  expect_identical(info[c("abi", "jacobian")], list(abi = 1L, jacobian = FALSE))
  out <- dde(c(y = 1), 0:2, model, method = "radau5", tol = 1e-8)
  expect_equal(out$y, exp(-0.5 * 0:2), tolerance = 1e-6)
})
