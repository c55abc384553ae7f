// The past of a run: one interface, two back ends (the store of steps and
// the published ring).
#ifndef MORVENAL_PAST_H
#define MORVENAL_PAST_H

#include "morvenal.h"

struct solver_run;

// ---------------------------------------------------------------------------
// The past of a run: one interface, two back ends (past.cpp, history.cpp,
// steps.cpp)
// ---------------------------------------------------------------------------

// The ring back end keeps the published ring `history`: the state and
// gradient at the end of every step, read by cubic Hermite interpolation
// (with the lag marks and messages the compiled entry's callers know). The
// store back end keeps every step's continuous extension. Runs of the
// classic settings keep the ring, runs started by dde() the store.
enum past_kind { PAST_RING = 0, PAST_STEPS = 1 };

// Lag requests of an evaluation that keep a cursor of their own in the
// store; later ones share the last.
constexpr int store_cursors = 64;

// The store of steps: one entry per accepted step with its start time, its
// length and the time up to which it holds (the step's end, or an earlier
// switch located inside it), and the m vectors of its continuous extension.
// An entry of length 0 is a point (a state and its gradient, r1 and r2),
// served along the tangent until the next step replaces it. Entries live
// in a ring of at most `limit` entries that grows as it fills, so memory
// follows what is stored.
struct step_store {
    double *t_start, *h, *t_stop;  // per entry
    double *coef;                  // per entry m * n doubles
    int m, n;                      // vectors per entry, variables
    int capacity;                  // entries allocated
    int limit;                     // most entries kept (hbsize)
    int count;                     // entries held
    int oldest;                    // physical index of the oldest entry
    int hint;                      // logical entry the last search found
    // One more per lag request of a model evaluation (the k-th request of
    // every evaluation has its own): each lag moves forward with the run,
    // so the entry its last lookup found, or one a little after it, holds
    // the next (store_find_from). Logical indices, like `hint`.
    int cursor[store_cursors];
    double total_span;             // sum of lengths of entries held
    bool released;                 // entries were let go before the limit
};

// An accepted step as the past receives it: its start and length, the time
// it holds to, its continuous extension (m vectors per variable), and the
// state and gradient where it ends.
struct accepted_step {
    double t_start, h, t_stop;
    const double *coef;
    int m;
    const double *state_end, *gradient_end;
};

struct past_record {
    int kind;           // past_kind
    step_store steps;   // PAST_STEPS
    double start;       // where the run's past begins: before it the
                        // history given to dde() answers (a run carried on
                        // by dde_continue() keeps its first run's start)
};

// What a lookup found out, besides its values (lags.cpp turns it into the
// message of its run's dialect).
enum past_status { PAST_OK = 0, PAST_EMPTY, PAST_TOO_OLD };
struct past_lookup {
    int status;
    double oldest;    // the oldest time held (PAST_TOO_OLD)
    int held;         // entries held (PAST_TOO_OLD)
    int variable;     // the variable that found it so (PAST_TOO_OLD, ring)
    int position;     // the ring's oldest position (PAST_TOO_OLD, ring)
    bool beyond;      // t lies beyond the newest stored entry
    double newest;    // its time
    int slot;         // the store entry that answered (-1: none)
};

MORVENAL_HIDDEN void past_start(solver_run *run, int kind, int m, int n,
                                int hbsize, int nlag);
// A run carried on with a method whose extension has more vectors.
MORVENAL_HIDDEN void past_widen(solver_run *run, int m);
MORVENAL_HIDDEN void past_append_step(solver_run *run, const accepted_step &s);
// After a step accepted at t: a past whose lags are all constant lets go
// of the steps that the longest of them can no longer reach (once it holds
// more than a little memory), so that memory follows the lags, not the
// length of the run.
MORVENAL_HIDDEN void past_trim(solver_run *run, double t);
MORVENAL_HIDDEN void past_append_point(solver_run *run, double t,
                                       const double *state,
                                       const double *gradient);
MORVENAL_HIDDEN double past_newest_time(const solver_run *run);
MORVENAL_HIDDEN int past_held(const solver_run *run);
// Values (gradients) of the chosen variables (all when `which` is null) at
// t, t0 <= t, into out[]; nothing raised.
// `request`: the place of the lag request among the evaluation's (its
// cursor in the store; -1: none of them).
// With slopes > 0 (values only, a run that keeps its steps): also the
// derivatives of the first `slopes` chosen variables into slope_out[], as
// past_answer() with gradient would give them from the same entry; *sloped
// says whether it did (the ring leaves them to a lookup of their own).
MORVENAL_HIDDEN void past_answer(solver_run *run, double t, bool gradient,
                                 const int *which, int count, double *out,
                                 past_lookup *found, int request = -1,
                                 int slopes = 0, double *slope_out = nullptr,
                                 bool *sloped = nullptr);
// The entry before store slot p and its value at t, where two entries meet
// (false when there is none ending at t).
MORVENAL_HIDDEN bool past_left_side(const solver_run *run, int slot, double t,
                                    bool gradient, int i, double *value);
MORVENAL_HIDDEN void past_release(solver_run *run);
// The past of `before` copied into `run` (a continuation's start; the run
// before keeps its own).
MORVENAL_HIDDEN void past_copy(solver_run *run, const solver_run *before);
// The state at T on the step just accepted (from t_from to t_new, its
// extension over h_poly), as the run's past interpolates it: the ring by
// the cubic Hermite polynomial through the step's ends (leaving the
// HeRmItE_ values), the store by the step's continuous extension.
MORVENAL_HIDDEN void past_step_row(solver_run *run, double t_from,
                                   double t_new, double h_poly, double T,
                                   double *row);

// The store back end (steps.cpp).
MORVENAL_HIDDEN void store_reset(step_store *s, int m, int n, int limit);
// A copy of the store `from` (its entries in their logical order).
MORVENAL_HIDDEN void store_copy(step_store *to, const step_store *from);
MORVENAL_HIDDEN void store_release(step_store *s);
MORVENAL_HIDDEN void store_append(step_store *s, double t_start, double h,
                                  double t_stop, const double *coef, int m);
MORVENAL_HIDDEN void store_append_point(step_store *s, double t,
                                        const double *y, const double *g);
MORVENAL_HIDDEN int store_slot(const step_store *s, int j);
MORVENAL_HIDDEN int store_find(step_store *s, double t);
// The same from the cursor of lag request k (a galloping search from the
// entry that request found last: O(1) while the lag moves steadily on).
MORVENAL_HIDDEN int store_find_from(step_store *s, double t, int k);
MORVENAL_HIDDEN void store_widen(step_store *s, int m);
// Lets the oldest entries go while the next one still holds t.
MORVENAL_HIDDEN void store_release_before(step_store *s, double t);
MORVENAL_HIDDEN double store_answer(const step_store *s, int p, int i,
                                    double t, bool gradient);
MORVENAL_HIDDEN void store_values(const step_store *s, int p, double t,
                                  bool gradient, const int *which, int count,
                                  double *out);
// store_values() of the chosen variables' values into out[], and of the
// derivatives of the first `slopes` of them into slope_out[], the value and
// the derivative of each of those in one pass over its coefficients.
MORVENAL_HIDDEN void store_values_slopes(const step_store *s, int p, double t,
                                         const int *which, int count,
                                         int slopes, double *out,
                                         double *slope_out);

// The ring back end (history.cpp), beside the published ring functions.
// Entries appended since the ring was made, capped at its size.
MORVENAL_HIDDEN int ring_entries(void);
// Values (gradients) of the chosen variables at t from the ring, one search
// for all variables while they share their lag mark; -1 on success, else
// the position of the oldest entry when t lies before it (and the variable
// that asked in *asking).
MORVENAL_HIDDEN int ring_answer(double t, int markno, bool want_value,
                                double *out, const int *which, int count,
                                int *asking);
// The console lines the compiled entry prints beside "lag too large".
MORVENAL_HIDDEN void ring_report_too_old(int i, double t, int oldest,
                                         bool want_value);
// Bytes of memory the system can still give, or 0 when it does not say.
MORVENAL_HIDDEN double memory_available(void);

#endif  // MORVENAL_PAST_H
