// What R reads of a run after its call: its diagnostics (for the result
// dde() makes, and the raw record the tests and failures read), the rows
// a failed run kept, and the published counters and flags.
#include "run.h"
#include "entries.h"
#include "bridge.h"
#include "handle.h"
#include "host.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

SEXP ints(const int *x, int n) {
    SEXP out = Rf_allocVector(INTSXP, n);
    if (n > 0) memcpy(INTEGER(out), x, (size_t)n * sizeof(int));
    return out;
}

}  // namespace

namespace {

// What R reads of a run after its call: its counts and times, where it
// failed, the lags it found.
SEXP run_info(const solver_run *run) {
    const char *names[] = {"accepted",        "rejected",
                           "gradient_evaluations", "switch_evaluations",
                           "map_evaluations", "switch_times",
                           "switch_numbers",  "dt",
                           "event_evaluations", "event_times",
                           "untested",        "untested_from",
                           "row_kinds",       "t_reached",
                           "failed_in",       "failed_at",
                           "lags",            "first_step"};
    const int n = (int)(sizeof names / sizeof names[0]);
    run_log none = {};
    none.t_reached = NA_REAL;
    const run_log &log = run != nullptr ? run->log : none;
    SEXP out = PROTECT(named_list(n, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(log.accepted));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(log.rejected));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(log.grad_calls));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(log.switch_calls));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(log.map_calls));
    SET_VECTOR_ELT(out, 5, doubles_vector(log.switch_times, log.switch_events));
    SET_VECTOR_ELT(out, 6, ints(log.switch_ids, log.switch_events));
    SET_VECTOR_ELT(out, 7, Rf_ScalarReal(run != nullptr ? run->rec->dt : data.dt));
    SET_VECTOR_ELT(out, 8, Rf_ScalarReal(log.event_calls));
    SET_VECTOR_ELT(out, 9, doubles_vector(log.event_times, log.event_count));
    SET_VECTOR_ELT(out, 10, Rf_ScalarInteger(log.untested));
    SET_VECTOR_ELT(out, 11, Rf_ScalarReal(log.untested_from));
    // The kinds of the rows of the table just returned (or kept).
    const bool kept = run != nullptr && run->kept.columns != nullptr;
    int rows = kept ? run->kept.row_count
                    : (run != nullptr ? run->rec->row_count : 0);
    const int *kinds = kept ? run->kept.row_kinds : log.row_kinds;
    SET_VECTOR_ELT(out, 12, ints(kinds, kinds == nullptr ? 0 : rows));
    SET_VECTOR_ELT(out, 13, Rf_ScalarReal(log.t_reached));
    if (run != nullptr && run->failure.failed_in != nullptr)
        SET_VECTOR_ELT(out, 14, Rf_mkString(run->failure.failed_in));
    SET_VECTOR_ELT(out, 15,
                   Rf_ScalarReal(run != nullptr ? run->failure.failed_at : 0));
    // The constant lags the run found or was given, in the order known.
    SET_VECTOR_ELT(out, 16, doubles_vector(run != nullptr ? run->breaks.lags
                                                          : nullptr,
                                           run != nullptr ? run->breaks.lag_count
                                                          : 0));
    SET_VECTOR_ELT(out, 17, Rf_ScalarReal(log.first_step));
    UNPROTECT(1);
    return out;
}

}  // namespace

// R entry: the same of the latest run of the classic entry points.
extern "C" SEXP morvenal_last_run(void) {
    return run_info(classic_latest_run());
}

// R entry: the same of a handle's run.
extern "C" SEXP morvenal_run_info(SEXP handle) {
    return run_info(handle_run(handle));
}

// R entry: the diagnostics of a handle's run as dde() returns them, in one
// list: its own counts and times, and what R passes of the run's settings
// and shape (rows and variables of the result; the row kinds when R took
// them with the kept rows).
namespace {

// A double vector with names.
SEXP named_doubles(const double *x, int n, const char *const *names) {
    SEXP v = PROTECT(doubles_vector(x, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    Rf_setAttrib(v, R_NamesSymbol, nm);
    UNPROTECT(2);
    return v;
}

// The names of the switches that fired, in order (NULL without names).
SEXP fired_switch_names(const solver_run *run, const run_log &log) {
    SEXP names = run != nullptr ? run->switch_names : R_NilValue;
    if (names == R_NilValue || log.switch_events == 0) return R_NilValue;
    SEXP picked = PROTECT(Rf_allocVector(STRSXP, log.switch_events));
    for (int e = 0; e < log.switch_events; e++) {
        int k = log.switch_ids[e] - 1;
        SET_STRING_ELT(picked, e,
                       k < LENGTH(names) ? STRING_ELT(names, k) : NA_STRING);
    }
    UNPROTECT(1);
    return picked;
}

// The kinds of the result's rows: those R took with kept rows, or the
// log's when they match the table (NULL when they do not).
SEXP rows_kinds(const solver_run *run, const run_log &log, int nrows,
                SEXP row_kinds) {
    if (row_kinds != R_NilValue)
        return LENGTH(row_kinds) == nrows ? row_kinds : R_NilValue;
    if (log.row_kinds != nullptr && run != nullptr &&
        nrows == run->rec->row_count)
        return ints(log.row_kinds, nrows);
    return nrows == 0 ? Rf_allocVector(INTSXP, 0) : R_NilValue;
}

// Which method took which steps in a run of method = "auto": the steps of
// each, and when the run changed to which.
SEXP auto_record(const solver_run *run) {
    const stiffness_watch &w = run->watch;
    const char *auto_names[] = {"steps", "switch_times", "switch_to"};
    const char *methods[] = {method_of(auto_explicit_code)->name,
                             method_of(run->settings.auto_implicit)->name};
    SEXP a = PROTECT(named_list(3, auto_names));
    SET_VECTOR_ELT(a, 0, named_doubles(w.steps, 2, methods));
    SET_VECTOR_ELT(a, 1, doubles_vector(w.switch_times, w.switch_count));
    SEXP to = Rf_allocVector(STRSXP, w.switch_count);
    SET_VECTOR_ELT(a, 2, to);
    for (int e = 0; e < w.switch_count; e++)
        SET_STRING_ELT(to, e, Rf_mkChar(method_of(w.switch_to[e])->name));
    UNPROTECT(1);
    return a;
}

}  // namespace

extern "C" SEXP morvenal_diagnostics(SEXP handle, SEXP rows, SEXP nvar,
                                     SEXP nextra, SEXP method, SEXP tol,
                                     SEXP atol, SEXP hbsize, SEXP row_kinds) {
    const char *names[] = {"accepted",   "rejected",      "evaluations",
                           "switch_times", "switch_numbers", "switch_names",
                           "event_times", "lags",          "untested",
                           "last_dt",    "t_reached",     "nvar",
                           "nextra",     "row_kind",      "method",
                           "tol",        "atol",          "dt",
                           "hbsize",     "stiff_from",    "implicit",
                           "auto"};
    const int count = (int)(sizeof names / sizeof names[0]);
    const solver_run *run = handle_run(handle);
    run_log none = {};
    none.t_reached = NA_REAL;
    const run_log &log = run != nullptr ? run->log : none;
    SEXP out = PROTECT(named_list(count, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(log.accepted));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(log.rejected));
    const char *evaluation_names[] = {"func", "switchfunc", "mapfunc", "events"};
    const double evaluations[4] = {log.grad_calls, log.switch_calls,
                                   log.map_calls, log.event_calls};
    SET_VECTOR_ELT(out, 2, named_doubles(evaluations, 4, evaluation_names));
    SET_VECTOR_ELT(out, 3, doubles_vector(log.switch_times, log.switch_events));
    SET_VECTOR_ELT(out, 4, ints(log.switch_ids, log.switch_events));
    SET_VECTOR_ELT(out, 5, fired_switch_names(run, log));
    SET_VECTOR_ELT(out, 6, doubles_vector(log.event_times, log.event_count));
    SET_VECTOR_ELT(out, 7, doubles_vector(run != nullptr ? run->breaks.lags
                                                         : nullptr,
                                          run != nullptr ? run->breaks.lag_count
                                                         : 0));
    SET_VECTOR_ELT(out, 8, Rf_ScalarInteger(log.untested));
    SET_VECTOR_ELT(out, 9, Rf_ScalarReal(run != nullptr ? run->rec->dt : NA_REAL));
    SET_VECTOR_ELT(out, 10, Rf_ScalarReal(log.t_reached));
    SET_VECTOR_ELT(out, 11, Rf_ScalarInteger(Rf_asInteger(nvar)));
    SET_VECTOR_ELT(out, 12, Rf_ScalarInteger(Rf_asInteger(nextra)));
    SET_VECTOR_ELT(out, 13, rows_kinds(run, log, Rf_asInteger(rows), row_kinds));
    SET_VECTOR_ELT(out, 14, method);
    SET_VECTOR_ELT(out, 15, tol);
    SET_VECTOR_ELT(out, 16, atol);
    SET_VECTOR_ELT(out, 17, Rf_ScalarReal(log.first_step));
    SET_VECTOR_ELT(out, 18, hbsize);
    SET_VECTOR_ELT(out, 19, Rf_ScalarReal(run != nullptr &&
                                                  !std::isnan(run->watch.stiff_from)
                                              ? run->watch.stiff_from
                                              : NA_REAL));
    if (run != nullptr && run->implicit.used) {
        // The implicit method's linear algebra.
        const char *work_names[] = {"jacobians", "factorisations", "solves"};
        const double work[3] = {run->implicit.jacobians,
                                run->implicit.factorisations,
                                run->implicit.solves};
        SET_VECTOR_ELT(out, 20, named_doubles(work, 3, work_names));
    }
    if (run != nullptr && run->settings.automatic)
        SET_VECTOR_ELT(out, 21, auto_record(run));
    UNPROTECT(1);
    return out;
}

// R entry: the exported counters and flags, for tests and diagnostics.
extern "C" SEXP morvenal_state(void) {
    const char *names[] = {"accepted", "rejected", "the_test_phase",
                           "run_in_progress", "table_present", "dt",
                           "hbsize", "t_now", "continuable"};
    const int n = (int)(sizeof names / sizeof names[0]);
    const solver_run *latest = classic_latest_run();
    SEXP out = PROTECT(named_list(n, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(accepted));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(rejected));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(the_test_phase));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(running_run() != nullptr));
    SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(data.columns != nullptr));
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(data.dt));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(data.hbsize));
    SET_VECTOR_ELT(out, 7, Rf_ScalarReal(data.t_now));
    SET_VECTOR_ELT(out, 8,
                   Rf_ScalarLogical(latest != nullptr && latest->continuable));
    UNPROTECT(1);
    return out;
}

// R entry: the rows kept from a handle's failed run, as a named list of
// columns (R NULL when there are none); they are released.
extern "C" SEXP morvenal_take_partial(SEXP handle) {
    solver_run *run = handle_run(handle);
    if (run == nullptr) return R_NilValue;
    kept_rows &kept = run->kept;
    SEXP names = run->column_names;
    if (kept.columns == nullptr || names == R_NilValue ||
        LENGTH(names) != kept.ncol) {
        release_kept_rows(&kept);
        return R_NilValue;
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, kept.ncol + 1));
    for (int c = 0; c < kept.ncol; c++)
        SET_VECTOR_ELT(out, c, doubles_vector(kept.columns[c], kept.row_count));
    SET_VECTOR_ELT(out, kept.ncol, ints(kept.row_kinds, kept.row_count));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, kept.ncol + 1));
    for (int c = 0; c < kept.ncol; c++)
        SET_STRING_ELT(nm, c, STRING_ELT(names, c));
    SET_STRING_ELT(nm, kept.ncol, Rf_mkChar(".row_kind"));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    release_kept_rows(&kept);
    UNPROTECT(2);
    return out;
}
