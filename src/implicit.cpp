// The implicit methods in a run: Radau IIA of order 5 (radau.h, radau.cpp),
// Rodas5P (rosenbrock.h, rosenbrock.cpp) and the BDF of orders 1 to 5
// (bdf.h, bdf.cpp), dense, banded or with a
// sparse Jacobian (sparse.h), with the model and the user's jacfunc (or a
// compiled model's own Jacobian) as their callbacks. Radau: the Jacobian
// taken at the step's start, lags inside the step read off the Newton
// iterate, the error test and the step-size rules the driver asks for, and
// failures reported as the explicit methods report them. Rodas5P: the
// Jacobian and the model's time derivative at the step's start, its stages
// explicit in the model (lags inside the step handled by the driver, as for
// the explicit methods), its error estimate in the run's tolerances. The
// BDF: Rodas5P's matrices for its iteration matrix, the Jacobian at the
// step's start when its module asks for one, lags inside the step read off
// the Newton iterate's polynomial, its error in the run's tolerances, and
// its own choice of step and order.
//
// Lags: the Jacobian is taken at the step's start, outside the attempt,
// where every lag the model asks for lies in the stored past (a constant
// lag's value does not move with the perturbed state; a state-dependent
// lag's time does, and the difference quotient then holds the derivative
// through the lag, which is part of the true Jacobian). During the Newton
// iteration a lag beyond the newest stored step is read off the current
// iterate's collocation cubic, so the fixed point over lags inside the
// step runs inside the Newton iteration; an iteration that does not
// contract shortens the step.
#include "run.h"
#include "bridge.h"
#include "radau.h"
#include "rosenbrock.h"
#include "bdf.h"
#include "sparse.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The model as the module sees it: 0, or 1 when the evaluation failed
// inside an attempt (reported, and the attempt rejected by the driver).
int model_rhs(void *ctx, double t, const double *y, double *dydt) {
    solver_run *run = (solver_run *)ctx;
    grad(dydt, const_cast<double *>(y), run->settings.coeffs, t);
    return run->failure.attempt_failed ? 1 : 0;
}

// The user's jacfunc(t, y): a matrix of n rows and columns (dense) or of
// band_lower + band_upper + 1 rows (the band, deSolve's "bandusr" layout,
// the diagonal in row band_upper + 1), copied column by column.
int user_jacobian(void *ctx, double t, const double *y, double *jac, int ld) {
    solver_run *run = (solver_run *)ctx;
    const int n = run->n;
    SEXP tv = PROTECT(Rf_ScalarReal(t));
    SEXP yv = PROTECT(Rf_allocVector(REALSXP, n));
    memcpy(REAL(yv), y, (size_t)n * sizeof(double));
    SEXP names = yinit_names(*run->obj);
    if (names != R_NilValue) Rf_setAttrib(yv, R_NamesSymbol, names);
    SEXP call = PROTECT(Rf_lang3(run->settings.jac_func, tv, yv));
    run->rec->t_now = t;
    run->lag.eval_state = y;
    run->lag.eval_gradient = nullptr;
    run->failure.evaluating = "jacfunc";
    run->failure.evaluating_t = t;
    SEXP result = PROTECT(Rf_eval(call, run->obj->env));
    run->failure.evaluating = nullptr;
    run->lag.eval_state = nullptr;
    char when[32], what[96];
    const bool banded = run->settings.band_lower >= 0;
    SEXP dim = Rf_getAttrib(result, R_DimSymbol);
    const bool numeric = TYPEOF(result) == REALSXP || TYPEOF(result) == INTSXP;
    const bool matrix = TYPEOF(dim) == INTSXP && LENGTH(dim) == 2;
    if (!numeric || !matrix || INTEGER(dim)[0] != ld || INTEGER(dim)[1] != n) {
        if (numeric && matrix)
            snprintf(what, sizeof what, "a %d x %d matrix", INTEGER(dim)[0],
                     INTEGER(dim)[1]);
        else if (matrix)
            snprintf(what, sizeof what, "a %s matrix",
                     Rf_type2char(TYPEOF(result)));
        else
            snprintf(what, sizeof what, "%s", type_text(result));
        if (banded)
            raise_error("jacfunc must return the band of the Jacobian as a "
                        "numeric matrix of bandup + banddown + 1 = %d rows "
                        "and %d columns (the diagonal in row bandup + 1); at "
                        "t = %s it returned %s",
                        ld, n, time_text(t, when, sizeof when), what);
        raise_error("jacfunc must return the Jacobian as a numeric %d x %d "
                    "matrix (rows: derivatives, columns: variables); at t = "
                    "%s it returned %s",
                    n, n, time_text(t, when, sizeof when), what);
    }
    const size_t len = (size_t)ld * (size_t)n;
    for (size_t i = 0; i < len; i++) {
        double v = TYPEOF(result) == REALSXP
                       ? REAL(result)[i]
                       : (INTEGER(result)[i] == NA_INTEGER
                              ? NAN
                              : (double)INTEGER(result)[i]);
        if (!std::isfinite(v))
            raise_error("jacfunc returned a value that is not finite (%g) "
                        "in row %d, column %d at t = %s",
                        v, (int)(i % (size_t)ld) + 1, (int)(i / (size_t)ld) + 1,
                        time_text(t, when, sizeof when));
        jac[i] = v;
    }
    UNPROTECT(4);
    return 0;
}

// A compiled model's own Jacobian, with the lags held fixed: evaluated at
// (t, y) as the model is, its lookups answered from the stored past. The
// lagged times it asks for are not noted for the breakpoints (the model's
// evaluation at this point noted them), and a failure ends the run.
int compiled_jacobian(void *ctx, double t, const double *y, double *jac,
                      int ld) {
    solver_run *run = (solver_run *)ctx;
    run_model &m = run->model;
    // (the band is the matrices' own: radau5's, or Rodas5P's record, which
    // the BDF's runs use)
    const radau_work *w = run->implicit.w;
    const rosenbrock_work *rw = run->implicit.rw;
    const bool banded = w != nullptr ? w->banded != 0 : rw->banded != 0;
    const int ml = w != nullptr ? w->ml : rw->ml;
    const int mu = w != nullptr ? w->mu : rw->mu;
    run->rec->t_now = t;
    run->lag.eval_state = y;
    run->lag.eval_gradient = nullptr;
    run->failure.evaluating = "func";
    run->failure.evaluating_t = t;
    m.in_call = 1;
    const int status = compiled_call_jacobian(
        &m.ctx, m.compiled, t, y, jac, ld, banded ? ml : -1,
        banded ? mu : -1, m.parm_values);
    m.in_call = 0;
    run->lag.note_count = 0;
    if (status != MORVENAL_OK)
        raise_error("the Jacobian of the compiled model failed: %s",
                    compiled_failure(&m.ctx));
    run->failure.evaluating = nullptr;
    run->lag.eval_state = nullptr;
    return 0;
}

inline double atol_of(const run_settings &set, int i) {
    if (set.atol == nullptr || set.atol_count < 1) return 0;
    return set.atol[set.atol_count == 1 ? 0 : i];
}

// The entries a sparse Jacobian may have: as many as an int indexes (less
// the diagonal the pattern adds), and as fit in half the memory the system
// can give at the least bytes an entry takes: its row and its value,
// Eigen's real and complex copies of the matrix, and the real
// factorisation's entry, 56 bytes; radau5's complex factorisation adds 20
// (the fill-in of the factorisations comes on top).
double sparse_most_entries(int n, bool radau) {
    double most = (double)INT_MAX - n;
    // (no need to ask the system when the n^2 entries of the densest
    // pattern are few)
    if ((double)n * n <= 4e6) return most;
    const double available = memory_available();
    if (available > 0)
        most = std::fmin(most, std::floor(0.5 * available / (radau ? 76 : 56)));
    return most;
}

// A pattern with more entries than sparse_most_entries() allows: the given
// one's count (with the diagonal), or (entries < 0) the one being found by
// differences.
[[noreturn]] void pattern_too_large(int n, double entries, double most) {
    char count[80], have[32];
    if (entries >= 0)
        snprintf(count, sizeof count, "has %.0f entries", entries);
    else
        snprintf(count, sizeof count, "found by differences has more than %.0f entries",
                 most);
    snprintf(have, sizeof have, "%.3g", memory_available() / 1e9);
    raise_error("the sparse Jacobian's pattern %s, more than the sparse "
                "matrices of the implicit method for %d variables can hold in "
                "half the memory the system can give (%s GB) or index: func's "
                "derivatives depend on too many of its variables for "
                "jacpattern",
                count, n, have);
}

// The Jacobian at the step's start (t, state_now), outside the attempt:
// the model sees the stored past only, and a failure there ends the run.
// (Rodas5P's time derivative is taken with it, likewise.)
void take_jacobian(solver_run *run, double t) {
    implicit_state &im = run->implicit;
    lag_context &lag = run->lag;
    const double attempt_end = lag.attempt_end;
    const int probing = lag.probing;
    lag.attempt_end = NAN;
    lag.probing = 0;
    const bool user = run->settings.jac_func != nullptr &&
                      run->settings.jac_func != R_NilValue;
    const bool compiled = !user && run->model.compiled != nullptr &&
                          run->model.compiled->jacobian != nullptr;
    const int kind = run->settings.method->kind;
    const bool rosenbrock = kind == KIND_ROSENBROCK || kind == KIND_BDF;
    radau_jac_fn jac =
        user ? user_jacobian : (compiled ? compiled_jacobian : nullptr);
    const driver_arrays &a = run->a;
    int status = RADAU_OK;
    const double *fy = a.gradient_now;
    if (kind == KIND_BDF && jac == nullptr) {
        // The BDF's gradient at the step's start is its polynomial's slope,
        // off f by the Newton iteration's residual: the differences start
        // from f itself.
        fy = im.bw->fy;
        status = model_rhs(run, t, a.state_now, im.bw->fy);
    }
    if (status == RADAU_OK)
        status = rosenbrock ? rosenbrock_jacobian(im.rw, model_rhs, jac, run, t,
                                                  a.state_now, fy)
                            : radau_jacobian(im.w, model_rhs, jac, run, t,
                                             a.state_now, a.gradient_now);
    lag.attempt_end = attempt_end;
    lag.probing = probing;
    if (status == SPARSE_NO_MEMORY) raise_error("%s", contract::memory);
    if (status == SPARSE_TOO_LARGE)
        pattern_too_large(run->n, -1, (double)im.sparse->most_entries);
    if (status != RADAU_OK) {
        char when[32];
        raise_error("the Jacobian of func at t = %s is not finite: func "
                    "changes too fast near the state there for the implicit "
                    "method%s",
                    time_text(t, when, sizeof when),
                    user || compiled ? "" : " (give jacfunc, or a smaller tol)");
    }
    im.rho = rosenbrock ? rosenbrock_jacobian_norm(im.rw)
                        : radau_jacobian_norm(im.w);
}

// The matrices for n variables (the Jacobian, the real and the complex
// factorisation, dense or in band storage) must fit in half the memory the
// system can give.
// (Rodas5P keeps the Jacobian and one real factorisation only.)
void check_memory(int n, int ml, int mu, bool rosenbrock) {
    const double band = (ml + mu + 1) + (2 * ml + mu + 1);
    const double rows =
        rosenbrock ? (ml >= 0 ? band : 2.0 * n)
                   : (ml >= 0 ? band + 2.0 * (2 * (2 * ml + 1) + 2 * mu + 2)
                              : 4.0 * n);
    const double bytes = rows * n * sizeof(double);
    const double available = memory_available();
    if (!(available > 0 && bytes > 0.5 * available)) return;
    char need[32], have[32];
    snprintf(need, sizeof need, "%.3g", bytes / 1e9);
    snprintf(have, sizeof have, "%.3g", available / 1e9);
    raise_error("the implicit method's matrices for %d variables need %s GB, "
                "more than half the memory the system can give (%s GB)%s",
                n, need, have,
                ml >= 0 ? "" : ": declare a banded Jacobian with bandup and "
                               "banddown, or its pattern with jacpattern");
}

// An attempt that failed before its error test: the step is tried again
// shorter (the module says how much), and at the smallest step the run
// ends.
void attempt_failed(solver_run *run, int status, double t) {
    driver_arrays &a = run->a;
    if (run->settings.method->kind == KIND_RADAU)
        radau_attempt_failed(run->implicit.w, status);
    for (int i = 0; i < run->n; i++) a.state_end[i] = a.state_now[i];
    if (!(run->p.dt <= run->p.min_step)) return;
    char when[32], text[512];
    if (run->settings.method->kind == KIND_ROSENBROCK)
        snprintf(text, sizeof text,
                 "the stages of rodas5p are %s at t = %s, even with the "
                 "smallest step: the state or its lags change too abruptly "
                 "there",
                 status == RADAU_SINGULAR ? "singular" : "not finite",
                 time_text(t, when, sizeof when));
    else
        snprintf(text, sizeof text,
                 "the Newton iteration of the implicit method does not "
                 "converge at t = %s, even with the smallest step: the state "
                 "or its lags change too abruptly there",
                 time_text(t, when, sizeof when));
    report_attempt_failure(run, text);
}

// The sparse record of a run with a jacpattern: the pattern given, or
// none yet (the first Jacobian finds it, up to as many entries as
// sparse_most_entries() allows).
sparse_jacobian *make_sparse(const run_settings &set, int n, bool radau) {
    const double most = sparse_most_entries(n, radau);
    if (set.jac_pattern == 1 && (double)set.jac_pattern_p[n] + n > most)
        pattern_too_large(n, (double)set.jac_pattern_p[n] + n, most);
    sparse_jacobian *s =
        set.jac_pattern == 1
            ? sparse_alloc(n, set.jac_pattern_p, set.jac_pattern_i)
            : sparse_alloc(n, nullptr, nullptr);
    if (s == nullptr) raise_error("%s", contract::memory);
    s->most_entries = (size_t)most;
    return s;
}

// One attempt of Rodas5P (implicit_attempt).
void rosenbrock_attempt(solver_run *run, double t, double h) {
    implicit_state &im = run->implicit;
    driver_arrays &a = run->a;
    rosenbrock_work *w = im.rw;
    im.ratio = 0;
    if (w == nullptr || run->n < 1) return;
    im.used = 1;
    if (!(t + h > t)) {
        // A step that the rounding of t swallows moves nothing, as the
        // explicit methods' do (its matrix, 1/(h gamma) I - J, would not
        // be finite): the driver grows the next step, and ends a run whose
        // time cannot move for good with a message that says so. Its
        // extension is the constant state.
        for (int i = 0; i < run->n; i++) {
            a.state_end[i] = a.state_now[i];
            a.error_estimate[i] = 0;
        }
        std::memset(w->k, 0, (size_t)rodas5p_stages * run->n * sizeof(double));
        return;
    }
    if (rosenbrock_jacobian_due(w, t)) take_jacobian(run, t);
    im.ratio = INFINITY;
    int status = rosenbrock_factor(w, h);
    if (status == SPARSE_NO_MEMORY) raise_error("%s", contract::memory);
    if (status == ROSENBROCK_OK)
        status = rosenbrock_step(w, model_rhs, run, t, a.state_now,
                                 a.gradient_now, h, a.state_end,
                                 a.error_estimate);
    if (run->failure.attempt_failed) return;
    if (status != ROSENBROCK_OK) {
        attempt_failed(run, status, t);
        return;
    }
    rosenbrock_set_size_floor(w, floor_size(run, a.state_now));
    double ratio = rosenbrock_error_ratio(w, a.state_now, a.state_end,
                                          a.error_estimate);
    if (ratio < 1) {
        // The extension inside the step, where lags and output rows read
        // it (the driver builds it again once the step has passed); its
        // defect reads lags inside the step off it too.
        rosenbrock_dense(w, a.state_now, a.state_end, a.coef, run->p.m);
        double inside = INFINITY;
        const lag_context before = run->lag;
        lag_iterate_set(run, a.coef, run->p.m, t, h);
        status = rosenbrock_dense_error(w, model_rhs, run, t, h, a.state_now,
                                        a.state_end, a.coef, run->p.m, &inside);
        lag_iterate_set(run, before.iterate, before.iterate_m,
                        before.iterate_from, before.iterate_h);
        if (run->failure.attempt_failed) return;
        ratio = std::fmax(ratio, status == ROSENBROCK_OK ? inside : INFINITY);
    }
    // (a ratio that is not a number must fail the error test)
    im.ratio = std::isnan(ratio) ? INFINITY : ratio;
}

// The weighted RMS norm of the BDF's vectors, in the weights of the error
// test at its current iterate.
double bdf_norm(void *ctx, const double *v) {
    solver_run *run = (solver_run *)ctx;
    const implicit_state &im = run->implicit;
    return rosenbrock_error_ratio(im.rw, run->a.state_now, im.bw->y, v);
}

// One attempt of the BDF (implicit_attempt).
void bdf_attempt(solver_run *run, double t, double h) {
    implicit_state &im = run->implicit;
    driver_arrays &a = run->a;
    bdf_work *w = im.bw;
    im.ratio = 0;
    if (w == nullptr || run->n < 1) return;
    im.used = 1;
    bdf_prepare(w, a.state_now, a.gradient_now, h);
    if (bdf_jacobian_due(w)) {
        take_jacobian(run, t);
        bdf_jacobian_taken(w);
    }
    im.ratio = INFINITY;
    rosenbrock_set_size_floor(im.rw, floor_size(run, a.state_now));
    // Lags beyond the newest stored step are read off the iterate's
    // polynomial, which the module keeps up to date (the driver clears it
    // after the attempt).
    lag_iterate_set(run, w->iterate, bdf_dense_count, t, h);
    const int status = bdf_step(w, model_rhs, run, t, h, a.state_end,
                                a.error_estimate, bdf_norm, run);
    if (run->failure.attempt_failed) return;
    if (status == SPARSE_NO_MEMORY) raise_error("%s", contract::memory);
    if (status != BDF_OK) {
        attempt_failed(run, status, t);
        return;
    }
    const double ratio = bdf_norm(run, a.error_estimate);
    // (a ratio that is not a number must fail the error test)
    im.ratio = std::isnan(ratio) ? INFINITY : ratio;
    bdf_set_error(w, im.ratio);
}

}  // namespace

void implicit_start(solver_run *run) {
    const run_settings &set = run->settings;
    const int n = run->n;
    const int auto_kind = set.automatic ? method_of(set.auto_implicit)->kind : -1;
    const bool bdf = set.method->kind == KIND_BDF;
    const bool rosenbrock = bdf || set.method->kind == KIND_ROSENBROCK ||
                            auto_kind == KIND_ROSENBROCK;
    const bool radau = set.method->kind == KIND_RADAU || auto_kind == KIND_RADAU;
    if (!(rosenbrock || radau) || n < 1) return;
    implicit_state &im = run->implicit;
    int ml = set.band_lower, mu = set.band_upper;
    if (!(ml >= 0 && mu >= 0)) ml = mu = -1;
    if (set.jac_pattern != 0 && im.sparse == nullptr)
        im.sparse = make_sparse(set, n, radau);
    if (rosenbrock && im.rw == nullptr) {
        if (im.sparse == nullptr) check_memory(n, ml, mu, true);
        im.rw = rosenbrock_alloc(n, ml, mu, im.sparse);
        if (im.rw == nullptr) raise_error("%s", contract::memory);
    }
    if (bdf && im.bw == nullptr) {
        im.bw = bdf_alloc(n, im.rw);
        if (im.bw == nullptr) raise_error("%s", contract::memory);
    }
    if (radau && im.w == nullptr) {
        if (im.sparse == nullptr) check_memory(n, ml, mu, false);
        im.w = im.sparse != nullptr ? radau_alloc_sparse(n, im.sparse)
                                    : radau_alloc(n, ml, mu);
        if (im.w == nullptr) raise_error("%s", contract::memory);
    }
    if (im.rw != nullptr) {
        rosenbrock_set_tolerances(im.rw, set.tol, set.atol, set.atol_count);
        rosenbrock_restart(im.rw);
    }
    if (im.bw != nullptr) bdf_restart(im.bw);
    if (im.w != nullptr) {
        radau_set_tolerances(im.w, set.tol, set.atol, set.atol_count);
        radau_restart(im.w);
    }
}

void implicit_release(solver_run *run, bool everything) {
    implicit_state &im = run->implicit;
    if (im.w != nullptr || im.rw != nullptr) {
        im.jacobians = (im.w ? im.w->n_jac : 0) + (im.rw ? im.rw->n_jac : 0);
        im.factorisations = (im.w ? im.w->n_lu : 0) + (im.rw ? im.rw->n_lu : 0);
        im.solves = (im.w ? im.w->n_solve : 0) + (im.rw ? im.rw->n_solve : 0);
    }
    radau_free(im.w);
    im.w = nullptr;
    rosenbrock_free(im.rw);
    im.rw = nullptr;
    bdf_free(im.bw);
    im.bw = nullptr;
    sparse_free(im.sparse);
    im.sparse = nullptr;
}

void implicit_attempt(solver_run *run, double t, double h) {
    if (run->settings.method->kind == KIND_ROSENBROCK) {
        rosenbrock_attempt(run, t, h);
        return;
    }
    if (run->settings.method->kind == KIND_BDF) {
        bdf_attempt(run, t, h);
        return;
    }
    implicit_state &im = run->implicit;
    driver_arrays &a = run->a;
    radau_work *w = im.w;
    im.ratio = 0;
    if (w == nullptr || run->n < 1) return;
    radau_begin_attempt(w, h);
    im.used = 1;
    if (radau_jacobian_due(w)) take_jacobian(run, t);
    im.ratio = INFINITY;
    int status = radau_factor(w, h);
    if (status == SPARSE_NO_MEMORY) raise_error("%s", contract::memory);
    if (status == RADAU_OK) {
        radau_set_size_floor(w, floor_size(run, a.state_now));
        radau_newton_weights(w, a.state_now, a.gradient_now, h);
        // Lags beyond the newest stored step are read off the iterate,
        // which the module keeps up to date (the driver clears it after
        // the attempt).
        lag_iterate_set(run, w->iterate, 4, t, h);
        status = radau_step(w, model_rhs, run, t, a.state_now, a.gradient_now,
                            h, a.state_end, a.error_estimate);
    }
    if (run->failure.attempt_failed) return;
    if (status != RADAU_OK) {
        attempt_failed(run, status, t);
        return;
    }
    double ratio = INFINITY;
    status = radau_error_ratio(w, model_rhs, run, t, a.state_now, a.state_end,
                               h, run->p.after_rejection, a.error_estimate,
                               a.coef, run->p.m, &ratio);
    if (run->failure.attempt_failed) return;
    im.ratio = ratio;
}

double implicit_error_ratio(solver_run *run) {
    const driver_arrays &a = run->a;
    const run_settings &set = run->settings;
    const double least = std::fmax(floor_size(run, a.state_now) * set.tol, DBL_MIN);
    for (int i = 0; i < run->n; i++)
        a.error_tolerance[i] = std::fmax(
            atol_of(set, i) + set.tol * std::fmax(std::fabs(a.state_now[i]),
                                                  std::fabs(a.state_end[i])),
            least);
    return run->implicit.ratio;
}

void implicit_extend(solver_run *run, double t, double h) {
    const implicit_state &im = run->implicit;
    if (run->settings.method->kind == KIND_BDF && im.bw != nullptr) {
        // The polynomial's slope at the new state stands for its gradient
        // (they differ by the Newton iteration's residual): no evaluation.
        bdf_dense(im.bw, run->a.coef, run->p.m, run->a.gradient_end);
        return;
    }
    if (run->settings.method->kind == KIND_ROSENBROCK) {
        if (im.rw == nullptr) return;
        rosenbrock_dense(im.rw, run->a.state_now, run->a.state_end, run->a.coef,
                         run->p.m);
        // The gradient at the new state starts the next step, whose stages
        // read the past from this step's extension: lags inside this step
        // are read off it here too (the values extrapolated from the step
        // before would make the next step's start inconsistent with them,
        // an error its estimate sees however short it is). The driver
        // sets or clears the iterate again after the attempt.
        lag_iterate_set(run, run->a.coef, run->p.m, t, h);
    } else if (run->settings.method->kind == KIND_RADAU) {
        if (im.w == nullptr) return;
        radau_dense(im.w, run->a.coef, run->p.m);
    }
    // No FSAL: the gradient at the new state is evaluated.
    grad(run->a.gradient_end, run->a.state_end, run->settings.coeffs, t + h);
}

void implicit_accepted(solver_run *run, double t, double h, bool whole) {
    bdf_work *b = run->implicit.bw;
    if (run->settings.method->kind == KIND_BDF) {
        if (b == nullptr) return;
        if (whole) bdf_accept(b, run->p.dt, bdf_norm, run);
        else bdf_restart(b);
        return;
    }
    if (run->implicit.w != nullptr) radau_accept(run->implicit.w, t, h);
}

double implicit_after_accept(solver_run *run, double dt, double ratio) {
    const bool after_rejection = run->p.after_rejection;
    run->p.after_rejection = false;
    if (run->settings.method->kind == KIND_BDF)
        return run->implicit.bw != nullptr
                   ? bdf_after_accept(run->implicit.bw, dt)
                   : dt;
    if (run->implicit.w == nullptr) return dt;
    return radau_after_accept(run->implicit.w, dt, ratio, after_rejection);
}

double implicit_after_reject(const solver_run *run, double h, double ratio) {
    if (run->settings.method->kind == KIND_BDF)
        return run->implicit.bw != nullptr
                   ? bdf_after_reject(run->implicit.bw, h, bdf_norm,
                                      const_cast<solver_run *>(run))
                   : h;
    if (run->implicit.w == nullptr) return h;
    return radau_after_reject(run->implicit.w, h, ratio);
}

void implicit_state_changed(solver_run *run, bool jumped) {
    if (run->implicit.rw != nullptr && jumped) rosenbrock_restart(run->implicit.rw);
    if (run->implicit.bw != nullptr && jumped) bdf_restart(run->implicit.bw);
    radau_work *w = run->implicit.w;
    if (w == nullptr) return;
    if (jumped) radau_restart(w);
    else radau_forget_start(w);
}
