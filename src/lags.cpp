// Lags: the state and gradient at earlier times, as the model's code asks
// for them while a run is in progress.
//   * getPastValue / getPastGradient, the accessors of the compiled entry,
//     answer from the ring with the checks and messages that its callers
//     know.
//   * morvenal_lag, behind the R functions pastvalue() and pastgradient(),
//     answers from the run's past, whichever back end keeps it, for one
//     time or many and for chosen variables, and knows the history before
//     the start and the time being evaluated.
// Both record the lags that had to be extrapolated beyond the newest stored
// entry while a step is attempted (the probes); the driver holds them
// against the step's own interpolant before it accepts the step.
#include "run.h"
#include "entries.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// Probes of the step in progress, and the iterate of a repeated step
// ---------------------------------------------------------------------------

void probes_begin(solver_run *run, int on, double newest) {
    run->lag.probing = on;
    run->lag.newest = newest;
    run->lag.probe_count = 0;
}

bool probe_record(solver_run *run, double t, int var, int gradient,
                  double value) {
    lag_context &c = run->lag;
    if (!c.probing) return true;
    double *p = scratch_try_grow(run, SCRATCH_PROBES, 4 * (c.probe_count + 1));
    if (p == nullptr) return false;
    p += 4 * c.probe_count;
    p[0] = t;
    p[1] = var;
    p[2] = gradient;
    p[3] = value;
    c.probe_count++;
    return true;
}

double probes_ratio(solver_run *run, const double *coef, int m, double t_from,
                    double h, double t_new, const double *tolerance) {
    const lag_context &c = run->lag;
    if (c.probe_count == 0 || h <= 0) return 0;
    const double *p = scratch_grow(run, SCRATCH_PROBES, 4 * c.probe_count);
    double ratio = 0;
    for (size_t q = 0; q < c.probe_count; q++, p += 4) {
        double t = p[0];
        if (t > t_new) continue;  // from a trial part beyond the step's end
        int i = (int)p[1];
        double slope;
        double value = dense_value(coef, m, i, (t - t_from) / h, h, &slope);
        // A lagged gradient acts on the state over the step.
        double diff = p[2] != 0 ? (slope - p[3]) * h : value - p[3];
        double r = std::fabs(diff) / tolerance[i];
        if (!(r <= ratio)) ratio = r;  // NaN counts as a failure
    }
    return ratio;
}

void lag_iterate_set(solver_run *run, const double *coef, int m,
                     double t_from, double h) {
    run->lag.iterate = coef;
    run->lag.iterate_m = m;
    run->lag.iterate_from = t_from;
    run->lag.iterate_h = h;
}

void lag_iterate_clear(solver_run *run) {
    run->lag.iterate = nullptr;
    run->lag.iterate_m = 0;
    run->lag.iterate_from = run->lag.iterate_h = 0;
}

// ---------------------------------------------------------------------------
// R code evaluated for a compiled model's lookup (an R history function):
// its errors and interrupts come back as a status
// ---------------------------------------------------------------------------

namespace {
struct guarded_eval {
    SEXP call, env, result;
    bool failed;
    char *message;
    size_t message_size;
};

SEXP guarded_body(void *data) {
    guarded_eval *g = static_cast<guarded_eval *>(data);
    return Rf_eval(g->call, g->env);
}

SEXP guarded_handler(SEXP condition, void *data) {
    guarded_eval *g = static_cast<guarded_eval *>(data);
    g->failed = true;
    const char *text = "the run was interrupted";
    if (TYPEOF(condition) == VECSXP && XLENGTH(condition) > 0 &&
        TYPEOF(VECTOR_ELT(condition, 0)) == STRSXP &&
        XLENGTH(VECTOR_ELT(condition, 0)) > 0)
        text = CHAR(STRING_ELT(VECTOR_ELT(condition, 0), 0));
    snprintf(g->message, g->message_size, "%s", text);
    return R_NilValue;
}
}  // namespace

extern "C" int compiled_guarded_eval(SEXP call, SEXP env, SEXP *result,
                                     char *message, size_t message_size) {
    guarded_eval g = {call, env, R_NilValue, false, message, message_size};
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
    SEXP value = R_tryCatch(guarded_body, &g, classes, guarded_handler, &g,
                            nullptr, nullptr);
    UNPROTECT(1);
    *result = g.failed ? R_NilValue : value;
    return g.failed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The accessors of the compiled entry
// ---------------------------------------------------------------------------

namespace {

SEXP past_accessor(SEXP t, SEXP markno, bool want_value) {
    solver_run *run = running_run();
    if (run != nullptr && run->rec != &data) {
        // A run started by dde(): while its model is probed the accessors
        // answer the initial state, as for the classic runs.
        if (run->probing) {
            MARK_NOT_MUTABLE(run->obj->yinit);
            return run->obj->yinit;
        }
        raise_error("getPastValue and getPastGradient serve runs of the five "
                    "classic settings; use pastvalue() and pastgradient()");
    }
    if (the_test_phase == 1) {
        // The probes still read this object (and the run starts from it):
        // R code that alters the answer must get a copy, never change it.
        MARK_NOT_MUTABLE(r_stuff.yinit);
        return r_stuff.yinit;
    }
    if (data.columns == nullptr)
        raise_error("%s", want_value ? contract::value_outside_run
                                     : contract::gradient_outside_run);
    if (!Rf_isNumeric(t)) raise_error("%s", contract::t_not_numeric);
    if (!Rf_isInteger(markno)) raise_error("%s", contract::markno_not_integer);
    if (XLENGTH(t) < 1) raise_error("%s", contract::t_empty);
    if (XLENGTH(markno) < 1) raise_error("%s", contract::markno_empty);
    if (data.hbsize < 1) raise_error("%s", contract::no_ring);
    int m = INTEGER(markno)[0];
    if (m >= data.nlag || m < 0)
        raise_error("%s", contract::markno_out_of_bounds);
    // Integer and logical t are read as numbers (NA becomes NaN).
    double tv = TYPEOF(t) == REALSXP ? REAL(t)[0] : Rf_asReal(t);
    if (tv < data.t0 || tv >= data.t_now) {
        if (want_value)
            Rprintf(contract::lag_out_of_bounds_line, tv, data.t_now);
        QXJerror(contract::lag_out_of_bounds);
    }
    if (run != nullptr && run->past.kind == PAST_STEPS)
        raise_error("getPastValue and getPastGradient serve runs of the five "
                    "classic settings; use pastvalue() and pastgradient()");
    int n = data.var_count;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    int asking = 0;
    int oldest = ring_answer(tv, m, want_value, REAL(out), nullptr, n, &asking);
    if (oldest >= 0) {
        ring_report_too_old(asking, tv, oldest, want_value);
        QXJerror(contract::lag_too_large);
    }
    if (run != nullptr && run->lag.probing && tv > history.latest_time)
        for (int i = 0; i < n; i++)
            if (!probe_record(run, tv, i, want_value ? 0 : 1, REAL(out)[i]))
                raise_error("%s", contract::memory);
    UNPROTECT(1);
    return out;
}

}  // namespace

extern "C" SEXP getPastValue(SEXP t, SEXP markno) {
    return past_accessor(t, markno, true);
}

extern "C" SEXP getPastGradient(SEXP t, SEXP markno) {
    return past_accessor(t, markno, false);
}

// ---------------------------------------------------------------------------
// pastvalue() and pastgradient(), and the lookups of compiled models
// ---------------------------------------------------------------------------
//
// One core answers both: morvenal_lag for the R functions and lag_lookup
// for the accessors of compiled models. Every part of it returns a status
// (0, or a failure with its message in the request) instead of raising an
// error: morvenal_lag raises what it returns, lag_lookup hands it to the
// model's context, since no R error may cross a compiled model's frames.
// The two differ only where the request says so: a compiled model's
// request evaluates an R history function guarded (an error there becomes
// a status), takes its scratch from the run rather than from R_alloc (which
// would keep it until the run ends), and leaves the breakpoints to be
// noted after the model's call.

namespace {

struct lag_request {
    solver_run *run;  // never null
    bool gradient;
    bool compiled;   // asked by a compiled model
    char *message;   // where a failure's message goes
    size_t size;
    double *all;     // room for every variable, once needed
    int request;     // its place among the evaluation's lag requests
    // Values with slopes (lag_lookup_slopes): the derivatives of the first
    // `slopes` chosen variables into slope_out, where the answer comes
    // from a stored step as it is; `sloped` says whether they were.
    int slopes;
    double *slope_out;
    bool sloped;
};

int fail(lag_request &q, const char *format, ...) MORVENAL_PRINTF(2, 3);

int fail(lag_request &q, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(q.message, q.size, format, args);
    va_end(args);
    return LAG_FAILED;
}

[[noreturn]] void lag_error(bool gradient, const char *format, ...)
    MORVENAL_PRINTF(2, 3);

void lag_error(bool gradient, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    raise_error("%s: %s", gradient ? "pastgradient()" : "pastvalue()", text);
}

inline bool has_history(const solver_run *run) {
    return run != nullptr && run->settings.history != R_NilValue &&
           run->settings.history != nullptr;
}

// Room for one value of every variable: R's for a call of pastvalue()
// (released when the call returns), the run's scratch for a compiled
// model; null when none could be had.
double *room_for_all(lag_request &q) {
    if (q.all != nullptr) return q.all;
    const int vars = q.run->rec->var_count;
    const size_t n = (size_t)(vars > 0 ? vars : 1);
    q.all = q.compiled ? scratch_try_fit(q.run, SCRATCH_LAGS, n, (long)n)
                       : (double *)R_alloc(n, sizeof(double));
    return q.all;
}

int no_room(lag_request &q) {
    return fail(q, "%s", contract::memory);
}

// One call of the history function (or its gradient) at `at`, added to
// dest[] with `weight` (written over it when weight is 0). A failure leaves
// "history" as the function being evaluated: a wrong result, or an error
// inside it, is the history's fault, not the model's.
int call_history(lag_request &q, SEXP f, double at, double *dest,
                 double weight) {
    const int n = q.run->rec->var_count;
    SEXP tt = PROTECT(Rf_ScalarReal(at));
    SEXP call = PROTECT(Rf_lang2(f, tt));
    run_failure &failure = q.run->failure;
    const char *outer = failure.evaluating;
    double outer_t = failure.evaluating_t;
    failure.evaluating = "history";
    failure.evaluating_t = at;
    SEXP v;
    if (q.compiled) {
        if (compiled_guarded_eval(call, R_GlobalEnv, &v, q.message, q.size) !=
            0) {
            UNPROTECT(2);
            return LAG_FAILED_IN_R;
        }
    } else {
        v = Rf_eval(call, R_GlobalEnv);
    }
    PROTECT(v);
    if (!(TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP) || XLENGTH(v) != n) {
        char a[32];
        int status;
        if (!Rf_isVector(v))  // NULL, a function, an environment ...
            status = fail(q,
                          "the history must return a numeric vector of "
                          "length %d; at t = %s it returned %s",
                          n, time_text(at, a, sizeof a),
                          v == R_NilValue ? "NULL" : Rf_type2char(TYPEOF(v)));
        else
            status = fail(q,
                          "the history must return a numeric vector of "
                          "length %d; at t = %s it returned a %s vector of "
                          "length %d",
                          n, time_text(at, a, sizeof a),
                          Rf_type2char(TYPEOF(v)), (int)XLENGTH(v));
        UNPROTECT(3);
        return status;
    }
    for (int i = 0; i < n; i++) {
        double x = TYPEOF(v) == REALSXP ? REAL(v)[i] : (double)INTEGER(v)[i];
        dest[i] = weight == 0 ? x : dest[i] + weight * x;
    }
    failure.evaluating = outer;
    failure.evaluating_t = outer_t;
    UNPROTECT(3);
    return 0;
}

// The history given to dde() for times before the start, every variable.
int history_answer(lag_request &q, double tv, double *full) {
    solver_run *run = q.run;
    const int n = run->rec->var_count;
    SEXP h = has_history(run) ? run->settings.history : R_NilValue;
    if (h == R_NilValue) {
        char a[32], b[32];
        return fail(q,
                    "t = %s is before the start of the run (t = %s) and no "
                    "history was given: say what the state was before the "
                    "start with dde(..., history = )",
                    time_text(tv, a, sizeof a),
                    time_text(run->past.start, b, sizeof b));
    }
    const double *values = run->settings.history_values;
    if (values != nullptr) {
        for (int i = 0; i < n; i++) full[i] = q.gradient ? 0 : values[i];
        return 0;
    }
    // A function of t; its gradient is the given function or a central
    // difference with step eps^(1/3) max(1, |t|).
    SEXP hg = run->settings.history_gradient;
    if (!q.gradient) return call_history(q, h, tv, full, 0);
    if (hg != R_NilValue && hg != nullptr)
        return call_history(q, hg, tv, full, 0);
    double d = std::cbrt(DBL_EPSILON) * std::fmax(1.0, std::fabs(tv));
    for (int i = 0; i < n; i++) full[i] = 0;
    int status = call_history(q, h, tv + d, full, 1 / (2 * d));
    if (status != 0) return status;
    return call_history(q, h, tv - d, full, -1 / (2 * d));
}

// The requested variables of a call of pastvalue(), as 0-based indices
// (null: all of them).
const int *chosen(const solver_run *run, SEXP which, int n, int *count,
                  bool gradient) {
    if (which == R_NilValue) {
        *count = n;
        return nullptr;
    }
    if (!Rf_isVector(which))
        lag_error(gradient, "‘which’ must be NULL, variable numbers or "
                            "variable names");
    R_xlen_t k = XLENGTH(which);
    int *index = (int *)R_alloc((size_t)(k > 0 ? k : 1), sizeof(int));
    if (TYPEOF(which) == STRSXP) {
        SEXP names = Rf_getAttrib(run->obj->yinit, R_NamesSymbol);
        for (R_xlen_t c = 0; c < k; c++) {
            SEXP want = STRING_ELT(which, c);
            int found = -1;
            if (names != R_NilValue && want != NA_STRING)
                for (int i = 0; i < n && found < 0; i++) {
                    SEXP have = STRING_ELT(names, i);
                    if (have == want || strcmp(CHAR(have), CHAR(want)) == 0)
                        found = i;
                }
            if (found < 0)
                lag_error(gradient, "‘which’: the state has no variable named "
                                    "\"%s\"",
                          want == NA_STRING ? "NA" : CHAR(want));
            index[c] = found;
        }
    } else if (TYPEOF(which) == INTSXP || TYPEOF(which) == REALSXP) {
        for (R_xlen_t c = 0; c < k; c++) {
            double v = TYPEOF(which) == INTSXP
                           ? (INTEGER(which)[c] == NA_INTEGER
                                  ? NAN
                                  : (double)INTEGER(which)[c])
                           : REAL(which)[c];
            if (!(v >= 1 && v <= n && v == std::floor(v)))
                lag_error(gradient,
                          "‘which’ must hold variable numbers from 1 to %d "
                          "or variable names",
                          n);
            index[c] = (int)v - 1;
        }
    } else {
        lag_error(gradient, "‘which’ must be NULL, variable numbers or "
                            "variable names");
    }
    *count = (int)k;
    return index;
}

inline int chosen_index(const int *which, int q) {
    return which == nullptr ? q : which[q];
}

// A lagged time that is NaN while a step is attempted from a stage state
// that is not finite: a lag that depends on the state is NaN where the
// state is (the step is too long), and the attempt fails as for a lag in
// the future. Returns whether it did. (NaN asked for from a finite state is
// the model's error.)
bool lag_time_failed(solver_run *run, bool gradient) {
    if (!(attempt_in_progress(run) && run->past.kind == PAST_STEPS &&
          run->past.steps.count > 0 && run->lag.eval_state != nullptr))
        return false;
    bool finite = true;
    for (int i = 0; i < run->rec->var_count && finite; i++)
        finite = std::isfinite(run->lag.eval_state[i]);
    if (finite) return false;
    char text[256];
    snprintf(text, sizeof text,
             "%s: ‘t’ must not be NA or NaN (the lagged time computed from "
             "the state of a step's stage was NaN)",
             gradient ? "pastgradient()" : "pastvalue()");
    report_attempt_failure(run, text);
    return true;
}

// A lag beyond the time being evaluated.
int answer_future(lag_request &q, double tv, double *full, int count) {
    solver_run *run = q.run;
    const double now = run->rec->t_now;
    char a[32], b[32], c[32];
    // Inside a step being attempted, a lag that depends on the state may
    // point ahead only because the stage state is poor (the step is too
    // long): the answer comes from the newest step, and the driver rejects
    // the attempt. Anywhere else the time is in the future.
    if (attempt_in_progress(run) && run->past.kind == PAST_STEPS &&
        run->past.steps.count > 0) {
        char text[512];
        snprintf(text, sizeof text,
                 "%s: t = %s is in the future: the model is being evaluated "
                 "at t = %s, and t is %s beyond it",
                 q.gradient ? "pastgradient()" : "pastvalue()",
                 time_text(tv, a, sizeof a), time_text(now, b, sizeof b),
                 time_text(tv - now, c, sizeof c));
        report_attempt_failure(run, text);
        for (int k = 0; k < count; k++) full[k] = NAN;
        return 0;
    }
    return fail(q,
                "t = %s is in the future: the model is being evaluated at "
                "t = %s, and t is %s beyond it",
                time_text(tv, a, sizeof a), time_text(now, b, sizeof b),
                time_text(tv - now, c, sizeof c));
}

// The message of a lag that reaches further back than the past holds.
int too_old(lag_request &q, double tv, const past_lookup &found) {
    solver_run *run = q.run;
    failure_cause cause;
    failure_cause_of(run, &cause);
    const double now = run->rec->t_now;
    char a[32], b[32], c[32], d[32], e[32];
    if (run->past.kind != PAST_STEPS)
        return fail(q,
                    "lag too large: t = %s is before the oldest time the "
                    "history holds (t = %s, the last %d entries); give a "
                    "larger hbsize",
                    time_text(tv, a, sizeof a),
                    time_text(found.oldest, b, sizeof b), found.held);
    const step_store &s = run->past.steps;
    if (s.released)
        return fail(q,
                    "lag too large: at t = %s the model asks for t = %s (a "
                    "lag of %s), but the history holds only t >= %s: the "
                    "steps before were let go, since every lag the model had "
                    "asked for was constant and at most %s; declare the "
                    "model's longest lag with dde(..., lags = ) to keep what "
                    "it needs",
                    time_text(now, a, sizeof a),
                    time_text(tv, b, sizeof b),
                    time_text(now - tv, c, sizeof c),
                    time_text(found.oldest, d, sizeof d),
                    time_text(breakpoints_reach(&run->breaks), e, sizeof e));
    double span = s.total_span > 0 ? s.total_span : 1;
    double per_unit = s.count / span;
    double need = (now - tv) * per_unit * 1.25 + 10;
    if (cause.blow_up || cause.stiff)
        return fail(q,
                    "lag too large: at t = %s the model asks for t = %s (a lag "
                    "of %s), but the history holds only t >= %s (the last %d "
                    "steps); %s",
                    time_text(now, a, sizeof a), time_text(tv, b, sizeof b),
                    time_text(now - tv, c, sizeof c),
                    time_text(found.oldest, d, sizeof d), found.held,
                    cause.text);
    return fail(q,
                "lag too large: at t = %s the model asks for t = %s (a lag "
                "of %s), but the history holds only t >= %s (the last %d "
                "steps); give hbsize = %.0f or more",
                time_text(now, a, sizeof a), time_text(tv, b, sizeof b),
                time_text(now - tv, c, sizeof c),
                time_text(found.oldest, d, sizeof d), found.held,
                std::ceil(need));
}

// The largest |y_i| where entry p of the store starts.
double entry_size(const step_store &s, int p) {
    const double *coef = s.coef + (size_t)p * (size_t)s.m * (size_t)s.n;
    double size = 0;
    for (int i = 0; i < s.n; i++)
        size = std::fmax(size, std::fabs(coef[(size_t)i * s.m]));
    return size;
}

// The history at tv, every variable, in the request's room for all of them.
int history_all(lag_request &q, double tv, double **all) {
    *all = room_for_all(q);
    if (*all == nullptr) return no_room(q);
    return history_answer(q, tv, *all);
}

// The history at tv, the chosen variables, into out[].
int history_chosen(lag_request &q, double tv, double *out, const int *which,
                   int count) {
    double *all;
    int status = history_all(q, tv, &all);
    if (status != 0) return status;
    for (int k = 0; k < count; k++) out[k] = all[chosen_index(which, k)];
    return 0;
}

// Nothing of the run is stored yet (its first evaluation, at its start).
// The gradient there is the history's, or without a history the one being
// evaluated, which the driver finds by repeating the evaluation from a
// guess (a neutral equation whose lag vanishes at the start,
// y'(t) = f(y(t), y'(t/2))).
int answer_before_any_entry(lag_request &q, double tv, bool now, double *full,
                            const int *which, int count) {
    solver_run *run = q.run;
    const bool gradient = q.gradient;
    char a[32];
    if (run->past.kind != PAST_STEPS) {
        // (a run with a history, always one started by dde(), keeps its
        // steps: the ring's runs have none)
        if (run->rec->hbsize < 1)
            return fail(q, "no history is kept in this run (hbsize = 0)");
    } else {
        // A history says what the gradient was up to the start: the
        // history's gradient there, from the left. Without one, the
        // gradient being evaluated, found by the repeated evaluation.
        if (gradient && now && has_history(run))
            return history_chosen(q, tv, full, which, count);
        if (gradient && now && run->lag.start_gradient_guess != nullptr) {
            for (int k = 0; k < count; k++)
                full[k] = run->lag.start_gradient_guess[chosen_index(which, k)];
            run->lag.start_gradient_used = 1;
            return 0;
        }
        if (run->past.steps.limit <= 0)
            return fail(q, "no history is kept in this run (hbsize = 0)");
    }
    return fail(q, "t = %s: nothing of this run is stored yet",
                time_text(tv, a, sizeof a));
}

// Values inside the step being repeated come from its previous iterate
// (and, `reach` beyond its end, from the same polynomial).
bool answer_from_iterate(const solver_run *run, double tv, bool gradient,
                         double *full, const int *which, int count,
                         double reach) {
    const lag_context &c = run->lag;
    if (c.iterate == nullptr || !(c.iterate_h > 0) || tv < c.iterate_from ||
        tv > c.iterate_from + c.iterate_h + reach)
        return false;
    const double theta = (tv - c.iterate_from) / c.iterate_h;
    if (!gradient && which == nullptr) {
        dense_values(c.iterate, c.iterate_m, run->rec->var_count, theta, full);
        return true;
    }
    for (int q = 0; q < count; q++) {
        double slope;
        double v = dense_value(c.iterate, c.iterate_m, chosen_index(which, q),
                               theta, c.iterate_h, &slope);
        full[q] = gradient ? slope : v;
    }
    return true;
}

// How far ahead of the time being evaluated a lag is answered, once a
// step is stored: by as much as the step in progress, or the steps lately,
// are long. A lag that depends on the state can point a hair ahead where
// it meets the time itself (a delay that vanishes, or one that has
// vanished and stays so, a little off in the computed state), and
// stay there while the steps shorten (near a jump of the model); the
// step's own polynomial answers, extrapolated, as it answers lags inside
// the step. Further ahead the model asks for the future.
double ahead_reach(const solver_run *run) {
    if (run->past.kind != PAST_STEPS || past_held(run) < 1) return 0;
    return larger_of(larger_of(run->lag.current_step, run->lag.recent_step),
                     0.0);
}

// Every chosen variable at one time tv (t0 <= tv, not in the future).
int answer_at(lag_request &q, double tv, double *full, const int *which,
              int count) {
    solver_run *run = q.run;
    const bool gradient = q.gradient;
    const double t_now = run->rec->t_now;
    const double margin =
        larger_of(1e-3 * run->lag.current_step,
                  64 * DBL_EPSILON * larger_of(1.0, std::fabs(t_now)));
    const bool ahead = tv > t_now + margin;
    const double reach = ahead ? ahead_reach(run) : 0;
    if (ahead && !(tv - t_now <= reach)) return answer_future(q, tv, full, count);
    const bool now = !ahead && tv >= t_now;
    const double *current = gradient ? run->lag.eval_gradient
                                     : run->lag.eval_state;
    if (now && current != nullptr) {
        for (int k = 0; k < count; k++) full[k] = current[chosen_index(which, k)];
        return 0;
    }
    if (now) tv = t_now;
    if (past_held(run) < 1)
        return answer_before_any_entry(q, tv, now, full, which, count);
    past_lookup found;
    past_answer(run, tv, gradient, which, count, full, &found, q.request,
                q.slopes, q.slope_out, &q.sloped);
    if (found.status == PAST_TOO_OLD) return too_old(q, tv, found);
    // (where the answer is not the stored step's as it is, the slopes are
    // left to a lookup of their own, which takes the same turns)
    if (now || found.beyond || run->lag.probing ||
        (t_now == run->lag.attempt_end && found.slot >= 0 &&
         tv == run->past.steps.t_start[found.slot]))
        q.sloped = false;
    if (found.beyond && run->past.kind == PAST_STEPS)
        answer_from_iterate(run, tv, gradient, full, which, count, reach);
    if (found.beyond && run->lag.probing)
        for (int k = 0; k < count; k++)
            if (!probe_record(run, tv, chosen_index(which, k), gradient ? 1 : 0,
                              full[k]))
                return no_room(q);
    if (t_now == run->lag.attempt_end && found.slot >= 0 &&
        tv == run->past.steps.t_start[found.slot]) {
        // At a boundary of two entries: the earlier one, where it differs.
        for (int k = 0; k < count; k++) {
            double left;
            if (past_left_side(run, found.slot, tv, gradient,
                               chosen_index(which, k), &left) &&
                left != full[k]) {
                full[k] = left;
                run->lag.left_limit_used = 1;
            }
        }
    }
    return 0;
}

// Where the history meets the initial state, from the left: a stage at the
// end of an attempt takes the history's side of the jump.
int history_side_at_start(lag_request &q, double tv, double *row,
                          const int *which, int count) {
    double *all;
    int status = history_all(q, tv, &all);
    if (status != 0) return status;
    for (int k = 0; k < count; k++) {
        double left = all[chosen_index(which, k)];
        if (left != row[k]) {
            row[k] = left;
            q.run->lag.left_limit_used = 1;
        }
    }
    return 0;
}

// One time of a lag request, into row[].
int answer_one(lag_request &q, double tv, double *row, const int *which,
               int count) {
    solver_run *run = q.run;
    const double start = run->past.start;
    if (probing_model(run) && !(tv < start && has_history(run))) {
        // While the model is probed: the initial state, except where a
        // history says what the state was.
        for (int k = 0; k < count; k++)
            row[k] = REAL(run->obj->yinit)[chosen_index(which, k)];
        return 0;
    }
    if (tv < start) return history_chosen(q, tv, row, which, count);
    int status = answer_at(q, tv, row, which, count);
    if (status != 0) return status;
    if (tv == start && run->rec->t_now == run->lag.attempt_end &&
        has_history(run) &&
        run->past.kind == PAST_STEPS) {
        q.sloped = false;
        return history_side_at_start(q, tv, row, which, count);
    }
    return 0;
}

// The checks of pastvalue()'s t.
void check_lag_times(SEXP t, bool gradient) {
    if (Rf_isObject(t)) {
        SEXP cls = Rf_getAttrib(t, R_ClassSymbol);
        lag_error(gradient,
                  "‘t’ must be a number or a numeric vector, not an object "
                  "of class \"%s\"",
                  TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0
                      ? CHAR(STRING_ELT(cls, 0))
                      : Rf_type2char(TYPEOF(t)));
    }
    if (!(TYPEOF(t) == REALSXP || TYPEOF(t) == INTSXP))
        lag_error(gradient, "‘t’ must be a number or a numeric vector, not %s",
                  Rf_type2char(TYPEOF(t)));
    if (XLENGTH(t) < 1) lag_error(gradient, "‘t’ is empty");
    if (Rf_getAttrib(t, R_DimSymbol) != R_NilValue)
        lag_error(gradient, "‘t’ must be a vector of times, not a matrix");
}

// Whether a request made while the model is probed is answered with yinit
// itself (one time, all variables, not covered by a history).
bool probe_answers_yinit(const solver_run *run, SEXP t, SEXP which) {
    MARK_NOT_MUTABLE(run->obj->yinit);
    bool covered = has_history(run) &&
                   (TYPEOF(t) == REALSXP || TYPEOF(t) == INTSXP) &&
                   XLENGTH(t) == 1 && Rf_asReal(t) < run->past.start;
    return which == R_NilValue && Rf_isVector(t) && XLENGTH(t) == 1 &&
           !covered;
}

void name_columns(SEXP out, SEXP which, R_xlen_t times) {
    if (TYPEOF(which) != STRSXP) return;
    if (times == 1) {
        Rf_setAttrib(out, R_NamesSymbol, which);
        return;
    }
    SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dn, 1, which);
    Rf_setAttrib(out, R_DimNamesSymbol, dn);
    UNPROTECT(1);
}

// A time a compiled model asked for, kept for lag_notes_flush() (all of
// them, in order: the breakpoints tell a request by its place among the
// evaluation's requests). Only when no memory is left is one not noted.
void lag_note(solver_run *run, double t) {
    lag_context &c = run->lag;
    double *notes =
        scratch_try_grow(run, SCRATCH_NOTES, (size_t)c.note_count + 1);
    if (notes != nullptr) notes[c.note_count++] = t;
}

}  // namespace

void failure_cause_of(const solver_run *run, failure_cause *c) {
    c->blow_up = c->stiff = false;
    c->text[0] = '\0';
    char a[32], b[32];
    const step_store &s = run->past.steps;
    if (run->past.kind == PAST_STEPS && s.count >= 20) {
        // Over the steps the store holds: the state's size at their starts
        // and their lengths. A blow-up shows as sizes that grow to the
        // newest step, the largest there, while the steps shrink to the
        // smallest there (a spike that came and went shows neither).
        int first = -1, last = -1;
        double largest = 0, shortest = INFINITY;
        for (int j = 0; j < s.count; j++) {
            const int p = store_slot(&s, j);
            if (!(s.h[p] > 0)) continue;
            if (first < 0) first = p;
            last = p;
            largest = std::fmax(largest, entry_size(s, p));
            shortest = std::fmin(shortest, s.h[p]);
        }
        if (first >= 0 && last != first) {
            const double from = entry_size(s, first), to = entry_size(s, last);
            const double h_from = s.h[first], h_to = s.h[last];
            if (to >= largest && h_to <= 2 * shortest && to > 10 * from &&
                h_to < 1e-2 * h_from && std::isfinite(to)) {
                c->blow_up = true;
                snprintf(c->text, sizeof c->text,
                         "the solution seems to blow up near t = %s: from t "
                         "= %s its size grew from %.3g to %.3g while the "
                         "steps shrank from %.3g to %.3g, and no setting "
                         "takes it past a time where it is infinite",
                         time_text(s.t_start[last] + h_to, a, sizeof a),
                         time_text(s.t_start[first], b, sizeof b), from, to,
                         h_from, h_to);
                return;
            }
        }
    }
    const double stiff_from = run->watch.stiff_from;
    if (!run->settings.automatic && run->settings.method->kind != KIND_RADAU &&
        std::isfinite(stiff_from)) {
        c->stiff = true;
        snprintf(c->text, sizeof c->text,
                 "the problem looks stiff from t = %s: there the explicit "
                 "method's steps are bounded by its stability, not by tol, "
                 "and method = \"radau5\" (or \"auto\") takes far fewer",
                 time_text(stiff_from, a, sizeof a));
    }
}

void lag_notes_flush(solver_run *run) {
    lag_context &c = run->lag;
    const int count = c.note_count;
    c.note_count = 0;
    const double *notes = run->scratch[SCRATCH_NOTES].memory;
    // (one note per request of the call, in order: note k is request k)
    for (int k = 0; k < count; k++)
        breakpoints_note(run, run->rec->t_now, notes[k], k);
}

extern "C" SEXP morvenal_lag(SEXP t, SEXP which, SEXP want_gradient) {
    const bool gradient = Rf_asLogical(want_gradient) == TRUE;
    solver_run *run = running_run();
    if (run == nullptr || (!run->probing && run->rec->columns == nullptr))
        raise_error("%s", gradient ? contract::gradient_outside_run
                                   : contract::value_outside_run);
    // While the model is probed at the start there is no past: a request
    // for a time the history does not cover gets the initial state.
    if (run->probing && probe_answers_yinit(run, t, which))
        return run->obj->yinit;
    const int n = run->rec->var_count;
    const double t_now = run->rec->t_now;
    check_lag_times(t, gradient);
    R_xlen_t times = XLENGTH(t);
    int count;
    const int *index = chosen(run, which, n, &count, gradient);

    SEXP out = PROTECT(times == 1 ? Rf_allocVector(REALSXP, count)
                                  : Rf_allocMatrix(REALSXP, (int)times, count));
    double *o = REAL(out);
    double *row = times == 1 ? o
                             : (double *)R_alloc((size_t)(count > 0 ? count : 1),
                                                 sizeof(double));
    char text[1024];
    lag_request q = {run, gradient, false, text, sizeof text, nullptr, 0, 0,
                     nullptr, false};
    for (R_xlen_t e = 0; e < times; e++) {
        double tv = TYPEOF(t) == REALSXP
                        ? REAL(t)[e]
                        : (INTEGER(t)[e] == NA_INTEGER ? NA_REAL
                                                       : (double)INTEGER(t)[e]);
        if (ISNAN(tv) && lag_time_failed(run, gradient)) {
            for (int k = 0; k < count * (int)times; k++) o[k] = NAN;
            break;
        }
        if (ISNAN(tv)) lag_error(gradient, "‘t’ must not be NA or NaN");
        q.request = run->lag.request++;
        if (!run->probing && run->settings.watch_lags)
            breakpoints_note(run, t_now, tv, q.request);
        if (answer_one(q, tv, row, index, count) != 0)
            lag_error(gradient, "%s", text);
        if (times > 1)
            for (int k = 0; k < count; k++) o[e + (R_xlen_t)k * times] = row[k];
    }
    name_columns(out, which, times);
    UNPROTECT(1);
    return out;
}

extern "C" int lag_lookup_slopes(double t, const int *which, int count,
                                 int slopes, double *out, int *in_slopes,
                                 char *message, size_t message_size) {
    *in_slopes = 0;
    solver_run *run = running_run();
    if (run == nullptr || (!run->probing && run->rec->columns == nullptr) ||
        slopes <= 0)
        return lag_lookup(t, which, count, 0, out, message, message_size);
    if (which == nullptr) count = run->rec->var_count;
    if (!run->probing && run->settings.watch_lags) lag_note(run, t);
    // One request: its number, and so its place among the lookups the
    // breakpoints and the store's cursors know, serves both parts.
    const int request = run->lag.request++;
    lag_request q = {run, false, true, message, message_size, nullptr,
                     request, slopes, out + count, false};
    int status = answer_one(q, t, out, which, count);
    if (status != 0 || q.sloped) return status;
    q.gradient = true;
    q.slopes = 0;
    *in_slopes = 1;
    return answer_one(q, t, out + count, which, slopes);
}

extern "C" int lag_lookup(double t, const int *which, int count, int gradient,
                          double *out, char *message, size_t message_size) {
    solver_run *run = running_run();
    if (run == nullptr || (!run->probing && run->rec->columns == nullptr)) {
        snprintf(message, message_size,
                 "no run is in progress: the lags of a compiled model are "
                 "answered only while dde() runs it");
        return LAG_FAILED;
    }
    if (which == nullptr) count = run->rec->var_count;
    if (!run->probing && run->settings.watch_lags) lag_note(run, t);
    const int request = run->lag.request++;
    lag_request q = {run, gradient != 0, true, message, message_size, nullptr,
                     request, 0, nullptr, false};
    return answer_one(q, t, out, which, count);
}
