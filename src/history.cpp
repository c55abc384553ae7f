// History: the ring of past entries (time, state, gradient) and the lagged
// value and gradient lookups that the model's R code reaches through
// getPastValue and getPastGradient.
#include "morvenal.h"

#include <cstdlib>
#include <cstring>

extern "C" {

struct history_record history = {nullptr, nullptr, nullptr, 0.0, 0.0,
                                 -1,      0,       0,       nullptr};

// Left by the latest cubic Hermite interpolation (a lookup or an output row):
// tr - tl, t - tl, t - tr, (t - tl)^2, (t - tr)^2.
double HeRmItE_h = 0, HeRmItE_xx0 = 0, HeRmItE_xx1 = 0, HeRmItE_xx02 = 0,
       HeRmItE_xx12 = 0;

}  // extern "C"

namespace {

// Append scratch of updatehistory, sized for scratch_count variables.
double *state_copy = nullptr, *gradient_copy = nullptr;
int scratch_count = 0;
bool scratch_allocated = false;

// Entries appended since the ring was created, capped at its size. Before
// the ring has wrapped only positions 0 .. latest_index hold entries.
int stored_entries = 0;

}  // namespace

// ---------------------------------------------------------------------------
// The ring
// ---------------------------------------------------------------------------

extern "C" void inithisbuff(int hist_count, int hbsize, int nlag) {
    for (int i = 0; i < history.var_count; i++) {
        if (history.value_ring) free(history.value_ring[i]);
        if (history.lag_marks) free(history.lag_marks[i]);
        if (history.gradient_ring) free(history.gradient_ring[i]);
    }
    free(history.lag_marks);
    free(history.time_ring);
    free(history.value_ring);
    free(history.gradient_ring);
    history.lag_marks = nullptr;
    history.time_ring = nullptr;
    history.value_ring = nullptr;
    history.gradient_ring = nullptr;
    history.var_count = 0;
    stored_entries = 0;
    if (hist_count == 0) return;

    history.var_count = hist_count;
    history.size = hbsize;
    bool failed = hbsize < 0;
    if (!failed) {
        // Pointer arrays are zero-filled (calloc) so that a partial failure
        // leaves null entries the next call skips.
        size_t sz = (size_t)hbsize;
        size_t one = sz > 0 ? sz : 1;
        size_t marks = (size_t)(nlag > 0 ? nlag : 1);
        history.lag_marks = (int **)calloc((size_t)hist_count, sizeof(int *));
        failed = history.lag_marks == nullptr;
        for (int i = 0; !failed && i < hist_count; i++) {
            history.lag_marks[i] = (int *)calloc(marks, sizeof(int));
            failed = history.lag_marks[i] == nullptr;
        }
        if (!failed) {
            history.time_ring = (double *)calloc(one, sizeof(double));
            failed = history.time_ring == nullptr;
        }
        if (!failed) {
            history.value_ring =
                (double **)calloc((size_t)hist_count, sizeof(double *));
            failed = history.value_ring == nullptr;
        }
        for (int i = 0; !failed && i < hist_count; i++) {
            history.value_ring[i] = (double *)calloc(one, sizeof(double));
            failed = history.value_ring[i] == nullptr;
        }
        if (!failed) {
            history.gradient_ring =
                (double **)calloc((size_t)hist_count, sizeof(double *));
            failed = history.gradient_ring == nullptr;
        }
        for (int i = 0; !failed && i < hist_count; i++) {
            history.gradient_ring[i] = (double *)calloc(one, sizeof(double));
            failed = history.gradient_ring[i] == nullptr;
        }
    }
    if (failed) {
        // Release the rings obtained so far; the record says "no rings",
        // which every lookup refuses.
        inithisbuff(0, 0, 0);
        history.latest_index = -1;
        QXJerror("History buffer too long");
    }
    history.latest_index = -1;
}

extern "C" void storehistory(double *state_copy_out, double *gradient_copy_out,
                             double *gradient, double *state, void *coeffs,
                             double t) {
    (void)coeffs;
    (void)t;
    for (int i = 0; i < data.var_count; i++) {
        state_copy_out[i] = state[i];
        gradient_copy_out[i] = gradient[i];
    }
}

extern "C" void updatehistory(double *gradient, double *state, void *coeffs,
                              double t) {
    int n = history.var_count;
    if (n == 0) return;
    if (!scratch_allocated || scratch_count != n) {
        free(state_copy);
        free(gradient_copy);
        state_copy = gradient_copy = nullptr;
        scratch_allocated = false;
        state_copy = (double *)calloc((size_t)n, sizeof(double));
        gradient_copy = (double *)calloc((size_t)n, sizeof(double));
        if (state_copy == nullptr || gradient_copy == nullptr)
            Rf_error("memory allocation failed");
        scratch_count = n;
        scratch_allocated = true;
        history.latest_index = -1;
        stored_entries = 0;
        history.start_time = t;
    }
    storehistory(state_copy, gradient_copy, gradient, state, coeffs, t);
    if (history.size <= 0) return;  // no positions: nothing is stored

    int p = history.latest_index + 1;
    if (p == history.size) p = 0;
    history.latest_index = p;
    history.latest_time = t;
    history.time_ring[p] = t;
    for (int i = 0; i < n; i++) {
        history.value_ring[i][p] = state_copy[i];
        history.gradient_ring[i][p] = gradient_copy[i];
    }
    if (stored_entries < history.size) stored_entries++;
}

// ---------------------------------------------------------------------------
// Lookups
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
// the time ring, which all variables share.
int find_left(int i, double t, int mark, bool want_value) {
    const int N = stored_entries;
    const int L = history.latest_index;
    const double *T = history.time_ring;

    int k = mark + 1;
    if (k >= N || k < 0) k = 0;
    while (t > T[k] && k != L) k = (k + 1 == N) ? 0 : k + 1;

    int oldest = (L + 1 == N) ? 0 : L + 1;
    int j = (k == 0) ? N - 1 : k - 1;
    while (T[j] > t && j != oldest) j = (j == 0) ? N - 1 : j - 1;

    if (T[j] > t) {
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
    const int N = stored_entries;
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
    return from_pair(i, t, find_left(i, t, *mark, want_value), mark,
                     want_value);
}

// A lookup may only read rings of the current run that hold an entry.
void check_ring(int i, int m) {
    if (history.value_ring == nullptr || stored_entries < 1 ||
        history.latest_index < 0 || i < 0 || i >= history.var_count ||
        m < 0 || m >= data.nlag)
        QXJerror("t is out of bounds and should be >= t0 and < t.\n"
                 "Calling pastvalue(t) is not allowed.");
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
// R entry points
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
    int n = data.var_count;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *o = REAL(out);
    // Each element is what pastvalue(i, tv, m) (pastgradient) returns. The
    // search depends on the lag mark alone, not on the variable: when a
    // variable's mark is the one the previous search started from, that
    // search's result is used again instead of repeating it.
    bool searched = false;
    int searched_from = 0, found = 0;
    for (int i = 0; i < n; i++) {
        check_ring(i, m);
        const int L = history.latest_index;
        if (want_value && history.time_ring[L] == tv) {
            o[i] = history.value_ring[i][L];
            continue;
        }
        int *mark = &history.lag_marks[i][m];
        if (!searched || *mark != searched_from) {
            searched_from = *mark;
            found = find_left(i, tv, *mark, want_value);
            searched = true;
        }
        o[i] = from_pair(i, tv, found, mark, want_value);
    }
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
