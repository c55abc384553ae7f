// Rodas5P, the method "rodas5p": a Rosenbrock method of order 5 with an
// embedded solution of order 4 and a continuous extension of order 4
// (G. Steinebach, "Construction of Rosenbrock-Wanner method Rodas5P and
// numerical benchmarks within the Julia Differential Equations package",
// BIT Numer. Math. 63, 2023). Linearly implicit: each step takes one
// Jacobian (and the time derivative of the model), one factorisation of
// (1/(h gamma)) I - J and eight linear solves, and no Newton iteration.
// Two files, as for Radau IIA:
//   rosenbrock.cpp  the method: its coefficients, the work record, the
//                   Jacobian (dense, banded or sparse), the factorisation,
//                   one step with its error estimate, the continuous
//                   extension. Pure numerics: the model is a callback,
//                   failures come back as statuses, and it calls nothing of
//                   R's but LAPACK.
//   implicit.cpp    the method in a run (shared with radau5).
#ifndef MORVENAL_ROSENBROCK_H
#define MORVENAL_ROSENBROCK_H

#include "morvenal.h"
#include "radau.h"

struct sparse_jacobian;

extern "C" {

// The callbacks are Radau's (radau.h): the model, and the user's Jacobian
// in the same dense or band layout.

enum rosenbrock_status {
    ROSENBROCK_OK = 0,
    ROSENBROCK_SINGULAR = RADAU_SINGULAR,     // the step's matrix is singular
    ROSENBROCK_NOT_READY = RADAU_NOT_READY,   // a step before its Jacobian
    ROSENBROCK_NOT_FINITE = RADAU_NOT_FINITE  // a Jacobian or a step not finite
};

// The stages, and the stage equations in the form of Hairer and Wanner's
// RODAS (Solving ODEs II, IV.7, (7.4')):
//   (1/(h gamma) I - J) k_s = f(t + c_s h, y + sum_j a_sj k_j)
//                             + sum_j (C_sj / h) k_j + h d_s f_t
// y1 = y + sum_s b_s k_s, the error estimate k_S (the last stage).
constexpr int rodas5p_stages = 8;
extern const double rodas5p_nodes[rodas5p_stages];

// The work record of one run. Allocated by rosenbrock_alloc, released by
// rosenbrock_free; nothing else owns memory.
//   jac    dense n*n, or banded (ml + mu + 1) * n (radau_jac_fn's layout);
//          unused when `sparse` is set (the sparse record holds it)
//   lu     (1/(h gamma)) I - J: dense n*n, or banded (2 ml + mu + 1) * n
//          (dgbtrf's layout)
//   ipiv   n pivots
//   k      8 n stages, stage s at k + s * n
//   dfdt   n: the time derivative f_t at the Jacobian's point
//   atol   n absolute tolerances;  u, fu, v  n each, scratch
struct rosenbrock_work {
    int n;
    int banded, ml, mu, ld_jac, ld_lu;
    double *jac, *lu;
    int *ipiv;
    double *k, *dfdt, *atol, *u, *fu, *v;
    struct sparse_jacobian *sparse;  // not owned: the run's sparse record
    double rtol;         // the relative tolerance of the error test
    double size_floor;   // weights at least rtol times this (0: none)
    int jac_ready;       // jac and dfdt hold the point jac_t's
    double jac_t;
    int lu_ready;        // lu holds the matrix of the step lu_h
    double lu_h;
    // Whether rosenbrock_jacobian() takes f_t too (1 from rosenbrock_alloc;
    // the BDF, which borrows these matrices, needs df/dy alone).
    int time_derivative;
    // counts
    double n_rhs, n_jac, n_lu, n_solve;
};

// NULL when out of memory or n < 1. ml < 0 or mu < 0: dense; `sparse`
// non-null: the matrices are the sparse record's (ml and mu unused).
MORVENAL_HIDDEN struct rosenbrock_work *rosenbrock_alloc(
    int n, int ml, int mu, struct sparse_jacobian *sparse);
MORVENAL_HIDDEN void rosenbrock_free(struct rosenbrock_work *w);
// The error test's tolerances: the run's own (the method's error follows
// the tolerance without a transformation).
MORVENAL_HIDDEN void rosenbrock_set_tolerances(struct rosenbrock_work *w,
                                               double tol, const double *atol,
                                               int atol_count);
MORVENAL_HIDDEN void rosenbrock_set_size_floor(struct rosenbrock_work *w,
                                               double size);
// Forgets the Jacobian and the factorisation (a new step's start, a state
// changed by a map or an event).
MORVENAL_HIDDEN void rosenbrock_restart(struct rosenbrock_work *w);
// Whether the step from t needs a fresh Jacobian (one at t serves every
// attempt from t).
MORVENAL_HIDDEN int rosenbrock_jacobian_due(const struct rosenbrock_work *w,
                                            double t);
// The Jacobian at (t, y), fy = f(t, y): the user's callback when `jac` is
// non-null, else forward differences (banded: columns grouped ml + mu + 1
// apart; sparse: the sparse record's groups); then the time derivative by
// one forward difference in t. Lags the model reads then come from the
// stored past.
MORVENAL_HIDDEN int rosenbrock_jacobian(struct rosenbrock_work *w,
                                        radau_rhs_fn f, radau_jac_fn jac,
                                        void *ctx, double t, const double *y,
                                        const double *fy);
MORVENAL_HIDDEN double rosenbrock_jacobian_norm(const struct rosenbrock_work *w);
// Factorises (1/(h gamma)) I - J (nothing to do when it serves h already).
MORVENAL_HIDDEN int rosenbrock_factor(struct rosenbrock_work *w, double h);
// Factorises diag I - J, whatever step it is for (the BDF's iteration
// matrix (1/gamma) I - J); the record then holds no step's matrix
// (rosenbrock_factor factorises again).
MORVENAL_HIDDEN int rosenbrock_factor_shifted(struct rosenbrock_work *w,
                                              double diag);
// Solves with the factorisation in place: b becomes (diag I - J)^-1 b.
MORVENAL_HIDDEN void rosenbrock_solve(struct rosenbrock_work *w, double *b);
// One step from (t, y) over h, f0 = f(t, y): the eight stages, y1 and the
// error estimate err. The model is called at t + c_s h for s = 1..7; its
// lags beyond t are the caller's business. Needs the Jacobian and the
// factorisation for h.
MORVENAL_HIDDEN int rosenbrock_step(struct rosenbrock_work *w, radau_rhs_fn f,
                                    void *ctx, double t, const double *y,
                                    const double *f0, double h, double *y1,
                                    double *err);
// The root mean square of err_i / (atol_i + rtol max(|y0_i|, |y1_i|)), the
// weights at least rtol times the size floor.
MORVENAL_HIDDEN double rosenbrock_error_ratio(const struct rosenbrock_work *w,
                                              const double *y0,
                                              const double *y1,
                                              const double *err);
// The error of the continuous extension coef (width >= 5) of the step just
// taken from (t, y0) to y1, inside the step: the defect u'(1/2) -
// f(t + h/2, u(1/2)) taken through 0.5 h (I - h gamma J)^-1 (the step's
// own factorisation), as a ratio in the error test's norm. Rodas5P's
// extension is of order 4 where the problem is smooth, but on a stiff
// one its interior can be many times the tolerance off while the step's
// end is exact; lags and output rows read it. One model evaluation, at
// t + h/2; RADAU_OK with *ratio, or the model's status.
MORVENAL_HIDDEN int rosenbrock_dense_error(struct rosenbrock_work *w,
                                           radau_rhs_fn f, void *ctx, double t,
                                           double h, const double *y0,
                                           const double *y1,
                                           const double *coef, int width,
                                           double *ratio);
// The continuous extension of the step just taken in the nested form of
// the store of steps (5 vectors, `width` >= 5, the vectors past the fifth
// zero).
MORVENAL_HIDDEN void rosenbrock_dense(const struct rosenbrock_work *w,
                                      const double *y0, const double *y1,
                                      double *coef, int width);

}  // extern "C"

#endif  // MORVENAL_ROSENBROCK_H
