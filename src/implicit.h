// The implicit method in a run, and the stiffness test of the explicit
// methods with the switches of method = "auto".
#ifndef MORVENAL_IMPLICIT_H
#define MORVENAL_IMPLICIT_H

#include "morvenal.h"

struct solver_run;

// The implicit methods' side of a run (implicit.cpp): the work record of
// Radau IIA (radau.h), which holds its matrices, its Newton iteration's
// and its step-size controller's state, that of Rodas5P (rosenbrock.h),
// the sparse Jacobian both may use (sparse.h), and what the run reads of
// them.
struct radau_work;
struct rosenbrock_work;
struct bdf_work;
struct sparse_jacobian;
struct implicit_state {
    radau_work *w;            // null until the method is first used
    rosenbrock_work *rw;      // likewise, for rodas5p (and the matrices of
                              // the BDF)
    bdf_work *bw;             // likewise, for bdf
    sparse_jacobian *sparse;  // null unless the run has a jacpattern
    double ratio;             // the latest attempt's error ratio
    double rho;               // |J| (largest row sum) of the latest Jacobian
    int used;                 // the run took implicit steps
    double jacobians, factorisations, solves;  // counts, kept for R once
                                                // the work record is gone
};

// Hairer's stiffness test on the explicit methods' accepted steps, and the
// switches of method = "auto".
struct stiffness_watch {
    int positives, negatives; // in a row: steps limited by stability, not
    double first_positive;    //   so (and the time of the first positive)
    double stiff_from;        // reported: the problem looks stiff from here
                              //   (NaN: not reported)
    int in_method;            // accepted steps since the method was taken
    int calm;                 // implicit steps in a row with h |J| small
    double steps[2];          // accepted steps of the explicit and the
                              //   implicit method (auto)
    double method_from;       // when the method in use was taken (auto)
    double implicit_rate;     // accepted steps per unit time of the latest
                              //   stretch of the implicit method (auto;
                              //   0: none yet)
    double fell_back_at;      // when the run last changed its method
                              //   because one could not take a step
    int switch_count, switch_capacity;
    double *switch_times;     // when the method changed (auto)
    int *switch_to;           // to which method's code
};

// ---------------------------------------------------------------------------
// The implicit method in the run (implicit.cpp) and stiffness (stiffness.cpp)
// ---------------------------------------------------------------------------

// Made at the set-up of a run that may use the implicit method (its work
// record and tolerances); released with the run.
// Every run starts here (the stiffness test's counts too).
MORVENAL_HIDDEN void implicit_start(solver_run *run);
// The work record goes when the step loop ends (its counts stay); with
// `everything` the record of the method's switches goes too.
MORVENAL_HIDDEN void implicit_release(solver_run *run, bool everything);
// One attempt of the implicit method in use from (t, state_now) over h.
// Radau IIA: a fresh Jacobian when due, the factorisation, the Newton
// iteration (lags inside the step read off its current iterate), the error
// estimate and the check of the extension inside the step. Rodas5P: the
// Jacobian at t (one serves every attempt from t), the factorisation, the
// eight stages (lags inside the step as for the explicit methods) and the
// error estimate. The BDF: the past moved onto the step's grid, a
// Jacobian when its module asks for one, the Newton iteration at the
// step's end (lags inside the step read off the iterate's polynomial) and
// the error estimate. Fills state_end and the error ratio; a model evaluation
// that fails is reported as for the explicit methods.
MORVENAL_HIDDEN void implicit_attempt(solver_run *run, double t, double h);
// The attempt's error ratio, for the error test (and the tolerances of
// the variables into error_tolerance).
MORVENAL_HIDDEN double implicit_error_ratio(solver_run *run);
// The extension of the attempt that passed (width run->p.m) and the
// gradient at its end.
MORVENAL_HIDDEN void implicit_extend(solver_run *run, double t, double h);
// The step just accepted becomes the source of the next step's starting
// values (radau5), or the newest point of the BDF's past (`whole`: it
// ended where it was attempted; one cut short restarts the BDF there).
MORVENAL_HIDDEN void implicit_accepted(solver_run *run, double t, double h,
                                       bool whole);
// The step-size controller of the implicit method (CONTROL_PREDICTIVE;
// the BDF's own choice of step and order): the step after an accepted one
// and after a rejected one.
MORVENAL_HIDDEN double implicit_after_accept(solver_run *run, double dt,
                                             double ratio);
MORVENAL_HIDDEN double implicit_after_reject(const solver_run *run, double h,
                                             double ratio);
// The state jumped (a map, an event) or a breakpoint was landed on: the
// Jacobian and the starting values no longer serve (a breakpoint: only the
// starting values). The BDF restarts at order 1 after a jump and keeps its
// past over a breakpoint (its error estimate sees a derivative's jump
// there and lowers its order).
MORVENAL_HIDDEN void implicit_state_changed(solver_run *run, bool jumped);
// After an accepted step: the stiffness test of the explicit method that
// took it (h_lambda its estimate, NaN when not measured), the report of a
// stiff problem, and the switches of method = "auto" (never on a step that
// landed on a time where the model may jump).
MORVENAL_HIDDEN void watch_stiffness(solver_run *run, double t, double h,
                                     double h_lambda, bool landed);
// Hairer's estimate h |lambda| of the step just taken by a tableau method
// (its last two stages, both at the step's end); NaN for other methods.
MORVENAL_HIDDEN double stiffness_estimate(const solver_run *run, double h);
// The stiffness test's counts at the start of a run; the record of the
// switches of method = "auto" released.
MORVENAL_HIDDEN void stiffness_start(solver_run *run);
// method = "auto": an attempt of the method in use failed at the smallest
// step at t (a Newton iteration that does not converge, stages the model
// cannot take); the other method takes the step from t, unless the run
// changed for that reason at t already. Returns whether it did.
MORVENAL_HIDDEN bool auto_fall_back(solver_run *run, double t);
MORVENAL_HIDDEN void stiffness_release(solver_run *run);
// The implicit method that method = "auto" takes for a run of n variables
// with these settings (its Jacobian's pattern read): radau5, or rodas5p
// for a sparse Jacobian whose factorisations fill in.
struct run_settings;
MORVENAL_HIDDEN int auto_implicit_method(const run_settings &set, int n);

#endif  // MORVENAL_IMPLICIT_H
