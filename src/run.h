// The run object: everything one run owns, and its making, chain of runs in
// progress, error exits, polls and scratch (run.cpp), its ending and
// release (lifecycle.cpp) and its settings (settings.cpp).
#ifndef MORVENAL_RUN_H
#define MORVENAL_RUN_H

#include <cmath>

#include "morvenal.h"
#include "messages.h"
#include "methods.h"
#include "past.h"
#include "breakpoints.h"
#include "lags.h"
#include "switches.h"
#include "output.h"
#include "implicit.h"
#include "compiled.h"

// ---------------------------------------------------------------------------
// The run object (run.cpp)
// ---------------------------------------------------------------------------

// What a run was asked for: the five classic settings, the method, and
// for runs started by dde() the options of morvenal_solve. Fixed at the
// set-up; the vectors are read in place from the entry point's arguments,
// which live as long as the run.
struct run_settings {
    double tol, t0, t_end, dt;
    int hbsize;
    const method_record *method;
    int method_code;
    // The messages of runs started by dde() (name the function at fault and
    // the time, print nothing) rather than the compiled entry's texts.
    int extended;
    // Decided once at the set-up from the kind of run, never asked again:
    int past_kind;            // where the past goes
    int locate_on_extension;  // switches located on the accepted step's
                              // extension (else by re-stepping, istep)
    int land_short;           // a step that lands on a time where the model
                              // may jump ends one rounding short of it
    int watch_lags;           // constant lags are detected (breakpoints)
    int bounded_scale;        // the error norm's scale may not grow with
                              // the step it judges (stepcontrol.cpp)
    int error_test;           // 0: every attempt accepted untested
    int estimate_first_step;  // no first step given: estimate it
    double hmax;              // largest step; NaN: 100 times the first step
    double maxsteps;          // budget of attempted steps; 0: none
    const double *atol;       // absolute floor of the error test, or null
    int atol_count;           // 1 (one for all) or var_count
    // Without an atol of the user's (runs started by dde()), the error
    // test's floor: every variable may err by at least tol times this part
    // of the largest |y_j| of the state at the step's start (floor_size());
    // 0: none.
    double scale_floor;
    const double *stop_times; // times the driver lands on exactly, sorted
    const int *stop_events;   // per stop time: event number (1..) or 0
    int stop_count;
    SEXP event_func;          // eventFunc(t, y, k), or R_NilValue
    SEXP progress;            // progress(t), called now and then, or
                              // R_NilValue
    SEXP history;             // state before t0: NULL, numeric or function
    const double *history_values;  // a numeric history's values, or null
    SEXP history_gradient;    // its gradient: NULL or function
    const double *lags;       // constant lags declared, or null
    int lag_count;
    int continuation;         // 1: carry the latest run on
    double history_memory;    // doubles the store keeps before it lets go
                              // of steps the lags no longer reach
    const double *out_times;
    int out_count;
    void *coeffs;             // passed along to the published callbacks
    // The implicit method: the user's Jacobian jacfunc(t, y), or
    // R_NilValue for one by finite differences; its band (lower and upper
    // bandwidths), or -1, -1 for a dense one.
    SEXP jac_func;
    int band_lower, band_upper;
    // A sparse Jacobian: 0 none, 1 its pattern given (0-based compressed
    // columns: jac_pattern_p, n + 1 entries, and jac_pattern_i, the rows),
    // 2 its pattern found by differences at the first Jacobian.
    int jac_pattern;
    const int *jac_pattern_p, *jac_pattern_i;
    // method = "auto": start explicit, take the implicit method while the
    // problem is stiff (`method` is then the one in use); the code of the
    // implicit method it takes (auto_implicit_method()).
    int automatic;
    int auto_implicit;
    // Variables from this one on (the sensitivities of a run that solves
    // them beside the state) are judged against their largest size so far
    // as well as their own, so that a sensitivity passing through zero
    // keeps the accuracy of its scale; 0: none.
    int running_scale_from;
    double running_scale_factor;  // ... times that size
    // A run of sensitivities: what moves them where the run lands on a
    // breakpoint and a lag that moves with a parameter reads back across a
    // jump of the state there (an R function of (t, y, jumps), or the
    // address of the compiled model's jump function); R_NilValue or null:
    // none (events.cpp).
    SEXP sensitivity_jump;
};

// The working arrays of the driver, cut out of one allocation (the run's
// scratch). state_now/state_end and switch_now/switch_end exchange roles
// by pointer swaps after every accepted step, gradient_now/gradient_end
// at every accepted step. The two gradients are the run's own (they
// outlive the step loop: a continuation starts from the gradient the
// previous run ended with).
struct driver_arrays {
    double *state_now, *state_end, *switch_now, *switch_end;
    double *gradient_now, *gradient_end;
    double *error_estimate, *error_aux, *error_tolerance, *abs_scale;
    double *start_state, *start_gradient, *row;
    double *coef;          // the attempt's continuous extension
    double *coef_iterate;  // the previous iterate's, when a step is repeated
    double *state_at;      // a state read off the extension
    double *samples;       // switch values sampled inside a step
    double *stage_state;   // the state of the stage being evaluated
    double *stage[16];     // stage gradients of a tableau method
};

// Where the step loop stands.
struct driver_progress {
    double t, dt;
    int next_out, next_stop;
    double attempts;
    double previous_ratio;  // error ratio of the previous accepted step
    bool after_rejection;   // the latest attempt was rejected
    double min_step, max_step;
    int m;                  // vectors of the continuous extension
};

// Scratch memory of a run, in groups. Each is one allocation cut into named
// arrays by its user; a group is re-made only when the sizes it was made for
// change, and all are released with the run.
enum scratch_group {
    SCRATCH_STAGES,    // rk23's stage gradients
    SCRATCH_LOCATION,  // switch location: trial and second-part values
    SCRATCH_DRIVER,    // the driver's arrays
    SCRATCH_OUTPUT,    // output(): the discarded derivative of an extras row
    SCRATCH_PROBES,    // lag probes of the step in progress
    SCRATCH_LAGS,      // a lag lookup of a compiled model: the whole state
    SCRATCH_MODEL,     // a compiled model's calls: the new state of a map
    SCRATCH_NOTES,     // the lagged times a compiled model's call asked for
    SCRATCH_BREAKPOINTS, // the sums of lags when the breakpoints are made
    SCRATCH_GROUPS
};
struct scratch_memory {
    double *memory;
    size_t doubles;  // what the group was made for
    long key;        // shape key of the caller (what the doubles are cut into)
};

// The call of gradFunc, built once per run (bridge.cpp).
struct grad_call {
    SEXP call;     // preserved while cached
    SEXP f, parms, env, names;
    int n, use_parms;
};

// Why a run or an attempt failed. While a step is attempted, a stage whose
// state is too far off (the step is too long) can make the model return
// values that are not finite, or ask for a lag in the future: the bridge or
// the accessors then report it here, the rest of the attempt's model calls
// are skipped (they return NaN), and the driver rejects the attempt and
// tries a much shorter step; only a step that cannot be shortened raises
// the message kept here. Outside an attempt such values end the run.
struct run_failure {
    int attempt_failed;
    char attempt_message[512];
    // The user's function being evaluated (its dde() argument's name) and
    // the time, while it runs: an error that unwinds from inside it leaves
    // them, so that a run started by dde() can say which function failed
    // and when.
    const char *evaluating;
    double evaluating_t;
    const char *failed_in;  // the user's function an error came from, or null
    double failed_at;       // and the time it was evaluated at
};

// The latest switch firings, to tell a switch that fires again and again
// without the time moving on (chattering): the time of the latest, and how
// many in a row came within the resolution of the time from the one
// before, since when.
constexpr int chatter_count = 64;
struct switch_firings {
    double last, streak_from;
    int streak, any;
};




// How often a run looks up from its work: the calls since it last read the
// clock, when it last let R see an interrupt or a time limit.
struct run_polling {
    unsigned calls;
    double last;
};

// A run solved on a worker thread of a sweep (threads.cpp sets it up, the
// run's error exits and polls use it, run.cpp).
struct thread_work {
    jmp_buf trap;          // where a failure on the worker goes back to
    char *message;         // the failure's message (malloc'd), or null
    int failed;            // the driver did not return
    int timed_out;         // it stopped at its time limit
    int interrupted;       // it stopped because the sweep was interrupted
    double deadline;       // steady-clock seconds; INFINITY: none
    double seconds;        // how long its worker drove it
    const std::atomic<int> *cancel;
    double *state;         // where the driver starts
    const char **names;    // the state's names, for messages (or null)
};


struct solver_run {
    run_settings settings;
    int n, k;                 // state variables, switches
    // The run's records: for a run of the classic entry the published ones
    // (`data`, `r_stuff`), which its callers read; for a run started by
    // dde() its own, so that runs can be nested and live side by side.
    run_record *rec;
    r_objects *obj;
    run_record own_record;
    r_objects own_objects;
    int probing;              // the model functions are being probed
    solver_run *outer;        // the run in progress when this one began
    double *state;            // the working state of a run started by dde()
    driver_arrays a;
    driver_progress p;
    past_record past;
    breakpoint_set breaks;
    lag_context lag;
    located_switches located;
    switch_firings firings;
    implicit_state implicit;
    stiffness_watch watch;
    run_log log;
    run_failure failure;
    grad_call grad;
    run_model model;
    scratch_memory scratch[SCRATCH_GROUPS];
    double *gradients;        // the two gradient arrays, one allocation
    int gradient_length;
    SEXP handle;              // the handle that owns the run, or R_NilValue
    SEXP column_names;        // kept by the handle, or R_NilValue
    SEXP switch_names;        // kept by the handle, or R_NilValue
    kept_rows kept;           // the rows of a failed run
    int completed;            // 1 once the run finished
    int continuable;          // 1 once a run started by dde() finished
    int carried_state;        // `state` holds where the run got to, at
                              // log.t_reached, to be carried on from
    int active;               // in progress (on some thread's chain)
    run_polling poll;         // interrupts, time limits (run.cpp)
    int threaded;             // running on a worker thread: no R API
    thread_work *work;        // what a worker thread needs (threads.cpp)
};

// The error test's floor of a run without an atol of its own, as an
// absolute size (tol times it is the least error a variable may make):
// scale_floor times the largest finite |y_j| of `state`; 0 with an atol.
MORVENAL_HIDDEN inline double floor_size(const solver_run *run,
                                         const double *state) {
    if (!(run->settings.scale_floor > 0)) return 0;
    double largest = 0;
    for (int i = 0; i < run->n; i++) {
        const double size = state[i] < 0 ? -state[i] : state[i];
        if (size > largest && std::isfinite(size)) largest = size;
    }
    return run->settings.scale_floor * largest;
}

// The records of a run, or the published ones outside any run (a test
// hook, or a caller of the compiled entry that set them up itself).
inline run_record &record_of(const solver_run *run) {
    return run != nullptr ? *run->rec : data;
}
inline r_objects &objects_of(const solver_run *run) {
    return run != nullptr ? *run->obj : r_stuff;
}
// Whether the model functions are being probed at the start time.
inline bool probing_model(const solver_run *run) {
    return run != nullptr ? run->probing != 0 : the_test_phase == 1;
}

// The settings from the five classic settings s[0..4] and a method code;
// from the options list of morvenal_solve (a run started by dde()); and the
// choices made from them once (settings.cpp).
MORVENAL_HIDDEN void settings_classic(solver_run *run, const double *s,
                                      int method_code);
// Returns the run a continuation carries on (null for a fresh run).
MORVENAL_HIDDEN const solver_run *settings_read_options(solver_run *run,
                                                        SEXP list,
                                                        int var_count);
MORVENAL_HIDDEN void settings_choose(solver_run *run);
// The element of a named list (an options list) called `name`, or
// R_NilValue.
MORVENAL_HIDDEN SEXP option_element(SEXP list, const char *name);

// The innermost run in progress on this thread (null outside a run): the
// one whose functions are being evaluated, which the lag accessors answer
// for.
MORVENAL_HIDDEN solver_run *running_run(void);
// A new, empty run, made the innermost run in progress; `classic`: it keeps
// its records in the published ones. The run it was started inside (if
// any) becomes the innermost one again when it ends.
MORVENAL_HIDDEN solver_run *run_begin(bool classic);
// The same, not in progress.
MORVENAL_HIDDEN solver_run *run_new(bool classic);
// Lets go of a run in progress that holds nothing but itself (a compiled
// model's call made as by a run).
MORVENAL_HIDDEN void run_discard(solver_run *run);
// A run made the innermost one in progress (run_begin does this), and no
// longer so.
MORVENAL_HIDDEN void run_enter(solver_run *run);
MORVENAL_HIDDEN void run_leave(solver_run *run);
// The run in progress ends, finished or not: what only its step loop needed
// goes; the log, the names, the past and the kept rows stay.
MORVENAL_HIDDEN void run_end(solver_run *run);
// Copies what a continuation carries on (the past, the gradient, the end
// state, the step limits, the lags seen) from the run before into `run`;
// the run before stays as it was.
MORVENAL_HIDDEN void run_carry_on(solver_run *run, const solver_run *before);
MORVENAL_HIDDEN void run_release(solver_run *run);
// What only the step loop needed goes: scratch, the model's calls, the
// implicit method's work (run_end is run_leave and this).
MORVENAL_HIDDEN void run_wind_down(solver_run *run);
// Called at every model evaluation and every turn of the step loop: every
// 8 calls the clock is read (some 30 ns), and at most every 0.02 s R sees
// whether the user interrupted or a time limit passed, so that a model
// whose evaluation takes milliseconds is stopped within a tenth of a
// second (a run on a worker thread looks at its sweep's flag and its own
// time limit instead).
MORVENAL_HIDDEN void run_poll_clock(solver_run *run);
inline void run_poll(solver_run *run) {
    if ((++run->poll.calls & 7u) == 0) run_poll_clock(run);
}
// A failure of a run on a worker thread: kept for R, and the thread's work
// goes back to where it began that run (threads.cpp).
[[noreturn]] MORVENAL_HIDDEN void thread_fail(solver_run *run,
                                             const char *message);
// The poll of a run on a worker thread at time `now` (seconds): raises its
// failure when its sweep was interrupted or its time limit passed.
MORVENAL_HIDDEN void thread_poll(solver_run *run, double now);
// The name of variable i of a run on a worker thread (null: none).
MORVENAL_HIDDEN const char *thread_variable_name(const solver_run *run, int i);
// The run's gradient arrays for n variables (kept when they fit).
MORVENAL_HIDDEN void run_make_gradients(solver_run *run, int n);
// Scratch memory of the run (R_alloc'd memory outside a run).
MORVENAL_HIDDEN double *scratch_fit(solver_run *run, int group,
                                    size_t doubles, long key);
MORVENAL_HIDDEN double *scratch_grow(solver_run *run, int group,
                                     size_t doubles);
// The same, but null when the memory cannot be had (no R error), for the
// lag lookups of compiled models; `run` must not be null.
MORVENAL_HIDDEN double *scratch_try_fit(solver_run *run, int group,
                                        size_t doubles, long key);
MORVENAL_HIDDEN double *scratch_try_grow(solver_run *run, int group,
                                         size_t doubles);
MORVENAL_HIDDEN void scratch_release(solver_run *run);
// An attempt is being made: a failure inside it is reported, not raised.
MORVENAL_HIDDEN inline bool attempt_in_progress(const solver_run *run) {
    return run != nullptr && run->lag.attempt_end == run->lag.attempt_end;
}
// A failure inside the attempt in progress, reported (the first one is
// kept) rather than raised: the driver rejects the attempt.
MORVENAL_HIDDEN void report_attempt_failure(solver_run *run,
                                            const char *message);

#endif  // MORVENAL_RUN_H
