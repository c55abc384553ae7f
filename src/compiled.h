// Compiled models: the model record, the model of a run, the calls of a
// model's functions and the lookups they make.
#ifndef MORVENAL_COMPILED_H
#define MORVENAL_COMPILED_H

#include "morvenal.h"

struct solver_run;

// The model of a run: R functions (r_stuff and the cached call of
// gradFunc), or a compiled model, whose functions the bridge calls with one
// context for the whole run and the run's parameters as a double vector.
// Set up by the host from the options list (compiled.cpp); nothing of it
// outlives the run.
struct compiled_model;
struct compiled_link;
struct run_model {
    const compiled_model *compiled;  // null: the model is R code
    int compiled_switches;           // the switches are the compiled ones
    int compiled_map;                // and so is the map
    SEXP parms;                      // double vector (an argument of the call), or R_NilValue
    const double *parm_values;       // its values, in the model's order
    SEXP output_names;               // the extras' names (an argument)
    morvenal_context ctx;
    compiled_link *link;             // where the context's lookups go
    int in_call;                     // the model is being called
};

// ---------------------------------------------------------------------------
// Compiled models (compiled.cpp, and the bridge's calls of them)
// ---------------------------------------------------------------------------

// The solver's side of a model written in C or C++; the interface a model
// sees is inst/include/morvenal/model.h.
extern "C" {

// A loaded model: its functions and sizes. Made by morvenal_model_bind and
// kept behind an R external pointer (tag morvenal_compiled_model), released
// by the pointer's finalizer; the library it points into is never unloaded.
struct compiled_model {
    int abi;                       // MORVENAL_ABI_VERSION it was built for
    morvenal_model_fn *model;      // the right-hand side (never null)
    morvenal_switch_fn *switches;  // the switch functions, or null
    morvenal_map_fn *map_fn;       // the map, or null
    int n_parms;                   // parameters the functions read
    int n_output;                  // extra outputs the model fills
    int n_switch;                  // switch values (0 without switches)
    morvenal_jacobian_fn *jacobian;  // df/dy for the implicit method, or null
};

// The record behind an external pointer, or null when x is none (or did not
// survive saving and loading).
MORVENAL_HIDDEN const struct compiled_model *compiled_model_of(SEXP x);

// What lag_lookup() returns besides 0: a failure whose message the
// accessor is to prefix with its own name ("pastvalue(): "), or one whose
// message comes from the user's R code (a history function) and is given
// as it is.
enum { LAG_FAILED = 1, LAG_FAILED_IN_R = 2 };

// The solver's lookup of the past, for the accessors of compiled models:
// variables which[0..count-1] (0-based, in range; all n of them, count
// ignored, when which is null) at the lagged time t (not NaN), values or
// (gradient non-zero) their derivatives, into out. Answers exactly what
// pastvalue()/pastgradient() answer for an R model at that moment of the
// run (the initial state while the model is probed, the history before the
// start, the time being evaluated, the probes and the iterate of the step
// in progress, the left side at a jump; the breakpoints are noted once the
// call returns, lag_notes_flush()). A lag in the future while a step is
// attempted reports the attempt's failure and answers NaN with 0, as for
// R. Returns 0, or LAG_FAILED / LAG_FAILED_IN_R with the message in
// `message`. It never raises an R error or jumps: an R history function is
// called through compiled_guarded_eval().
#define MORVENAL_HAVE_LAG_LOOKUP 1
MORVENAL_HIDDEN int lag_lookup(double t, const int *which, int count,
                               int gradient, double *out, char *message,
                               size_t message_size);
// lag_lookup() of the values of which[0..count-1] into out[0..count-1] and
// then of the derivatives of the first `slopes` of them into
// out[count..count+slopes-1], as one request (one lagged time noted for
// the breakpoints, where two lookups would note it twice). *in_slopes is
// set when the failure was the derivatives'.
MORVENAL_HIDDEN int lag_lookup_slopes(double t, const int *which, int count,
                                      int slopes, double *out, int *in_slopes,
                                      char *message, size_t message_size);

// A context for calls of model m on n_state variables (once per run),
// whose lookups go through `link` (compiled.cpp).
struct compiled_link;
MORVENAL_HIDDEN void compiled_context_init(morvenal_context *ctx,
                                           const struct compiled_model *m,
                                           int n_state, compiled_link *link);
// One call of the model's right-hand side, switches or map. Each fills its
// result with NaN (y_new with y) first, resets the context's status and
// returns it: 0, or non-zero with ctx->message saying what failed. The
// caller checks the results for values that are not finite, as for R.
MORVENAL_HIDDEN int compiled_call_model(morvenal_context *ctx,
                                        const struct compiled_model *m,
                                        double t, const double *y,
                                        double *dydt, double *output,
                                        const double *parms);
MORVENAL_HIDDEN int compiled_call_switches(morvenal_context *ctx,
                                           const struct compiled_model *m,
                                           double t, const double *y,
                                           double *value, const double *parms);
MORVENAL_HIDDEN int compiled_call_map(morvenal_context *ctx,
                                      const struct compiled_model *m, double t,
                                      const double *y, int n, double *y_new,
                                      const double *parms);
// One call of the model's Jacobian into jac (zeroed first; layout as
// morvenal_jacobian_fn says); returns the status as the calls above do.
MORVENAL_HIDDEN int compiled_call_jacobian(morvenal_context *ctx,
                                           const struct compiled_model *m,
                                           double t, const double *y,
                                           double *jac, int ld, int ml, int mu,
                                           const double *parms);
// The jump function of a run's sensitivities, compiled with the model's
// code over dual numbers (morvenal/tangent.h): at a breakpoint t, the state
// y with its sensitivities and the times where the state jumped before t,
// jumps[0..count-1] (a lagged time within reach[q] of jumps[q], or within
// the rounding when that is 0, reads across it); writes the state with its
// sensitivities moved into y_new (a copy of y on entry). Returns the
// status, as the model does.
typedef int morvenal_jump_fn(double t, const double *y, const double *jumps,
                             const double *reach, int count, double *y_new,
                             const double *parms, morvenal_context *ctx);
MORVENAL_HIDDEN int compiled_call_jump(morvenal_context *ctx,
                                       morvenal_jump_fn *fn, double t,
                                       const double *y, const double *jumps,
                                       const double *reach, int count,
                                       double *y_new, const double *parms);
// The whole message of the latest call's failure: ctx->message holds at
// most MORVENAL_MESSAGE_SIZE characters of it.
MORVENAL_HIDDEN const char *compiled_failure(const morvenal_context *ctx);

// Evaluates `call` in `env` catching R errors and interrupts: returns 0 with
// the value in *result (unprotected), or 1 with the condition's message.
MORVENAL_HIDDEN int compiled_guarded_eval(SEXP call, SEXP env, SEXP *result,
                                          char *message, size_t message_size);

// Registers the C callables of model.h (from R_init_morvenal).
MORVENAL_HIDDEN void compiled_register_callables(void);

SEXP morvenal_model_bind(SEXP model, SEXP switches, SEXP map, SEXP abi,
                         SEXP sizes, SEXP jacobian);
SEXP morvenal_model_symbol(SEXP package, SEXP name);
SEXP morvenal_model_info(SEXP ptr);
SEXP morvenal_model_key_text(SEXP address);
SEXP morvenal_model_eval(SEXP ptr, SEXP what, SEXP t, SEXP y, SEXP parms,
                         SEXP n, SEXP past);

}  // extern "C"

// The run's model from dde()'s options (elements model, model_parms,
// model_outputs): a compiled model on n_state variables, checked against
// the run's R switch function and map; nothing for an R model. Called by
// the host before it checks the arguments (a compiled model has no
// gradFunc).
MORVENAL_HIDDEN void compiled_run_setup(solver_run *run, SEXP options,
                                        SEXP switch_func, SEXP map_func,
                                        int n_state,
                                        const double *model_parms);
// Lets go of what the run's model holds (at the end of the run).
MORVENAL_HIDDEN void compiled_run_release(solver_run *run);

// The bridge's calls of a run's compiled model (bridge.cpp): the
// right-hand side (what 0; output null or the extras), the switches (1)
// or the map of switch `number` (2, 0-based; result is the new state) at
// (t, state), counted in the run's log, as the evaluation of `who`. A
// failure is raised from here, after the call, with the rows so far kept.
enum { COMPILED_MODEL = 0, COMPILED_SWITCHES = 1, COMPILED_MAP = 2 };
MORVENAL_HIDDEN void compiled_evaluate(solver_run *run, int what, double t,
                                       const double *state, double *result,
                                       double *output, int number,
                                       const char *who);

#endif  // MORVENAL_COMPILED_H
