// Shared declarations of the morvenal solver: the process-wide records, the
// exported data and every exported function of the four subsystems (host
// interface, model bridge, integrator, history).
//
// Everything here has C linkage so that the names stand unmangled in the
// shared library. The code below never keeps an object with a non-trivial
// destructor in a frame that an R error can cross: R errors unwind by longjmp.
#ifndef MORVENAL_H
#define MORVENAL_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#if defined(__GNUC__)
#define MORVENAL_HIDDEN __attribute__((visibility("hidden")))
#else
#define MORVENAL_HIDDEN
#endif

extern "C" {

// ---------------------------------------------------------------------------
// Host interface: run record, R objects, output table, counters
// ---------------------------------------------------------------------------

// The run record: one problem's sizes, settings and output table.
// Filled by setupglobaldata(); t_now written by grad(); the table grown by
// output() and released by freeglobaldata().
struct run_record {
    int var_count;        // number of state variables (length of yinit)
    int extra_count;      // extra output values returned by gradFunc (0: none)
    int hist_count;       // variables kept in the history ring (= var_count)
    int nlag;             // lag markers per history variable (always 1)
    int switch_count;     // number of switch functions (0 without switchFunc)
    double dt;            // initial step; after a run the step the driver left
    double t0;            // start time
    double t_end;         // end time
    double tol;           // tolerance of the error test
    int hbsize;           // positions of the history ring; < 1: no lookups
    double **columns;     // var_count + extra_count + 1 columns; null: no run
    double *extra_values; // extra values of the latest gradFunc evaluation
    int row_capacity;     // rows allocated in every column
    int row_count;        // rows stored
    double t_now;         // time of the gradient evaluation in progress/last
    double *out_times;    // requested output times (not owned), or null
    int out_time_count;   // number of requested output times
};

// The R objects of the current problem. Not protected by the library: during
// startDDE they are (or are protected copies of) its arguments.
struct r_objects {
    SEXP env;         // environment of every model call
    SEXP gradFunc;    // the gradient function
    SEXP switchFunc;  // the switch function, or R_NilValue
    SEXP mapFunc;     // the map function, or R_NilValue
    SEXP yinit;       // initial state (double vector, names name the state)
    SEXP parms;       // passed last to every model call when use_parms is 1
    SEXP times;       // requested output times, or R_NilValue (not read)
    int use_parms;    // 1 when gradFunc has three formal arguments
    int list_result;  // 1 when gradFunc returns list(derivative, extras)
};

extern MORVENAL_HIDDEN struct run_record data;
extern struct r_objects r_stuff;
extern int accepted;        // accepted steps since loading
extern int rejected;        // rejected steps since loading
extern int the_test_phase;  // 1 while startDDE probes the model functions

// The working state advanced by the driver (owned by the host interface).
extern MORVENAL_HIDDEN double *working_state;

void setupglobaldata(int var_count, int extra_count, int switch_count,
                     double *settings, double *out_times, int out_time_count);
void output(double *state, double t);
void freeglobaldata(void);

SEXP startDDE(SEXP gradFunc, SEXP switchFunc, SEXP mapFunc, SEXP env,
              SEXP yinit, SEXP parms, SEXP settings, SEXP times);
void numerics(double *initial_state, int continue_run);

// Error and warning exits of the solver code.
[[noreturn]] void QXJerror(const char *message);
void info(const char *format, ...);

// ---------------------------------------------------------------------------
// Model bridge
// ---------------------------------------------------------------------------

void grad(double *derivative, double *state, void *coeffs, double t);
void switchfunctions(double *switch_values, double *state, void *coeffs,
                     double t);
void map(double *state, void *coeffs, double t, int switch_index);
SEXP lang5(SEXP f, SEXP a, SEXP b, SEXP c, SEXP d);
// `extra_names` is the caller's slot (set to R_NilValue and protected with
// R_ProtectWithIndex at `names_index`); testFunc stores the names of the extra
// values there and re-protects the slot in place.
int testFunc(int var_count, double *state, double t, SEXP *extra_names,
             PROTECT_INDEX names_index);
int testSwitchFunc(int var_count, double *state, double t);
int testMapFunc(int var_count, double *state, double t, int switch_number);

// ---------------------------------------------------------------------------
// Integrator
// ---------------------------------------------------------------------------

void rk23(double *y, double *y_new, double *g, double *g_new, double *err,
          void *coeffs, int var_count, double t, double h);
double istep(double *switch_now, double *switch_end, double *state_now,
             double *state_end, double *gradient_now, double *gradient_end,
             void *coeffs, double *error_estimate, double t_from, double t_to,
             int switch_count, int var_count, int *switch_index);
double zeropos(double t_left, double t_mid, double t_right, double s_left,
               double s_mid, double s_right);
void dde(double *state, void *coeffs, double t0, double t_end, double *dt,
         double tol, double *out_times, int out_time_count, int var_count,
         int switch_count, int hist_count, int hbsize, int nlag, int reset,
         int fixed_step);
void statescale(double *abs_scale);
void ddeinitstate(double *state, double *initial_state, double t0);

// ---------------------------------------------------------------------------
// History ring and lagged lookups
// ---------------------------------------------------------------------------

// The ring of past entries (time, state, gradient). Filled by updatehistory()
// in time order; once `size` entries are stored every append overwrites the
// oldest one.
struct history_record {
    double **value_ring;    // per variable, `size` stored state values
    double **gradient_ring; // per variable, `size` stored gradients
    double *time_ring;      // `size` entry times
    double latest_time;     // time of the newest entry
    double start_time;      // time of the first append after the scratch
                            // was (re)allocated; informational only
    int latest_index;       // position of the newest entry; -1: none yet
    int size;               // positions of every ring (the run's hbsize)
    int var_count;          // history variables; 0 when no rings exist
    int **lag_marks;        // per variable and marker, where the last
                            // lookup's search ended (left position)
};

extern struct history_record history;
extern double HeRmItE_h, HeRmItE_xx0, HeRmItE_xx1, HeRmItE_xx02, HeRmItE_xx12;

void inithisbuff(int hist_count, int hbsize, int nlag);
void updatehistory(double *gradient, double *state, void *coeffs, double t);
void storehistory(double *state_copy, double *gradient_copy, double *gradient,
                  double *state, void *coeffs, double t);
double pastvalue(int i, double t, int markno);
double pastgradient(int i, double t, int markno);
SEXP getPastValue(SEXP t, SEXP markno);
SEXP getPastGradient(SEXP t, SEXP markno);

// ---------------------------------------------------------------------------
// Internal helpers shared between the subsystems (not part of the design's
// interface; hidden from the shared library's symbol table).
// ---------------------------------------------------------------------------

// Releases the driver's per-call arrays if a call was abandoned by an R error
// (no-op otherwise). Called on every exit path of the entry points.
MORVENAL_HIDDEN void driver_release_abandoned(void);
// 1 while an entry point owns the process-wide records (refuses nesting).
extern MORVENAL_HIDDEN int run_in_progress;
// Diagnostics of the latest run, reset by startDDE and read from R.
struct run_stats {
    double grad_calls;     // evaluations of gradFunc
    double switch_calls;   // evaluations of switchFunc
    double map_calls;      // evaluations of mapFunc
    int accepted, rejected; // steps of this run
    int switch_events;     // located switches (rows before/after a map)
    int switch_capacity;   // allocated entries of the two arrays below
    double *switch_times;  // time of each located switch
    int *switch_ids;       // switch number (from 1) of each located switch
};
extern MORVENAL_HIDDEN struct run_stats last_run;
MORVENAL_HIDDEN void record_switch_event(double t, int switch_index);
MORVENAL_HIDDEN void reset_run_stats(void);
// Length of the driver's kept gradient (0 before the first fresh run).
MORVENAL_HIDDEN int driver_gradient_length(void);

}  // extern "C"

#endif
