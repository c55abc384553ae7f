// Output: the output table of a run (setupglobaldata, output,
// freeglobaldata), the log of the latest run (steps, evaluations, switches,
// events, the kind of every row) and the rows kept from a run that failed.
#include "morvenal.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

struct run_record data = {0, 0, 0, 1, 0, 0.0, 0.0, 0.0, 0.0, 0,
                          nullptr, nullptr, 0, 0, 0.0, nullptr, 0};
struct run_stats last_run = {};
int next_row_kind = ROW_REQUESTED;
SEXP column_names_of_run = nullptr;

}  // extern "C"

// ---------------------------------------------------------------------------
// The output table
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

    // A run started by dde() knows how many rows to expect, and a table of
    // very many columns should not begin with a thousand rows of each.
    data.row_capacity = 1000;
    if (options.extended && out_time_count + 16 < 1000)
        data.row_capacity = out_time_count + 16;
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
    // Receives the derivative of an extras row, which is not used.
    double *discard = workspace_fit(WS_OUTPUT, (size_t)(n > 0 ? n : 1), n);

    int r = data.row_count;
    data.columns[0][r] = t;
    for (int i = 0; i < n; i++) data.columns[1 + i][r] = state[i];
    if (data.extra_count > 0) {
        grad(discard, state, nullptr, t);
        for (int j = 0; j < data.extra_count; j++)
            data.columns[n + 1 + j][r] = data.extra_values[j];
    }
    record_row_kind(next_row_kind);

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
// The log of the latest run
// ---------------------------------------------------------------------------

namespace {

// Grows a pair of parallel arrays of a log to hold one more entry.
template <class T>
void log_reserve(T **a, int *capacity, int count) {
    if (count < *capacity) return;
    if (*capacity > INT_MAX / 4) Rf_error("memory (re)allocation failed");
    int grown_capacity = *capacity > 0 ? 2 * *capacity : 64;
    T *grown = (T *)realloc(*a, (size_t)grown_capacity * sizeof(T));
    if (grown == nullptr) Rf_error("memory (re)allocation failed");
    *a = grown;
    *capacity = grown_capacity;
}

}  // namespace

extern "C" void reset_run_stats(void) {
    last_run.grad_calls = 0;
    last_run.switch_calls = 0;
    last_run.map_calls = 0;
    last_run.event_calls = 0;
    last_run.accepted = 0;
    last_run.rejected = 0;
    last_run.untested = 0;
    last_run.untested_from = 0;
    last_run.switch_events = 0;
    last_run.event_count = 0;
    last_run.t_reached = NA_REAL;
    next_row_kind = ROW_REQUESTED;
}

extern "C" void record_switch_event(double t, int switch_index) {
    int cap = last_run.switch_capacity;
    log_reserve(&last_run.switch_times, &cap, last_run.switch_events);
    int cap2 = last_run.switch_capacity;
    log_reserve(&last_run.switch_ids, &cap2, last_run.switch_events);
    last_run.switch_capacity = cap < cap2 ? cap : cap2;
    last_run.switch_times[last_run.switch_events] = t;
    last_run.switch_ids[last_run.switch_events] = switch_index + 1;
    last_run.switch_events++;
}

extern "C" void record_event(double t) {
    log_reserve(&last_run.event_times, &last_run.event_capacity,
                last_run.event_count);
    last_run.event_times[last_run.event_count++] = t;
}

extern "C" void record_row_kind(int kind) {
    log_reserve(&last_run.row_kinds, &last_run.row_kind_capacity,
                data.row_count);
    last_run.row_kinds[data.row_count] = kind;
}

extern "C" SEXP named_list(int n, const char **names) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

extern "C" SEXP doubles_vector(const double *x, int n) {
    SEXP out = Rf_allocVector(REALSXP, n);
    if (n > 0) memcpy(REAL(out), x, (size_t)n * sizeof(double));
    return out;
}

namespace {

SEXP doubles(const double *x, int n) { return doubles_vector(x, n); }

SEXP ints(const int *x, int n) {
    SEXP out = Rf_allocVector(INTSXP, n);
    if (n > 0) memcpy(INTEGER(out), x, (size_t)n * sizeof(int));
    return out;
}

// The kept rows of the latest abandoned run started by dde().
struct kept_rows {
    double **columns;
    int ncol, row_count;
    int *row_kinds;
};
kept_rows kept = {nullptr, 0, 0, nullptr};

}  // namespace

// R entry: the diagnostics of the latest run.
extern "C" SEXP morvenal_last_run(void) {
    const char *names[] = {"accepted",        "rejected",
                           "gradient_evaluations", "switch_evaluations",
                           "map_evaluations", "switch_times",
                           "switch_numbers",  "dt",
                           "event_evaluations", "event_times",
                           "untested",        "untested_from",
                           "row_kinds",       "t_reached",
                           "serial",          "failed_in",
                           "failed_at"};
    const int n = (int)(sizeof names / sizeof names[0]);
    SEXP out = PROTECT(named_list(n, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(last_run.accepted));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(last_run.rejected));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(last_run.grad_calls));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(last_run.switch_calls));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(last_run.map_calls));
    SET_VECTOR_ELT(out, 5, doubles(last_run.switch_times, last_run.switch_events));
    SET_VECTOR_ELT(out, 6, ints(last_run.switch_ids, last_run.switch_events));
    SET_VECTOR_ELT(out, 7, Rf_ScalarReal(data.dt));
    SET_VECTOR_ELT(out, 8, Rf_ScalarReal(last_run.event_calls));
    SET_VECTOR_ELT(out, 9, doubles(last_run.event_times, last_run.event_count));
    SET_VECTOR_ELT(out, 10, Rf_ScalarInteger(last_run.untested));
    SET_VECTOR_ELT(out, 11, Rf_ScalarReal(last_run.untested_from));
    // The kinds of the rows of the table just returned (or kept).
    int rows = kept.columns != nullptr ? kept.row_count : data.row_count;
    const int *kinds = kept.columns != nullptr ? kept.row_kinds : last_run.row_kinds;
    SET_VECTOR_ELT(out, 12, ints(kinds, kinds == nullptr ? 0 : rows));
    SET_VECTOR_ELT(out, 13, Rf_ScalarReal(last_run.t_reached));
    SET_VECTOR_ELT(out, 14, Rf_ScalarReal(last_run.serial));
    if (last_run.failed_in != nullptr)
        SET_VECTOR_ELT(out, 15, Rf_mkString(last_run.failed_in));
    SET_VECTOR_ELT(out, 16, Rf_ScalarReal(last_run.failed_at));
    UNPROTECT(1);
    return out;
}

// R entry: the exported counters and flags, for tests and diagnostics.
extern "C" SEXP morvenal_state(void) {
    const char *names[] = {"accepted", "rejected", "the_test_phase",
                           "run_in_progress", "table_present", "dt",
                           "hbsize", "t_now", "serial", "continuable"};
    const int n = (int)(sizeof names / sizeof names[0]);
    SEXP out = PROTECT(named_list(n, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(accepted));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(rejected));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(the_test_phase));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(run_in_progress));
    SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(data.columns != nullptr));
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(data.dt));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(data.hbsize));
    SET_VECTOR_ELT(out, 7, Rf_ScalarReal(data.t_now));
    SET_VECTOR_ELT(out, 8, Rf_ScalarReal(last_run.serial));
    SET_VECTOR_ELT(out, 9, Rf_ScalarLogical(last_run.continuable));
    UNPROTECT(1);
    return out;
}

// ---------------------------------------------------------------------------
// Rows of a failed run
// ---------------------------------------------------------------------------

extern "C" void release_partial_table(void) {
    if (kept.columns != nullptr) {
        for (int c = 0; c < kept.ncol; c++) free(kept.columns[c]);
        free(kept.columns);
    }
    free(kept.row_kinds);
    kept = kept_rows{nullptr, 0, 0, nullptr};
}

extern "C" void keep_partial_table(void) {
    release_partial_table();
    if (data.columns == nullptr) return;
    // The table moves out of the run record, so that nothing takes the run
    // for one in progress.
    kept.columns = data.columns;
    kept.ncol = data.var_count + data.extra_count + 1;
    kept.row_count = data.row_count;
    kept.row_kinds = last_run.row_kinds;
    last_run.row_kinds = nullptr;
    last_run.row_kind_capacity = 0;
    data.columns = nullptr;
    if (data.extra_values != nullptr) {
        free(data.extra_values);
        data.extra_values = nullptr;
    }
}

// R entry: the rows kept from the latest failed run started by dde(), as a
// named list of columns (R NULL when there are none); they are released.
extern "C" SEXP morvenal_take_partial(void) {
    if (kept.columns == nullptr || column_names_of_run == nullptr ||
        column_names_of_run == R_NilValue ||
        LENGTH(column_names_of_run) != kept.ncol) {
        release_partial_table();
        return R_NilValue;
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, kept.ncol + 1));
    for (int c = 0; c < kept.ncol; c++)
        SET_VECTOR_ELT(out, c, doubles(kept.columns[c], kept.row_count));
    SET_VECTOR_ELT(out, kept.ncol, ints(kept.row_kinds, kept.row_count));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, kept.ncol + 1));
    for (int c = 0; c < kept.ncol; c++)
        SET_STRING_ELT(nm, c, STRING_ELT(column_names_of_run, c));
    SET_STRING_ELT(nm, kept.ncol, Rf_mkChar(".row_kind"));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    release_partial_table();
    UNPROTECT(2);
    return out;
}

extern "C" const char *time_text(double t, char *buffer, size_t size) {
    if (size == 0) return buffer;
    // The shortest form (up to 17 digits) that reads back as t.
    for (int digits = 6; digits <= 17; digits++) {
        snprintf(buffer, size, "%.*g", digits, t);
        if (strtod(buffer, nullptr) == t) break;
    }
    return buffer;
}
