#' Solve a delay differential equation
#'
#' Integrates the initial-value problem \eqn{y'(t) = f(t, y(t), y(t -
#' \tau), \dots)}{y'(t) = f(t, y(t), y(t - tau), ...)} from `times[1]` to
#' the last of `times`, with a right-hand side written in R (or in C++,
#' compiled by [dde_model()], when R is too slow). Lagged values
#' are read inside `func` with [pastvalue()] (and, for neutral equations,
#' [pastgradient()]). Changes of the state at known times (doses, harvests,
#' resets) are `events`; discontinuities at times that depend on the state
#' (impacts, thresholds) are a switch function, whose sign change ends a
#' step exactly there, and a map that gives the new state.
#'
#' @section The model functions:
#' * `func(t, y)` or `func(t, y, parms)` returns the derivative of `y` as a
#'   double vector of the same length (write `2` or `2.0`, not `2L`: an
#'   integer vector is refused), or a list whose first element is that
#'   vector and whose further elements are values to record alongside the
#'   state, as deSolve's models return them: `list(dy, lag = l, b = 2)`
#'   records columns `lag` and `b`; a named element of one value is named
#'   by its tag alone, whatever its own name (`lag = pastvalue(t - 1, which
#'   = "C")` records `lag`, not `lag.C`); an element that is a named vector
#'   of several values gives one column per name (`b = c(u = 1, v = 2)`
#'   records `b.u` and `b.v`); unnamed values become columns `extra1`,
#'   `extra2`, .... Since `y` is named, write `c(total = y[[1]] + y[[2]])`: with
#'   `y[1]` the name would become `total.x`. The shape of the result may not
#'   change during the run.
#' * `switchfunc(t, y)` or `switchfunc(t, y, parms)` returns one double per
#'   switch (named, if you like: `c(floor = y[["h"]], apex = y[["v"]])`).
#'   Switch `n` fires when its value goes from positive to zero or below;
#'   the step is then shortened to end at the crossing, and
#' * `mapfunc(t, y, n)` or `mapfunc(t, y, n, parms)` returns the state just
#'   after switch `n` (counted from 1) fired at time `t`.
#'
#' A model written in C++ and compiled by [dde_model()] takes the place of
#' `func` (and, when it has them, of `switchfunc` and `mapfunc`); it takes
#' the same steps and gives the same rows as the same model in R.
#'
#' `y` carries the names of the initial state in every one of these
#' functions. `switchfunc` and `mapfunc` get `parms` when they take it,
#' whatever the form of `func`; `mapfunc` must be given with `switchfunc`
#' and not without it.
#'
#' Switches that cross at the same time (within the accuracy of the
#' location) are handled together: `mapfunc` is called for each, in the
#' order of the switches, each call seeing the state the previous one
#' returned, with one row before the first map and one after the last. A
#' switch that starts a step at or below zero (a ball just put back on the
#' floor) is watched inside the step: should it rise above zero and fall
#' again there, the step is ended before the fall, so the crossing is not
#' missed.
#'
#' Before the integration starts, `dde()` calls each model function once at
#' the start time with the initial state to learn the shape of its result:
#' `func` once, `switchfunc` once, and `mapfunc` once per switch (with `n` =
#' 1, 2, ...). During these calls [pastvalue()] and [pastgradient()] return
#' the initial state for times not covered by `history`. The results of the
#' calls of `mapfunc` are discarded, so maps and switches should have no
#' side effects.
#'
#' @section Events at given times:
#' `events` takes deSolve's two forms:
#' * `list(time = <times>, func = function(t, y, parms) <new state>)` (or
#'   `function(t, y)`): the function is called at each of the times, which
#'   may repeat (each call then sees the state the previous one returned);
#' * `list(data = <data frame>)` with columns `var` (a state variable's name
#'   or number), `time`, `value` and `method` (`"add"`, `"mult"` or
#'   `"replace"`), one row per change; rows at one time are applied in the
#'   order given.
#'
#' The integration lands exactly on every event time, writes a row before
#' and a row after the change (both at the event time), and the history
#' keeps both sides, so that lags reaching back across an event see the
#' state before it on one side and after it on the other. Times outside the
#' run are ignored with a message. `diagnostics()` lists the event times
#' and `plot()` marks them.
#'
#' `tcrit` gives times the integration must land on exactly without
#' changing the state, such as a jump of a forcing term at `t = 2`: steps
#' then never straddle it.
#'
#' @section Breakpoints:
#' Where the history meets the initial state, the solution's derivative
#' usually jumps, and a constant lag `tau` carries the jump forward, one
#' derivative higher each time, to `t0 + tau`, `t0 + 2 tau`, ...; events
#' start such chains too. Steps that straddle these breakpoints lose accuracy
#' or are rejected. The steps land on every breakpoint
#' `t0 + k1 tau1 + k2 tau2 + ...` (and the same from each event time) of
#' the constant lags, up to the order of the method: a lag that the model
#' asks for unchanged at three evaluation times (`pastvalue(t - 17)`) counts
#' as constant (a step during which such a lag is found, with breakpoints
#' of it inside, is taken again to land on them), and
#' `lags = c(tau1, tau2, ...)` declares them before the run starts. A lag
#' that varies (state-dependent, say) carries the jump at the start (and at
#' each event) to where its lagged time crosses it: the solver watches the
#' lagged times the model asks for, locates the crossing on the step and
#' lands there (jumps of the first order only; `t / 2` and lags that never
#' cross need nothing). This
#' matters most for `"dp853"`, whose error estimate can miss a step
#' straddling a breakpoint, and for chaotic problems, which amplify the
#' error made there.
#'
#' @section The methods and what `tol` means:
#' `method = "dp5"` (the default) is the Dormand–Prince pair of orders 5 and
#' 4 with its continuous extension of order 4; `"dp853"` is Dormand and
#' Prince's pair of order 8 (error estimates of orders 5 and 3) with its
#' continuous extension of order 7, the fastest for tight tolerances on
#' smooth problems (ODEs, and delay equations with `lags` given, see
#' "Breakpoints"); `"rk23"` is Bogacki and Shampine's pair of orders 3 and
#' 2, the pair of MATLAB's `ode23` and `dde23`, which carries its
#' third-order solution (the classic entry, `.Call("startDDE", ...)`,
#' keeps its pair of orders 2 and 3, nodes 1/4, 27/40 and 1, which carries
#' the second-order one). These three are explicit, meant for non-stiff
#' problems: a stiff one makes them crawl in tiny steps.
#'
#' `tol` bounds the error that each step adds, relative to the size of the
#' state and of its change over the step: variable \eqn{i} may err by
#' \eqn{(|y_i| + |\Delta y_i| + atol_i / tol) \times tol}{(|y_i| + |dy_i| +
#' atol_i / tol) * tol} in a step (a maximum over the variables). The
#' error of the solution at the output times is what these local errors add
#' up to over the run. Measured on three classic problems (y' = -y(t - 1),
#' Hutchinson's and Mackey-Glass equations) it is at most about 25 times
#' `tol` for `"dp5"` and `"dp853"` (often less than `tol`); for `"rk23"` it
#' is within 10 times `tol` on problems with closed forms (decays, delays,
#' oscillators over a few periods); more for problems that amplify errors
#' (chaotic systems); the package's vignette has the table.
#'
#' Without `atol` (the default, `NULL`) every variable may err by at least
#' a thousandth of `tol` times the largest \eqn{|y_j|}{|y_j|} of the state
#' at the start of the step: variables at or near zero beside larger ones
#' (compartments that start empty, an epidemic's first infected, a
#' component passing through zero) are computed to that absolute accuracy
#' rather than to their own relative precision, which would take ever
#' shorter steps (a chain of 20 empty compartments filling one from the
#' other, which the purely relative test could not solve, takes about 300
#' steps with `"dp5"`). The floor follows the size of the state, not its
#' units: a state scaled by 1e-9 takes the same steps (up to rounding). On the problems of
#' `bench/goal.R` it changes neither cost nor error
#' (`bench/results/default-tolerances.md`, where the defaults of `deSolve`'s
#' `dede` and of the `dde` package's `dopri`, `rtol = atol = 1e-6`, are beside
#' it). `atol` given (a number, or one per variable) replaces the floor by
#' an absolute one of its own; `atol = 0` asks for the purely relative
#' test, which stays relative down to the smallest normal doubles (about
#' 2e-308), and which a variable needs whose tiny values count relatively
#' beside much larger ones (a seed of 1e-15 that grows, as the antigen of
#' Waltman's model). A state that decays as a whole keeps its digits and
#' its sign either way. The change \eqn{|\Delta y_i|}{|dy_i|} counts for at most ten
#' times \eqn{|y_i| + |h y'_i|}{|y_i| + |h y'_i|} at the start of the step,
#' so a trial step whose end blows up cannot widen the tolerance it is
#' judged by.
#'
#' Lagged values come from each step's continuous extension (for `"dp5"`
#' and `"dp853"` the method's own, for `"rk23"` the cubic Hermite interpolant through the
#' ends of the step), so they are as accurate as the method. When a lag is
#' shorter than the step, the values it needs inside the step are
#' extrapolated and checked against the step's own interpolant before the
#' step is accepted. A lag that depends on the state may point a little
#' ahead of the time being evaluated where the delay vanishes (the lagged
#' time meets `t`, and the computed state is a little off): a lagged time
#' ahead by no more than the steps lately are long is answered from the
#' step's own polynomial, extrapolated (MATLAB's `ddesd` example, Waltman's
#' antibody model); one further ahead is an error ("is in the future").
#'
#' @section Stiff problems:
#' A problem is stiff when some of its components relax far faster than
#' the solution moves (a rate constant of 1e4 beside changes over a time of
#' 1, a chemical network, a strongly damped oscillator): an explicit method
#' then takes steps that its stability bounds, not the accuracy asked for,
#' and more of them the stiffer the problem. The signs: `"dp5"` needs ever
#' more steps while the solution looks smooth; a looser `tol` hardly lowers
#' the number of steps; and `diagnostics(out)$accepted` grows with the
#' fastest rate. `"dp5"` and `"dp853"` watch for it (Hairer's test in
#' DOPRI5 and DOP853 on the two stages that end each step: the step times
#' the dominant eigenvalue it estimates, against the size of the method's
#' stability region) and say once, with the time, "the problem looks stiff
#' from t = ...; method = "radau5" takes fewer steps" (a warning;
#' `diagnostics()$stiff_from` keeps the time).
#'
#' `method = "radau5"` is Radau IIA of order 5, the implicit collocation
#' method of Hairer and Wanner's RADAU5 and of RADAR5 for delay equations,
#' with RADAU5's step-size control. Its steps are limited by accuracy only,
#' however stiff the problem: on y' = -lambda (y - cos t) + y(t - 1) it
#' takes about 100 steps at `tol = 1e-7` for every lambda from 1e2 to 1e6,
#' where `"dp5"` takes 1,200 at 1e2 and 5,000 at 1e3. Each step solves the
#' stage equations by a simplified Newton iteration with the Jacobian
#' `df/dy` at the step's start, kept across steps while the iteration
#' contracts fast, and linear solves through R's LAPACK. The Jacobian is
#' taken by forward differences (n evaluations of `func`, lagged values held
#' where the lags are constant), or given: `jacfunc(t, y)` or `jacfunc(t,
#' y, parms)` returning the n x n matrix of `df_i/dy_j`, as deSolve takes it;
#' `bandup` and `banddown` declare a banded Jacobian (deSolve's
#' `"bandint"`: by differences, in `bandup + banddown + 1` evaluations),
#' and with `jacfunc` too it returns the band (`"bandusr"`: a matrix of
#' `bandup + banddown + 1` rows and n columns, the diagonal in row
#' `bandup + 1`). Lags that fall inside a step are read off the step's own
#' Newton iterate, so the iteration over them runs inside the Newton
#' iteration; a step whose iteration does not contract is shortened. Its
#' error is measured as RADAU5 measures it, a root mean square over the
#' variables of the error over `atol_i + tol |y_i|` (without `atol`, at
#' least `tol` times the floor above). Breakpoints, events,
#' switches, `tcrit`, failed runs and [dde_continue()] (to and from other
#' methods) work as for the explicit methods. `diagnostics()$implicit`
#' counts its Jacobians, factorisations and linear solves. The Jacobian
#' and its factorisations are dense unless `bandup`/`banddown` say
#' otherwise: a difference Jacobian costs n evaluations of `func` and a
#' factorisation grows as n^3, so radau5 suits systems of up to some
#' hundreds of variables, or banded ones (on a non-stiff ring of 1000
#' variables, `bench/scaling.R`, it took 160 s where dp5 took 0.16 s).
#'
#' `method = "rodas5p"` is Rodas5P (Steinebach, BIT Numer. Math. 2023), a
#' Rosenbrock method of order 5 with an embedded estimate of order 4 and a
#' continuous extension of order 4. It is linearly implicit: each step
#' takes the Jacobian and the model's time derivative at its start (n + 1
#' evaluations by differences, fewer with a band or a pattern, or
#' `jacfunc`), one factorisation and eight linear solves, and no Newton
#' iteration, so its cost is fixed where radau5's iteration may take
#' several rounds; but it takes a Jacobian every step where radau5 keeps
#' one across steps. Its stages are explicit in the model, so lags that fall
#' inside a step are read as the explicit methods read them (off the newest
#' step, then off the step's own extension, the step repeated), which holds
#' its steps to a few times a lag whose effect is strong; radau5, which
#' reads them off its Newton iterate, takes longer ones there. Its error is
#' a root mean square over `atol_i + tol |y_i|`, and the extension inside
#' each step is checked too (its defect at the middle of the step, one more
#' evaluation): on a stiff problem its interior can be many times `tol`
#' off while the step's end is exact. Events, switches, `tcrit`, failed
#' runs, [dde_continue()] and compiled models work as for radau5.
#'
#' `method = "bdf"` is the backward differentiation formulas of orders 1 to
#' 5 with variable step and order, in the quasi-constant step form of
#' Shampine and Reichelt's ode15s (the past kept as differences on a grid
#' of the current step, moved when the step changes) with the plain BDF's
#' coefficients, its step and order chosen as Hindmarsh's LSODE chooses
#' them. Each step solves one implicit equation at its end by a modified
#' Newton iteration: one evaluation of `func` a correction, mostly one or
#' two a step, with a Jacobian kept for up to 50 steps (taken again at
#' once when the iteration does not converge) and a factorisation kept
#' while the step changes little. Where the stiffness is mild and the
#' model dear, the evaluations decide, and bdf is the fastest method: see
#' the within-host model below. Its continuous extension is the polynomial
#' of the step's order through the step's end and the values before it;
#' lags inside a step are read off the polynomial of the Newton iterate, as
#' radau5 reads them. The order starts again at 1 after an event, a
#' switch's map, a jump at `tcrit` and at a continuation; breakpoints of
#' the lags are landed on (in two equal steps where a full one would
#' overshoot) and the past is kept across them, the error estimate lowering
#' the order where a derivative jumps. Its error is held to `tol` a step in
#' the root mean square over `atol_i + tol |y_i|`, but it takes more,
#' cheaper, steps than radau5, and their errors add up: on
#' y' = -y(t - 1) over ten lags the error is 10 to 45 times `tol` (radau5's
#' about `tol`), so compare the methods at equal error, not equal `tol`.
#' The Jacobian's arguments, compiled models and sweeps on threads work as
#' for radau5.
#'
#' `jacpattern` makes the Jacobian sparse, for radau5, rodas5p and bdf: an n x n
#' matrix whose non-zero entries mark where `df_i/dy_j` may be non-zero (a
#' matrix of the Matrix package, sparse or dense, such as
#' `Matrix::sparseMatrix(i, j, dims = c(n, n))`, or a base logical or
#' numeric matrix), or `TRUE` to find the pattern by differences at the
#' first Jacobian (n + 1 evaluations, from a state moved off the start so
#' that an entry that vanishes there still shows). The diagonal is always
#' in. With `sensitivity =`, give the model's own n x n pattern: the run of
#' the state and its sensitivities takes it widened to its own size. The Jacobian then costs one evaluation for each group of columns
#' that share no row (Curtis, Powell and Reid; five for a five-point
#' stencil, where the dense one costs n), and the factorisations are
#' sparse LU (Eigen's SparseLU, with its COLAMD ordering). On a 2-D
#' reaction-diffusion problem with a delay of 2,500 and 10,000 variables
#' (`bench/large-stiff.R`) this is what makes radau5, rodas5p and bdf
#' usable at all: the dense Jacobian of 2,500 variables takes 2,500
#' evaluations and a factorisation of 2,500^3 / 3 operations. Time at equal
#' error E over deSolve's `dede(method = "lsodes")` (below 1 is faster), and
#' the peak memory of a run at `tol = 1e-6`:
#'
#' | n | E | rodas5p / lsodes | radau5 / lsodes | bdf / lsodes | memory: rodas5p, radau5, bdf, lsodes |
#' |---|---|---|---|---|---|
#' | 2,500 | 1e-3 | 0.727 | 0.991 | 0.303 | 59, 56, 73, 224 MB |
#' | 2,500 | 1e-4 | 0.890 | 1.87 | 0.504 | |
#' | 2,500 | 1e-5 | 2.47 | 3.14 | 0.817 | |
#' | 10,000 | 1e-3 | 0.469 | 0.890 | 0.330 | 100, 105, 118, 1,580 MB |
#' | 10,000 | 1e-4 | 0.896 | 1.81 | 0.473 | |
#' | 10,000 | 1e-5 | 1.24 | 2.13 | 0.474 | |
#'
#' bdf is the fastest here, 1.4 to 3.0 times faster than rodas5p: it
#' keeps its Jacobian and factorisation across many steps (at n = 2,500
#' and E = 1e-5, 10 Jacobians and 48 factorisations over 472 steps, where
#' rodas5p takes 163 and 169 over 163 steps and radau5 factorises a real
#' and a complex matrix each time), though it needs a tighter `tol` for
#' the same error (3e-8 to 1e-6, where rodas5p takes 3e-7 to 1e-4). Half the time of radau5 and
#' rodas5p goes to the sparse factorisations. On a tridiagonal
#' chain of 1,000 cells radau5 with the pattern takes 24 ms where it takes
#' 16 s with the dense Jacobian, on the ring of 1,000 variables of
#' `bench/scaling.R` (a diagonal Jacobian) 155 ms against 97 s (180 ms
#' with the pattern found), and on a 6 x 6 grid 23 ms against 68.
#' A pattern that misses an entry
#' gives a wrong Jacobian: radau5's iteration then converges slower or
#' shortens its steps, and rodas5p loses its order (its steps can then
#' shrink until the run fails on `hbsize` or `maxsteps`). `jacpattern` goes
#' alone (no `jacfunc`, `bandup` or `banddown` with it). A pattern whose
#' sparse matrices would need more than half the memory the system can give
#' is refused with an error (one found by differences as soon as the search
#' counts that many entries).
#'
#' `method = "auto"` starts with `"dp5"`, changes to `"radau5"` when the
#' stiffness test finds the steps limited by stability (8 steps in a row
#' for the first change, 15 after that, with a bound that shrinks with
#' `tol` below 1e-3, so that a mildly stiff problem at a tight tolerance is
#' seen too), and back to `"dp5"` after 15 implicit steps in a row whose
#' length times the size of the Jacobian (its largest row sum) is at most
#' 1.6; at least 50 steps in a method before it changes again, never on a
#' step that lands on a time where the model may jump. Once it has used
#' `"radau5"`, it goes back to it when `"dp5"` takes ten times the steps per
#' unit time that `"radau5"` took (a mildly stiff stretch at a tight
#' tolerance, whose explicit steps stay inside the stability region); and
#' where one method cannot take a step even at the smallest step size (a
#' Newton iteration that does not converge, stages the model cannot take),
#' the other one takes it before the run fails, so that `"auto"` completes
#' where either of its methods would. With a `jacpattern` matrix whose
#' entries reach further than 16 from the diagonal (a 2-D grid: the grid's
#' side), whose factorisations fill in, `"auto"` takes `"rodas5p"` instead
#' of `"radau5"`: there radau5's pair of factorisations a step, the complex
#' one four times the real one's work, costs more than anything else, and
#' rodas5p, with one real factorisation a step, was 1.3 to 2.1 times faster
#' (`bench/large-stiff.R`); on narrow patterns radau5 was the faster. `diagnostics()$auto` gives the steps
#' of each method and when the run changed to which.
#'
#' Which to pick: `"dp5"` for non-stiff problems (most delay equations of
#' biology and physics), `"dp853"` for tight tolerances on smooth ones;
#' `"radau5"` when the problem is stiff throughout, or when dp5 warns
#' (`"bdf"` for large sparse ones with `jacpattern`, see above, and for
#' mildly stiff ones whose model is dear, an R function above all; it
#' was the fastest on most of the stiff table below too, but its error
#' over a run is a larger multiple of `tol`);
#' `"auto"` when the problem is stiff only at times, or when you do not
#' know: where the test never finds the problem stiff it is dp5 step for
#' step. Measured
#' (`bench/stiff.R`, time at equal error E against the best of deSolve's
#' `dede` methods, `"lsoda"`, `"radau"`, `"bdf"` and `"daspk"`; ratios below 1 are faster):
#'
#' | problem | radau5, E = 1e-3 | 1e-5 | 1e-7 | rodas5p, E = 1e-3 | 1e-5 | 1e-7 | bdf, E = 1e-3 | 1e-5 | 1e-7 | auto, E = 1e-3 | 1e-5 | 1e-7 |
#' |---|---|---|---|---|---|---|---|---|---|---|---|---|
#' | lambda = 1e2 | 0.401 | 0.535 | 0.533 | 0.533 | 0.928 | 1.26 | 0.270 | 0.422 | 0.314 | 0.506 | 0.627 | 0.552 |
#' | lambda = 1e3 | 0.346 | 0.767 | 0.735 | 0.629 | 1.87 | 1.29 | 0.386 | 0.488 | 0.477 | 0.591 | 0.668 | 0.762 |
#' | lambda = 1e4 | 0.342 | 0.660 | 0.718 | 0.574 | 1.11 | 1.51 | 0.326 | 0.342 | 0.642 | 0.479 | 0.566 | 0.730 |
#' | lambda = 1e5 | 0.395 | 0.508 | 0.619 | 0.646 | 0.787 | 1.49 | 0.269 | 0.354 | 0.474 | 0.619 | 0.545 | 0.691 |
#' | lambda = 1e6 | 0.391 | 0.504 | 0.757 | 0.556 | 0.965 | 1.77 | 0.290 | 0.361 | 0.667 | 0.535 | 0.625 | 0.745 |
#' | Oregonator | 0.615 | n.r. | n.r. | 1.57 | n.r. | n.r. | 0.505 | n.r. | n.r. | 0.509 | n.r. | n.r. |
#' | Robertson | 0.564 | 0.382 | 0.213 | 6.48 | 1.49 | 0.659 | 0.624 | 0.268 | 0.0933 | 0.693 | 0.388 | 0.146 |
#' | Van der Pol, mu = 100 | 0.819 | 0.374 | n.r. | 0.663 | 0.798 | n.r. | 0.438 | 0.365 | n.r. | 0.678 | 0.306 | n.r. |
#' | within-host, two lags | 1.92 | 1.52 | n.r. | 2.21 | 1.38 | n.r. | 0.663 | 0.463 | n.r. | 1.85 | 1.41 | n.r. |
#'
#' (n.r.: the references do not resolve that error.) radau5's accepted
#' steps at E = 1e-7 are 99 to 148 for lambda from 1e2 to 1e6. bdf is the
#' fastest of morvenal's methods in 20 of the 23 resolved cells, with 1.9
#' to 4.7 times radau5's steps on the lambda family (55 to 373), each far
#' cheaper: 0.44 to 0.89 times radau5's time where both resolve E = 1e-7,
#' and a tenth of the time of the best `dede` method on Robertson at 1e-7;
#' radau5 is
#' faster on lambda = 1e3 and Robertson at E = 1e-3 (where its whole run is
#' 15 to 18 steps), auto on the Van der Pol oscillator at 1e-5. rodas5p is
#' slower than radau5 on most of these, by up to 3 times at tight goals,
#' where radau5's Jacobian kept across steps and its higher stage order
#' pay; it is faster on the Van der Pol oscillator at E = 1e-3 and on the
#' within-host model at 1e-5. radau5 and rodas5p are slower than daspk on
#' the within-host model, whose stiffness is mild and whose solution has
#' fast phases: there BDF's cheap steps (one or two evaluations against
#' Radau's six to eight, and fourteen for Rodas5P: seven stages, the
#' Jacobian of four variables, the time derivative, the extension's check
#' and the next step's first gradient) win, and morvenal's `"bdf"` is the
#' fastest of all (0.66 and 0.46 times the time of daspk). With compiled
#' models on both sides (`bench/mild-stiff.R`) bdf takes 0.70 to 0.80 times the time of daspk at
#' E = 1e-3 to 1e-5, rodas5p 0.95 to 0.99 and radau5 1.16 to 1.61; with R
#' models bdf 0.64 to 0.79, rodas5p 1.9 to 2.6 and radau5 2.2 to 2.7. auto's extra cost is the
#' explicit steps it takes before the test has seen enough: at E = 1e-3 on
#' the lambda family, where the whole run is some 20 implicit steps, up to
#' 1.7 times radau5's time; at 1e-5 and 1e-7 within 1.25 times. On the
#' non-stiff problems of the goal table (`bench/auto.R`) it is within 1.3
#' times the better of dp5 and radau5.
#'
#' @section Limits:
#' Lags are interpolated from the last `hbsize` accepted steps: a delay
#' reaching further back than that raises an error suggesting a larger
#' `hbsize`, unless the steps were many for a reason that a larger `hbsize`
#' does not cure, which the message names instead: the problem looks stiff
#' (an explicit method's stiffness test fired; `"radau5"` or `"auto"` then
#' takes far fewer steps), or the solution seems to blow up (its size grew
#' while the steps shrank, up to the newest step). The same causes are named
#' when the steps use up `maxsteps`; a run that is merely long for its
#' tolerance is told how many steps it needs at its pace. Runs whose lags are all constant keep only what their longest
#' lag reaches once the history grows large (see `hbsize`): a model that
#' asks for a longer lag only late in the run should declare it in
#' `lags`. A run stops with an error when it needs more than `maxsteps`
#' steps, or when the steps that the tolerance allows are lost in the
#' rounding of `t` ("step size too small"), or when a switch fires 64 times
#' in a row without the time moving on (a state left on the switch's
#' surface by the map, or bounces that accumulate at one time: give
#' `mapfunc` a rest condition).
#'
#' @section Runs and results:
#' Every result owns its run: the steps of its past stay with it, so that
#' [dde_interpolate()], [as.function()][as.function.dde] and
#' [dde_continue()] answer for that result, whatever ran after it, for as
#' long as it exists (a failed run's `e$partial` too: it can be carried on
#' from the last step it reached). A live result costs the memory of its
#' past, about 8 bytes per variable per coefficient per step kept (5
#' coefficients for dp5 and radau5), bounded by the lag window for runs
#' whose lags are all constant; `dde_run_info(x)$bytes` tells it, and
#' [dde_release()] (or `keep = FALSE`) lets it go. R's garbage collector
#' does not see this memory: once the runs made since the last full
#' collection hold more than `getOption("morvenal.gc_bytes", 2^26)` bytes
#' (64 MB), `dde()` asks R for one, so that the runs of results no longer
#' referenced go. A result saved with
#' `saveRDS()` keeps its rows; to keep its run too, save [dde_keep()]`(x)`
#' (or run with `keep = "save"`).
#'
#' `dde()` may be called from inside a model, switch, map, event or history
#' function (a within-host model inside a population model): the inner run
#' is a run of its own, [pastvalue()] answers for the run whose function is
#' being evaluated, and an error or interrupt in the inner run leaves the
#' outer one sound. For many independent runs, [dde_sweep()] solves them in
#' parallel: compiled models on threads of this process (`threads =`), any
#' model in other R processes.
#'
#' @section When a run fails:
#' An error that ends a run (in a model function, a lag that reaches too
#' far, a value that is not finite, the step budget, a time limit) reaches
#' you as a condition of class `"dde_error"` whose message ends with the
#' time the run had reached, and which holds the rows computed so far as
#' `$partial` (a `dde` result) and that time as `$time` (a `history`
#' function that fails at the start time, before the run, gives one with
#' no rows, `NULL`):
#' `tryCatch(dde(...), dde_error = function(e) e$partial)`. After an
#' interrupt (Ctrl-C), [dde_partial()] returns the rows computed so far.
#'
#' @param y The initial state: a numeric vector (names optional, and used for
#'   the result's columns).
#' @param times The output times: increasing numbers; `times[1]` is the
#'   start and `times[length(times)]` the end of the integration.
#' @param func The right-hand side, `func(t, y)` or `func(t, y, parms)`;
#'   see "The model functions". Or a compiled model made by [dde_model()],
#'   whose parameters are read by name from `parms`.
#' @param parms Anything, usually a list of parameters; passed as it is to
#'   the model functions that take it.
#' @param ... Not used: the arguments after `parms` must be given by name,
#'   and a misspelled one is an error.
#' @param switchfunc `NULL`, or the switch function
#'   `switchfunc(t, y[, parms])`.
#' @param mapfunc `NULL`, or the map applied at a switch,
#'   `mapfunc(t, y, n[, parms])`; needed when `switchfunc` is given.
#' @param events `NULL`, or changes of the state at given times in
#'   deSolve's forms; see "Events at given times".
#' @param tcrit `NULL`, or times the integration must land on exactly.
#' @param lags `NULL`, or the model's constant lags (the `tau` of its
#'   `pastvalue(t - tau)` calls), declared up front; the steps land on the
#'   breakpoints they carry forward from the start and from every event.
#'   Constant lags are also found by themselves as the model asks for them.
#'   See "Breakpoints".
#' @param method `"dp5"`, `"dp853"`, `"rk23"`, `"radau5"`, `"rodas5p"` or
#'   `"bdf"` (implicit and linearly implicit, for stiff problems) or `"auto"` (dp5,
#'   changing to radau5 where the problem is stiff); see "The methods" and
#'   "Stiff problems".
#' @param jacfunc `NULL`, or the Jacobian of `func` for `"radau5"`,
#'   `"rodas5p"`, `"bdf"` and `"auto"`: `jacfunc(t, y)` or `jacfunc(t, y, parms)` returning the
#'   n x n matrix of `df_i/dy_j` (or, with `bandup` and `banddown`, its band
#'   as a matrix of `bandup + banddown + 1` rows, the diagonal in row
#'   `bandup + 1`, as deSolve takes it). `NULL`: by finite differences.
#' @param bandup,banddown `NULL`, or the numbers of non-zero diagonals above
#'   and below the diagonal of a banded Jacobian (whole numbers from 0 to
#'   n - 1), for `"radau5"`, `"rodas5p"`, `"bdf"` and `"auto"`.
#' @param jacpattern `NULL`, or the pattern of a sparse Jacobian for
#'   `"radau5"`, `"rodas5p"`, `"bdf"` and `"auto"`: an n x n matrix (of the
#'   Matrix package or a base one) whose non-zero entries mark where `df_i/dy_j`
#'   may be non-zero, or `TRUE` to find it by differences. See "Stiff
#'   problems".
#' @param tol The relative error tolerance of a step: a single positive
#'   number. One below the precision of doubles (`.Machine$double.eps`,
#'   about 2.2e-16) asks for less than the rounding of the state and is
#'   raised to it, with a warning.
#' @param atol `NULL` (the default: every variable may err by at least
#'   `1e-3 * tol` times the largest `|y_j|` of the state), or an absolute
#'   floor of the error test in its place: one non-negative number, or one
#'   per state variable (`0`: the purely relative test). See "The methods
#'   and what `tol` means".
#' @param dt The size of the first step: `NULL` (the default) estimates it
#'   from the problem at the start (from the sizes of the state and of its
#'   first gradient, and one more evaluation of `func`, as Hairer, Norsett
#'   and Wanner's codes do), or a single positive finite number.
#' @param hmax The largest step; `NULL` (the default) allows `100 * dt`
#'   when `dt` is given, and any step within the span of `times` when it is
#'   estimated.
#' @param maxsteps The most steps (accepted and rejected) a run may take:
#'   a whole number from 1 to 2^53.
#' @param hbsize The most past steps kept for [pastvalue()] and
#'   [pastgradient()]: a whole number from 0 (none kept) to 2,147,483,647
#'   (`.Machine$integer.max`). Memory follows the steps actually taken,
#'   and the lags: once the history holds more than
#'   `getOption("morvenal.history_memory", 2^22)` doubles (32 MB), a run
#'   whose lags are all constant (found, or declared with `lags`) lets go of
#'   the steps its longest lag can no longer reach (with a margin of half
#'   that lag), so memory is bounded by the lag window, not the length of
#'   the run. A lag that varies (state-dependent, `t / 2`) keeps every step
#'   up to `hbsize`.
#' @param progress `TRUE` to report the time reached while the run goes on,
#'   through the progressr package (at most four times a second, so the
#'   reports cost nothing that shows): wrap the call in
#'   `progressr::with_progress()` or set `progressr::handlers(global =
#'   TRUE)` to see them (outside an interactive session progressr reports
#'   only with `options(progressr.enable = TRUE)`); when they would not
#'   show, a message says so, once per session. The default is
#'   `getOption("morvenal.progress", FALSE)`. An interrupt keeps the rows
#'   computed so far
#'   ([dde_partial()]).
#' @param keep What the result keeps of its run: `TRUE` (the default) its
#'   past, for as long as the result exists; `FALSE` nothing (the run is
#'   let go at once: the result cannot be interpolated or carried on);
#'   `"save"` also a copy in the result itself, so that a copy saved with
#'   `saveRDS()` can be interpolated and carried on in another R process.
#'   See "Runs and results".
#' @param history What the state was before `times[1]`: `NULL` (lags before
#'   the start are then an error), a numeric vector with one value per
#'   state variable, or a function of `t` returning such a vector; a single
#'   value (or a function returning one) is the past of every variable. A
#'   function may carry the exact derivative of the history as
#'   `attr(history, "gradient")`, a function of `t`; otherwise
#'   [pastgradient()] uses a central finite difference. See [pastvalue()].
#'
#' @param sensitivity `NULL`, or the parameters whose derivatives are solved
#'   beside the state: names of elements of `parms` (lags among them) and
#'   initial values as `"y0:x"`; [sensitivities()] then returns them. See
#'   [sensitivities()] for how they are computed and controlled.
#'
#' @return A data frame of class `c("dde", "data.frame")` with a column
#'   `time`, one column per state variable (named as in `y`, or `y1`, `y2`,
#'   ...) and one per extra value. There is one row per output time and, at
#'   every switch that fired and every event, one row just before and one
#'   just after the change (both at its time); [row_kind()] tells them
#'   apart. The diagnostics of the run are in `attr(, "diagnostics")` (see
#'   [diagnostics()]). There are [print][print.dde()],
#'   [summary][summary.dde()] and [plot][plot.dde()] methods;
#'   [as.data.frame()] gives a plain data frame. [dde_continue()] carries
#'   the run on to later times.
#'
#' @seealso [pastvalue()], [plot.dde()], [dde_continue()], [dde_sweep()],
#'   `vignette("morvenal")` for the classic models.
#' @examples
#' # Exponential decay (no delay): y' = -y
#' out <- dde(y = c(y = 1), times = seq(0, 2, by = 0.5),
#'            func = function(t, y) -y)
#' out
#'
#' # Mackey-Glass, history 0.5 before t = 0
#' mackey_glass <- function(t, y, parms) {
#'   lag <- pastvalue(t - parms$tau)
#'   parms$beta * lag / (1 + lag^parms$n) - parms$gamma * y
#' }
#' mg <- dde(y = c(x = 0.5), times = seq(0, 300, by = 0.5),
#'           func = mackey_glass,
#'           parms = list(beta = 0.2, gamma = 0.1, n = 10, tau = 17),
#'           history = 0.5)
#' summary(mg)
#' plot(mg)
#'
#' # A bouncing ball: a switch at height 0 and a map reversing the velocity
#' ball <- dde(y = c(height = 1, velocity = 0), times = seq(0, 3, by = 0.01),
#'             func = function(t, y) c(y[["velocity"]], -9.81),
#'             switchfunc = function(t, y) c(floor = y[["height"]]),
#'             mapfunc = function(t, y, n) c(0, -0.8 * y[["velocity"]]))
#' diagnostics(ball)$switch_times
#' plot(ball)
#'
#' # Doses at given times: y' = -y, plus 1 at t = 1, 2, 3
#' dosed <- dde(y = c(y = 0), times = seq(0, 5, by = 0.1),
#'              func = function(t, y) -y,
#'              events = list(data = data.frame(var = "y", time = 1:3,
#'                                              value = 1, method = "add")))
#' plot(dosed)
#' @concept solving
#' @export
dde <- function(y, times, func, parms = NULL, ..., switchfunc = NULL,
                mapfunc = NULL, events = NULL, tcrit = NULL, lags = NULL,
                method = "dp5", jacfunc = NULL, bandup = NULL,
                banddown = NULL, jacpattern = NULL, tol = 1e-8, atol = NULL,
                dt = NULL,
                hmax = NULL, maxsteps = 1e6, hbsize = 10000,
                history = NULL,
                progress = getOption("morvenal.progress", FALSE),
                keep = TRUE, sensitivity = NULL) {
  if (...length()) check_dots(substitute(list(...)), "dde")
  if (!is.null(sensitivity)) {
    # The augmented run (sensitivity.R), with the arguments as given.
    # (the given arguments as a named list, evaluated where dde() was
    # called, in one evaluation of list(...))
    call <- match.call()
    call$sensitivity <- NULL
    call[[1L]] <- quote(list)
    args <- eval(call, parent.frame())
    return(dde_sensitivity(args, sensitivity))
  }

  if (missing(y)) stop("argument \u2018y\u2019 is missing: give the initial state",
                       call. = FALSE)
  if (missing(times)) stop("argument \u2018times\u2019 is missing: give the output ",
                           "times", call. = FALSE)
  if (missing(func)) stop("argument \u2018func\u2019 is missing: give the model ",
                          "function func(t, y) or func(t, y, parms)",
                          call. = FALSE)
  # (arguments left at their defaults need no check)
  if (!missing(method)) method <- check_method(method)
  model <- check_model(func, switchfunc, mapfunc, parms)
  y <- check_state(y)
  times <- check_times(times)
  tuning <- if (missing(atol) && missing(dt) && missing(hmax) &&
                missing(maxsteps) && missing(hbsize) && plain_double(tol) &&
                tol >= .Machine$double.eps && tol < Inf)
    list(tol = tol, atol = NULL, dt = NA_real_, hmax = NA_real_, maxsteps = 1e6,
         hbsize = 10000)
  else check_tuning(tol, atol, dt, hmax, maxsteps, hbsize, length(y))

  run <- run_setup(func, parms, model, y, times, tuning, history, lags,
                   method, jacfunc, bandup, banddown, events, tcrit, progress,
                   parent.frame(), jacpattern)
  if (!missing(keep)) keep <- check_keep(keep)
  solve_run(run$setup, y, times, run$stops, keep = keep)
}

# The rest of dde()'s checks, once the model, state, times and tuning are
# checked; returns the settings of the run and its stop times.
run_setup <- function(func, parms, model, y, times, tuning, history, lags,
                      method, jacfunc, bandup, banddown, events, tcrit,
                      progress, env, jacpattern = NULL) {
  t0 <- times[1L]
  t_end <- times[length(times)]
  if (!is.null(history))
    history <- check_history(history, t0, length(y), names(y))
  if (!is.null(lags)) lags <- check_lags(lags)
  jacobian <- if (is.null(jacfunc) && is.null(bandup) && is.null(banddown) &&
                  is.null(jacpattern))
    no_jacobian else
      check_jacobian(jacfunc, bandup, banddown, method, length(y), parms,
                     jacpattern)
  stops <- if (is.null(events) && is.null(tcrit)) no_stops else
    prepare_stops(events, tcrit, y, t0, t_end, model$use_parms, parms)

  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    stop("\u2018progress\u2019 must be TRUE or FALSE", call. = FALSE)
  # (a run of sensitivities judges them against their largest size so far:
  # sensitivity.R sets this for the run it starts, and no other)
  scale_from <- .sens$scale_from
  sens_jump <- .sens$jump
  .sens$scale_from <- NULL
  .sens$jump <- NULL
  list(setup = list(func = func, parms = parms, switchfunc = model$switchfunc,
                    mapfunc = model$mapfunc, history = history, method = method,
                    tuning = tuning, env = env, lags = lags,
                    start = t0, progress = progress, jacobian = jacobian,
                    running_scale_from = scale_from,
                    sensitivity_jump = sens_jump,
                    jacobian_args = list(jacfunc = jacfunc, bandup = bandup,
                                         banddown = banddown,
                                         jacpattern = jacpattern)),
       stops = stops)
}

# --- the run -------------------------------------------------------------------

# The rows of the latest run that was interrupted, for dde_partial().
.last <- new.env(parent = emptyenv())
.last$partial <- NULL

# No Jacobian of the user's: the implicit method takes one by finite
# differences, dense.
no_jacobian <- list(func = NULL, band = NULL, pattern = NULL)

# The options list of the compiled entry.
solver_options <- function(setup, stops, before) {
  h <- setup$history
  list(method = method_code(setup$method),
       auto = if (identical(setup$method, "auto")) 1,
       jac_func = setup$jacobian$func, band = setup$jacobian$band,
       jac_pattern = setup$jacobian$pattern,
       atol = setup$tuning$atol,
       scale_floor = getOption("morvenal.scale_floor"),
       hmax = setup$tuning$hmax, maxsteps = setup$tuning$maxsteps,
       stop_times = stops$times, stop_events = stops$events,
       event_func = stops$func,
       history = h,
       history_gradient = if (is.function(h)) attr(h, "gradient", exact = TRUE),
       lags = setup$lags,
       estimate_dt = if (is.na(setup$tuning$dt) && is.null(before)) 1,
       history_memory = history_memory(),
       running_scale_from = setup$running_scale_from[1L],
       running_scale_factor = setup$running_scale_from[2L],
       sensitivity_jump = setup$sensitivity_jump,
       progress = if (isTRUE(setup$progress))
         progress_reporter(setup$start_of_run, setup$end_of_run),
       continue_from = before)
}

# The progress of a long run through progressr: the solver calls the
# reporter with the time reached (at most four times a second), which
# moves a progressor of 100 steps, one per hundredth of the run.
progress_reporter <- function(from, to) {
  if (!requireNamespace("progressr", quietly = TRUE)) {
    warning("progress = TRUE needs the progressr package; the run goes on ",
            "without reports", call. = FALSE)
    return(NULL)
  }
  tell_unseen_progress()
  p <- progressr::progressor(steps = 100L, envir = parent.frame(2L))
  done <- 0L
  span <- to - from
  function(t) {
    now <- if (span > 0) min(100L, as.integer(floor(100 * (t - from) / span)))
           else 100L
    if (now > done) {
      p(amount = now - done, message = paste0("t = ", format(t, digits = 6)))
      done <<- now
    }
    invisible(NULL)
  }
}

# Raises the failure of a run that a progress handler's error ended (the
# run says "progress" failed); the handler's message when R kept it.
progress_failure <- function(partial, handle, setup, before) {
  run <- .Call(morvenal_run_info, handle)
  if (!identical(run$failed_in, "progress")) return(invisible())
  text <- geterrmessage()
  text <- if (!identical(text, before) && nzchar(text)) {
    text <- sub("\nCalls:.*$", "", sub("\n+$", "", text))
    sub("^Error(?: in [^\n]*?)?\\s*:\\s*", "", text, perl = TRUE)
  } else "a progress handler signalled an error"
  stop(dde_error(simpleError(text), partial, handle, setup = setup, run = run))
}

# How many doubles the history of a run keeps before it lets go of the
# steps that constant lags can no longer reach (option
# morvenal.history_memory, in doubles; 2^22, 32 MB, by default).
history_memory <- function() {
  m <- getOption("morvenal.history_memory")
  if (is.null(m)) return(4194304)
  if (!is_number(m) || !(m >= 0))
    stop("option morvenal.history_memory must be a number of doubles, 0 or ",
         "more", call. = FALSE)
  as.double(m)
}

# Runs the compiled solver; turns a failure into a "dde_error" condition
# holding the rows computed so far, and keeps them for dde_partial() after
# an interrupt. The run belongs to a handle that the result (or the
# failure's partial result) keeps, with what dde_continue() needs to carry
# it on; `before` is the handle of the run a continuation carries on.
solve_run <- function(setup, y, times, stops, before = NULL, keep = TRUE) {
  # Without a first step of its own the run estimates one; the settings
  # then carry the span of the run in its place.
  dt <- setup$tuning$dt
  if (is.na(dt)) dt <- max(abs(times[length(times)] - times[1L]), 1)
  setup$start_of_run <- times[1L]
  setup$end_of_run <- times[length(times)]
  settings <- c(setup$tuning$tol, times[1L], times[length(times)], dt,
                setup$tuning$hbsize)
  opts <- solver_options(setup, stops, before)
  func <- setup$func
  if (inherits(func, "dde_model")) {
    opts <- c(opts, compiled_options(func, setup$parms, y))
    func <- NULL
  }
  # (the environment the call came from is not kept: a continuation is
  # evaluated where dde_continue() is called)
  kept <- setup
  kept$env <- NULL
  handle <- .Call(morvenal_run_new, kept)
  done <- FALSE
  before_error <- if (isTRUE(setup$progress)) geterrmessage()
  on.exit(if (!done) {
    partial <- keep_partial(setup, y, handle)
    # An error in a progress handler is signalled past the handlers here
    # (it runs with those established before it): the run, which kept its
    # rows, fails with it. (This runs before the progressor's own exit
    # code, which would only call the failing handler again.)
    if (isTRUE(setup$progress)) progress_failure(partial, handle, setup, before_error)
  }, add = TRUE, after = FALSE)
  # (an exiting handler: the solver's clean-up has kept the rows by the time
  # it runs)
  out <- tryCatch(
    .Call(morvenal_solve, func, setup$switchfunc, setup$mapfunc, setup$env,
          y, setup$parms, settings, times, opts, handle),
    error = function(e) {
      done <<- TRUE
      partial <- keep_partial(setup, y, handle)
      stop(dde_error(e, partial, handle, setup = setup))
    })
  done <- TRUE
  res <- new_dde(out, length(y), setup, handle)
  note_run_memory(.Call(morvenal_run_bytes, handle))
  stiff_from <- attr(res, "diagnostics")$stiff_from
  if (!is.null(stiff_from) && !is.na(stiff_from))
    warning("the problem looks stiff from t = ", format(stiff_from, digits = 6),
            "; method = \"radau5\" takes fewer steps", call. = FALSE)
  keep_run(res, keep)
}

# Builds the result: the columns exactly as the solver names them, the
# diagnostics, and the handle of the run.
new_dde <- function(out, nvar, setup, handle, row_kinds = NULL) {
  diagnostics <- .Call(morvenal_diagnostics, handle, length(out[[1L]]), nvar,
                       length(out) - 1L - nvar, setup$method,
                       setup$tuning$tol, setup$tuning$atol,
                       setup$tuning$hbsize, row_kinds)
  # (the solver's list carries its names only; set the rest in one go)
  attributes(out) <- list(names = names(out),
                          row.names = .set_row_names(length(out[[1L]])),
                          class = c("dde", "data.frame"),
                          diagnostics = diagnostics, run = handle)
  out
}

#' What each row of a dde() result is
#'
#' A result of [dde()] has one row per requested output time and, at every
#' switch that fired and every event, one row just before and one just
#' after the change, both at its time. `row_kind()` tells them apart.
#'
#' @param x A result of [dde()] (rows may not have been dropped or
#'   reordered).
#' @return A factor with one element per row and the levels `"requested"`,
#'   `"before switch"`, `"after switch"`, `"before event"`, `"after event"`.
#' @examples
#' out <- dde(c(y = 1), seq(0, 2, by = 0.5), function(t, y) -y,
#'            events = list(time = 1, func = function(t, y) y + 1))
#' cbind(out, kind = row_kind(out))
#' out[row_kind(out) == "requested", ]
#' @concept events and switches
#' @export
row_kind <- function(x) {
  d <- attr(x, "diagnostics", exact = TRUE)
  k <- d$row_kind
  if (is.null(k) || length(k) != nrow(x))
    stop("\u2018x\u2019 must be a whole result of dde(), with its rows as dde() ",
         "returned them", call. = FALSE)
  factor(k, levels = 0:4, labels = c("requested", "before switch",
                                     "after switch", "before event",
                                     "after event"))
}
