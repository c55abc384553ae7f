// The backward differentiation formulas of orders 1 to 5, the method
// "bdf": variable step and variable order in the quasi-constant step form
// (the past held as backward differences on a grid of the current step,
// interpolated onto a new grid when the step changes), as Shampine and
// Reichelt describe it for ode15s (SIAM J. Sci. Comput. 18, 1997) with the
// plain BDF in place of their NDFs. Each step solves
//   sum_{m=1..k} (1/m) nabla^m y_{n+1} = h f(t_{n+1}, y_{n+1})
// by a modified Newton iteration whose matrix (1/gamma) I - J,
// gamma = h / (1 + 1/2 + ... + 1/k), is kept across steps: the Jacobian
// is taken again when the iteration fails to converge with an old one, or
// after 50 accepted steps; the matrix is factorised again when gamma has
// moved by more than 30 percent since (Hindmarsh's LSODE and CVODE keep
// theirs so). The local error is (1/(k+1)) times the difference between
// the corrected and the predicted value; the step and the order follow
// the estimates of orders k - 1, k and k + 1 with ode15s's biases, chosen
// as LSODE chooses them: k + 1 steps after a change, the step kept unless
// it may grow by a fifth (so the past's grid stays, and the differences
// the choice reads are of values computed on it).
//
// Two files, as for Radau IIA and Rodas5P:
//   bdf.cpp       the method: its differences, the predictor, the Newton
//                 iteration, the error estimate, the choice of step and
//                 order, the continuous extension. Pure numerics: the
//                 model is a callback, the matrices are Rodas5P's work
//                 record's (rosenbrock.h: the Jacobian, dense, banded or
//                 sparse, and its factorisation), and failures come back
//                 as statuses.
//   implicit.cpp  the method in a run (its Jacobian is the run's).
#ifndef MORVENAL_BDF_H
#define MORVENAL_BDF_H

#include "morvenal.h"
#include "radau.h"

struct rosenbrock_work;

extern "C" {

enum bdf_status {
    BDF_OK = 0,
    BDF_SINGULAR = RADAU_SINGULAR,
    BDF_NOT_READY = RADAU_NOT_READY,
    BDF_NOT_FINITE = RADAU_NOT_FINITE,
    BDF_NEWTON_FAILED = RADAU_NEWTON_FAILED
};

constexpr int bdf_max_order = 5;
// The continuous extension of a step is the polynomial of degree k through
// the new value and the k grid values before it: six vectors of the nested
// form for k = 5.
constexpr int bdf_dense_count = bdf_max_order + 1;
// The model is evaluated at the step's end only.
extern const double bdf_nodes[1];

// The work record of one run (bdf_alloc, bdf_free).
//   dif      (bdf_max_order + 3) n: dif + j n holds nabla^j y_n on the grid
//            of spacing `spacing` (j = 0 .. order, and order + 1, order + 2
//            for the order's change while `same_grid` says they hold)
//   pred     n, the predicted value sum_{j<=k} nabla^j y_n
//   psi      n, (1/gamma_k) sum_{m=1..k} gamma_m nabla^m y_n
//   d        n, y_{n+1} - pred of the current iterate
//   y, fy, delta  n each: the iterate, its gradient, a Newton correction
//   base     (bdf_dense_count) n: the nested extension of the predictor
//            polynomial over the step (d = 0), variable by variable
//   iterate  (bdf_dense_count) n: the extension of the current iterate,
//            base + d * lift; lags the model asks for inside the step read
//            it during the iteration
//   lift     bdf_dense_count: the extension's weights of d
struct bdf_work {
    int n;
    double *dif, *pred, *psi, *d, *y, *fy, *delta, *base, *iterate;
    double lift[bdf_dense_count];
    struct rosenbrock_work *lin;  // not owned: the matrices
    int started;         // dif holds a past (0: the next step starts at order 1)
    int order;           // k
    double spacing;      // the grid's step
    int same_grid;       // accepted steps since the grid or the order changed
    int at_order;        // accepted steps since the order changed (or the
                         // restart)
    double h;            // the step of the latest attempt
    double gamma;        // h / gamma_k of the latest attempt
    double lu_gamma;     // the gamma of the factorisation (0: none)
    int jac_fresh;       // the Jacobian was taken at this step's start
    int jac_due;         // the next attempt takes a Jacobian first
    int jac_age;         // accepted steps since the Jacobian was taken
    double rate;         // the Newton iteration's latest contraction rate
    int newton_failed;   // the latest attempt's iteration did not converge
    int failures;        // error test failures of the step being attempted
    double error;        // the latest attempt's error ratio at its order
    int wait;            // accepted steps until the next choice of step
                         // and order (LSODE's: order + 1 after a change)
    double next_h;       // the next step after an accepted one
    // counts
    double n_rhs, n_newton;
};

MORVENAL_HIDDEN struct bdf_work *bdf_alloc(int n, struct rosenbrock_work *lin);
MORVENAL_HIDDEN void bdf_free(struct bdf_work *w);
// Forgets the past (a jump, an event, a state changed from outside): the
// next step starts at order 1 from the state and gradient it is given, and
// takes a Jacobian.
MORVENAL_HIDDEN void bdf_restart(struct bdf_work *w);
// The attempt from (t, y) over h, f0 = f(t, y): the past set up (at a
// restart) or moved onto the grid of h, the predictor, psi and the
// predictor's extension. Then whether it takes a Jacobian first.
MORVENAL_HIDDEN void bdf_prepare(struct bdf_work *w, const double *y,
                                 const double *f0, double h);
MORVENAL_HIDDEN int bdf_jacobian_due(const struct bdf_work *w);
MORVENAL_HIDDEN void bdf_jacobian_taken(struct bdf_work *w);
// The Newton iteration at t + h: y1 the converged value, err the local
// error estimate (the caller's norm judges it; `norm` measures the Newton
// corrections in the same weights). `iterate` follows every
// correction. BDF_NEWTON_FAILED when it does not converge (the step is
// then shorter, or the same with a fresh Jacobian: bdf_after_reject).
typedef double (*bdf_norm_fn)(void *ctx, const double *v);
MORVENAL_HIDDEN int bdf_step(struct bdf_work *w, radau_rhs_fn f, void *ctx,
                             double t, double h, double *y1, double *err,
                             bdf_norm_fn norm, void *norm_ctx);
// The error ratio of the attempt (the caller's norm of err), for the
// choice of the next step and order.
MORVENAL_HIDDEN void bdf_set_error(struct bdf_work *w, double ratio);
// The continuous extension of the attempt that passed (`width` >= 6, the
// vectors past the sixth zero), and the gradient of its polynomial at the
// step's end.
MORVENAL_HIDDEN void bdf_dense(const struct bdf_work *w, double *coef,
                               int width, double *gradient_end);
// The step passed and ended where it was attempted: the past takes it,
// and the order and the factor of the next step are chosen. `norm` gives
// the error norm of a vector of differences (the caller's weights).
// `planned`: the step the run had planned (the step was cut short to
// land on a time when it is longer).
MORVENAL_HIDDEN void bdf_accept(struct bdf_work *w, double planned,
                                bdf_norm_fn norm, void *ctx);
// The next step after the accepted one (chosen by bdf_accept), and after a
// rejected one of length h (the order may fall; after a Newton iteration
// that failed with an old Jacobian, the same step with a fresh one).
MORVENAL_HIDDEN double bdf_after_accept(const struct bdf_work *w,
                                        double planned);
MORVENAL_HIDDEN double bdf_after_reject(struct bdf_work *w, double h,
                                        bdf_norm_fn norm, void *ctx);

}  // extern "C"

#endif  // MORVENAL_BDF_H
