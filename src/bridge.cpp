// Model bridge: the calls of gradFunc, switchFunc, mapFunc and the event
// function. The run-time callbacks copy the R result into the solver's
// arrays after checking its shape and that its values are finite; the probes
// check the results once at the start time and learn the problem's sizes.
//
// Two dialects of messages: runs of the five classic settings raise the
// fixed texts of the compiled entry; runs started by dde() name the
// function at fault by its dde() argument, the time and what to do.
//
// Every R object made here is protected as soon as it exists and all are
// unprotected together just before the function returns.
#include "morvenal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" SEXP lang5(SEXP f, SEXP a, SEXP b, SEXP c, SEXP d) {
    PROTECT(f);
    SEXP call = Rf_lcons(f, Rf_list4(a, b, c, d));
    UNPROTECT(1);
    return call;
}

// Names of the switch values, from the probe (preserved), or R_NilValue.
MORVENAL_HIDDEN SEXP switch_names_of_run = nullptr;
MORVENAL_HIDDEN const char *evaluating_name = nullptr;
MORVENAL_HIDDEN double evaluating_t = 0;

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

// Names for the state argument: yinit's own names vector when it has the
// run's length, else a new vector of its first var_count names. The result
// is protected (one slot) by the caller.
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
                int *nprot, bool with_parms = true) {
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
    const bool use_parms = with_parms && r_stuff.use_parms;
    if (use_parms && !self_evaluating(parms)) {
        parms = PROTECT(Rf_lang2(R_QuoteSymbol, parms));
        np++;
    }
    SEXP call;
    if (with_number) {
        SEXP nv = PROTECT(Rf_ScalarReal(number));
        np++;
        call = use_parms ? lang5(f, tv, y, nv, parms)
                         : Rf_lang4(f, tv, y, nv);
    } else {
        call = use_parms ? Rf_lang4(f, tv, y, parms) : Rf_lang3(f, tv, y);
    }
    PROTECT(call);
    np++;
    // Lag requests made from inside the call at the current time answer
    // with the state being evaluated.
    eval_state_set(state, nullptr);
    data.t_now = t;
    evaluating_name = f == r_stuff.gradFunc     ? "func"
                      : f == r_stuff.switchFunc ? "switchfunc"
                      : f == r_stuff.mapFunc    ? "mapfunc"
                                                : "the event function";
    evaluating_t = t;
    SEXP result = PROTECT(Rf_eval(call, r_stuff.env));
    np++;
    evaluating_name = nullptr;
    eval_state_set(nullptr, nullptr);
    *nprot = np;
    return result;
}

// --- the call of gradFunc, made once per run ------------------------------

// gradFunc is called many thousand times per run with the same shape of
// arguments: the call f(t, y[, parms]) is built once, and its time and state
// vectors are filled in place for each evaluation. A vector that the model
// kept a reference to (it is shared after the call) is replaced by a fresh
// one, so what the model kept never changes under it.
struct grad_call {
    SEXP call;     // preserved while cached
    SEXP f, parms, env, names;
    int n, use_parms;
};
grad_call cached = {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};

SEXP fresh_state_vector(int n, SEXP names) {
    SEXP y = PROTECT(Rf_allocVector(REALSXP, n));
    if (TYPEOF(names) == STRSXP) {
        SEXP cell = Rf_cons(names, R_NilValue);
        SET_TAG(cell, R_NamesSymbol);
        SET_ATTRIB(y, cell);
    }
    UNPROTECT(1);
    return y;
}

// The cached call for gradFunc with n variables, (re)built when anything it
// depends on differs. Returns the call with its time and state filled.
SEXP grad_call_for(double t, const double *state, int n) {
    SEXP names = state_names(n);
    if (cached.call == nullptr || cached.f != r_stuff.gradFunc ||
        cached.parms != r_stuff.parms || cached.env != r_stuff.env ||
        cached.n != n || cached.use_parms != r_stuff.use_parms ||
        cached.names != names) {
        if (cached.call != nullptr) R_ReleaseObject(cached.call);
        cached.call = nullptr;
        PROTECT(names);
        SEXP tv = PROTECT(Rf_ScalarReal(t));
        SEXP y = PROTECT(fresh_state_vector(n, names));
        SEXP parms = r_stuff.parms;
        if (r_stuff.use_parms && !self_evaluating(parms))
            parms = Rf_lang2(R_QuoteSymbol, parms);
        PROTECT(parms);
        SEXP call = r_stuff.use_parms ? Rf_lang4(r_stuff.gradFunc, tv, y, parms)
                                      : Rf_lang3(r_stuff.gradFunc, tv, y);
        R_PreserveObject(call);
        UNPROTECT(4);
        cached = grad_call{call, r_stuff.gradFunc, r_stuff.parms, r_stuff.env,
                           names, n, r_stuff.use_parms};
    }
    SEXP cell = CDR(cached.call);
    if (MAYBE_SHARED(CAR(cell))) SETCAR(cell, Rf_ScalarReal(t));
    REAL(CAR(cell))[0] = t;
    cell = CDR(cell);
    if (MAYBE_SHARED(CAR(cell)) || ATTRIB(CAR(cell)) !=
                                       (TYPEOF(names) == STRSXP ? ATTRIB(CAR(cell))
                                                                : R_NilValue))
        SETCAR(cell, fresh_state_vector(n, names));
    if (n > 0) memcpy(REAL(CAR(cell)), state, (size_t)n * sizeof(double));
    return cached.call;
}

// --- messages ---------------------------------------------------------------

const char *type_text(SEXP x) {
    switch (TYPEOF(x)) {
    case NILSXP: return "NULL";
    case LGLSXP: return "a logical vector";
    case INTSXP: return Rf_isFactor(x) ? "a factor" : "an integer vector";
    case REALSXP: return "a double vector";
    case CPLXSXP: return "a complex vector";
    case STRSXP: return "a character vector";
    case VECSXP: return "a list";
    case CLOSXP:
    case BUILTINSXP:
    case SPECIALSXP: return "a function";
    case ENVSXP: return "an environment";
    default: return Rf_type2char(TYPEOF(x));
    }
}

// The fix to suggest for a result that holds numbers of the wrong type.
const char *type_fix(SEXP x) {
    if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP)
        return ": return doubles (write 2 or 2.0, not 2L; or wrap the result "
               "in as.numeric())";
    return "";
}

// The name of variable i for messages: 'x' (variable 2), or variable 2.
const char *variable_text(int i, char *buffer, size_t size) {
    SEXP names = yinit_names();
    if (names != R_NilValue && i < LENGTH(names))
        snprintf(buffer, size, "variable %d (%s)", i + 1,
                 CHAR(STRING_ELT(names, i)));
    else
        snprintf(buffer, size, "variable %d", i + 1);
    return buffer;
}

[[noreturn]] void not_vector_or_list(SEXP x) {
    if (options.extended)
        Rf_error("func must return the derivative as a double vector, or a "
                 "list whose first element is that vector; it returned %s%s",
                 type_text(x), type_fix(x));
    Rf_error("func return error: should return numeric vector or list. "
             "(got type \"%i\")\n", TYPEOF(x));
}

// A value that is not finite ends the run: rows of NaN are no result.
void check_finite(const double *v, int count, const char *who,
                  const char *what, double t, bool variables) {
    // One pass that the compiler can vectorise: any NaN or infinity makes
    // the sum of v - v a NaN.
    double probe = 0;
    for (int i = 0; i < count; i++) probe += v[i] - v[i];
    if (probe == 0) return;
    for (int i = 0; i < count; i++) {
        if (std::isfinite(v[i])) continue;
        char name[256], when[32];
        if (variables)
            variable_text(i, name, sizeof name);
        else
            snprintf(name, sizeof name, "switch %d", i + 1);
        const char *value = ISNA(v[i]) ? "NA"
                            : ISNAN(v[i]) ? "NaN"
                            : v[i] > 0 ? "Inf" : "-Inf";
        char text[512];
        snprintf(text, sizeof text, "%s returned %s as %s of %s at t = %s",
                 who, value, what, name, time_text(t, when, sizeof when));
        if (attempt_in_progress()) {
            attempt_poison(text);
            return;
        }
        Rf_error("%s", text);
    }
}

// --- list results of gradFunc -------------------------------------------------

// In runs started by dde() a list result may carry several further
// elements after the derivative, as deSolve's models return them:
// list(dy, lag = l, b = c(u = 1, v = 2)). Their values are the extras, in
// order, named as unlist() would name them.
int extras_length(SEXP result, int from) {
    int total = 0;
    for (int e = from; e < LENGTH(result); e++)
        total += Rf_length(VECTOR_ELT(result, e));
    return total;
}

bool extra_element_ok(SEXP x) {
    return x == R_NilValue || TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP ||
           TYPEOF(x) == LGLSXP;
}

// Checks a list result of gradFunc as the probe does (length, first element
// type and length, extra elements' types); returns the second element or
// R_NilValue when there is none.
SEXP checked_list_result(SEXP result, int var_count) {
    int len = LENGTH(result);
    if (options.extended) {
        if (len < 1)
            Rf_error("func returned an empty list; the first element of the "
                     "list must be the derivative");
        SEXP first = VECTOR_ELT(result, 0);
        if (!Rf_isReal(first))
            Rf_error("func returned a list whose first element is %s; it "
                     "must be the derivative, a double vector%s",
                     type_text(first), type_fix(first));
        for (int e = 1; e < len; e++)
            if (!extra_element_ok(VECTOR_ELT(result, e)))
                Rf_error("func returned a list whose element %d is %s; the "
                         "elements after the derivative are extra values to "
                         "record and must be numbers",
                         e + 1, type_text(VECTOR_ELT(result, e)));
        if (LENGTH(first) != var_count)
            Rf_error("func returned a derivative of %d value%s for %d state "
                     "variable%s", LENGTH(first), LENGTH(first) == 1 ? "" : "s",
                     var_count, var_count == 1 ? "" : "s");
        return len >= 2 ? VECTOR_ELT(result, 1) : R_NilValue;
    }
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
    if (LENGTH(result) == var_count) return;
    if (options.extended)
        Rf_error("func returned %d value%s for %d state variable%s",
                 LENGTH(result), LENGTH(result) == 1 ? "" : "s", var_count,
                 var_count == 1 ? "" : "s");
    Rf_error("func return error: length of vector (%i) does not match "
             "that of initial y values (%i)\n", LENGTH(result), var_count);
}

void check_map_result(SEXP result, int var_count, const char *who) {
    if (options.extended) {
        if (!Rf_isReal(result))
            Rf_error("%s must return the new state as a double vector; it "
                     "returned %s%s", who, type_text(result), type_fix(result));
        if (LENGTH(result) != var_count)
            Rf_error("%s returned %d value%s for %d state variable%s", who,
                     LENGTH(result), LENGTH(result) == 1 ? "" : "s",
                     var_count, var_count == 1 ? "" : "s");
        return;
    }
    if (!Rf_isReal(result))
        Rf_error("mapFunc return error: should return numeric vector. (got "
                 "type \"%i\")\n", TYPEOF(result));
    if (LENGTH(result) != var_count)
        Rf_error("mapFunc return error: should return vector of length %i \n",
                 var_count);
}

// Copies the extras of a list result into data.extra_values.
void copy_extras(SEXP result, int extras) {
    if (!options.extended) {
        SEXP second = LENGTH(result) >= 2 ? VECTOR_ELT(result, 1) : R_NilValue;
        if (!Rf_isReal(second) || LENGTH(second) != extras)
            Rf_error("func return error: length of second element vector "
                     "(%i) does not match the number of extra values "
                     "(%i)\n", Rf_length(second), extras);
        memcpy(data.extra_values, REAL(second),
               (size_t)extras * sizeof(double));
        return;
    }
    int got = extras_length(result, 1);
    if (got != extras)
        Rf_error("func returned %d extra values where it returned %d at the "
                 "start; the shape of its result may not change", got, extras);
    int at = 0;
    for (int e = 1; e < LENGTH(result); e++) {
        SEXP x = VECTOR_ELT(result, e);
        int len = Rf_length(x);
        for (int j = 0; j < len; j++)
            data.extra_values[at++] =
                TYPEOF(x) == REALSXP
                    ? REAL(x)[j]
                    : (TYPEOF(x) == INTSXP
                           ? (INTEGER(x)[j] == NA_INTEGER ? NA_REAL
                                                          : INTEGER(x)[j])
                           : (LOGICAL(x)[j] == NA_LOGICAL ? NA_REAL
                                                          : LOGICAL(x)[j]));
    }
}

// Names of the extras of a list result, as unlist() gives them; NULL when
// none of the elements has a name.
SEXP extras_names(SEXP result) {
    SEXP outer = Rf_getAttrib(result, R_NamesSymbol);
    int total = extras_length(result, 1);
    bool any = false;
    for (int e = 1; e < LENGTH(result) && !any; e++)
        any = (outer != R_NilValue && CHAR(STRING_ELT(outer, e))[0] != 0) ||
              Rf_getAttrib(VECTOR_ELT(result, e), R_NamesSymbol) != R_NilValue;
    if (!any) return R_NilValue;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, total));
    int at = 0;
    char label[512];
    for (int e = 1; e < LENGTH(result); e++) {
        SEXP x = VECTOR_ELT(result, e);
        SEXP inner = Rf_getAttrib(x, R_NamesSymbol);
        const char *tag = outer != R_NilValue ? CHAR(STRING_ELT(outer, e)) : "";
        int len = Rf_length(x);
        for (int j = 0; j < len; j++) {
            const char *in = inner != R_NilValue ? CHAR(STRING_ELT(inner, j)) : "";
            if (tag[0] && in[0])
                snprintf(label, sizeof label, "%s.%s", tag, in);
            else if (tag[0] && len == 1)
                snprintf(label, sizeof label, "%s", tag);
            else if (tag[0])
                snprintf(label, sizeof label, "%s%d", tag, j + 1);
            else if (in[0])
                snprintf(label, sizeof label, "%s", in);
            else
                snprintf(label, sizeof label, "extra%d", at + 1);
            SET_STRING_ELT(names, at++, Rf_mkChar(label));
        }
    }
    UNPROTECT(1);
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Run-time callbacks
// ---------------------------------------------------------------------------

extern "C" void grad(double *derivative, double *state, void *coeffs,
                     double t) {
    (void)coeffs;
    int n = data.var_count;
    if (attempt_poisoned) {
        for (int i = 0; i < n; i++) derivative[i] = NAN;
        return;
    }
    last_run.grad_calls += 1;
    SEXP call = grad_call_for(t, state, n);
    eval_state_set(state, nullptr);
    data.t_now = t;
    evaluating_name = "func";
    evaluating_t = t;
    SEXP result = PROTECT(Rf_eval(call, r_stuff.env));
    evaluating_name = nullptr;
    eval_state_set(nullptr, nullptr);
    int nprot = 1;
    // The shape may not differ from the one the probe established; a result
    // that does is refused rather than read past its end.
    if (r_stuff.list_result) {
        if (TYPEOF(result) != VECSXP) {
            if (options.extended)
                Rf_error("func returned %s at t = %g, where it returned a list "
                         "at the start; the shape of its result may not "
                         "change", type_text(result), t);
            Rf_error("func return error: should return a list, as it did at "
                     "the start time. (got type \"%i\")\n", TYPEOF(result));
        }
        checked_list_result(result, n);
        if (n > 0)
            memcpy(derivative, REAL(VECTOR_ELT(result, 0)),
                   (size_t)n * sizeof(double));
        if (data.extra_count > 0) copy_extras(result, data.extra_count);
    } else {
        if (!Rf_isReal(result)) {
            if (TYPEOF(result) == VECSXP) {
                if (options.extended)
                    Rf_error("func returned a list at t = %g, where it "
                             "returned a vector at the start; the shape of its "
                             "result may not change", t);
                Rf_error("func return error: should return a numeric vector, "
                         "as it did at the start time. (got type \"%i\")\n",
                         TYPEOF(result));
            }
            not_vector_or_list(result);
        }
        check_vector_length(result, n);
        if (n > 0)
            memcpy(derivative, REAL(result), (size_t)n * sizeof(double));
    }
    UNPROTECT(nprot);
    check_finite(derivative, n, "func", "the derivative", t, true);
}

extern "C" void switchfunctions(double *switch_values, double *state,
                                void *coeffs, double t) {
    (void)coeffs;
    if (r_stuff.switchFunc == R_NilValue) return;
    if (attempt_poisoned) {
        for (int k = 0; k < data.switch_count; k++) switch_values[k] = NAN;
        return;
    }
    last_run.switch_calls += 1;
    int nprot;
    SEXP result = eval_model(r_stuff.switchFunc, t, state, data.var_count,
                             options.extended != 0, false, 0, &nprot);
    int k = data.switch_count;
    if (options.extended) {
        if (!Rf_isReal(result))
            Rf_error("switchfunc must return its switch values as a double "
                     "vector; at t = %g it returned %s%s", t,
                     type_text(result), type_fix(result));
        if (LENGTH(result) != k)
            Rf_error("switchfunc returned %d values at t = %g, where it "
                     "returned %d at the start", LENGTH(result), t, k);
    } else {
        if (!Rf_isReal(result)) not_vector_or_list(result);
        if (LENGTH(result) != k)
            Rf_error("switchFunc return error: length of vector (%i) does not "
                     "match the number of switches (%i)\n", LENGTH(result), k);
    }
    if (k > 0) memcpy(switch_values, REAL(result), (size_t)k * sizeof(double));
    UNPROTECT(nprot);
    check_finite(switch_values, k, "switchfunc", "the value", t, false);
}

extern "C" void map(double *state, void *coeffs, double t, int switch_index) {
    (void)coeffs;
    if (r_stuff.mapFunc == R_NilValue) return;
    last_run.map_calls += 1;
    int n = data.var_count;
    int nprot;
    SEXP result = eval_model(r_stuff.mapFunc, t, state, n,
                             options.extended != 0, true,
                             (double)switch_index + 1.0, &nprot);
    check_map_result(result, n, "mapfunc");
    if (n > 0) memcpy(state, REAL(result), (size_t)n * sizeof(double));
    UNPROTECT(nprot);
    check_finite(state, n, "mapfunc", "the new state", t, true);
}

// Lets go of the cached call of gradFunc (at the end of every run), so that
// it keeps none of the run's objects alive.
MORVENAL_HIDDEN void release_model_calls(void) {
    if (cached.call != nullptr) R_ReleaseObject(cached.call);
    cached = grad_call{nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
}

// The event function of a run started by dde(): eventFunc(t, y, k) returns
// the state after the events at the k-th event time.
MORVENAL_HIDDEN void apply_event(double *state, double t, int k) {
    if (options.event_func == R_NilValue || options.event_func == nullptr)
        return;
    last_run.event_calls += 1;
    int n = data.var_count;
    // The event function takes (t, y, k) whatever the form of func: dde()
    // builds it so.
    int nprot;
    SEXP result = eval_model(options.event_func, t, state, n, true, true,
                             (double)k, &nprot, false);
    check_map_result(result, n, "the event function");
    if (n > 0) memcpy(state, REAL(result), (size_t)n * sizeof(double));
    UNPROTECT(nprot);
    check_finite(state, n, "the event function", "the new state", t, true);
}

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------

extern "C" int testFunc(int var_count, double *state, double t,
                        SEXP *extra_names, PROTECT_INDEX names_index) {
    last_run.grad_calls += 1;
    int nprot;
    SEXP result = eval_model(r_stuff.gradFunc, t, state, var_count, true,
                             false, 0, &nprot);
    if (Rf_isReal(result)) {
        r_stuff.list_result = 0;
        check_vector_length(result, var_count);
        check_finite(REAL(result), var_count, "func", "the derivative", t,
                     true);
        UNPROTECT(nprot);
        return 0;
    }
    if (TYPEOF(result) != VECSXP) not_vector_or_list(result);
    r_stuff.list_result = 1;
    SEXP second = checked_list_result(result, var_count);
    check_finite(REAL(VECTOR_ELT(result, 0)), var_count, "func",
                 "the derivative", t, true);
    if (options.extended) {
        int extras = extras_length(result, 1);
        if (extras > 0) {
            *extra_names = extras_names(result);
            R_Reprotect(*extra_names, names_index);
        }
        UNPROTECT(nprot);
        return extras;
    }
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
    if (switch_names_of_run != nullptr && switch_names_of_run != R_NilValue)
        R_ReleaseObject(switch_names_of_run);
    switch_names_of_run = R_NilValue;
    if (r_stuff.switchFunc == R_NilValue) return 0;
    last_run.switch_calls += 1;
    int nprot;
    SEXP result = eval_model(r_stuff.switchFunc, t, state, var_count,
                             options.extended != 0, false, 0, &nprot);
    if (!Rf_isReal(result)) {
        if (options.extended)
            Rf_error("switchfunc must return its switch values as a double "
                     "vector; it returned %s%s", type_text(result),
                     type_fix(result));
        not_vector_or_list(result);
    }
    int k = LENGTH(result);
    if (options.extended) {
        check_finite(REAL(result), k, "switchfunc", "the value", t, false);
        SEXP names = Rf_getAttrib(result, R_NamesSymbol);
        if (names != R_NilValue) {
            R_PreserveObject(names);
            switch_names_of_run = names;
        }
    }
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
    SEXP result = eval_model(r_stuff.mapFunc, t, state, var_count,
                             options.extended != 0, true,
                             (double)switch_number, &nprot);
    check_map_result(result, var_count, "mapfunc");
    int len = LENGTH(result);
    UNPROTECT(nprot);
    return len;
}
