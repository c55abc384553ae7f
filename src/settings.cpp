// The settings of a run: the five classic settings (with the method as an
// optional sixth), the options list of runs started by dde(), and the
// choices made once from them (where the past goes, how switches are
// located) so that nothing later asks which kind of run it is in.
#include "run.h"
#include "handle.h"

#include <cmath>
#include <cstring>

namespace {

// The error test's floor of a run without an atol of its own, as a part of
// the largest |y_j| of the state (see run_settings).
constexpr double default_scale_floor = 1e-3;

double number_option(SEXP list, const char *name, double otherwise) {
    SEXP x = option_element(list, name);
    if (x == R_NilValue) return otherwise;
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1)
        raise_error("option ‘%s’ must be one double", name);
    return REAL(x)[0];
}

void read_stops(run_settings &set, SEXP list) {
    SEXP stops = option_element(list, "stop_times");
    SEXP events = option_element(list, "stop_events");
    if (stops == R_NilValue) return;
    if (TYPEOF(stops) != REALSXP || TYPEOF(events) != INTSXP ||
        XLENGTH(events) != XLENGTH(stops))
        raise_error("options ‘stop_times’ and ‘stop_events’ must be a double "
                    "and an integer vector of one length");
    set.stop_times = REAL(stops);
    set.stop_events = INTEGER(events);
    set.stop_count = LENGTH(stops);
}

void read_history(run_settings &set, SEXP list, int var_count) {
    set.event_func = option_element(list, "event_func");
    set.progress = option_element(list, "progress");
    if (set.progress != R_NilValue && !Rf_isFunction(set.progress))
        raise_error("option ‘progress’ must be NULL or a function");
    set.history = option_element(list, "history");
    set.history_gradient = option_element(list, "history_gradient");
    SEXP h = set.history;
    if (h != R_NilValue && !Rf_isFunction(h) &&
        !(TYPEOF(h) == REALSXP && XLENGTH(h) == var_count))
        raise_error("option ‘history’ must be NULL, a function or a double "
                    "vector of one value per variable");
    set.history_values = TYPEOF(h) == REALSXP ? REAL(h) : nullptr;
    SEXP lags = option_element(list, "lags");
    if (lags != R_NilValue) {
        if (TYPEOF(lags) != REALSXP)
            raise_error("option ‘lags’ must be a double vector");
        set.lags = REAL(lags);
        set.lag_count = LENGTH(lags);
    }
}

// A sparse Jacobian's pattern: TRUE (found by differences) or list(p, i),
// compressed columns (0-based) as R's checks made them.
void read_pattern(run_settings &set, SEXP list, int var_count) {
    SEXP pattern = option_element(list, "jac_pattern");
    set.jac_pattern = 0;
    if (pattern == R_NilValue) return;
    if (TYPEOF(pattern) == LGLSXP && XLENGTH(pattern) == 1 &&
        LOGICAL(pattern)[0] == 1) {
        set.jac_pattern = 2;
        return;
    }
    SEXP p = TYPEOF(pattern) == VECSXP ? option_element(pattern, "p") : R_NilValue;
    SEXP i = TYPEOF(pattern) == VECSXP ? option_element(pattern, "i") : R_NilValue;
    if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP ||
        XLENGTH(p) != (R_xlen_t)var_count + 1)
        raise_error("option ‘jac_pattern’ must be TRUE or list(p, i), the "
                    "pattern's compressed columns");
    const int *pp = INTEGER(p), *ii = INTEGER(i);
    const R_xlen_t nnz = XLENGTH(i);
    bool sound = pp[0] == 0 && pp[var_count] == nnz;
    for (int j = 0; j < var_count && sound; j++) sound = pp[j] <= pp[j + 1];
    for (R_xlen_t k = 0; k < nnz && sound; k++)
        sound = ii[k] >= 0 && ii[k] < var_count;
    if (!sound)
        raise_error("option ‘jac_pattern’: the compressed columns do not "
                    "describe a %d x %d pattern", var_count, var_count);
    set.jac_pattern = 1;
    set.jac_pattern_p = pp;
    set.jac_pattern_i = ii;
}

// The implicit method's Jacobian (a function, or none: numerical) and its
// band, and whether the run switches between methods by itself.
void read_implicit(run_settings &set, SEXP list, int var_count) {
    SEXP jac = option_element(list, "jac_func");
    if (jac != R_NilValue && !Rf_isFunction(jac))
        raise_error("option ‘jac_func’ must be NULL or a function");
    set.jac_func = jac;
    SEXP band = option_element(list, "band");
    if (band != R_NilValue) {
        if (TYPEOF(band) != REALSXP || XLENGTH(band) != 2)
            raise_error("option ‘band’ must be two doubles (lower, upper)");
        const double lower = REAL(band)[0], upper = REAL(band)[1];
        if (!(lower >= 0 && upper >= 0 && lower < var_count &&
              upper < var_count && lower == std::floor(lower) &&
              upper == std::floor(upper)))
            raise_error("option ‘band’: bandwidths from 0 to %d", var_count - 1);
        set.band_lower = (int)lower;
        set.band_upper = (int)upper;
    }
    read_pattern(set, list, var_count);
    set.automatic = number_option(list, "auto", 0) != 0;
    if (set.automatic) {
        set.method_code = auto_explicit_code;
        set.method = method_of(auto_explicit_code);
    }
    set.auto_implicit = auto_implicit_method(set, var_count);
}

// A continuation carries on the run of the handle R gives, which must hold
// an end state of this size.
const solver_run *check_continuation(SEXP from, int var_count) {
    const solver_run *before = handle_run(from);
    if (before == nullptr || !before->carried_state)
        raise_error("this run cannot be carried on: its run is gone, or it "
                    "ended before its first step");
    if (before->active)
        raise_error("this run cannot be carried on while it is in progress");
    if (before->gradient_length != var_count)
        raise_error("this run cannot be carried on: it has another number "
                    "of variables");
    return before;
}

}  // namespace

void settings_classic(solver_run *run, const double *s, int method_code) {
    run_settings &set = run->settings;
    set.tol = s[0];
    set.t0 = s[1];
    set.t_end = s[2];
    set.dt = s[3];
    set.hbsize = (int)s[4];
    set.method_code = method_code;
    set.method = method_of(method_code);
    set.extended = 0;
    set.hmax = NAN;
    // Without a budget of their own, classic runs are refused only when
    // they could not end in a thousand million steps.
    set.maxsteps = 1e9;
    set.error_test = 1;
}

const solver_run *settings_read_options(solver_run *run, SEXP list,
                                        int var_count) {
    if (TYPEOF(list) != VECSXP) raise_error("‘options’ must be a list");
    run_settings &set = run->settings;
    set.extended = 1;
    double method = number_option(list, "method", 1);
    if (!(method >= 0 && method < method_count() && method == std::floor(method)))
        raise_error("option ‘method’: no method %g", method);
    set.method_code = (int)method;
    set.method = method_of_run(set.method_code, true);
    set.hmax = number_option(list, "hmax", NAN);
    set.estimate_first_step = number_option(list, "estimate_dt", 0) != 0;
    // 2^22 doubles (32 MB) unless R says otherwise.
    set.history_memory = number_option(list, "history_memory", 4194304);
    set.maxsteps = number_option(list, "maxsteps", 1e6);
    SEXP atol = option_element(list, "atol");
    if (atol != R_NilValue) {
        if (TYPEOF(atol) != REALSXP ||
            (XLENGTH(atol) != 1 && XLENGTH(atol) != var_count))
            raise_error("option ‘atol’ must hold one double or one per "
                        "variable");
        set.atol = REAL(atol);
        set.atol_count = LENGTH(atol);
    } else {
        set.scale_floor = number_option(list, "scale_floor", default_scale_floor);
    }
    const double scale_from = number_option(list, "running_scale_from", 0);
    if (!(scale_from >= 0 && scale_from < var_count + 1 &&
          scale_from == std::floor(scale_from)))
        raise_error("option ‘running_scale_from’: no variable %g", scale_from);
    set.running_scale_from = (int)scale_from;
    set.running_scale_factor = number_option(list, "running_scale_factor", 1);
    if (!(set.running_scale_factor >= 0 && set.running_scale_factor < INFINITY))
        raise_error("option ‘running_scale_factor’ must be a finite number, 0 "
                    "or more");
    set.sensitivity_jump = option_element(list, "sensitivity_jump");
    if (set.sensitivity_jump != R_NilValue &&
        !Rf_isFunction(set.sensitivity_jump) &&
        TYPEOF(set.sensitivity_jump) != EXTPTRSXP)
        raise_error("option ‘sensitivity_jump’ must be NULL, a function or "
                    "a native symbol's address");
    read_stops(set, list);
    read_history(set, list, var_count);
    read_implicit(set, list, var_count);
    SEXP from = option_element(list, "continue_from");
    set.continuation = from != R_NilValue;
    return set.continuation ? check_continuation(from, var_count) : nullptr;
}

void settings_choose(solver_run *run) {
    run_settings &set = run->settings;
    // The classic pair of the five settings keeps the ring and locates its
    // switches by re-stepping; every run started by dde(), and every other
    // method, keeps each step's extension and locates on it, lands a step
    // one rounding short of a time where the model may jump, and (when
    // started by dde()) detects its constant lags.
    const bool steps = set.extended || set.method_code != classic_method_code;
    set.past_kind = steps ? PAST_STEPS : PAST_RING;
    set.locate_on_extension = steps;
    set.land_short = steps;
    set.watch_lags = set.extended;
    set.bounded_scale = steps;
}

SEXP option_element(SEXP list, const char *name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t i = 0; i < XLENGTH(list); i++)
        if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}
