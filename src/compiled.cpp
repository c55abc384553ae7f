// Compiled models: the solver's side of inst/include/morvenal/model.h.
//
// It owns
//   * the model record (the functions of a loaded model and its sizes),
//     kept behind an R external pointer made by morvenal_model_bind;
//   * the lag accessors handed to a model in its context, and the same
//     accessors registered as C callables for other packages' code. All of
//     them answer through lag_lookup(), the solver's one lookup of the past,
//     and report a failure as a status in the context: nothing here raises
//     an R error or jumps while a model's frames are on the stack;
//   * the calls of a model's functions for the bridge (and of its Jacobian
//     for the implicit method), which fill the context, the outputs with
//     NaN, y_new with y and the Jacobian with zeros before the call;
//   * .Call entries that bind a model, describe one and evaluate one once
//     (for the R side's checks and the tests).
#include "run.h"
#include "bridge.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <R_ext/Rdynload.h>

// Where a context's lookups go, and the whole message of a lookup's
// failure in it (the context keeps MORVENAL_MESSAGE_SIZE characters of
// it), with the context it failed in (null: none since the call began).
// A run keeps one in its model record; an evaluation outside a run its own.
struct compiled_link {
    const void *source;  // the lag_source that answers
    char failure_text[1024];
    const morvenal_context *failure_of;
};

namespace {
// Function pointers cross R's DL_FUNC through void (*)(void), the type that
// converts to and from every function type without a warning.
typedef void (*any_function)(void);
template <typename F> DL_FUNC as_dl_func(F *f) {
    return (DL_FUNC)(any_function)f;
}
template <typename F> F *from_dl_func(DL_FUNC f) {
    return (F *)(any_function)f;
}
}  // namespace

namespace {

// Where the accessors of a context find the past: the solver's lookup, or
// for morvenal_model_eval with a `past` given, a made-up past that is
// linear in t (variable i has value a[i] + b[i] t and derivative b[i]).
struct lag_source {
    // `slopes` -1: the values (gradient 0) or the derivatives (1) of the
    // chosen variables; else their values, then the derivatives of the
    // first `slopes` of them after those (ctx->past_slopes), with
    // *in_slopes set when the derivatives' part failed.
    int (*lookup)(const lag_source *self, double t, const int *which,
                  int count, int gradient, int slopes, double *out,
                  int *in_slopes, char *message, size_t message_size);
    const double *a, *b;  // the linear past: n_state each
    int n;
};

int solver_lookup(const lag_source *, double t, const int *which, int count,
                  int gradient, int slopes, double *out, int *in_slopes,
                  char *message, size_t message_size) {
    if (slopes >= 0)
        return lag_lookup_slopes(t, which, count, slopes, out, in_slopes,
                                 message, message_size);
    return lag_lookup(t, which, count, gradient, out, message, message_size);
}

int linear_lookup(const lag_source *self, double t, const int *which,
                  int count, int gradient, int slopes, double *out, int *,
                  char *, size_t) {
    if (which == nullptr) count = self->n;
    for (int k = 0; k < count; k++) {
        int i = which == nullptr ? k : which[k];
        out[k] = gradient && slopes < 0 ? self->b[i]
                                        : self->a[i] + self->b[i] * t;
    }
    for (int k = 0; k < slopes; k++)
        out[count + k] = self->b[which == nullptr ? k : which[k]];
    return 0;
}

const lag_source the_solver = {solver_lookup, nullptr, nullptr, 0};

compiled_link *link_of(const morvenal_context *ctx) {
    return static_cast<compiled_link *>(ctx->solver);
}

const char *accessor_name(int gradient) {
    return gradient ? "pastgradient()" : "pastvalue()";
}

void fail_with(morvenal_context *ctx, int status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void fail_with(morvenal_context *ctx, int status, const char *format, ...) {
    if (ctx->status != MORVENAL_OK) return;  // the first failure is kept
    ctx->status = status;
    va_list args;
    va_start(args, format);
    vsnprintf(ctx->message, sizeof ctx->message, format, args);
    va_end(args);
}

extern "C" void context_fail(morvenal_context *ctx, int status,
                             const char *message) {
    fail_with(ctx, status == MORVENAL_OK ? MORVENAL_ERROR_MODEL : status, "%s",
              message == nullptr ? "the model reported an error" : message);
}

// One lookup for the accessors: checks what the solver cannot (the indices,
// a time that is not a number), then asks the source. Returns the status.
int lookup(morvenal_context *ctx, double t, const int *which, int count,
           int gradient, double *out, int slopes = -1) {
    if (ctx->status != MORVENAL_OK) return ctx->status;
    const int n = ctx->n_state;
    if (slopes >= 0 && slopes > (which == nullptr ? n : count)) {
        fail_with(ctx, MORVENAL_ERROR_INDEX,
                  "pastgradient(): the derivatives of %d variables were "
                  "asked for, of %d looked up",
                  slopes, which == nullptr ? n : count);
        return ctx->status;
    }
    if (which != nullptr) {
        if (count < 0) {
            fail_with(ctx, MORVENAL_ERROR_INDEX,
                      "%s: a negative number of variables (%d) was asked for",
                      accessor_name(gradient), count);
            return ctx->status;
        }
        for (int k = 0; k < count; k++)
            if (which[k] < 0 || which[k] >= n) {
                char range[64];
                if (n == 0)
                    snprintf(range, sizeof range, "no state variables");
                else if (n == 1)
                    snprintf(range, sizeof range, "1 state variable, number 0");
                else
                    snprintf(range, sizeof range,
                             "%d state variables, numbered from 0 to %d", n,
                             n - 1);
                fail_with(ctx, MORVENAL_ERROR_INDEX,
                          "%s: variable %d is out of range: the model has %s "
                          "(variables are counted from 0)",
                          accessor_name(gradient), which[k], range);
                return ctx->status;
            }
    }
    if (std::isnan(t)) {
        fail_with(ctx, MORVENAL_ERROR_LAG, "%s: the time asked for is NaN",
                  accessor_name(gradient));
        return ctx->status;
    }
    compiled_link *link = link_of(ctx);
    const lag_source *src = static_cast<const lag_source *>(link->source);
    // (room for the accessor's name before it in the whole message)
    char text[sizeof link->failure_text - 32];
    text[0] = '\0';
    int in_slopes = 0;
    const int found = src->lookup(src, t, which, count, gradient, slopes, out,
                                  &in_slopes, text, sizeof text);
    if (in_slopes) gradient = 1;
    if (found != 0) {
        // The whole message is kept beside the context's bounded copy.
        if (text[0] == '\0')
            snprintf(text, sizeof text, "the lagged value could not be had");
        if (found == LAG_FAILED_IN_R)
            snprintf(link->failure_text, sizeof link->failure_text, "%s", text);
        else
            snprintf(link->failure_text, sizeof link->failure_text, "%s: %s",
                     accessor_name(gradient), text);
        fail_with(ctx, MORVENAL_ERROR_LAG, "%s", link->failure_text);
        link->failure_of = ctx;
    }
    return ctx->status;
}

extern "C" double context_pastvalue(morvenal_context *ctx, double t, int i) {
    double v;
    return lookup(ctx, t, &i, 1, 0, &v) == MORVENAL_OK ? v : NAN;
}

extern "C" double context_pastgradient(morvenal_context *ctx, double t,
                                       int i) {
    double v;
    return lookup(ctx, t, &i, 1, 1, &v) == MORVENAL_OK ? v : NAN;
}

extern "C" int context_past(morvenal_context *ctx, double t, const int *which,
                            int count, int gradient, double *out) {
    int status = lookup(ctx, t, which, count, gradient != 0, out);
    if (status != MORVENAL_OK) {
        int k = which == nullptr ? ctx->n_state : count;
        for (int j = 0; j < k; j++) out[j] = NAN;
    }
    return status;
}

extern "C" int context_past_slopes(morvenal_context *ctx, double t,
                                   const int *which, int count, int slopes,
                                   double *out) {
    int status = lookup(ctx, t, which, count, 0, out, slopes < 0 ? 0 : slopes);
    if (status != MORVENAL_OK) {
        int k = which == nullptr ? ctx->n_state : count;
        if (slopes > 0 && slopes <= k) k += slopes;
        for (int j = 0; j < k; j++) out[j] = NAN;
    }
    return status;
}

// --- the registered callables without a context -------------------------

extern "C" int callable_abi_version(void) { return MORVENAL_ABI_VERSION; }

// The context of the compiled call in progress: that of the innermost run
// in progress on this thread, while it calls its compiled model.
extern "C" morvenal_context *callable_current(void) {
    solver_run *run = running_run();
    return run != nullptr && run->model.in_call ? &run->model.ctx : nullptr;
}

extern "C" double callable_lag_value(double t, int i) {
    morvenal_context *ctx = callable_current();
    return ctx == nullptr ? NAN : context_pastvalue(ctx, t, i);
}

extern "C" double callable_lag_gradient(double t, int i) {
    morvenal_context *ctx = callable_current();
    return ctx == nullptr ? NAN : context_pastgradient(ctx, t, i);
}

extern "C" int callable_lag_values(double t, const int *which, int count,
                            int gradient, double *out) {
    morvenal_context *ctx = callable_current();
    if (ctx == nullptr) {
        for (int k = 0; k < count; k++) out[k] = NAN;
        return MORVENAL_ERROR_LAG;
    }
    return context_past(ctx, t, which, count, gradient, out);
}

// --- the calls of a model's functions -------------------------------------

// (four at a time: R's -O2 builds do not vectorise the plain loop, and on
// a model of many variables the fill is a measurable part of a call)
void fill_nan(double *x, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        x[i] = NAN;
        x[i + 1] = NAN;
        x[i + 2] = NAN;
        x[i + 3] = NAN;
    }
    for (; i < n; i++) x[i] = NAN;
}

// Before a call: a fresh status, no lookup failed yet.
inline void call_begins(morvenal_context *ctx) {
    ctx->status = MORVENAL_OK;
    ctx->message[0] = '\0';
    link_of(ctx)->failure_of = nullptr;
}

// After it: a non-zero return without a recorded failure gets a message.
inline int call_ends(morvenal_context *ctx, int returned, const char *what) {
    if (returned != MORVENAL_OK && ctx->status == MORVENAL_OK)
        fail_with(ctx, returned, "the compiled %s returned status %d", what,
                  returned);
    return ctx->status;
}

}  // namespace

extern "C" const char *compiled_failure(const morvenal_context *ctx) {
    // The lookup's whole message, when its failure is the one the context
    // kept (the first one of the call).
    const compiled_link *link = link_of(ctx);
    if (link->failure_of == ctx && ctx->status == MORVENAL_ERROR_LAG &&
        strncmp(link->failure_text, ctx->message, sizeof ctx->message - 1) == 0)
        return link->failure_text;
    return ctx->message;
}

extern "C" void compiled_context_init(morvenal_context *ctx,
                                      const struct compiled_model *m,
                                      int n_state, compiled_link *link) {
    memset(ctx, 0, sizeof *ctx);
    ctx->abi = MORVENAL_ABI_VERSION;
    ctx->n_state = n_state;
    ctx->n_output = m->n_output;
    ctx->n_parms = m->n_parms;
    ctx->n_switch = m->n_switch;
    ctx->pastvalue = context_pastvalue;
    ctx->pastgradient = context_pastgradient;
    ctx->past = context_past;
    ctx->fail = context_fail;
    ctx->past_slopes = context_past_slopes;
    link->source = &the_solver;
    link->failure_text[0] = '\0';
    link->failure_of = nullptr;
    ctx->solver = link;
}

extern "C" int compiled_call_model(morvenal_context *ctx,
                                   const struct compiled_model *m, double t,
                                   const double *y, double *dydt,
                                   double *output, const double *parms) {
    fill_nan(dydt, ctx->n_state);
    if (output != nullptr) fill_nan(output, ctx->n_output);
    call_begins(ctx);
    int r = m->model(t, y, dydt, ctx->n_output > 0 ? output : nullptr, parms,
                     ctx);
    return call_ends(ctx, r, "model");
}

extern "C" int compiled_call_switches(morvenal_context *ctx,
                                      const struct compiled_model *m,
                                      double t, const double *y, double *value,
                                      const double *parms) {
    fill_nan(value, ctx->n_switch);
    call_begins(ctx);
    int r = m->switches(t, y, value, parms, ctx);
    return call_ends(ctx, r, "switch function");
}

extern "C" int compiled_call_map(morvenal_context *ctx,
                                 const struct compiled_model *m, double t,
                                 const double *y, int n, double *y_new,
                                 const double *parms) {
    if (y_new != y) memcpy(y_new, y, (size_t)ctx->n_state * sizeof(double));
    call_begins(ctx);
    int r = m->map_fn(t, y, n, y_new, parms, ctx);
    return call_ends(ctx, r, "map");
}

extern "C" int compiled_call_jacobian(morvenal_context *ctx,
                                      const struct compiled_model *m,
                                      double t, const double *y, double *jac,
                                      int ld, int ml, int mu,
                                      const double *parms) {
    memset(jac, 0, (size_t)ld * (size_t)ctx->n_state * sizeof(double));
    call_begins(ctx);
    int r = m->jacobian(t, y, jac, ld, ml, mu, parms, ctx);
    return call_ends(ctx, r, "Jacobian");
}

extern "C" int compiled_call_jump(morvenal_context *ctx, morvenal_jump_fn *fn,
                                  double t, const double *y,
                                  const double *jumps, const double *reach,
                                  int count, double *y_new,
                                  const double *parms) {
    if (y_new != y) memcpy(y_new, y, (size_t)ctx->n_state * sizeof(double));
    call_begins(ctx);
    int r = fn(t, y, jumps, reach, count, y_new, parms, ctx);
    return call_ends(ctx, r, "sensitivities' jump");
}

// --- the model of a run ------------------------------------------------------

void compiled_run_setup(solver_run *run, SEXP options, SEXP switch_func,
                        SEXP map_func, int n_state,
                        const double *model_parms) {
    run_model &m = run->model;
    m = run_model{};
    m.parms = R_NilValue;
    m.output_names = R_NilValue;
    if (TYPEOF(options) != VECSXP) return;
    SEXP ptr = option_element(options, "model");
    if (ptr == R_NilValue) return;
    const compiled_model *cm = compiled_model_of(ptr);
    if (cm == nullptr)
        raise_error("the compiled model is not loaded in this R session (an "
                    "external pointer that was saved and read again?)");
    SEXP parms = option_element(options, "model_parms");
    if (model_parms == nullptr &&
        (TYPEOF(parms) != REALSXP || XLENGTH(parms) != cm->n_parms))
        raise_error("option ‘model_parms’ must hold the compiled model's %d "
                    "parameter%s as doubles",
                    cm->n_parms, cm->n_parms == 1 ? "" : "s");
    SEXP outputs = option_element(options, "model_outputs");
    if (outputs != R_NilValue &&
        (TYPEOF(outputs) != STRSXP || XLENGTH(outputs) != cm->n_output))
        raise_error("option ‘model_outputs’ must name the compiled model's "
                    "%d output%s", cm->n_output, cm->n_output == 1 ? "" : "s");
    const bool own_switches = cm->switches != nullptr && cm->n_switch > 0;
    if (own_switches && switch_func != R_NilValue)
        raise_error("the compiled model has switches of its own: give no "
                    "switchfunc");
    if (cm->map_fn != nullptr && map_func != R_NilValue)
        raise_error("the compiled model has a map of its own: give no "
                    "mapfunc");
    if (own_switches && cm->map_fn == nullptr && map_func == R_NilValue)
        raise_error("the compiled model has switches but no map: give "
                    "mapfunc, or a map in dde_model()");
    if (!own_switches && cm->map_fn != nullptr)
        raise_error("the compiled model has a map but no switches");
    // (the caller's arguments keep the vector for as long as the run is
    // in progress)
    m.parms = parms;
    m.parm_values = model_parms != nullptr ? model_parms : REAL(parms);
    m.output_names = outputs;
    m.compiled = cm;
    m.compiled_switches = own_switches;
    m.compiled_map = cm->map_fn != nullptr;
    m.link = (compiled_link *)calloc(1, sizeof(compiled_link));
    if (m.link == nullptr) raise_error("%s", contract::memory);
    compiled_context_init(&m.ctx, cm, n_state, m.link);
}

void compiled_run_release(solver_run *run) {
    run_model &m = run->model;
    free(m.link);
    m = run_model{};
    m.parms = R_NilValue;
    m.output_names = R_NilValue;
}

// --- registration ------------------------------------------------------------

extern "C" void compiled_register_callables(void) {
    R_RegisterCCallable("morvenal", "morvenal_abi_version",
                        as_dl_func(callable_abi_version));
    R_RegisterCCallable("morvenal", "morvenal_current",
                        as_dl_func(callable_current));
    R_RegisterCCallable("morvenal", "morvenal_lag_value",
                        as_dl_func(callable_lag_value));
    R_RegisterCCallable("morvenal", "morvenal_lag_gradient",
                        as_dl_func(callable_lag_gradient));
    R_RegisterCCallable("morvenal", "morvenal_lag_values",
                        as_dl_func(callable_lag_values));
    // The accessors that take a context, for code that would rather not go
    // through its pointers.
    R_RegisterCCallable("morvenal", "morvenal_pastvalue",
                        as_dl_func(context_pastvalue));
    R_RegisterCCallable("morvenal", "morvenal_pastgradient",
                        as_dl_func(context_pastgradient));
    R_RegisterCCallable("morvenal", "morvenal_past", as_dl_func(context_past));
    R_RegisterCCallable("morvenal", "morvenal_fail", as_dl_func(context_fail));
}

// --- the model record behind an external pointer --------------------------

namespace {
SEXP record_tag() { return Rf_install("morvenal_compiled_model"); }

void release_record(SEXP ptr) {
    void *p = R_ExternalPtrAddr(ptr);
    if (p != nullptr) R_Free(p);
    R_ClearExternalPtr(ptr);
}

// The address behind a native symbol (getNativeSymbolInfo()$address, or a
// pointer made by morvenal_model_symbol), or null for NULL.
DL_FUNC address_of(SEXP x, const char *what) {
    if (x == R_NilValue) return nullptr;
    if (TYPEOF(x) != EXTPTRSXP)
        Rf_error("the %s must be a native symbol's address", what);
    DL_FUNC f = R_ExternalPtrAddrFn(x);
    if (f == nullptr)
        Rf_error("the %s's address is not valid in this R session (was it "
                 "saved and loaded again?)", what);
    return f;
}
}  // namespace

extern "C" const struct compiled_model *compiled_model_of(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != record_tag())
        return nullptr;
    return static_cast<const compiled_model *>(R_ExternalPtrAddr(x));
}

// morvenal_model_bind(model, switches, map, abi, sizes, jacobian): the
// record of a model from its functions' addresses (switches, map and
// jacobian may be NULL), the address of a function returning the ABI
// version it was built for (or NULL: the current one), and c(n_parms,
// n_output, n_switch). A library built for version 1, which has no
// Jacobian, is bound as well: the functions of version 1 are unchanged.
extern "C" SEXP morvenal_model_bind(SEXP model, SEXP switches, SEXP map,
                                    SEXP abi, SEXP sizes, SEXP jacobian) {
    if (model == R_NilValue) Rf_error("a compiled model needs its function");
    if (TYPEOF(sizes) != INTSXP || XLENGTH(sizes) != 3)
        Rf_error("'sizes' must be three integers");
    const int *s = INTEGER(sizes);
    for (int k = 0; k < 3; k++)
        if (s[k] == NA_INTEGER || s[k] < 0)
            Rf_error("'sizes' must be three non-negative integers");
    if (s[2] > 0 && switches == R_NilValue)
        Rf_error("a model with switches needs its switch function");
    int version = MORVENAL_ABI_VERSION;
    if (abi != R_NilValue) {
        int (*abi_fn)(void) = from_dl_func<int(void)>(address_of(abi, "ABI function"));
        version = abi_fn();
    }
    if (version < 1 || version > MORVENAL_ABI_VERSION)
        Rf_error("the compiled model was built for version %d of morvenal's "
                 "model interface; this morvenal speaks version %d: build it "
                 "again", version, MORVENAL_ABI_VERSION);
    if (version < 2 && jacobian != R_NilValue)
        Rf_error("the compiled model was built for version %d of morvenal's "
                 "model interface, which has no Jacobian: build it again",
                 version);
    compiled_model *m = R_Calloc(1, compiled_model);
    m->abi = version;
    m->model = from_dl_func<morvenal_model_fn>(address_of(model, "model function"));
    m->switches = from_dl_func<morvenal_switch_fn>(address_of(switches, "switch function"));
    m->map_fn = from_dl_func<morvenal_map_fn>(address_of(map, "map"));
    m->jacobian = from_dl_func<morvenal_jacobian_fn>(address_of(jacobian, "Jacobian"));
    m->n_parms = s[0];
    m->n_output = s[1];
    m->n_switch = s[2];
    SEXP ptr = PROTECT(R_MakeExternalPtr(m, record_tag(), R_NilValue));
    R_RegisterCFinalizerEx(ptr, release_record, TRUE);
    UNPROTECT(1);
    return ptr;
}

// morvenal_model_symbol(package, name): the address of a function another
// package registered with R_RegisterCCallable(package, name, ...).
extern "C" SEXP morvenal_model_symbol(SEXP package, SEXP name) {
    if (!Rf_isString(package) || XLENGTH(package) != 1 || !Rf_isString(name) ||
        XLENGTH(name) != 1)
        Rf_error("'package' and 'name' must be single strings");
    DL_FUNC f = R_GetCCallable(CHAR(STRING_ELT(package, 0)),
                               CHAR(STRING_ELT(name, 0)));
    return R_MakeExternalPtrFn(f, R_NilValue, R_NilValue);
}

// morvenal_model_key_text(address): the text of the string a library made
// by dde_model() defines as morvenal_model_key (at most 255 characters),
// for the loader's check that a cached library is the one it asked for.
extern "C" SEXP morvenal_model_key_text(SEXP address) {
    if (TYPEOF(address) != EXTPTRSXP)
        Rf_error("'address' must be a native symbol's address");
    const char *text = static_cast<const char *>(R_ExternalPtrAddr(address));
    if (text == nullptr) return R_NilValue;
    const void *end = memchr(text, '\0', 256);
    if (end == nullptr) return R_NilValue;
    return Rf_ScalarString(Rf_mkCharLenCE(
        text, (int)(static_cast<const char *>(end) - text), CE_NATIVE));
}

// morvenal_model_info(ptr): what the record holds (valid FALSE for a
// pointer that did not survive saving and loading).
extern "C" SEXP morvenal_model_info(SEXP ptr) {
    const compiled_model *m = compiled_model_of(ptr);
    const char *names[] = {"valid", "abi", "model", "switches", "map",
                           "n_parms", "n_output", "n_switch", "jacobian"};
    SEXP out = PROTECT(named_list(9, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(m != nullptr));
    if (m != nullptr) {
        SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(m->abi));
        SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(m->model != nullptr));
        SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(m->switches != nullptr));
        SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(m->map_fn != nullptr));
        SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(m->n_parms));
        SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(m->n_output));
        SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(m->n_switch));
        SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(m->jacobian != nullptr));
    }
    UNPROTECT(1);
    return out;
}

namespace {

// A linear past from a 2 x n_state matrix (row 1 the values at t = 0, row
// 2 the slopes), each row made contiguous.
void read_linear_past(SEXP past, int n_state, lag_source *linear) {
    SEXP dim = Rf_getAttrib(past, R_DimSymbol);
    if (TYPEOF(past) != REALSXP || TYPEOF(dim) != INTSXP ||
        XLENGTH(dim) != 2 || INTEGER(dim)[0] != 2 || INTEGER(dim)[1] != n_state)
        Rf_error("'past' must be a 2 x %d double matrix", n_state);
    double *a = (double *)R_alloc((size_t)(n_state > 0 ? n_state : 1) * 2,
                                  sizeof(double));
    for (int i = 0; i < n_state; i++) {
        a[i] = REAL(past)[2 * i];
        a[n_state + i] = REAL(past)[2 * i + 1];
    }
    linear->a = a;
    linear->b = a + n_state;
}

// One call of the model (kind 0), its switches (1), its map (2) or its
// Jacobian (3, dense), made as
// by a run of its own, so that the accessors without a context answer for
// it (with the linear past, when there is one); nothing between the run's
// making and its release raises an R error. Returns the status, with the
// message of a failure in `message` (MORVENAL_MESSAGE_SIZE characters).
int evaluate_once(const compiled_model *m, int kind, double t, SEXP y,
                  double *result, double *output, const double *parms,
                  int switch_number, const lag_source *linear,
                  char *message) {
    solver_run *run = run_begin(false);
    run->model.compiled = m;
    compiled_link link;
    morvenal_context &ctx = run->model.ctx;
    compiled_context_init(&ctx, m, (int)XLENGTH(y), &link);
    if (linear != nullptr) link.source = linear;
    run->model.in_call = 1;
    int status;
    switch (kind) {
    case 0:
        status = compiled_call_model(&ctx, m, t, REAL(y), result, output, parms);
        break;
    case 1:
        status = compiled_call_switches(&ctx, m, t, REAL(y), result, parms);
        break;
    case 2:
        status = compiled_call_map(&ctx, m, t, REAL(y), switch_number, result,
                                   parms);
        break;
    default:
        status = compiled_call_jacobian(&ctx, m, t, REAL(y), result,
                                        (int)XLENGTH(y), -1, -1, parms);
    }
    run->model.in_call = 0;
    memcpy(message, ctx.message, MORVENAL_MESSAGE_SIZE);
    run->model = run_model{};
    run_discard(run);
    return status;
}

}  // namespace

// morvenal_model_eval(ptr, what, t, y, parms, n, past): one call of the
// model (what 0), its switches (1), its map (2, for switch n, 0-based) or
// its Jacobian (3: the dense n x n matrix).
// `past` NULL asks the solver for lags (which answers only inside a run);
// a 2 x length(y) matrix gives a linear past instead (row 1 the values at
// t = 0, row 2 the slopes). Returns list(status, message, result, output).
extern "C" SEXP morvenal_model_eval(SEXP ptr, SEXP what, SEXP t, SEXP y,
                                    SEXP parms, SEXP n, SEXP past) {
    const compiled_model *m = compiled_model_of(ptr);
    if (m == nullptr)
        Rf_error("not a loaded compiled model (was it saved and loaded "
                 "again?)");
    const int kind = Rf_asInteger(what);
    if (kind < 0 || kind > 3) Rf_error("'what' must be 0, 1, 2 or 3");
    if (kind == 1 && m->switches == nullptr)
        Rf_error("the compiled model has no switch function");
    if (kind == 2 && m->map_fn == nullptr)
        Rf_error("the compiled model has no map");
    if (kind == 3 && m->jacobian == nullptr)
        Rf_error("the compiled model has no Jacobian");
    if (TYPEOF(t) != REALSXP || XLENGTH(t) != 1)
        Rf_error("'t' must be one double");
    if (TYPEOF(y) != REALSXP) Rf_error("'y' must be a double vector");
    if (TYPEOF(parms) != REALSXP || XLENGTH(parms) != m->n_parms)
        Rf_error("'parms' must be %d double%s", m->n_parms,
                 m->n_parms == 1 ? "" : "s");
    const int n_state = (int)XLENGTH(y);
    const int switch_number = Rf_asInteger(n);
    if (kind == 2 && (switch_number == NA_INTEGER || switch_number < 0 ||
                      switch_number >= m->n_switch))
        Rf_error("'n' must be a switch number from 0 to %d", m->n_switch - 1);
    lag_source linear = {linear_lookup, nullptr, nullptr, n_state};
    if (past != R_NilValue) read_linear_past(past, n_state, &linear);
    SEXP result = PROTECT(
        kind == 3 ? Rf_allocMatrix(REALSXP, n_state, n_state)
                  : Rf_allocVector(REALSXP, kind == 1 ? m->n_switch : n_state));
    SEXP output = PROTECT(Rf_allocVector(REALSXP, kind == 0 ? m->n_output : 0));
    char message[MORVENAL_MESSAGE_SIZE];
    const int status = evaluate_once(
        m, kind, REAL(t)[0], y, REAL(result), REAL(output), REAL(parms),
        switch_number, past != R_NilValue ? &linear : nullptr, message);
    const char *names[] = {"status", "message", "result", "output"};
    SEXP out = PROTECT(named_list(4, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(out, 1, Rf_mkString(message));
    SET_VECTOR_ELT(out, 2, result);
    SET_VECTOR_ELT(out, 3, output);
    UNPROTECT(3);
    return out;
}
