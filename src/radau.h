// Radau IIA of order 5, the method "radau5" (Hairer and Wanner, Solving
// Ordinary Differential Equations II, 2nd ed., Section IV.8, and their code
// RADAU5; Guglielmi and Hairer's RADAR5 runs it on delay equations). Two
// files:
//   radau.cpp     the method: its coefficients and constants, the work
//                 record, the Jacobian, the two factorisations, the
//                 simplified Newton iteration and its divergence guard, the
//                 error estimate and its refinement, the continuous
//                 extension and its defect, and the step-size rules (the
//                 predictive controller, when the Jacobian is kept, when a
//                 step is held for its factorisation). Pure numerics: the
//                 model is a callback, every failure comes back as a status,
//                 and it calls nothing of R's but LAPACK.
//   implicit.cpp  the method in a run: the model and the user's jacfunc as
//                 callbacks, lags inside the step read off the Newton
//                 iterate, the run's error test and its failures.
#ifndef MORVENAL_RADAU_H
#define MORVENAL_RADAU_H

#include "morvenal.h"

struct sparse_jacobian;

extern "C" {

// The model: dydt = f(t, y); 0 on success, any other value is passed back
// to the caller of the module unchanged.
typedef int (*radau_rhs_fn)(void *ctx, double t, const double *y,
                            double *dydt);
// A Jacobian supplied by the user, df/dy at (t, y): dense, jac[i + j * ld]
// = df_i/dy_j with ld = n; banded, LAPACK's band storage jac[(mu + i - j) +
// j * ld] for max(0, j - mu) <= i <= min(n - 1, j + ml), ld = ml + mu + 1
// (deSolve's "bandusr" layout). 0 on success, like the model.
typedef int (*radau_jac_fn)(void *ctx, double t, const double *y,
                            double *jac, int ld);

// Statuses besides the callbacks' own (which are non-zero values chosen by
// the caller; keep them clear of these).
enum radau_status {
    RADAU_OK = 0,
    RADAU_SINGULAR = -101,       // a matrix of the step is singular
    RADAU_NOT_READY = -102,      // a step asked for before its Jacobian and
                                 // factorisations
    RADAU_NOT_FINITE = -103,     // the Jacobian or the step came out non-finite
    RADAU_NEWTON_FAILED = -104   // the Newton iteration diverged, or cannot
                                 // converge in the iterations it has left
};

// The nodes of the three stages: (4 - sqrt 6)/10, (4 + sqrt 6)/10, 1.
extern const double radau_nodes[3];

// The work record of one run. Allocated by radau_alloc, released by
// radau_free; nothing else owns memory. Written by the module's functions
// only (the test entry points set newton_max and the Newton weights).
//   jac      dense n*n, or banded (ml + mu + 1) * n (layout as radau_jac_fn)
//   lu       (gamma/h) I - J: dense n*n, or banded (2 ml + mu + 1) * n
//            (dgbtrf's layout); gamma the real eigenvalue of A^-1
//   lu2      ((alpha + i beta)/h) I - J: dense, n*n complex numbers (2 n*n
//            doubles, zgetrf's layout); banded, the equivalent real system
//            of order 2n with re/im interleaved, band 2 ml + 1, 2 mu + 1
//   ipiv, ipiv2  n and 2 n pivots
//   z        3 n stage increments z_i = Y_i - y at z + i * n
//   wt       3 n transformed increments W = T^-1 Z;  fz  3 n stage gradients
//   iterate  4 n: the nested extension (width 4) of the current Newton
//            iterate while radau_step runs, of the converged one after it:
//            a model callback whose lags fall beyond t reads them here
//   prev     4 n: the extension of the latest accepted step (the starting
//            values of the next), valid when have_prev
//   atol     n absolute tolerances the method works to; atol_user the run's
//   scale    n weights of the Newton iteration's convergence test
//   u, fu, v, aux  n each, scratch;  cbuf  2 n, the complex solve's
struct radau_work {
    int n;
    int banded;          // 1: ml, mu give the band
    int ml, mu;
    int ld_jac, ld_lu;
    int ld_lu2, ml2, mu2;
    double *jac, *lu, *lu2;
    int *ipiv, *ipiv2;
    double *z, *wt, *fz, *iterate, *prev;
    double *atol, *atol_user, *scale;
    double *u, *fu, *v, *aux, *cbuf;
    // A sparse Jacobian (sparse.h; not owned): jac, lu, lu2 and the pivots
    // are then not allocated and the record's factorisations are its.
    struct sparse_jacobian *sparse;
    // the tolerances (radau_set_tolerances)
    double rtol;         // the relative tolerance the method works to
    double tol_user;     // the run's, which the extension's defect meets
    double fnewt;        // Newton stops when eta |dW| <= fnewt (scaled)
    double size_floor;   // every weight is at least its tolerance times
                         // this size (radau_set_size_floor; 0: none)
    // the Newton iteration
    int newton_max;      // iterations a step may take
    int newton_iters;    // iterations of the latest step
    double eta;          // theta / (1 - theta), carried across steps
    double theta;        // latest contraction rate
    double newton_shrink;  // after RADAU_NEWTON_FAILED: shorten h by this
    int have_prev;
    double prev_t, prev_h;
    // the Jacobian and the factorisations
    int jac_ready;       // jac holds df/dy at the latest Jacobian's point
    int jac_fresh;       // no step has converged with it yet
    int need_jacobian;   // the next attempt takes a fresh one
    int lu_ready;        // lu and lu2 hold the factorisations for lu_h
    double lu_h;
    // the step-size controller
    double h;            // the latest attempt's length
    int first;           // no step accepted since the start or a restart
    int failed;          // the latest attempt failed before its error
    double shrink;       //   test: the next is this much shorter
    double h_accepted;   // length and error ratio of the latest accepted
    double ratio_accepted;  //   step (the predictive rule)
    // counts
    double n_rhs;        // model evaluations (the Jacobian's included)
    double n_jac;        // Jacobians computed (numerically or by the user)
    double n_lu;         // factorisations (the real and the complex one: 1)
    double n_solve;      // back-substitutions
};

// NULL when out of memory or n < 1. ml < 0 or mu < 0: dense.
MORVENAL_HIDDEN struct radau_work *radau_alloc(int n, int ml, int mu);
// The same with the Jacobian and the factorisations in a sparse record
// (the run's, which outlives this one).
MORVENAL_HIDDEN struct radau_work *radau_alloc_sparse(
    int n, struct sparse_jacobian *sparse);
MORVENAL_HIDDEN void radau_free(struct radau_work *w);
// The tolerances of a run: the method works to rtol' = 0.1 tol^(2/3) and
// atol' = atol rtol' / tol (atol has atol_count entries, 1 or n; none: 0),
// the extension's defect to tol and atol themselves.
MORVENAL_HIDDEN void radau_set_tolerances(struct radau_work *w, double tol,
                                          const double *atol, int atol_count);
// A floor of the weights of every norm: the tolerance (rtol', or tol for
// the extension's defect) times `size`, so that a variable at or near zero
// is held to an absolute error of that order rather than to its own
// relative precision.
MORVENAL_HIDDEN void radau_set_size_floor(struct radau_work *w, double size);
// Forgets the Jacobian, the factorisations, the starting values, the
// Newton rate and the controller's memory: at the start of a run, and
// for a state changed by a map or an event.
MORVENAL_HIDDEN void radau_restart(struct radau_work *w);
// Forgets the starting values only: past a breakpoint the latest step's
// cubic extrapolates poorly.
MORVENAL_HIDDEN void radau_forget_start(struct radau_work *w);

// Whether the next attempt takes a fresh Jacobian.
MORVENAL_HIDDEN int radau_jacobian_due(const struct radau_work *w);
// The Jacobian at (t, y) with fy = f(t, y): by the user's callback when
// `jac` is non-null, else by forward differences (banded: the columns
// grouped ml + mu + 1 apart, one evaluation a group; sparse: the sparse
// record's groups, a user's Jacobian not taken). The model sees
// perturbed states at the same t, so a caller that holds lagged values
// fixed for this call gets df/dy with the lags frozen. Invalidates the
// factorisations.
MORVENAL_HIDDEN int radau_jacobian(struct radau_work *w, radau_rhs_fn f,
                                   radau_jac_fn jac, void *ctx, double t,
                                   const double *y, const double *fy);
// The row-sum norm of the Jacobian.
MORVENAL_HIDDEN double radau_jacobian_norm(const struct radau_work *w);
// Factorises (gamma/h) I - J and ((alpha + i beta)/h) I - J for a step h
// (nothing to do when they serve h already).
MORVENAL_HIDDEN int radau_factor(struct radau_work *w, double h);

// The weights of the Newton iteration's convergence test for a step h from
// y with gradient f0: atol'_i + rtol' |y_i|, with a floor.
MORVENAL_HIDDEN void radau_newton_weights(struct radau_work *w,
                                          const double *y, const double *f0,
                                          double h);
// One step from (t, y) over h, f0 = f(t, y): the simplified Newton
// iteration on the stage increments from starting values extrapolated from
// the latest accepted step (zero without one). On success y1 = y + z3, err
// the embedded estimate (gamma/h I - J)^-1 (f0 + sum e_i z_i / h), and
// w->iterate the step's extension. The model is called at t + c_i h, three
// times an iteration; during the iteration its lags beyond t may be read
// from w->iterate (the fixed point over lags inside the step then runs
// inside the Newton iteration). Needs radau_factor(w, h) and the weights.
MORVENAL_HIDDEN int radau_step(struct radau_work *w, radau_rhs_fn f,
                               void *ctx, double t, const double *y,
                               const double *f0, double h, double *y1,
                               double *err);
// The error ratio of the step just taken (err: its estimate, refined in
// place when it fails a first step or the step after a rejection, as
// RADAU5 does); a step that passes has its extension written to coef
// (width >= 4) and its defect at the middle of the step, in the user's
// tolerances, counted too. RADAU_OK with *ratio, or the model's status.
MORVENAL_HIDDEN int radau_error_ratio(struct radau_work *w, radau_rhs_fn f,
                                      void *ctx, double t, const double *y,
                                      const double *y1, double h,
                                      bool after_rejection, double *err,
                                      double *coef, int width, double *ratio);
// The extension of the latest step in the nested form: 4 vectors (the
// collocation cubic), `width` >= 4, the vectors past the fourth zero.
MORVENAL_HIDDEN void radau_dense(const struct radau_work *w, double *coef,
                                 int width);
// The step just taken (t, h) was accepted: its extension becomes the
// source of the next step's starting values.
MORVENAL_HIDDEN void radau_accept(struct radau_work *w, double t, double h);

// The step-size rules. An attempt of length h starts with
// radau_begin_attempt; one that fails before its error test (a singular
// matrix, a Newton iteration that fails, a step that is not finite) is
// marked by radau_attempt_failed with its status. radau_after_accept
// gives the next step after an accepted one of error ratio `ratio` (dt
// the step proposed before it, longer when the step was cut to land on a
// time), radau_after_reject the step to try after a rejected one.
MORVENAL_HIDDEN void radau_begin_attempt(struct radau_work *w, double h);
MORVENAL_HIDDEN void radau_attempt_failed(struct radau_work *w, int status);
MORVENAL_HIDDEN double radau_after_accept(struct radau_work *w, double dt,
                                          double ratio, bool after_rejection);
MORVENAL_HIDDEN double radau_after_reject(const struct radau_work *w,
                                          double h, double ratio);

}  // extern "C"

#endif  // MORVENAL_RADAU_H
