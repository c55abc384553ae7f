// Host interface: the entry points that R calls to solve a problem
// (startDDE, and morvenal_solve for runs started by dde()), the
// continuation entry numerics, the error and warning exits, and the
// options of a run.
//
// A solve goes: argument checks, the options, the probes of the model
// functions at the start time, the column names, the run record and the
// output table, the driver, the result list. Every way out, an R error or
// an interrupt included, passes the clean-up, which puts the process-wide
// records right (no probe flag, no table taken for a run in progress, no
// workspace) and keeps the rows of a failed run started by dde().
#include "morvenal.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern MORVENAL_HIDDEN double lag_t0;
extern MORVENAL_HIDDEN SEXP switch_names_of_run;
MORVENAL_HIDDEN void release_model_calls(void);

extern "C" {

struct r_objects r_stuff = {nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, 0, 0};
int accepted = 0;
int rejected = 0;
int the_test_phase = 0;
double *working_state = nullptr;
int run_in_progress = 0;
struct run_options options;

}  // extern "C"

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
// Options of a run
// ---------------------------------------------------------------------------

extern "C" void options_defaults(void) {
    options.extended = 0;
    options.method = METHOD_RK23;
    options.hmax = NAN;
    // Without a budget of their own, classic runs are refused only when
    // they could not end in a thousand million steps.
    options.maxsteps = 1e9;
    options.atol = nullptr;
    options.atol_count = 0;
    options.stop_times = nullptr;
    options.stop_events = nullptr;
    options.stop_count = 0;
    options.event_func = R_NilValue;
    options.history = R_NilValue;
    options.history_gradient = R_NilValue;
    options.lags = nullptr;
    options.lag_count = 0;
    options.continuation = 0;
}

extern "C" int uses_step_store(void) {
    return options.extended || options.method != METHOD_RK23;
}

namespace {

SEXP list_element(SEXP list, const char *name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (int i = 0; i < Rf_length(list); i++)
        if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}

double number_option(SEXP list, const char *name, double otherwise) {
    SEXP x = list_element(list, name);
    if (x == R_NilValue) return otherwise;
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1)
        Rf_error("option ‘%s’ must be one double", name);
    return REAL(x)[0];
}

// The options list of morvenal_solve. Its vectors are read in place: the
// list is an argument of the call and lives as long as the run.
void read_options(SEXP list, int var_count) {
    options_defaults();
    options.extended = 1;
    options.maxsteps = 1e6;
    if (TYPEOF(list) != VECSXP) Rf_error("‘options’ must be a list");
    double method = number_option(list, "method", METHOD_DP5);
    if (!(method >= 0 && method < METHOD_COUNT) ||
        method_of((int)method) == nullptr)
        Rf_error("option ‘method’: no method %g", method);
    options.method = (int)method;
    options.hmax = number_option(list, "hmax", NAN);
    options.maxsteps = number_option(list, "maxsteps", 1e6);
    SEXP atol = list_element(list, "atol");
    if (atol != R_NilValue) {
        if (TYPEOF(atol) != REALSXP ||
            (XLENGTH(atol) != 1 && XLENGTH(atol) != var_count))
            Rf_error("option ‘atol’ must hold one double or one per variable");
        options.atol = REAL(atol);
        options.atol_count = LENGTH(atol);
    }
    SEXP stops = list_element(list, "stop_times");
    SEXP events = list_element(list, "stop_events");
    if (stops != R_NilValue) {
        if (TYPEOF(stops) != REALSXP || TYPEOF(events) != INTSXP ||
            XLENGTH(events) != XLENGTH(stops))
            Rf_error("options ‘stop_times’ and ‘stop_events’ must be a double "
                     "and an integer vector of one length");
        options.stop_times = REAL(stops);
        options.stop_events = INTEGER(events);
        options.stop_count = LENGTH(stops);
    }
    options.event_func = list_element(list, "event_func");
    options.history = list_element(list, "history");
    options.history_gradient = list_element(list, "history_gradient");
    SEXP h = options.history;
    if (h != R_NilValue && !Rf_isFunction(h) &&
        !(TYPEOF(h) == REALSXP && XLENGTH(h) == var_count))
        Rf_error("option ‘history’ must be NULL, a function or a double "
                 "vector of one value per variable");
    SEXP lags = list_element(list, "lags");
    if (lags != R_NilValue) {
        if (TYPEOF(lags) != REALSXP)
            Rf_error("option ‘lags’ must be a double vector");
        options.lags = REAL(lags);
        options.lag_count = LENGTH(lags);
    }
    SEXP cont = list_element(list, "continue_serial");
    options.continuation = cont != R_NilValue;
    if (options.continuation) {
        if (TYPEOF(cont) != REALSXP || XLENGTH(cont) != 1)
            Rf_error("option ‘continue_serial’ must be one double");
        if (!last_run.continuable || REAL(cont)[0] != last_run.serial)
            Rf_error("this run cannot be carried on: it is not the latest "
                     "run of this R process, or that run did not finish");
        if (working_state == nullptr || driver_gradient_length() != var_count)
            Rf_error("this run cannot be carried on: the latest run has "
                     "another number of variables");
    }
}

// ---------------------------------------------------------------------------
// Entry point: the parts of a solve
// ---------------------------------------------------------------------------

struct start_call {
    SEXP gradFunc, switchFunc, mapFunc, env, yinit, parms, settings, times;
    SEXP options;  // R_NilValue for startDDE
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

// The type checks of the arguments, in their fixed order.
void check_arguments(const start_call *a) {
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
}

// Refuses settings that would make the conversions undefined or the run
// hang, before anything of the run is changed. A sixth element, when
// there is one, chooses the method (0: rk23, the default; 1: dp5;
// 2: dp853).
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
    if (n >= 6 && !(s[5] >= 0 && s[5] < METHOD_COUNT && s[5] == std::floor(s[5]) &&
                    method_of((int)s[5]) != nullptr))
        Rf_error("‘settings’: element 6 chooses the method and must be 0 "
                 "(rk23), 1 (dp5) or 2 (dp853)");
}

// Probes the model functions at the start time; returns the number of extra
// values and of switches, the extras' names in the caller's protected slot.
void probe_model(int var_count, double *state, double t0, SEXP *extra_names,
                 PROTECT_INDEX names_index, int *extra_count,
                 int *switch_count) {
    // Sizes used by the bridge while probing; setupglobaldata sets them
    // again for the run.
    data.var_count = var_count;
    data.extra_count = 0;
    data.switch_count = 0;
    the_test_phase = 1;
    *extra_count = testFunc(var_count, state, t0, extra_names, names_index);
    *switch_count = testSwitchFunc(var_count, state, t0);
    for (int n = 1; n <= *switch_count; n++)
        testMapFunc(var_count, state, t0, n);
    the_test_phase = 0;
}

// "time", the state names (or y1, y2, ...), the extras' names (or extra1,
// extra2, ...). Protected by the caller.
SEXP column_names(SEXP yinit, int var_count, SEXP extra_names,
                  int extra_count) {
    int ncol = var_count + extra_count + 1;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, ncol));
    SET_STRING_ELT(names, 0, Rf_mkChar("time"));
    SEXP state_names = Rf_getAttrib(yinit, R_NamesSymbol);
    char label[32];
    for (int i = 0; i < var_count; i++) {
        if (state_names != R_NilValue) {
            SET_STRING_ELT(names, 1 + i, STRING_ELT(state_names, i));
        } else {
            snprintf(label, sizeof label, "y%i", i + 1);
            SET_STRING_ELT(names, 1 + i, Rf_mkChar(label));
        }
    }
    for (int j = 0; j < extra_count; j++) {
        if (extra_names != R_NilValue) {
            SET_STRING_ELT(names, 1 + var_count + j,
                           STRING_ELT(extra_names, j));
        } else {
            snprintf(label, sizeof label, "extra%i", j + 1);
            SET_STRING_ELT(names, 1 + var_count + j, Rf_mkChar(label));
        }
    }
    UNPROTECT(1);
    return names;
}

// The output table as a named list of double columns. Unprotected.
SEXP copy_result(SEXP names) {
    int ncol = LENGTH(names);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, ncol));
    for (int c = 0; c < ncol; c++) {
        SEXP column = Rf_allocVector(REALSXP, data.row_count);
        SET_VECTOR_ELT(result, c, column);
        if (data.row_count > 0)
            memcpy(REAL(column), data.columns[c],
                   (size_t)data.row_count * sizeof(double));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(1);
    return result;
}

void remember_column_names(SEXP names) {
    if (column_names_of_run != nullptr && column_names_of_run != R_NilValue)
        R_ReleaseObject(column_names_of_run);
    column_names_of_run = names;
    if (names != R_NilValue) R_PreserveObject(names);
}

// A fresh working state holding the initial state.
void fresh_working_state(double *initial, int var_count) {
    free(working_state);
    working_state = nullptr;
    working_state = (double *)calloc((size_t)(var_count > 0 ? var_count : 1),
                                     sizeof(double));
    if (working_state == nullptr) Rf_error("memory allocation failed");
    ddeinitstate(working_state, initial, data.t0);
}

SEXP start_body(void *arg) {
    start_call *a = (start_call *)arg;
    run_in_progress = 1;
    release_partial_table();
    remember_column_names(R_NilValue);
    last_run.failed_in = nullptr;

    check_arguments(a);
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
    int var_count = LENGTH(yinit);

    options_defaults();
    if (a->options != R_NilValue) read_options(a->options, var_count);
    else if (XLENGTH(settings) >= 6) options.method = (int)s[5];
    const bool continuation = options.continuation != 0;
    if (continuation && s[1] != data.t_end)
        Rf_error("a continuation starts where the run it carries on ended");
    const double carried_dt = data.dt;

    // The problem's R objects.
    r_stuff.env = a->env;
    r_stuff.gradFunc = a->gradFunc;
    r_stuff.switchFunc = a->switchFunc;
    r_stuff.times = times;
    r_stuff.mapFunc = a->mapFunc;
    r_stuff.parms = a->parms;
    r_stuff.yinit = yinit;

    // The model is called as f(t, y[, parms]); the fixed text of this
    // refusal names the arguments the other way round, and stays so.
    int formals = count_formals(a->gradFunc);
    if (formals != 2 && formals != 3)
        Rf_error("‘gradFunc’ must be in the form func(y,t) or "
                 "func(y,t,parms)");
    r_stuff.use_parms = formals == 3 ? 1 : 0;

    // A table left by an abandoned numerics run is released first, with the
    // sizes it was made with.
    freeglobaldata();
    reset_run_stats();
    last_run.serial += 1;
    last_run.continuable = 0;
    // Lags before the start of a fresh run go to its history, also while the
    // model is probed.
    if (!continuation) lag_t0 = s[1];
    SEXP extra_names = R_NilValue;
    PROTECT_INDEX names_index;
    R_ProtectWithIndex(extra_names, &names_index);
    int extra_count, switch_count;
    probe_model(var_count, REAL(yinit), s[1], &extra_names, names_index,
                &extra_count, &switch_count);

    SEXP names = PROTECT(column_names(yinit, var_count, extra_names,
                                      extra_count));
    if (options.extended) remember_column_names(names);

    double *out_times = nullptr;
    int out_time_count = 0;
    if (times != R_NilValue) {
        out_times = REAL(times);
        out_time_count = LENGTH(times);
    }
    setupglobaldata(var_count, extra_count, switch_count, s, out_times,
                    out_time_count);

    // Integrate: afresh from the initial state, or on from where the latest
    // run ended, with its step size and history.
    if (continuation) {
        data.dt = carried_dt;
    } else {
        fresh_working_state(REAL(yinit), var_count);
    }
    double dt = data.dt;
    dde(working_state, REAL(yinit), data.t0, data.t_end, &dt, data.tol,
        data.out_times, data.out_time_count, data.var_count,
        data.switch_count, data.hist_count, data.hbsize, data.nlag,
        continuation ? 0 : 1, 0);
    data.dt = dt;

    SEXP result = PROTECT(copy_result(names));
    freeglobaldata();
    a->completed = 1;
    if (options.extended) last_run.continuable = 1;
    UNPROTECT(6);
    return result;
}

// Runs on every way out of a solve: a normal return, an R error raised by
// a check, a probe, the driver or a model function, or an interrupt.
void start_cleanup(void *arg) {
    start_call *a = (start_call *)arg;
    the_test_phase = 0;
    if (!a->completed) {
        // An abandoned run: no table may survive it in the run record, or
        // the accessors would take the run for one in progress. A run
        // started by dde() keeps its rows for R to take.
        if (options.extended)
            keep_partial_table();
        else
            freeglobaldata();
        driver_release_abandoned();
        last_run.continuable = 0;
        last_run.failed_in = evaluating_name;
        last_run.failed_at = evaluating_t;
    }
    evaluating_name = nullptr;
    options_defaults();
    release_model_calls();
    run_in_progress = 0;
}

SEXP solve(start_call *a) {
    // Checked before the clean-up is armed: the refusal must leave the
    // outer run's records alone.
    if (run_in_progress)
        Rf_error("startDDE cannot be called while a run is in progress (for "
                 "example from inside a model function)");
    SEXP result = PROTECT(R_ExecWithCleanup(start_body, a, start_cleanup, a));
    if (last_run.untested > 0) {
        char when[32];
        Rf_warning("the tolerance was not met at %d step%s from t = %s, taken "
                   "at the smallest step size; give a smaller dt",
                   last_run.untested, last_run.untested == 1 ? "" : "s",
                   time_text(last_run.untested_from, when, sizeof when));
    }
    UNPROTECT(1);
    return result;
}

}  // namespace

extern "C" SEXP startDDE(SEXP gradFunc, SEXP switchFunc, SEXP mapFunc,
                         SEXP env, SEXP yinit, SEXP parms, SEXP settings,
                         SEXP times) {
    start_call a = {gradFunc, switchFunc, mapFunc, env,        yinit,
                    parms,    settings,   times,   R_NilValue, 0};
    return solve(&a);
}

// R entry for dde(): startDDE's arguments and a list of options (method,
// atol, hmax, maxsteps, stop_times and stop_events, event_func, history,
// history_gradient, continue_serial).
extern "C" SEXP morvenal_solve(SEXP gradFunc, SEXP switchFunc, SEXP mapFunc,
                               SEXP env, SEXP yinit, SEXP parms,
                               SEXP settings, SEXP times, SEXP opts) {
    start_call a = {gradFunc, switchFunc, mapFunc, env, yinit,
                    parms,    settings,   times,   opts, 0};
    return solve(&a);
}

// R entry: the names of the switches of the latest run (NULL without).
extern "C" SEXP morvenal_switch_names(void) {
    return switch_names_of_run == nullptr ? R_NilValue : switch_names_of_run;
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
        fresh_working_state(initial_state, var_count);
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
