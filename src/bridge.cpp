// Model bridge: the calls of gradFunc, switchFunc and mapFunc. The run-time
// callbacks copy the R result into the solver's arrays; the probes check the
// results once at the start time and learn the problem's sizes.
//
// Every R object made here is protected as soon as it exists and all are
// unprotected together just before the function returns.
#include "morvenal.h"

#include <cstring>

extern "C" SEXP lang5(SEXP f, SEXP a, SEXP b, SEXP c, SEXP d) {
    PROTECT(f);
    SEXP call = Rf_lcons(f, Rf_list4(a, b, c, d));
    UNPROTECT(1);
    return call;
}

namespace {

// yinit's names, found by one walk over its attributes: what
// Rf_getAttrib(yinit, R_NamesSymbol) returns (and, like it, marked not
// mutable), without its general set-up on every model call. An array with
// dimensions takes its names from its dimnames, so that case, and anything
// other than a plain numeric vector, is left to Rf_getAttrib.
SEXP yinit_names() {
    SEXP yinit = r_stuff.yinit;
    int type = TYPEOF(yinit);
    if (type != REALSXP && type != INTSXP && type != LGLSXP)
        return Rf_getAttrib(yinit, R_NamesSymbol);
    SEXP names = R_NilValue;
    for (SEXP a = ATTRIB(yinit); a != R_NilValue; a = CDR(a)) {
        if (TAG(a) == R_DimSymbol) return Rf_getAttrib(yinit, R_NamesSymbol);
        if (TAG(a) == R_NamesSymbol && names == R_NilValue) names = CAR(a);
    }
    if (names != R_NilValue) MARK_NOT_MUTABLE(names);
    return names;
}

// Names for the state argument of gradFunc: yinit's own names vector when it
// has the run's length, else a new vector of its first var_count names.
// The result is protected (one slot) by the caller.
SEXP state_names(int var_count) {
    SEXP names = yinit_names();
    if (names == R_NilValue || LENGTH(names) == var_count) return names;
    PROTECT(names);
    int n = LENGTH(names) < var_count ? LENGTH(names) : var_count;
    SEXP first = PROTECT(Rf_allocVector(STRSXP, var_count));
    for (int i = 0; i < n; i++) SET_STRING_ELT(first, i, STRING_ELT(names, i));
    UNPROTECT(2);
    return first;
}

inline bool self_evaluating(SEXP x) {
    switch (TYPEOF(x)) {
    case SYMSXP:
    case LANGSXP:
    case PROMSXP:
    case BCODESXP:
    case DOTSXP:
        return false;
    default:
        return true;
    }
}

// Builds f(t, y[, n][, parms]) and evaluates it in r_stuff.env. The result
// and every argument are left protected; *nprot tells how many slots.
SEXP eval_model(SEXP f, double t, const double *state, int var_count,
                bool with_names, bool with_number, double number,
                int *nprot) {
    int np = 0;
    SEXP tv = PROTECT(Rf_ScalarReal(t));
    np++;
    SEXP y = PROTECT(Rf_allocVector(REALSXP, var_count));
    np++;
    if (var_count > 0)
        memcpy(REAL(y), state, (size_t)var_count * sizeof(double));
    if (with_names) {
        SEXP names = PROTECT(state_names(var_count));
        np++;
        if (TYPEOF(names) == STRSXP) {
            // y is new and has no attributes, and names holds var_count
            // strings: install the names attribute directly, as
            // Rf_setAttrib ends up doing after checks that names passes.
            SEXP cell = Rf_cons(names, R_NilValue);
            SET_TAG(cell, R_NamesSymbol);
            SET_ATTRIB(y, cell);
        } else if (names != R_NilValue) {
            Rf_setAttrib(y, R_NamesSymbol, names);
        }
    }
    // parms travels as a value: an object that evaluation would not leave
    // as it is (a symbol, a call, a promise, byte code) goes in quoted.
    SEXP parms = r_stuff.parms;
    if (r_stuff.use_parms && !self_evaluating(parms)) {
        parms = PROTECT(Rf_lang2(R_QuoteSymbol, parms));
        np++;
    }
    SEXP call;
    if (with_number) {
        SEXP nv = PROTECT(Rf_ScalarReal(number));
        np++;
        call = r_stuff.use_parms ? lang5(f, tv, y, nv, parms)
                                 : Rf_lang4(f, tv, y, nv);
    } else {
        call = r_stuff.use_parms ? Rf_lang4(f, tv, y, parms)
                                 : Rf_lang3(f, tv, y);
    }
    PROTECT(call);
    np++;
    SEXP result = PROTECT(Rf_eval(call, r_stuff.env));
    np++;
    *nprot = np;
    return result;
}

[[noreturn]] void not_vector_or_list(SEXP x) {
    Rf_error("func return error: should return numeric vector or list. "
             "(got type \"%i\")\n", TYPEOF(x));
}

// Checks a list result of gradFunc as the probe does (length, first element
// type and length, second element type); returns the second element or
// R_NilValue when there is none.
SEXP checked_list_result(SEXP result, int var_count) {
    int len = LENGTH(result);
    if (len != 1 && len != 2)
        Rf_error("func return error: returned list should have length one "
                 "or two\n");
    SEXP first = VECTOR_ELT(result, 0);
    if (!Rf_isReal(first))
        Rf_error("func return error: first element of list should be "
                 "numeric. (got type \"%i\")\n", TYPEOF(first));
    SEXP second = len == 2 ? VECTOR_ELT(result, 1) : R_NilValue;
    if (!Rf_isReal(second) && !Rf_isNull(second))
        Rf_error("func return error: second element of list should be "
                 "numeric or NULL. (got type \"%i\")\n", TYPEOF(second));
    if (LENGTH(first) != var_count)
        Rf_error("func return error: length of first element vector (%i) "
                 "does not match that of initial y values (%i)\n",
                 LENGTH(first), var_count);
    return second;
}

void check_vector_length(SEXP result, int var_count) {
    if (LENGTH(result) != var_count)
        Rf_error("func return error: length of vector (%i) does not match "
                 "that of initial y values (%i)\n", LENGTH(result), var_count);
}

void check_map_result(SEXP result, int var_count) {
    if (!Rf_isReal(result))
        Rf_error("mapFunc return error: should return numeric vector. (got "
                 "type \"%i\")\n", TYPEOF(result));
    if (LENGTH(result) != var_count)
        Rf_error("mapFunc return error: should return vector of length %i \n",
                 var_count);
}

}  // namespace

// ---------------------------------------------------------------------------
// Run-time callbacks
// ---------------------------------------------------------------------------

extern "C" void grad(double *derivative, double *state, void *coeffs,
                     double t) {
    (void)coeffs;
    // Set before gradFunc runs: the lag accessors measure against it.
    data.t_now = t;
    last_run.grad_calls += 1;
    int n = data.var_count;
    int nprot;
    SEXP result = eval_model(r_stuff.gradFunc, t, state, n, true, false, 0,
                             &nprot);
    // The shape may not differ from the one the probe established; a result
    // that does is refused rather than read past its end.
    if (r_stuff.list_result) {
        if (TYPEOF(result) != VECSXP)
            Rf_error("func return error: should return a list, as it did at "
                     "the start time. (got type \"%i\")\n", TYPEOF(result));
        SEXP second = checked_list_result(result, n);
        if (n > 0)
            memcpy(derivative, REAL(VECTOR_ELT(result, 0)),
                   (size_t)n * sizeof(double));
        int extras = data.extra_count;
        if (extras > 0) {
            if (!Rf_isReal(second) || LENGTH(second) != extras)
                Rf_error("func return error: length of second element vector "
                         "(%i) does not match the number of extra values "
                         "(%i)\n", Rf_length(second), extras);
            memcpy(data.extra_values, REAL(second),
                   (size_t)extras * sizeof(double));
        }
    } else {
        if (!Rf_isReal(result)) {
            if (TYPEOF(result) == VECSXP)
                Rf_error("func return error: should return a numeric vector, "
                         "as it did at the start time. (got type \"%i\")\n",
                         TYPEOF(result));
            not_vector_or_list(result);
        }
        check_vector_length(result, n);
        if (n > 0)
            memcpy(derivative, REAL(result), (size_t)n * sizeof(double));
    }
    UNPROTECT(nprot);
}

extern "C" void switchfunctions(double *switch_values, double *state,
                                void *coeffs, double t) {
    (void)coeffs;
    if (r_stuff.switchFunc == R_NilValue) return;
    last_run.switch_calls += 1;
    int nprot;
    SEXP result = eval_model(r_stuff.switchFunc, t, state, data.var_count,
                             false, false, 0, &nprot);
    if (!Rf_isReal(result)) not_vector_or_list(result);
    int k = data.switch_count;
    if (LENGTH(result) != k)
        Rf_error("switchFunc return error: length of vector (%i) does not "
                 "match the number of switches (%i)\n", LENGTH(result), k);
    if (k > 0) memcpy(switch_values, REAL(result), (size_t)k * sizeof(double));
    UNPROTECT(nprot);
}

extern "C" void map(double *state, void *coeffs, double t, int switch_index) {
    (void)coeffs;
    if (r_stuff.mapFunc == R_NilValue) return;
    last_run.map_calls += 1;
    int n = data.var_count;
    int nprot;
    SEXP result = eval_model(r_stuff.mapFunc, t, state, n, false, true,
                             (double)switch_index + 1.0, &nprot);
    check_map_result(result, n);
    if (n > 0) memcpy(state, REAL(result), (size_t)n * sizeof(double));
    UNPROTECT(nprot);
}

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------

extern "C" int testFunc(int var_count, double *state, double t,
                        SEXP *extra_names, PROTECT_INDEX names_index) {
    data.t_now = t;
    last_run.grad_calls += 1;
    int nprot;
    SEXP result = eval_model(r_stuff.gradFunc, t, state, var_count, true,
                             false, 0, &nprot);
    if (Rf_isReal(result)) {
        r_stuff.list_result = 0;
        check_vector_length(result, var_count);
        UNPROTECT(nprot);
        return 0;
    }
    if (TYPEOF(result) != VECSXP) not_vector_or_list(result);
    r_stuff.list_result = 1;
    SEXP second = checked_list_result(result, var_count);
    if (second == R_NilValue) {
        UNPROTECT(nprot);
        return 0;
    }
    *extra_names = Rf_getAttrib(second, R_NamesSymbol);
    R_Reprotect(*extra_names, names_index);
    int extras = LENGTH(second);
    UNPROTECT(nprot);
    return extras;
}

extern "C" int testSwitchFunc(int var_count, double *state, double t) {
    if (r_stuff.switchFunc == R_NilValue) return 0;
    last_run.switch_calls += 1;
    int nprot;
    SEXP result = eval_model(r_stuff.switchFunc, t, state, var_count, false,
                             false, 0, &nprot);
    if (!Rf_isReal(result)) not_vector_or_list(result);
    int k = LENGTH(result);
    UNPROTECT(nprot);
    return k;
}

extern "C" int testMapFunc(int var_count, double *state, double t,
                           int switch_number) {
    if (r_stuff.mapFunc == R_NilValue)
        Rf_error("mapFunc is missing, but switchFunc was supplied. both must "
                 "be defined, or both null");
    last_run.map_calls += 1;
    int nprot;
    SEXP result = eval_model(r_stuff.mapFunc, t, state, var_count, false, true,
                             (double)switch_number, &nprot);
    check_map_result(result, var_count);
    int len = LENGTH(result);
    UNPROTECT(nprot);
    return len;
}
