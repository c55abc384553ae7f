// Host interface: the run record and output table, the entry points startDDE
// and numerics, the error and warning exits, and the diagnostics of the
// latest run.
#include "morvenal.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

struct run_record data = {0, 0, 0, 1, 0, 0.0, 0.0, 0.0, 0.0, 0,
                          nullptr, nullptr, 0, 0, 0.0, nullptr, 0};
struct r_objects r_stuff = {nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, 0, 0};
int accepted = 0;
int rejected = 0;
int the_test_phase = 0;
double *working_state = nullptr;
int run_in_progress = 0;
struct run_stats last_run = {0, 0, 0, 0, 0, 0, 0, nullptr, nullptr};

}  // extern "C"

// Scratch row for output(): receives the (discarded) derivative when a row's
// extra values are computed. Grows to the largest var_count seen.
static double *output_scratch = nullptr;
static int output_scratch_length = 0;

// ---------------------------------------------------------------------------
// Error and warning exits
// ---------------------------------------------------------------------------

extern "C" void QXJerror(const char *message) {
    // The message is taken literally: never let a '%' act as a directive.
    Rf_error("%s", message);
}

extern "C" void info(const char *format, ...) {
    char buffer[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Rf_warning("%s", buffer);
}

// ---------------------------------------------------------------------------
// Output table
// ---------------------------------------------------------------------------

extern "C" void setupglobaldata(int var_count, int extra_count,
                                int switch_count, double *settings,
                                double *out_times, int out_time_count) {
    data.tol = settings[0];
    data.t0 = settings[1];
    data.t_end = settings[2];
    data.dt = settings[3];
    data.hbsize = (int)settings[4];  // truncation toward zero

    data.var_count = var_count;
    data.extra_count = extra_count;
    data.switch_count = switch_count;
    data.hist_count = var_count;
    data.nlag = 1;
    data.out_times = out_times;
    data.out_time_count = out_time_count;

    data.row_capacity = 1000;
    data.row_count = 0;

    int ncol = var_count + extra_count + 1;
    data.columns = (double **)calloc((size_t)ncol, sizeof(double *));
    if (data.columns == nullptr) Rf_error("memory allocation failed");
    for (int c = 0; c < ncol; c++) {
        // On failure the columns obtained so far stay recorded (the rest are
        // null), so freeglobaldata releases exactly what exists.
        data.columns[c] = (double *)calloc((size_t)data.row_capacity,
                                           sizeof(double));
        if (data.columns[c] == nullptr) Rf_error("memory allocation failed");
    }
    if (extra_count > 0) {
        data.extra_values = (double *)calloc((size_t)extra_count,
                                             sizeof(double));
        if (data.extra_values == nullptr)
            Rf_error("memory allocation failed");
    } else {
        data.extra_values = nullptr;
    }
}

extern "C" void output(double *state, double t) {
    int n = data.var_count;
    if (output_scratch_length < n || output_scratch == nullptr) {
        double *grown = (double *)realloc(output_scratch,
                                          (size_t)(n > 0 ? n : 1) *
                                              sizeof(double));
        if (grown == nullptr) Rf_error("memory allocation failed");
        output_scratch = grown;
        output_scratch_length = n;
    }

    int r = data.row_count;
    data.columns[0][r] = t;
    for (int i = 0; i < n; i++) data.columns[1 + i][r] = state[i];
    if (data.extra_count > 0) {
        grad(output_scratch, state, nullptr, t);
        for (int j = 0; j < data.extra_count; j++)
            data.columns[n + 1 + j][r] = data.extra_values[j];
    }

    // Grow eagerly, right after the row that fills the table, so there is
    // always room for the next row.
    data.row_count = r + 1;
    if (data.row_count >= data.row_capacity) {
        if (data.row_capacity > INT_MAX / 2)
            Rf_error("memory (re)allocation failed");
        int capacity = 2 * data.row_capacity;
        int ncol = n + data.extra_count + 1;
        for (int c = 0; c < ncol; c++) {
            double *grown = (double *)realloc(data.columns[c],
                                              (size_t)capacity *
                                                  sizeof(double));
            if (grown == nullptr) Rf_error("memory (re)allocation failed");
            data.columns[c] = grown;
        }
        data.row_capacity = capacity;
    }
}

extern "C" void freeglobaldata(void) {
    if (data.columns != nullptr) {
        int ncol = data.var_count + data.extra_count + 1;
        for (int c = 0; c < ncol; c++) free(data.columns[c]);
        free(data.columns);
        data.columns = nullptr;
    }
    if (data.extra_values != nullptr) {
        free(data.extra_values);
        data.extra_values = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Diagnostics of the latest run
// ---------------------------------------------------------------------------

extern "C" void reset_run_stats(void) {
    last_run.grad_calls = 0;
    last_run.switch_calls = 0;
    last_run.map_calls = 0;
    last_run.accepted = 0;
    last_run.rejected = 0;
    last_run.switch_events = 0;
}

extern "C" void record_switch_event(double t, int switch_index) {
    if (last_run.switch_events >= last_run.switch_capacity) {
        if (last_run.switch_capacity > INT_MAX / 4)
            Rf_error("memory (re)allocation failed");
        int capacity = last_run.switch_capacity > 0
                           ? 2 * last_run.switch_capacity
                           : 64;
        double *times = (double *)realloc(last_run.switch_times,
                                          (size_t)capacity * sizeof(double));
        if (times == nullptr) Rf_error("memory (re)allocation failed");
        last_run.switch_times = times;
        int *ids = (int *)realloc(last_run.switch_ids,
                                  (size_t)capacity * sizeof(int));
        if (ids == nullptr) Rf_error("memory (re)allocation failed");
        last_run.switch_ids = ids;
        last_run.switch_capacity = capacity;
    }
    last_run.switch_times[last_run.switch_events] = t;
    last_run.switch_ids[last_run.switch_events] = switch_index + 1;
    last_run.switch_events++;
}

// R entry: the diagnostics of the latest run of startDDE.
extern "C" SEXP morvenal_last_run(void) {
    const char *names[] = {"accepted", "rejected", "gradient_evaluations",
                           "switch_evaluations", "map_evaluations",
                           "switch_times", "switch_numbers", "dt"};
    const int n = (int)(sizeof names / sizeof names[0]);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(last_run.accepted));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(last_run.rejected));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(last_run.grad_calls));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(last_run.switch_calls));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(last_run.map_calls));
    int k = last_run.switch_events;
    SEXP st = Rf_allocVector(REALSXP, k);
    SET_VECTOR_ELT(out, 5, st);
    SEXP sn = Rf_allocVector(INTSXP, k);
    SET_VECTOR_ELT(out, 6, sn);
    if (k > 0) {
        memcpy(REAL(st), last_run.switch_times, (size_t)k * sizeof(double));
        memcpy(INTEGER(sn), last_run.switch_ids, (size_t)k * sizeof(int));
    }
    SET_VECTOR_ELT(out, 7, Rf_ScalarReal(data.dt));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

// R entry: the exported counters and flags, for tests and diagnostics.
extern "C" SEXP morvenal_state(void) {
    const char *names[] = {"accepted", "rejected", "the_test_phase",
                           "run_in_progress", "table_present", "dt",
                           "hbsize", "t_now"};
    const int n = (int)(sizeof names / sizeof names[0]);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(accepted));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(rejected));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(the_test_phase));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(run_in_progress));
    SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(data.columns != nullptr));
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(data.dt));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(data.hbsize));
    SET_VECTOR_ELT(out, 7, Rf_ScalarReal(data.t_now));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

// ---------------------------------------------------------------------------
// Entry point startDDE
// ---------------------------------------------------------------------------

namespace {

struct start_call {
    SEXP gradFunc, switchFunc, mapFunc, env, yinit, parms, settings, times;
    int completed;  // 1 once the result list is built and the table released
};

// A numeric vector as a double vector: returned unchanged when it already
// holds doubles, else converted (integer and logical vectors pass R's
// numeric test but must never be read as doubles). Unprotected.
SEXP as_doubles(SEXP x) {
    return TYPEOF(x) == REALSXP ? x : Rf_coerceVector(x, REALSXP);
}

int count_formals(SEXP f) {
    if (TYPEOF(f) != CLOSXP) return 0;  // builtins have no formal list
    int count = 0;
    for (SEXP a = FORMALS(f); a != R_NilValue; a = CDR(a)) count++;
    return count;
}

// Refuses settings that would make the conversions undefined or the run
// hang, before anything of the run is changed.
void check_settings(SEXP settings) {
    R_xlen_t n = XLENGTH(settings);
    if (n < 5)
        Rf_error("‘settings’ should have at least 5 elements (tol, t0, t_end, "
                 "dt, hbsize), not %d", (int)n);
    const double *s = REAL(settings);
    if (!std::isfinite(s[1]))
        Rf_error("‘settings’: the start time (element 2) must be a finite "
                 "number");
    if (!std::isfinite(s[2]))
        Rf_error("‘settings’: the end time (element 3) must be a finite "
                 "number");
    if (!std::isfinite(s[3]) || !(s[3] > 0))
        Rf_error("‘settings’: the initial step size (element 4) must be a "
                 "finite number above 0");
    // The driver never proposes more than 100 times the initial step; when
    // even that step is lost in the rounding of t0, time cannot advance
    // and the run would repeat the same zero-length step for ever.
    if (s[2] > s[1] && s[1] + 100 * s[3] == s[1])
        Rf_error("‘settings’: the initial step size (element 4) is too small "
                 "to advance from the start time");
    if (!(s[4] > -2147483649.0 && s[4] < 2147483648.0))
        Rf_error("‘settings’: the history size (element 5) must be a number "
                 "within the 32-bit integer range");
}

SEXP start_body(void *arg) {
    start_call *a = (start_call *)arg;
    run_in_progress = 1;

    // 1. Argument checks, in this order.
    if (!Rf_isFunction(a->gradFunc))
        Rf_error("‘gradFunc’ must be a function");
    if (!Rf_isEnvironment(a->env))
        Rf_error("‘env’ should be an environment");
    if (!Rf_isNumeric(a->yinit))
        Rf_error("‘yinit’ should be a numeric vector");
    if (!Rf_isNumeric(a->settings))
        Rf_error("‘settings’ should be a numeric vector");
    if (!Rf_isNumeric(a->times) && !Rf_isNull(a->times))
        Rf_error("‘times’ should be a numeric vector or NULL");

    SEXP yinit = PROTECT(as_doubles(a->yinit));
    SEXP settings = PROTECT(as_doubles(a->settings));
    SEXP times = Rf_isNull(a->times) ? R_NilValue : as_doubles(a->times);
    PROTECT(times);
    // The run reads these vectors in place long after the checks, while the
    // model's R code runs: code that assigns into the caller's variables
    // must get copies, or it could change the initial state before the run
    // starts from it, or the settings after they were checked.
    MARK_NOT_MUTABLE(yinit);
    MARK_NOT_MUTABLE(settings);
    if (times != R_NilValue) MARK_NOT_MUTABLE(times);
    check_settings(settings);
    double *s = REAL(settings);

    // 2. Record the problem's R objects.
    r_stuff.env = a->env;
    r_stuff.gradFunc = a->gradFunc;
    r_stuff.switchFunc = a->switchFunc;
    r_stuff.times = times;
    r_stuff.mapFunc = a->mapFunc;
    r_stuff.parms = a->parms;
    r_stuff.yinit = yinit;

    // 3. The form of gradFunc.
    int formals = count_formals(a->gradFunc);
    if (formals != 2 && formals != 3)
        Rf_error("‘gradFunc’ must be in the form func(y,t) or "
                 "func(y,t,parms)");
    r_stuff.use_parms = formals == 3 ? 1 : 0;

    // 4.-10. Probe the model functions at the start time.
    // A table left by an abandoned numerics run is released first, with the
    // sizes it was made with.
    freeglobaldata();
    int var_count = LENGTH(yinit);
    // Sizes used by the bridge while probing; setupglobaldata sets them
    // again for the run.
    data.var_count = var_count;
    data.extra_count = 0;
    data.switch_count = 0;
    reset_run_stats();
    the_test_phase = 1;
    SEXP extra_names = R_NilValue;
    PROTECT_INDEX names_index;
    R_ProtectWithIndex(extra_names, &names_index);
    int extra_count = testFunc(var_count, REAL(yinit), s[1], &extra_names,
                               names_index);
    int switch_count = testSwitchFunc(var_count, REAL(yinit), s[1]);
    for (int n = 1; n <= switch_count; n++)
        testMapFunc(var_count, REAL(yinit), s[1], n);
    the_test_phase = 0;

    // 11. Column names.
    int ncol = var_count + extra_count + 1;
    SEXP column_names = PROTECT(Rf_allocVector(STRSXP, ncol));
    SET_STRING_ELT(column_names, 0, Rf_mkChar("time"));
    SEXP state_names = Rf_getAttrib(yinit, R_NamesSymbol);
    char label[32];
    for (int i = 0; i < var_count; i++) {
        if (state_names != R_NilValue) {
            SET_STRING_ELT(column_names, 1 + i, STRING_ELT(state_names, i));
        } else {
            snprintf(label, sizeof label, "y%i", i + 1);
            SET_STRING_ELT(column_names, 1 + i, Rf_mkChar(label));
        }
    }
    for (int j = 0; j < extra_count; j++) {
        if (extra_names != R_NilValue) {
            SET_STRING_ELT(column_names, 1 + var_count + j,
                           STRING_ELT(extra_names, j));
        } else {
            snprintf(label, sizeof label, "extra%i", j + 1);
            SET_STRING_ELT(column_names, 1 + var_count + j, Rf_mkChar(label));
        }
    }

    // 12. Requested output times.
    double *out_times = nullptr;
    int out_time_count = 0;
    if (times != R_NilValue) {
        out_times = REAL(times);
        out_time_count = LENGTH(times);
    }

    // 13. Run record and output table.
    setupglobaldata(var_count, extra_count, switch_count, s, out_times,
                    out_time_count);

    // 14. A fresh working state.
    free(working_state);
    working_state = nullptr;
    working_state = (double *)calloc((size_t)(var_count > 0 ? var_count : 1),
                                     sizeof(double));
    if (working_state == nullptr) Rf_error("memory allocation failed");
    ddeinitstate(working_state, REAL(yinit), data.t0);

    // 15.-16. Integrate.
    double dt = data.dt;
    dde(working_state, REAL(yinit), data.t0, data.t_end, &dt, data.tol,
        data.out_times, data.out_time_count, data.var_count,
        data.switch_count, data.hist_count, data.hbsize, data.nlag, 1, 0);
    data.dt = dt;

    // 17.-18. The result list.
    SEXP result = PROTECT(Rf_allocVector(VECSXP, ncol));
    for (int c = 0; c < ncol; c++) {
        SEXP column = PROTECT(Rf_allocVector(REALSXP, data.row_count));
        if (data.row_count > 0)
            memcpy(REAL(column), data.columns[c],
                   (size_t)data.row_count * sizeof(double));
        SET_VECTOR_ELT(result, c, column);
        UNPROTECT(1);
    }
    Rf_setAttrib(result, R_NamesSymbol, column_names);

    // 19.-20. Release the table; unprotect the names slot, the column
    // names, the result and the converted arguments.
    freeglobaldata();
    a->completed = 1;
    UNPROTECT(6);
    return result;
}

// Runs on every way out of startDDE: a normal return, an R error raised by
// a check, a probe, the driver or a model function, or an interrupt.
void start_cleanup(void *arg) {
    start_call *a = (start_call *)arg;
    the_test_phase = 0;
    if (!a->completed) {
        // An abandoned run: no table may survive it, or the accessors would
        // take the run for one in progress.
        freeglobaldata();
        driver_release_abandoned();
    }
    run_in_progress = 0;
}

}  // namespace

extern "C" SEXP startDDE(SEXP gradFunc, SEXP switchFunc, SEXP mapFunc,
                         SEXP env, SEXP yinit, SEXP parms, SEXP settings,
                         SEXP times) {
    // Checked before the clean-up is armed: the refusal must leave the
    // outer run's records alone.
    if (run_in_progress)
        Rf_error("startDDE cannot be called while a run is in progress (for "
                 "example from inside a model function)");
    start_call a = {gradFunc, switchFunc, mapFunc, env, yinit,
                    parms,    settings,   times,   0};
    return R_ExecWithCleanup(start_body, &a, start_cleanup, &a);
}

// ---------------------------------------------------------------------------
// Continuation entry
// ---------------------------------------------------------------------------

extern "C" void numerics(double *initial_state, int continue_run) {
    double t0 = data.t0, t_end = data.t_end, tol = data.tol;
    double *out_times = data.out_times;
    int out_time_count = data.out_time_count, var_count = data.var_count;
    int switch_count = data.switch_count, hist_count = data.hist_count;
    int hbsize = data.hbsize, nlag = data.nlag;
    double dt = data.dt;

    if (data.columns == nullptr)
        Rf_error("numerics needs a run record with an output table");
    if (continue_run == 0) {
        free(working_state);
        working_state = nullptr;
        working_state = (double *)calloc(
            (size_t)(var_count > 0 ? var_count : 1), sizeof(double));
        if (working_state == nullptr) Rf_error("memory allocation failed");
        ddeinitstate(working_state, initial_state, t0);
    } else if (working_state == nullptr ||
               driver_gradient_length() != var_count) {
        Rf_error("numerics cannot continue: no earlier fresh run of this "
                 "problem");
    }
    dde(working_state, initial_state, t0, t_end, &dt, tol, out_times,
        out_time_count, var_count, switch_count, hist_count, hbsize, nlag,
        continue_run == 0 ? 1 : 0, 0);
    data.dt = dt;
}
