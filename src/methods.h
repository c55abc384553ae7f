// The methods: tableaux and step controllers as data, the steps of the
// explicit methods and their continuous extensions.
#ifndef MORVENAL_METHODS_H
#define MORVENAL_METHODS_H

#include "morvenal.h"
#include "dense.h"

// ---------------------------------------------------------------------------
// Methods: tableaux and step controllers as data (methods.cpp)
// ---------------------------------------------------------------------------

// How the step size follows the error test (`rule`). The pair of orders 2
// and 3 keeps its own rule (CONTROL_PAIR): after an accepted step
// dt * safety * ratio^grow_exponent above ratio_floor, else dt * grow_most;
// after a rejection the larger of safety * h * ratio^shrink_exponent and
// shrink_floor * h. The tableau methods use a proportional-integral
// controller (CONTROL_PI, Gustafsson's, with the weights Hairer and Wanner
// give for their Dormand-Prince codes): the factor
// safety * ratio^-alpha * max(previous ratio, ratio_floor)^beta kept within
// [grow_least, grow_most] (grow_most_after_rejection right after a
// rejection); after a rejection h * safety * ratio^shrink_exponent kept
// within [shrink_floor, shrink_most]. The implicit method uses RADAU5's
// predictive controller (CONTROL_PREDICTIVE, Gustafsson's rule for
// implicit methods), whose rules and constants are the method's own
// (radau.cpp): its record holds the rule alone.
enum control_rule { CONTROL_PAIR = 0, CONTROL_PI = 1, CONTROL_PREDICTIVE = 2 };
struct step_controller {
    int rule;
    double safety;
    double ratio_floor;
    double grow_exponent;              // the pair's rule only
    double alpha, beta;                // PI only
    double grow_least, grow_most, grow_most_after_rejection;
    double shrink_exponent, shrink_floor, shrink_most;
};

// How a method steps: the pair of orders 2 and 3 by rk23() with its own
// arithmetic, an explicit tableau by rk_step(), Radau IIA, an implicit
// collocation method, Rodas5P, a Rosenbrock method, or the BDF of
// variable order, each through its own module (radau.h, rosenbrock.h,
// bdf.h) and its use in a run (implicit.cpp).
enum method_kind {
    KIND_PAIR23 = 0,
    KIND_TABLEAU = 1,
    KIND_RADAU = 2,
    KIND_ROSENBROCK = 3,
    KIND_BDF = 4
};
// The methods that take a Jacobian (implicit.cpp steps them, extends their
// steps and judges their errors).
inline bool implicit_kind(int kind) {
    return kind == KIND_RADAU || kind == KIND_ROSENBROCK || kind == KIND_BDF;
}
// The implicit methods that read lags inside the step off their own
// iterate (the driver then probes nothing and repeats no step for them).
inline bool iterate_kind(int kind) {
    return kind == KIND_RADAU || kind == KIND_BDF;
}

// An explicit Runge-Kutta pair with a continuous extension. Stage 0 is the
// gradient at the start of the step (the end gradient of the step before);
// for a FSAL pair the last stage is evaluated at the new state and becomes
// the next step's stage 0. The continuous extension is written in the
// nested form
//   u(theta) = r1 + theta (r2 + (1-theta) (r3 + theta (r4 + (1-theta) (...))))
// with r1 = y0, r2 = y1 - y0, r3 = h g0 - r2, r4 = r2 - h g1 - r3 (which
// alone is the cubic Hermite interpolant) and, for higher orders, further
// vectors r5, r6, ... = h * sum_s dense[j][s] k_s.
struct method_record {
    const char *name;  // as dde(method = ) names it
    int kind;          // method_kind
    int stages;        // stage gradients per step, stage 0 included
    int order;         // order of the propagated solution
    int error_order;   // order of the error estimate (step-size exponent)
    int dense_count;   // vectors r1.. of the continuous extension
    int extra_stages;  // stages evaluated only for the dense output
    const double *c;      // nodes, stages + extra_stages
    const double *a;      // stage weights, row s holds a[s][0..s-1]; null
                          // for the other kinds
    const double *e;      // weights of the error estimate (b - b_hat)
    const double *e3;     // a second, lower-order estimate, or null: the
                          // test then takes e^2 / sqrt(e^2 + 0.01 e3^2)
    // A second estimate of the same order that guards the first where it
    // vanishes, or null: the test takes the larger of the first ratio and
    // guard_weight times this one's. (e3 and guard are not both given.)
    const double *guard;
    double guard_weight;
    const double *dense;  // (dense_count - 4) rows of stages+extra weights
    // Whether a step whose lagged values fall inside it is repeated with the
    // lags read off its own extension (see the driver's try_step) rather
    // than only checked against it. The extension of degree 7 extrapolates
    // poorly beyond its step, so checking the values extrapolated from the
    // newest stored step alone holds such steps to a few lags; the
    // extension of order 4 extrapolates well, and its interior error, which
    // the repetition cannot see, is of the order of the method's own.
    int iterate_lags;
    // The bound of h times the dominant eigenvalue estimated from the last
    // two stages (both at the step's end) above which a step counts as
    // limited by stability rather than accuracy (Hairer's test in DOPRI5
    // and DOP853); 0: the method is not watched.
    double stiffness_bound;
    step_controller control;
};

// The methods in the order of their codes (0, 1, ...): the code a run is
// given in `settings` or in dde()'s options, and the order in which R
// lists them.
MORVENAL_HIDDEN int method_count(void);
MORVENAL_HIDDEN const method_record *method_of(int code);  // null: none
// The method of a run given its code: runs started by dde() take for code
// 0 ("rk23") the pair of orders 3 and 2 that carries its third-order
// solution; the classic runs keep the pair of orders 2 and 3.
MORVENAL_HIDDEN const method_record *method_of_run(int code, bool extended);
// The pair of orders 2 and 3, the method of the five classic settings.
constexpr int classic_method_code = 0;
// The two methods between which a run with `automatic` set switches: it
// starts with the explicit one (dp5) and takes the implicit one (radau5)
// while the problem is stiff.
constexpr int auto_explicit_code = 1;
constexpr int auto_implicit_code = 3;
// The implicit method auto takes instead for a sparse Jacobian whose
// factorisations fill in (auto_implicit_method(), stiffness.cpp).
constexpr int auto_rosenbrock_code = 4;

// One step of a tableau method from (t, y) with start gradient k[0]: fills
// the stages k[1..], the new state, its gradient g_new (the last stage of a
// FSAL pair) and the error estimate.
MORVENAL_HIDDEN void rk_step(const method_record *m, double **k,
                             const double *y, double *y_new, double *g_new,
                             double *err, double *err_aux,
                             double *stage_state, int n, double t, double h);
// The vectors r1..r_m of the continuous extension of the step just taken
// (y0, y1, stages), variable by variable with `width` >= m doubles each:
// coef[i * width + j], the vectors past the method's m zero.
// Evaluates the method's extra dense-output stages first, if it has any.
MORVENAL_HIDDEN void dense_coefficients(const method_record *m, double **k,
                                        const double *y0, const double *y1,
                                        const double *g1, double *coef,
                                        double *stage_state, int n, double t,
                                        double h, int width);

#endif  // MORVENAL_METHODS_H
