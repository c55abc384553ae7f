// Lags: the state and gradient at earlier times, as the model's R code asks
// for them while a run is in progress.
//   * getPastValue / getPastGradient and the lookups pastvalue / pastgradient
//     answer from the ring with cubic Hermite interpolation, with the checks
//     and messages that callers of the compiled entry know.
//   * morvenal_lag, behind the R functions pastvalue() and pastgradient(),
//     answers from the store of steps (or the ring, in a run of the five
//     classic settings), for one time or many and for chosen variables, and
//     knows the history before the start and the time being evaluated.
// Both record the lags that had to be extrapolated beyond the newest stored
// entry while a step is attempted (the probes); the driver holds them
// against the step's own interpolant before it accepts the step.
#include "morvenal.h"

#include <cfloat>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

extern MORVENAL_HIDDEN int ring_stored_entries;

namespace {

// ---------------------------------------------------------------------------
// Probes of the step in progress
// ---------------------------------------------------------------------------

struct probe_list {
    int enabled;
    double newest;  // time of the newest stored entry when the step began
    size_t count;   // probes held; each is (t, variable, gradient?, value)
};
probe_list probes = {0, 0, 0};

// The earlier iterate of the step being attempted, when the driver repeats
// a step whose lags fell inside it.
struct step_iterate {
    const double *coef;  // null when none is set
    int m;
    double t_from, h;
};
step_iterate iterate = {nullptr, 0, 0, 0};

// The model evaluation in progress: its state (and its gradient, when known).
const double *eval_state = nullptr;
const double *eval_gradient = nullptr;

}  // namespace

extern "C" void probes_clear(void) { probes.count = 0; }

extern "C" void probes_enable(int on, double newest_time) {
    probes.enabled = on;
    probes.newest = newest_time;
    probes.count = 0;
}

extern "C" void probe_record(double t, int var, int gradient, double value) {
    if (!probes.enabled) return;
    double *p = workspace_grow(WS_LAGS, 4 * (probes.count + 1));
    p += 4 * probes.count;
    p[0] = t;
    p[1] = var;
    p[2] = gradient;
    p[3] = value;
    probes.count++;
}

extern "C" double probes_ratio(const double *coef, int m, int n,
                               double t_from, double h, double t_new,
                               const double *tolerance) {
    if (probes.count == 0 || h <= 0) return 0;
    const double *p = workspace_grow(WS_LAGS, 4 * probes.count);
    double ratio = 0;
    for (size_t q = 0; q < probes.count; q++, p += 4) {
        double t = p[0];
        if (t > t_new) continue;  // from a trial part beyond the step's end
        int i = (int)p[1];
        double slope;
        double value = dense_value(coef, m, n, i, (t - t_from) / h, h, &slope);
        // A lagged gradient acts on the state over the step.
        double diff = p[2] != 0 ? (slope - p[3]) * h : value - p[3];
        double r = std::fabs(diff) / tolerance[i];
        if (!(r <= ratio)) ratio = r;  // NaN counts as a failure
    }
    return ratio;
}

extern "C" void step_iterate_set(const double *coef, int m, double t_from,
                                 double h) {
    iterate = step_iterate{coef, m, t_from, h};
}

extern "C" void step_iterate_clear(void) {
    iterate = step_iterate{nullptr, 0, 0, 0};
}

extern "C" void eval_state_set(const double *state, const double *gradient) {
    eval_state = state;
    eval_gradient = gradient;
}

// ---------------------------------------------------------------------------
// Lookups in the ring
// ---------------------------------------------------------------------------

namespace {

inline double hermite_value(double x0, double x1, double h, double vl,
                            double vr, double gl, double gr) {
    return (x0 * gl * x1 * x1 + x1 * gr * x0 * x0 +
            (x1 * x1 * (2 * x0 + h) * vl - x0 * x0 * (2 * x1 - h) * vr) / h) /
           (h * h);
}

inline double hermite_derivative(double x0, double x1, double h, double vl,
                                 double vr, double gl, double gr) {
    return ((x1 * x1 + 2 * x0 * x1) * gl + (x0 * x0 + 2 * x0 * x1) * gr +
            (2 * vl * x1 * (2 * x0 + h + x1) -
             2 * vr * x0 * (x0 + 2 * x1 - h)) /
                h) /
           (h * h);
}

// The left position of the pair of entries around t, for a search that
// starts right after position `mark`; raises "lag too large" (naming
// variable i) when t lies before the oldest entry. The search reads only
// the time ring, which all variables share. With `quiet` the console lines
// are left out (a run started by dde() says it all in its error).
int find_left(int i, double t, int mark, bool want_value, bool quiet) {
    const int N = ring_stored_entries;
    const int L = history.latest_index;
    const double *T = history.time_ring;

    int k = mark + 1;
    if (k >= N || k < 0) k = 0;
    while (t > T[k] && k != L) k = (k + 1 == N) ? 0 : k + 1;

    int oldest = (L + 1 == N) ? 0 : L + 1;
    int j = (k == 0) ? N - 1 : k - 1;
    while (T[j] > t && j != oldest) j = (j == 0) ? N - 1 : j - 1;

    if (T[j] > t) {
        if (quiet) {
            char a[32], b[32];
            Rf_error("lag too large: t = %s is before the oldest time the "
                     "history holds (t = %s, the last %d entries); give a "
                     "larger hbsize",
                     time_text(t, a, sizeof a), time_text(T[j], b, sizeof b),
                     N);
        }
        if (want_value)
            Rprintf("\nERROR: lag for variable %d too large at %g\n"
                    "x[k]=%g   k=%d   t=%g\n",
                    i, history.latest_time - t, T[j], j, t);
        else
            Rprintf("\nERROR: lag for variable %d too large at %g\n", i,
                    history.latest_time - t);
        QXJerror("lag too large for history buffer - try increasing the "
                 "value of ‘hbsize’");
    }
    return j;
}

// Variable i's value (or gradient) at t from the pair whose left position
// is j; leaves j in the lag mark.
double from_pair(int i, double t, int j, int *mark, bool want_value) {
    const int N = ring_stored_entries;
    const double *T = history.time_ring;
    const double *V = history.value_ring[i];
    const double *G = history.gradient_ring[i];

    int r = (j + 1 == N) ? 0 : j + 1;
    double tl = T[j], tr = T[r];
    if (t > tr && tl == tr) {
        // Two entries at one time (a switch, or a single entry): straight
        // line from the right one.
        *mark = j;
        return want_value ? V[r] + (t - tr) * G[r] : G[r];
    }

    double x0 = t - tl, x1 = t - tr, h = tr - tl;
    HeRmItE_xx0 = x0;
    HeRmItE_xx1 = x1;
    HeRmItE_xx12 = x1 * x1;
    HeRmItE_xx02 = x0 * x0;
    HeRmItE_h = h;
    *mark = j;
    if (h == 0) return want_value ? V[j] : G[j];
    return want_value ? hermite_value(x0, x1, h, V[j], V[r], G[j], G[r])
                      : hermite_derivative(x0, x1, h, V[j], V[r], G[j], G[r]);
}

// One lookup of variable i at time t with marker m. The search runs over
// the entries stored since the ring was created: N is the number of them, so
// a ring that has not wrapped behaves as a ring of its stored entries
// (positions 0 .. latest_index, the oldest at 0).
double lookup(int i, double t, int m, bool want_value) {
    const int L = history.latest_index;
    if (want_value && history.time_ring[L] == t)
        return history.value_ring[i][L];
    int *mark = &history.lag_marks[i][m];
    return from_pair(i, t, find_left(i, t, *mark, want_value, false), mark,
                     want_value);
}

// A lookup may only read rings of the current run that hold an entry.
void check_ring(int i, int m) {
    if (history.value_ring == nullptr || ring_stored_entries < 1 ||
        history.latest_index < 0 || i < 0 || i >= history.var_count ||
        m < 0 || m >= data.nlag)
        QXJerror("t is out of bounds and should be >= t0 and < t.\n"
                 "Calling pastvalue(t) is not allowed.");
}

// Fills out[0..n) with every variable's value (gradient) at tv from the
// ring, one search for all variables while they share their lag mark.
void ring_answer(double tv, int m, bool want_value, bool quiet, double *out,
                 const int *which, int count) {
    bool searched = false;
    int searched_from = 0, found = 0;
    const bool probe = probes.enabled && tv > history.latest_time;
    for (int c = 0; c < count; c++) {
        int i = which == nullptr ? c : which[c];
        check_ring(i, m);
        const int L = history.latest_index;
        if (want_value && history.time_ring[L] == tv) {
            out[c] = history.value_ring[i][L];
            continue;
        }
        int *mark = &history.lag_marks[i][m];
        if (!searched || *mark != searched_from) {
            searched_from = *mark;
            found = find_left(i, tv, *mark, want_value, quiet);
            searched = true;
        }
        out[c] = from_pair(i, tv, found, mark, want_value);
        if (probe) probe_record(tv, i, want_value ? 0 : 1, out[c]);
    }
}

}  // namespace

extern "C" double pastvalue(int i, double t, int markno) {
    check_ring(i, markno);
    return lookup(i, t, markno, true);
}

extern "C" double pastgradient(int i, double t, int markno) {
    check_ring(i, markno);
    return lookup(i, t, markno, false);
}

// ---------------------------------------------------------------------------
// The accessors of the compiled entry
// ---------------------------------------------------------------------------

namespace {

SEXP past_accessor(SEXP t, SEXP markno, bool want_value) {
    if (the_test_phase == 1) {
        // The probes still read this object (and the run starts from it):
        // R code that alters the answer must get a copy, never change it.
        MARK_NOT_MUTABLE(r_stuff.yinit);
        return r_stuff.yinit;
    }
    if (data.columns == nullptr) {
        if (want_value)
            Rf_error("pastvalue can only be called from `func` when "
                     "triggered by dde solver.");
        Rf_error("pastgradient can only be called from `func` when "
                 "triggered by dde solver.");
    }
    if (!Rf_isNumeric(t)) Rf_error("‘t’ should be numeric");
    if (!Rf_isInteger(markno)) Rf_error("‘markno’ must be an integer");
    if (XLENGTH(t) < 1) Rf_error("‘t’ should be a numeric value, not empty");
    if (XLENGTH(markno) < 1)
        Rf_error("‘markno’ should be an integer value, not empty");
    if (data.hbsize < 1)
        Rf_error("no history buffer was created. dde(...) should be called "
                 "with hbsize>0");
    int m = INTEGER(markno)[0];
    if (m >= data.nlag || m < 0)
        Rf_error("markno is out of bounds and should be in 0..data.nlag");
    // Integer and logical t are read as numbers (NA becomes NaN).
    double tv = TYPEOF(t) == REALSXP ? REAL(t)[0] : Rf_asReal(t);
    if (tv < data.t0 || tv >= data.t_now) {
        if (want_value)
            Rprintf("getvalue error: t=%.5f current integration at t=%.5f\n",
                    tv, data.t_now);
        Rf_error("t is out of bounds and should be >= t0 and < t.\n"
                 "Calling pastvalue(t) is not allowed.");
    }
    if (uses_step_store())
        Rf_error("getPastValue and getPastGradient serve runs of the five "
                 "classic settings; use pastvalue() and pastgradient()");
    int n = data.var_count;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    ring_answer(tv, m, want_value, false, REAL(out), nullptr, n);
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
// pastvalue() and pastgradient()
// ---------------------------------------------------------------------------

// Start of the run that the store's past begins with (a run carried on by
// dde_continue() still answers for times before its own start from there).
MORVENAL_HIDDEN double lag_t0 = 0;
// Length of the step in progress (or the latest one): the margin by which a
// lag may pass the time being evaluated scales with it.
MORVENAL_HIDDEN double current_step = 0;
// The end of the step being attempted (NaN outside an attempt). Stages
// evaluated there integrate the step up to its end, so a lag that lands
// exactly on a jump of the past (the start, where the history meets the
// initial state, or a switch or event) takes its left side; the driver
// evaluates the gradient there again, from the right, for the next step.
MORVENAL_HIDDEN double attempt_end = NAN;
MORVENAL_HIDDEN int left_limit_used = 0;
// The guess of the gradient at the start, while the first evaluation is
// repeated until it agrees with itself; set when a lag used it.
MORVENAL_HIDDEN const double *start_gradient_guess = nullptr;
MORVENAL_HIDDEN int start_gradient_used = 0;
namespace {

[[noreturn]] void lag_error(bool gradient, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void lag_error(bool gradient, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Rf_error("%s: %s", gradient ? "pastgradient()" : "pastvalue()", text);
}

// Variable i (the value, or the derivative in t) of the stored entry at
// physical slot p at time t; extrapolates along the entry's polynomial (or
// tangent, for a point) beyond its end.
inline double entry_answer(int p, int i, double t, bool gradient) {
    const double *coef = steps.coef + (size_t)p * steps.m * steps.n;
    double h = steps.h[p];
    if (h == 0) {
        const double *r = coef + (size_t)i * steps.m;
        return gradient ? r[1] : r[0] + (t - steps.t_start[p]) * r[1];
    }
    double slope;
    double v = dense_value(coef, steps.m, steps.n, i,
                           (t - steps.t_start[p]) / h, h, &slope);
    return gradient ? slope : v;
}

// entry_answer for the chosen variables (all when `which` is null), with
// the interpolant's value evaluated in one pass over the entry.
void entry_values(int p, double t, bool gradient, double *full,
                  const int *which, int count) {
    const int m = steps.m, n = steps.n;
    const double *coef = steps.coef + (size_t)p * m * n;
    const double h = steps.h[p];
    if (gradient || h == 0 || which != nullptr) {
        for (int q = 0; q < count; q++)
            full[q] = entry_answer(p, which == nullptr ? q : which[q], t,
                                   gradient);
        return;
    }
    dense_values(coef, m, n, (t - steps.t_start[p]) / h, full);
}

// The physical slot of the entry that holds t: the last entry starting at
// or before t (so at a time shared by two entries, the later one: the
// state after a switch or an event). -1 when t is before the oldest entry.
int store_find(double t) {
    // Lags move with the run, so the entry found last time, or the one
    // after it, usually holds t.
    static int hint = 0;
    if (hint < steps.count) {
        for (int j = hint; j < steps.count && j <= hint + 1; j++) {
            int p = store_slot(j);
            bool last = j + 1 == steps.count;
            if (steps.t_start[p] <= t &&
                (last || steps.t_start[store_slot(j + 1)] > t)) {
                hint = j;
                return p;
            }
        }
    }
    int lo = 0, hi = steps.count - 1, found = -1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (steps.t_start[store_slot(mid)] <= t) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found >= 0) hint = found;
    return found < 0 ? -1 : store_slot(found);
}

// The history given to dde() for times before the start.
void history_answer(double tv, bool gradient, double *full) {
    const int n = data.var_count;
    SEXP h = options.history;
    if (h == R_NilValue || h == nullptr) {
        char a[32], b[32];
        lag_error(gradient,
                  "t = %s is before the start of the run (t = %s) and no "
                  "history was given: say what the state was before the "
                  "start with dde(..., history = )",
                  time_text(tv, a, sizeof a), time_text(lag_t0, b, sizeof b));
    }
    if (TYPEOF(h) == REALSXP) {
        for (int i = 0; i < n; i++) full[i] = gradient ? 0 : REAL(h)[i];
        return;
    }
    // A function of t; its gradient is the given function or a central
    // difference with step eps^(1/3) max(1, |t|).
    auto call = [&](SEXP f, double at, double *dest, double weight) {
        SEXP tt = PROTECT(Rf_ScalarReal(at));
        SEXP call_ = PROTECT(Rf_lang2(f, tt));
        const char *outer = evaluating_name;
        double outer_t = evaluating_t;
        evaluating_name = "history";
        evaluating_t = at;
        SEXP v = PROTECT(Rf_eval(call_, R_GlobalEnv));
        if (!(TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP) ||
            XLENGTH(v) != n) {
            char a[32];
            if (!Rf_isVector(v))  // NULL, a function, an environment ...
                lag_error(gradient,
                          "the history must return a numeric vector of "
                          "length %d; at t = %s it returned %s",
                          n, time_text(at, a, sizeof a),
                          v == R_NilValue ? "NULL"
                                          : Rf_type2char(TYPEOF(v)));
            lag_error(gradient,
                      "the history must return a numeric vector of length %d; "
                      "at t = %s it returned a %s vector of length %d",
                      n, time_text(at, a, sizeof a), Rf_type2char(TYPEOF(v)),
                      (int)XLENGTH(v));
        }
        for (int i = 0; i < n; i++) {
            double x = TYPEOF(v) == REALSXP ? REAL(v)[i] : (double)INTEGER(v)[i];
            dest[i] = weight == 0 ? x : dest[i] + weight * x;
        }
        // (a wrong result above is the history's fault, not the model's)
        evaluating_name = outer;
        evaluating_t = outer_t;
        UNPROTECT(3);
    };
    if (!gradient) {
        call(h, tv, full, 0);
    } else if (options.history_gradient != R_NilValue &&
               options.history_gradient != nullptr) {
        call(options.history_gradient, tv, full, 0);
    } else {
        double d = std::cbrt(DBL_EPSILON) * std::fmax(1.0, std::fabs(tv));
        for (int i = 0; i < n; i++) full[i] = 0;
        call(h, tv + d, full, 1 / (2 * d));
        call(h, tv - d, full, -1 / (2 * d));
    }
}

// The requested variables, as 0-based indices (null: all of them).
const int *chosen(SEXP which, int n, int *count, bool gradient) {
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
        SEXP names = Rf_getAttrib(r_stuff.yinit, R_NamesSymbol);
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

// Every variable at one time tv (t0 <= tv, not in the future), into full[].
void answer_at(double tv, bool gradient, double *full, const int *which,
               int count) {
    const int n = data.var_count;
    const double margin = std::fmax(1e-3 * current_step,
                                    64 * DBL_EPSILON *
                                        std::fmax(1.0, std::fabs(data.t_now)));
    char a[32], b[32], c[32], d[32];
    if (tv > data.t_now + margin) {
        // Inside a step being attempted, a lag that depends on the state
        // may point ahead only because the stage state is poor (the step is
        // too long): the answer comes from the newest step, and the driver
        // rejects the attempt. Anywhere else the time is in the future.
        if (attempt_in_progress() && uses_step_store() && steps.count > 0) {
            char text[512];
            snprintf(text, sizeof text,
                     "%s: t = %s is in the future: the model is being "
                     "evaluated at t = %s, and t is %s beyond it",
                     gradient ? "pastgradient()" : "pastvalue()",
                     time_text(tv, a, sizeof a),
                     time_text(data.t_now, b, sizeof b),
                     time_text(tv - data.t_now, c, sizeof c));
            attempt_poison(text);
            for (int q = 0; q < count; q++) full[q] = NAN;
            return;
        }
        lag_error(gradient,
                  "t = %s is in the future: the model is being evaluated at "
                  "t = %s, and t is %s beyond it",
                  time_text(tv, a, sizeof a), time_text(data.t_now, b, sizeof b),
                  time_text(tv - data.t_now, c, sizeof c));
    }
    bool now = tv >= data.t_now;
    if (now && !gradient && eval_state != nullptr) {
        for (int q = 0; q < count; q++) {
            int i = which == nullptr ? q : which[q];
            full[q] = eval_state[i];
        }
        return;
    }
    if (now && gradient && eval_gradient != nullptr) {
        for (int q = 0; q < count; q++) {
            int i = which == nullptr ? q : which[q];
            full[q] = eval_gradient[i];
        }
        return;
    }
    if (now) tv = data.t_now;

    if (!uses_step_store()) {
        if (data.hbsize < 1)
            lag_error(gradient, "no history is kept in this run (hbsize = 0)");
        if (ring_stored_entries < 1) {
            if (gradient && options.history != R_NilValue &&
                options.history != nullptr && now) {
                history_answer(tv, true, full);
                return;
            }
            lag_error(gradient, "t = %s: nothing of this run is stored yet",
                      time_text(tv, a, sizeof a));
        }
        ring_answer(tv, 0, !gradient, true, full, which, count);
        return;
    }

    if (steps.count == 0) {
        // The first evaluation of a run, at its start: the gradient there is
        // the one being evaluated, which the driver finds by repeating the
        // evaluation from a guess (a neutral equation whose lag vanishes at
        // the start, y'(t) = f(y(t), y'(t/2))).
        if (gradient && now && start_gradient_guess != nullptr) {
            for (int q = 0; q < count; q++)
                full[q] = start_gradient_guess[which == nullptr ? q : which[q]];
            start_gradient_used = 1;
            return;
        }
        if (steps.limit <= 0)
            lag_error(gradient, "no history is kept in this run (hbsize = 0)");
        lag_error(gradient, "t = %s: nothing of this run is stored yet",
                  time_text(tv, a, sizeof a));
    }
    int p = store_find(tv);
    if (p < 0) {
        int first = store_slot(0);
        double span = steps.total_span > 0 ? steps.total_span : 1;
        double per_unit = steps.count / span;
        double need = (data.t_now - tv) * per_unit * 1.25 + 10;
        lag_error(gradient,
                  "lag too large: at t = %s the model asks for t = %s (a lag "
                  "of %s), but the history holds only t >= %s (the last %d "
                  "steps); give hbsize = %.0f or more",
                  time_text(data.t_now, a, sizeof a), time_text(tv, b, sizeof b),
                  time_text(data.t_now - tv, c, sizeof c),
                  time_text(steps.t_start[first], d, sizeof d), steps.count,
                  std::ceil(need));
    }
    const bool beyond = tv > steps.t_stop[p];
    const bool probe = probes.enabled && beyond;
    if (beyond && iterate.coef != nullptr && iterate.h > 0 &&
        tv >= iterate.t_from && tv <= iterate.t_from + iterate.h) {
        // Inside the step being repeated: its previous iterate answers.
        const double theta = (tv - iterate.t_from) / iterate.h;
        if (!gradient && which == nullptr) {
            dense_values(iterate.coef, iterate.m, n, theta, full);
        } else {
            for (int q = 0; q < count; q++) {
                double slope;
                double v = dense_value(iterate.coef, iterate.m, n,
                                       which == nullptr ? q : which[q], theta,
                                       iterate.h, &slope);
                full[q] = gradient ? slope : v;
            }
        }
    } else {
        entry_values(p, tv, gradient, full, which, count);
    }
    if (probe)
        for (int q = 0; q < count; q++)
            probe_record(tv, which == nullptr ? q : which[q], gradient ? 1 : 0,
                         full[q]);
    if (data.t_now == attempt_end && tv == steps.t_start[p]) {
        // At a boundary of two entries: the earlier one, where it differs.
        int before = p == steps.oldest ? -1 : (p == 0 ? steps.capacity - 1 : p - 1);
        if (before >= 0 && steps.t_stop[before] == tv) {
            for (int q = 0; q < count; q++) {
                int i = which == nullptr ? q : which[q];
                double left = entry_answer(before, i, tv, gradient);
                if (left != full[q]) {
                    full[q] = left;
                    left_limit_used = 1;
                }
            }
        }
    }
}

}  // namespace

extern "C" SEXP morvenal_lag(SEXP t, SEXP which, SEXP want_gradient) {
    const bool gradient = Rf_asLogical(want_gradient) == TRUE;
    const int n = data.var_count;
    if (the_test_phase == 1) {
        // While the model is probed at the start there is no past: a request
        // for a time the history does not cover gets the initial state.
        MARK_NOT_MUTABLE(r_stuff.yinit);
        bool covered = options.history != R_NilValue &&
                       options.history != nullptr &&
                       (TYPEOF(t) == REALSXP || TYPEOF(t) == INTSXP) &&
                       XLENGTH(t) == 1 && Rf_asReal(t) < lag_t0;
        if (which == R_NilValue && Rf_isVector(t) && XLENGTH(t) == 1 &&
            !covered)
            return r_stuff.yinit;
    } else if (data.columns == nullptr) {
        if (!gradient)
            Rf_error("pastvalue can only be called from `func` when "
                     "triggered by dde solver.");
        Rf_error("pastgradient can only be called from `func` when "
                 "triggered by dde solver.");
    }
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
    R_xlen_t times = XLENGTH(t);
    if (times < 1) lag_error(gradient, "‘t’ is empty");
    if (Rf_getAttrib(t, R_DimSymbol) != R_NilValue)
        lag_error(gradient, "‘t’ must be a vector of times, not a matrix");
    int count;
    const int *index = chosen(which, n, &count, gradient);

    SEXP out;
    if (times == 1) {
        out = PROTECT(Rf_allocVector(REALSXP, count));
    } else {
        out = PROTECT(Rf_allocMatrix(REALSXP, (int)times, count));
    }
    double *o = REAL(out);
    double *row = times == 1 ? o
                             : (double *)R_alloc((size_t)(count > 0 ? count : 1),
                                                 sizeof(double));
    double *all = nullptr;
    for (R_xlen_t e = 0; e < times; e++) {
        double tv = TYPEOF(t) == REALSXP
                        ? REAL(t)[e]
                        : (INTEGER(t)[e] == NA_INTEGER ? NA_REAL
                                                       : (double)INTEGER(t)[e]);
        if (ISNAN(tv)) lag_error(gradient, "‘t’ must not be NA or NaN");
        if (times == 1) row = o;  // one time: straight into the result
        if (the_test_phase != 1 && options.extended)
            breakpoints_note(data.t_now, tv);
        bool has_history = options.history != R_NilValue &&
                           options.history != nullptr;
        if (the_test_phase == 1 && !(tv < lag_t0 && has_history)) {
            // While the model is probed: the initial state, except where a
            // history says what the state was.
            for (int q = 0; q < count; q++)
                row[q] = REAL(r_stuff.yinit)[index == nullptr ? q : index[q]];
        } else if (tv < lag_t0) {
            if (all == nullptr)
                all = (double *)R_alloc((size_t)(n > 0 ? n : 1),
                                        sizeof(double));
            history_answer(tv, gradient, all);
            for (int q = 0; q < count; q++)
                row[q] = all[index == nullptr ? q : index[q]];
        } else {
            answer_at(tv, gradient, row, index, count);
            if (tv == lag_t0 && data.t_now == attempt_end &&
                options.history != R_NilValue && options.history != nullptr &&
                uses_step_store()) {
                // Where the history meets the initial state, from the left.
                if (all == nullptr)
                    all = (double *)R_alloc((size_t)(n > 0 ? n : 1),
                                            sizeof(double));
                history_answer(tv, gradient, all);
                for (int q = 0; q < count; q++) {
                    double left = all[index == nullptr ? q : index[q]];
                    if (left != row[q]) {
                        row[q] = left;
                        left_limit_used = 1;
                    }
                }
            }
        }
        if (times > 1) {
            for (int q = 0; q < count; q++) o[e + (R_xlen_t)q * times] = row[q];
        }
    }
    if (TYPEOF(which) == STRSXP) {
        if (times == 1) {
            Rf_setAttrib(out, R_NamesSymbol, which);
        } else {
            SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
            SET_VECTOR_ELT(dn, 1, which);
            Rf_setAttrib(out, R_DimNamesSymbol, dn);
            UNPROTECT(1);
        }
    }
    UNPROTECT(1);
    return out;
}
