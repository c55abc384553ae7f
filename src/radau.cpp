// Radau IIA of order 5 (radau.h): the coefficients and the constants, the
// work record, the Jacobian, the factorisations and solves through R's
// LAPACK, the simplified Newton iteration and its divergence guard, the
// error estimate and its refinement, the continuous extension and its
// defect, and the step-size rules. Pure numerics: the model and its lagged
// values are the caller's, reached through callbacks; failures come back as
// statuses; the only memory is the work record's.
#include "radau.h"
#include "dense.h"
#include "differences.h"
#include "sparse.h"

#include <R_ext/Lapack.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifndef FCONE
#define FCONE
#endif

namespace {

// ---------------------------------------------------------------------------
// The coefficients (Hairer and Wanner, Solving ODEs II, Section IV.8, and
// RADAU5): three stages at the nodes c = (4 - sqrt 6)/10, (4 + sqrt 6)/10,
// 1. The simplified Newton iteration runs on W = T^-1 Z, where
// T^-1 A^-1 T = [[gamma, 0, 0], [0, alpha, -beta], [0, beta, alpha]]
// splits the 3n system into one real and one complex system of order n.
// ---------------------------------------------------------------------------

constexpr double ra_c1 = 0.15505102572168222;   // (4 - sqrt 6) / 10
constexpr double ra_c2 = 0.64494897427831777;   // (4 + sqrt 6) / 10
// eigenvalues of A^-1: gamma = 1 / g0 with g0 = (6 + 81^(1/3) - 9^(1/3))
// / 30; alpha + i beta = 1 / (a0 - i b0), a0 = (12 - 81^(1/3) + 9^(1/3))
// / 60, b0 = (81^(1/3) + 9^(1/3)) sqrt 3 / 60
constexpr double ra_gamma = 3.6378342527444962;
constexpr double ra_alpha = 2.6810828736277523;
constexpr double ra_beta = 3.0504301992474105;
// weights of the error estimate: -(13 + 7 sqrt 6)/3, (-13 + 7 sqrt 6)/3,
// -1/3, applied as (e1 z1 + e2 z2 + e3 z3) / h
constexpr double ra_e1 = -10.048809399827414;
constexpr double ra_e2 = 1.3821427331607481;
constexpr double ra_e3 = -1.0 / 3.0;
// T and T^-1 of RADAU5
constexpr double ra_T[9] = {
    9.1232394870892942792e-02, -0.14125529502095420843, -3.0029194105147424492e-02,
    0.24171793270710701896, 0.20412935229379993199, 0.38294211275726193779,
    0.96604818261509293619, 1.0, 0.0};
constexpr double ra_TI[9] = {
    4.3255798900631553510, 0.33919925181580986954, 0.54177053993587487119,
    -4.1787185915519047273, -0.32768282076106238708, 0.47662355450055045196,
    -0.50287263494578687595, 2.5719269498556054292, -0.59603920482822492497};
// V^-1 for V = [c_i, c_i^2, c_i^3]: the monomial coefficients of the
// collocation cubic y + a1 th + a2 th^2 + a3 th^3 from the increments z_i
constexpr double ra_Vinv[9] = {
    10.048809399827418, -1.3821427331607516, 0.33333333333333437,
    -25.629591447076645, 10.296258113743312, -2.6666666666666683,
    15.580782047249228, -8.9141153805825599, 3.3333333333333339};

// ---------------------------------------------------------------------------
// The constants of the method. Most are RADAU5's defaults (Hairer and
// Wanner's code, whose names are given in capitals); the others say why.
// ---------------------------------------------------------------------------

struct radau_constants {
    // the tolerances the method works to: rtol' = rtol_factor *
    // rtol^rtol_exponent, atol' = atol rtol' / rtol (its error estimate is
    // of order 3; this makes the solution's error follow the tolerance as
    // the explicit methods' does)
    double rtol_factor, rtol_exponent;
    // the weights of the norms: atol_i + rtol |y_i|, but at least rtol
    // times this part of the largest |y_i|
    double weight_floor;
    // the simplified Newton iteration
    int newton_max;          // iterations a step may take
    double stop_most;        // it stops when eta |dW| <= min(stop_most,
    double stop_least;       //   sqrt(rtol')), at least stop_least eps / rtol'
    double eta_exponent;     // eta carried to the next step: max(eta, eps)^this
    double divergence_rate;  // a contraction rate from this up: diverging
    double failure_shrink;   // the step after a failed iteration, a singular
                             //   matrix or a step that is not finite: h * this
    double forecast_factor;  // the step after an iteration that cannot reach
    int forecast_order;      //   the stop in the iterations left (k of them):
    double forecast_least;   //   h * forecast_factor * q^(-1/(forecast_order
    double forecast_most;    //   + k)), q the forecast kept in [least, most]
    // the Jacobian and the factorisations
    double keep_jacobian_rate;  // kept after an accepted step whose Newton
                                //   rate was at most this
    double hold_least, hold_most;  // a new step within [least, most] times
                                   //   the last keeps the last, and its
                                   //   factorisations, while the Jacobian is kept
    double same_step;        // steps this close (relatively) share them
    // the predictive step-size controller (Gustafsson's)
    double safety;           // lowered by the Newton iterations the step took
    double error_exponent;   // 1 / (the estimate's order + 1)
    double least_ratio;      // error ratios below this count as this
    double ratio_floor;      // the accepted ratio the predictive rule keeps
    double grow_least, grow_most;  // the new step within [least, most] h
    double first_shrink;     // a first step that fails the error test: h * this
    double land_slack;       // a step at least this (relatively) shorter than
                             //   proposed was cut to land on a time
};

constexpr radau_constants radau5_constants() {
    radau_constants k{};
    k.rtol_factor = 0.1;              // RADAU5's tolerance transformation
    k.rtol_exponent = 2.0 / 3.0;      //   (EXPM)
    // Without a floor a variable that is exactly zero, or many orders below
    // the others, with no absolute tolerance of its own, would have to be
    // computed to its own relative precision: the error estimate and the
    // Newton iteration mix the variables through the Jacobian.
    k.weight_floor = 1e-10;
    k.newton_max = 7;                 // NIT
    k.stop_most = 0.03;               // FNEWT = max(10 UROUND / RTOL,
    k.stop_least = 10;                //   min(0.03, RTOL^0.5))
    k.eta_exponent = 0.8;             // FACCON = max(FACCON, UROUND)^0.8
    k.divergence_rate = 0.99;         // THETA >= 0.99: diverging
    k.failure_shrink = 0.5;           // H = 0.5 H (an unexpected rejection)
    k.forecast_factor = 0.8;          // HHFAC = 0.8 QNEWT^(-1 / (4 + NIT -
    k.forecast_order = 4;             //   1 - NEWT)), QNEWT = max(1e-4,
    k.forecast_least = 1e-4;          //   min(20, DYTH))
    k.forecast_most = 20;
    k.keep_jacobian_rate = 0.001;     // THET
    k.hold_least = 1;                 // QUOT1
    k.hold_most = 1.2;                // QUOT2
    // A step kept by the controller but rebuilt by the driver as
    // (t + h) - t differs from it in the last digits only, and the
    // iteration converges alike with its matrices.
    k.same_step = 1e-8;
    k.safety = 0.9;                   // SAFE
    k.error_exponent = 0.25;          // ERR^0.25
    k.least_ratio = 1e-10;            // ERR = max(ERR, 1e-10)
    k.ratio_floor = 1e-2;             // ERRACC = max(1e-2, ERR)
    k.grow_least = 0.2;               // FACL = 1 / 0.2
    k.grow_most = 8;                  // FACR = 1 / 8
    k.first_shrink = 0.1;             // H = 0.1 H after a first step
    // Well above the rounding of t + h, well below any real cut.
    k.land_slack = 1e-6;
    return k;
}

constexpr radau_constants radau5 = radau5_constants();

// ---------------------------------------------------------------------------
// Small parts
// ---------------------------------------------------------------------------

bool all_finite(const double *x, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// A status the model's callback returned (rather than one of the module's).
inline bool from_model(int status) {
    return status != RADAU_OK &&
           !(status >= RADAU_NEWTON_FAILED && status <= RADAU_SINGULAR);
}


// Whether the factorisations made for a step lu_h serve a step h.
inline bool factor_serves(const radau_work *w, double h) {
    if (!w->lu_ready) return false;
    return std::fabs(w->lu_h - h) <= radau5.same_step * std::fabs(h);
}

// The weight of a variable in a norm: atol + rtol * size, at least `floor`.
inline double weight_of(double atol, double rtol, double size, double floor) {
    double w = atol + rtol * size;
    return w > floor ? w : floor;
}

// The root mean square of e_i / (atol_i + rtol max(|y0_i|, |y1_i|)).
double rms_norm(int n, const double *e, const double *y0, const double *y1,
                const double *atol, double rtol, double size_floor) {
    double largest = 0;
    for (int i = 0; i < n; i++)
        largest = std::fmax(largest, std::fmax(std::fabs(y0[i]), std::fabs(y1[i])));
    const double fallback = std::fmax(
        rtol * std::fmax(radau5.weight_floor * largest, size_floor), DBL_MIN);
    double sum = 0;
    for (int i = 0; i < n; i++) {
        if (e[i] == 0) continue;
        double size = std::fmax(std::fabs(y0[i]), std::fabs(y1[i]));
        double q = e[i] / weight_of(atol[i], rtol, size, fallback);
        sum += q * q;
    }
    return std::sqrt(sum / (n > 0 ? n : 1));
}

// The safety factor of the controller, lowered by the Newton iterations
// the step took: safety (1 + 2 N) / (iterations + 2 N), N = newton_max.
double newton_safety(const radau_work *w) {
    const double nw = radau5.newton_max;
    return std::fmin(radau5.safety,
                     radau5.safety * (1 + 2 * nw) / (w->newton_iters + 2 * nw));
}

// The ratio of the old step to the new one from the error ratio e alone.
double step_quotient(const radau_work *w, double e) {
    const double q = std::pow(e, radau5.error_exponent) / newton_safety(w);
    return std::fmax(1 / radau5.grow_most, std::fmin(1 / radau5.grow_least, q));
}

}  // namespace

extern "C" const double radau_nodes[3] = {ra_c1, ra_c2, 1.0};

// ---------------------------------------------------------------------------
// The work record
// ---------------------------------------------------------------------------

namespace {

// The arrays of a work record whose sizes are set; false when one could
// not be had.
bool allocate_arrays(radau_work *w) {
    const size_t nn = (size_t)w->n;
    auto doubles = [](size_t count) {
        return (double *)std::calloc(count, sizeof(double));
    };
    if (w->sparse == nullptr) {
        w->jac = doubles((size_t)w->ld_jac * nn);
        w->lu = doubles((size_t)w->ld_lu * nn);
        w->lu2 = doubles(w->banded ? (size_t)w->ld_lu2 * 2 * nn : 2 * nn * nn);
        w->ipiv = (int *)std::calloc(nn, sizeof(int));
        w->ipiv2 = (int *)std::calloc(2 * nn, sizeof(int));
    }
    const bool matrices = w->sparse != nullptr ||
                          (w->jac && w->lu && w->lu2 && w->ipiv && w->ipiv2);
    w->z = doubles(3 * nn);
    w->wt = doubles(3 * nn);
    w->fz = doubles(3 * nn);
    w->iterate = doubles(4 * nn);
    w->prev = doubles(4 * nn);
    w->atol = doubles(nn);
    w->atol_user = doubles(nn);
    w->scale = doubles(nn);
    w->u = doubles(nn);
    w->fu = doubles(nn);
    w->v = doubles(nn);
    w->aux = doubles(nn);
    w->cbuf = doubles(2 * nn);
    return matrices && w->z && w->wt &&
           w->fz && w->iterate && w->prev && w->atol && w->atol_user &&
           w->scale && w->u && w->fu && w->v && w->aux && w->cbuf;
}

}  // namespace

extern "C" radau_work *radau_alloc(int n, int ml, int mu) {
    if (n < 1) return nullptr;
    int banded = ml >= 0 && mu >= 0;
    // a band as wide as the matrix is the dense matrix
    if (banded && (ml >= n || mu >= n)) banded = 0;
    radau_work *w = (radau_work *)std::calloc(1, sizeof(radau_work));
    if (w == nullptr) return nullptr;
    w->n = n;
    w->banded = banded;
    w->ml = banded ? ml : n - 1;
    w->mu = banded ? mu : n - 1;
    w->ld_jac = banded ? ml + mu + 1 : n;
    w->ld_lu = banded ? 2 * ml + mu + 1 : n;
    if (banded) {
        w->ml2 = 2 * w->ml + 1;
        w->mu2 = 2 * w->mu + 1;
        w->ld_lu2 = 2 * w->ml2 + w->mu2 + 1;
    } else {
        w->ld_lu2 = n;
    }
    if (!allocate_arrays(w)) {
        radau_free(w);
        return nullptr;
    }
    w->fnewt = radau5.stop_most;
    w->newton_max = radau5.newton_max;
    w->newton_shrink = radau5.failure_shrink;
    w->shrink = radau5.failure_shrink;
    radau_restart(w);
    return w;
}

extern "C" radau_work *radau_alloc_sparse(int n, sparse_jacobian *sparse) {
    if (n < 1 || sparse == nullptr) return nullptr;
    radau_work *w = (radau_work *)std::calloc(1, sizeof(radau_work));
    if (w == nullptr) return nullptr;
    w->n = n;
    w->sparse = sparse;
    w->ml = w->mu = n - 1;
    if (!allocate_arrays(w)) {
        radau_free(w);
        return nullptr;
    }
    w->fnewt = radau5.stop_most;
    w->newton_max = radau5.newton_max;
    w->newton_shrink = radau5.failure_shrink;
    w->shrink = radau5.failure_shrink;
    radau_restart(w);
    return w;
}

extern "C" void radau_free(radau_work *w) {
    if (w == nullptr) return;
    double *arrays[] = {w->jac, w->lu, w->lu2, w->z, w->wt, w->fz,
                        w->iterate, w->prev, w->atol, w->atol_user, w->scale,
                        w->u, w->fu, w->v, w->aux, w->cbuf};
    for (double *a : arrays) std::free(a);
    std::free(w->ipiv);
    std::free(w->ipiv2);
    std::free(w);
}

extern "C" void radau_set_tolerances(radau_work *w, double tol,
                                     const double *atol, int atol_count) {
    const int n = w->n;
    const double t = tol > 0 ? tol : DBL_EPSILON;
    w->tol_user = tol;
    w->rtol = radau5.rtol_factor * std::pow(t, radau5.rtol_exponent);
    for (int i = 0; i < n; i++) {
        const double a = atol == nullptr || atol_count < 1
                             ? 0
                             : atol[atol_count == 1 ? 0 : i];
        w->atol_user[i] = a;
        w->atol[i] = a * w->rtol / t;
    }
    w->fnewt = std::fmax(radau5.stop_least * DBL_EPSILON / w->rtol,
                         std::fmin(radau5.stop_most, std::sqrt(w->rtol)));
}

extern "C" void radau_set_size_floor(radau_work *w, double size) {
    w->size_floor = size > 0 ? size : 0;
}

extern "C" void radau_restart(radau_work *w) {
    w->jac_ready = 0;
    w->jac_fresh = 0;
    w->need_jacobian = 1;
    w->lu_ready = 0;
    w->lu_h = NAN;
    w->have_prev = 0;
    // RADAU5 starts its iteration with the rate unknown: eta = theta = 1
    w->eta = 1;
    w->theta = 1;
    w->first = 1;
    w->h_accepted = 0;
    w->ratio_accepted = 1;
}

extern "C" void radau_forget_start(radau_work *w) { w->have_prev = 0; }

// ---------------------------------------------------------------------------
// The Jacobian
// ---------------------------------------------------------------------------

extern "C" int radau_jacobian_due(const radau_work *w) {
    return w->need_jacobian || !w->jac_ready;
}

extern "C" int radau_jacobian(radau_work *w, radau_rhs_fn f, radau_jac_fn jac,
                              void *ctx, double t, const double *y,
                              const double *fy) {
    const size_t len = (size_t)w->ld_jac * w->n;
    w->jac_ready = 0;
    w->lu_ready = 0;
    w->n_jac++;
    int status;
    if (w->sparse != nullptr) {
        status = sparse_differences(w->sparse, f, ctx, t, y, fy, &w->n_rhs);
        if (status != 0) return status;
        w->jac_ready = 1;
        w->jac_fresh = 1;
        w->need_jacobian = 0;
        return RADAU_OK;
    }
    if (jac != nullptr) {
        std::memset(w->jac, 0, len * sizeof(double));
        status = jac(ctx, t, y, w->jac, w->ld_jac);
    } else {
        status = difference_jacobian(f, ctx, t, y, fy, w->n,
                                     w->banded ? w->ml : -1, w->mu, w->jac,
                                     w->ld_jac, w->u, w->fu, w->v, &w->n_rhs);
    }
    if (status != 0) return status;
    if (!all_finite(w->jac, (int)len)) return RADAU_NOT_FINITE;
    w->jac_ready = 1;
    w->jac_fresh = 1;
    w->need_jacobian = 0;
    return RADAU_OK;
}

extern "C" double radau_jacobian_norm(const radau_work *w) {
    if (w->sparse != nullptr) return sparse_norm(w->sparse);
    const int n = w->n;
    double largest = 0;
    for (int i = 0; i < n; i++) {
        double row = 0;
        if (!w->banded) {
            for (int j = 0; j < n; j++)
                row += std::fabs(w->jac[i + (size_t)j * w->ld_jac]);
        } else {
            int lo = i - w->ml < 0 ? 0 : i - w->ml;
            int hi = i + w->mu > n - 1 ? n - 1 : i + w->mu;
            for (int j = lo; j <= hi; j++)
                row += std::fabs(w->jac[(w->mu + i - j) + (size_t)j * w->ld_jac]);
        }
        largest = std::fmax(largest, row);
    }
    return largest;
}

// ---------------------------------------------------------------------------
// The factorisations and the solves
// ---------------------------------------------------------------------------

namespace {

// (gamma/h) I - J; LAPACK's info.
int factor_real(radau_work *w, double h) {
    const int n = w->n;
    const double diag = ra_gamma / h;
    int info = 0;
    if (w->sparse != nullptr) return sparse_factor_real(w->sparse, diag);
    if (!w->banded) {
        const size_t len = (size_t)n * n;
        for (size_t i = 0; i < len; i++) w->lu[i] = -w->jac[i];
        for (int i = 0; i < n; i++) w->lu[(size_t)i * n + i] += diag;
        F77_CALL(dgetrf)(&n, &n, w->lu, &n, w->ipiv, &info);
        return info;
    }
    // dgbtrf wants the band in rows ml .. 2 ml + mu of its array (the top
    // ml rows are room for the fill-in of the pivoting).
    const int ml = w->ml, mu = w->mu, ldj = w->ld_jac, ldl = w->ld_lu;
    std::memset(w->lu, 0, (size_t)ldl * n * sizeof(double));
    for (int j = 0; j < n; j++) {
        const double *src = w->jac + (size_t)j * ldj;
        double *dst = w->lu + (size_t)j * ldl + ml;
        for (int r = 0; r < ldj; r++) dst[r] = -src[r];
        dst[mu] += diag;
    }
    F77_CALL(dgbtrf)(&n, &n, &ml, &mu, w->lu, &ldl, w->ipiv, &info);
    return info;
}

// ((alpha + i beta)/h) I - J; LAPACK's info.
int factor_complex(radau_work *w, double h) {
    const int n = w->n;
    const double ar = ra_alpha / h, ai = ra_beta / h;
    int info = 0;
    if (w->sparse != nullptr) return sparse_factor_complex(w->sparse, ar, ai);
    if (!w->banded) {
        Rcomplex *z = (Rcomplex *)w->lu2;
        const size_t len = (size_t)n * n;
        for (size_t i = 0; i < len; i++) {
            z[i].r = -w->jac[i];
            z[i].i = 0;
        }
        for (int i = 0; i < n; i++) {
            z[(size_t)i * n + i].r += ar;
            z[(size_t)i * n + i].i += ai;
        }
        int nn = n;
        F77_CALL(zgetrf)(&nn, &nn, z, &nn, w->ipiv2, &info);
        return info;
    }
    // the real form of order 2n, unknowns (re_0, im_0, re_1, ...):
    //   [ar - J, -ai; ai, ar - J] per pair of rows
    const int n2 = 2 * n, ml = w->ml, mu = w->mu, ldj = w->ld_jac;
    const int ml2 = w->ml2, mu2 = w->mu2, ld2 = w->ld_lu2;
    std::memset(w->lu2, 0, (size_t)ld2 * n2 * sizeof(double));
    // element (r, c) of the order-2n matrix
    auto put = [&](int r, int c, double v) {
        w->lu2[(size_t)c * ld2 + ml2 + mu2 + r - c] = v;
    };
    for (int j = 0; j < n; j++) {
        int lo = j - mu < 0 ? 0 : j - mu;
        int hi = j + ml > n - 1 ? n - 1 : j + ml;
        for (int i = lo; i <= hi; i++) {
            double v = -w->jac[(size_t)j * ldj + mu + i - j];
            if (i == j) v += ar;
            put(2 * i, 2 * j, v);
            put(2 * i + 1, 2 * j + 1, v);
        }
        put(2 * j, 2 * j + 1, -ai);
        put(2 * j + 1, 2 * j, ai);
    }
    F77_CALL(dgbtrf)(&n2, &n2, &ml2, &mu2, w->lu2, &ld2, w->ipiv2, &info);
    return info;
}

// Solves ((gamma/h) I - J) x = b in place.
void solve_real(radau_work *w, double *b) {
    const int n = w->n, one = 1;
    int info = 0;
    w->n_solve++;
    if (w->sparse != nullptr) {
        sparse_solve_real(w->sparse, b);
        return;
    }
    if (!w->banded) {
        F77_CALL(dgetrs)("N", &n, &one, w->lu, &n, w->ipiv, b, &n, &info FCONE);
    } else {
        F77_CALL(dgbtrs)("N", &n, &w->ml, &w->mu, &one, w->lu, &w->ld_lu,
                         w->ipiv, b, &n, &info FCONE);
    }
}

// Solves ((alpha + i beta)/h I - J)(x + i y) = (x + i y) in place.
void solve_complex(radau_work *w, double *x, double *y) {
    const int n = w->n;
    int one = 1;
    int info = 0;
    w->n_solve++;
    if (w->sparse != nullptr) {
        sparse_solve_complex(w->sparse, x, y);
        return;
    }
    if (!w->banded) {
        Rcomplex *b = (Rcomplex *)w->cbuf;
        for (int i = 0; i < n; i++) {
            b[i].r = x[i];
            b[i].i = y[i];
        }
        int nn = n;
        F77_CALL(zgetrs)("N", &nn, &one, (Rcomplex *)w->lu2, &nn,
                         w->ipiv2, b, &nn, &info FCONE);
        for (int i = 0; i < n; i++) {
            x[i] = b[i].r;
            y[i] = b[i].i;
        }
        return;
    }
    double *b = w->cbuf;
    for (int i = 0; i < n; i++) {
        b[2 * i] = x[i];
        b[2 * i + 1] = y[i];
    }
    const int n2 = 2 * n;
    F77_CALL(dgbtrs)("N", &n2, &w->ml2, &w->mu2, &one, w->lu2, &w->ld_lu2,
                     w->ipiv2, b, &n2, &info FCONE);
    for (int i = 0; i < n; i++) {
        x[i] = b[2 * i];
        y[i] = b[2 * i + 1];
    }
}

}  // namespace

extern "C" int radau_factor(radau_work *w, double h) {
    if (!w->jac_ready) return RADAU_NOT_READY;
    if (factor_serves(w, h)) return RADAU_OK;
    w->lu_ready = 0;
    w->n_lu++;
    // (the sparse LU's failed allocations are told apart: they end the run)
    int info = factor_real(w, h);
    if (info == 0) info = factor_complex(w, h);
    if (info != 0)
        return info == SPARSE_NO_MEMORY ? (int)SPARSE_NO_MEMORY : (int)RADAU_SINGULAR;
    w->lu_ready = 1;
    w->lu_h = h;
    return RADAU_OK;
}

// ---------------------------------------------------------------------------
// The step: starting values, the Newton iteration, the error estimate
// ---------------------------------------------------------------------------

namespace {

// The nested extension (width 4) of the collocation cubic through y at
// theta = 0 and y + z_i at c_i: monomials a = V^-1 z, then
//   r1 = y, r2 = a1 + a2 + a3, r3 = -a2 - a3, r4 = -a3.
void extension_of(int n, const double *y, const double *z, double *coef) {
    for (int i = 0; i < n; i++) {
        const double z1 = z[i], z2 = z[n + i], z3 = z[2 * n + i];
        const double a1 = ra_Vinv[0] * z1 + ra_Vinv[1] * z2 + ra_Vinv[2] * z3;
        const double a2 = ra_Vinv[3] * z1 + ra_Vinv[4] * z2 + ra_Vinv[5] * z3;
        const double a3 = ra_Vinv[6] * z1 + ra_Vinv[7] * z2 + ra_Vinv[8] * z3;
        double *r = coef + (size_t)i * 4;
        r[0] = y[i];
        r[1] = a1 + a2 + a3;
        r[2] = -a2 - a3;
        r[3] = -a3;
    }
}

// Newton's starting values: the previous accepted step's cubic,
// extrapolated to the new stages (zero without one), in z and, transformed,
// in wt.
void start_values(radau_work *w, double t, const double *y, double h) {
    const int n = w->n;
    double *z = w->z, *wt = w->wt;
    double *z1 = z, *z2 = z + n, *z3 = z + 2 * n;
    double *w1 = wt, *w2 = wt + n, *w3 = wt + 2 * n;
    if (w->have_prev) {
        for (int s = 0; s < 3; s++) {
            const double th = (t + radau_nodes[s] * h - w->prev_t) / w->prev_h;
            for (int i = 0; i < n; i++)
                z[(size_t)s * n + i] =
                    dense_value(w->prev, 4, i, th, 1, nullptr) - y[i];
        }
    } else {
        std::memset(z, 0, 3 * (size_t)n * sizeof(double));
    }
    for (int i = 0; i < n; i++) {
        w1[i] = ra_TI[0] * z1[i] + ra_TI[1] * z2[i] + ra_TI[2] * z3[i];
        w2[i] = ra_TI[3] * z1[i] + ra_TI[4] * z2[i] + ra_TI[5] * z3[i];
        w3[i] = ra_TI[6] * z1[i] + ra_TI[7] * z2[i] + ra_TI[8] * z3[i];
    }
}

// The stage gradients at the current iterate into fz; the iterate's
// extension, where lags inside the step are read, into w->iterate first.
int stage_gradients(radau_work *w, radau_rhs_fn f, void *ctx, double t,
                    const double *y, double h) {
    const int n = w->n;
    extension_of(n, y, w->z, w->iterate);
    for (int s = 0; s < 3; s++) {
        const double *zs = w->z + (size_t)s * n;
        for (int i = 0; i < n; i++) w->u[i] = y[i] + zs[i];
        w->n_rhs++;
        int status = f(ctx, t + radau_nodes[s] * h, w->u, w->fz + (size_t)s * n);
        if (status != 0) return status;
    }
    return RADAU_OK;
}

// One Newton increment from the stage gradients in fz: the right-hand
// sides of the transformed systems, solved in place (the real one and the
// complex pair); returns its size in the weights w->scale (root mean
// square).
double newton_increment(radau_work *w, double h) {
    const int n = w->n;
    const double *scale = w->scale;
    double *wt = w->wt, *fz = w->fz;
    double *w1 = wt, *w2 = wt + n, *w3 = wt + 2 * n;
    double *f1 = fz, *f2 = fz + n, *f3 = fz + 2 * n;
    for (int i = 0; i < n; i++) {
        const double g1 = ra_TI[0] * f1[i] + ra_TI[1] * f2[i] + ra_TI[2] * f3[i];
        const double g2 = ra_TI[3] * f1[i] + ra_TI[4] * f2[i] + ra_TI[5] * f3[i];
        const double g3 = ra_TI[6] * f1[i] + ra_TI[7] * f2[i] + ra_TI[8] * f3[i];
        f1[i] = g1 - ra_gamma / h * w1[i];
        f2[i] = g2 - (ra_alpha * w2[i] - ra_beta * w3[i]) / h;
        f3[i] = g3 - (ra_beta * w2[i] + ra_alpha * w3[i]) / h;
    }
    solve_real(w, f1);
    solve_complex(w, f2, f3);
    double dyno = 0;
    for (int i = 0; i < n; i++) {
        const double a = f1[i] / scale[i], b = f2[i] / scale[i],
                     c = f3[i] / scale[i];
        dyno += a * a + b * b + c * c;
    }
    return std::sqrt(dyno / (3 * n));
}

// Adds the increment in fz to W and forms Z = T W.
void newton_update(radau_work *w) {
    const int n = w->n;
    double *z1 = w->z, *z2 = z1 + n, *z3 = z2 + n;
    double *w1 = w->wt, *w2 = w1 + n, *w3 = w2 + n;
    const double *f1 = w->fz, *f2 = f1 + n, *f3 = f2 + n;
    for (int i = 0; i < n; i++) {
        w1[i] += f1[i];
        w2[i] += f2[i];
        w3[i] += f3[i];
        z1[i] = ra_T[0] * w1[i] + ra_T[1] * w2[i] + ra_T[2] * w3[i];
        z2[i] = ra_T[3] * w1[i] + ra_T[4] * w2[i] + ra_T[5] * w3[i];
        z3[i] = ra_T[6] * w1[i] + ra_T[7] * w2[i] + ra_T[8] * w3[i];
    }
}

// The contraction rate after iteration `newt` (> 0) with increments dyno
// and, before it, dynold: the divergence guard and RADAU5's forecast.
// Above a rate of 1 the stop test eta |dW| <= fnewt would pass by itself
// (eta = theta / (1 - theta) < 0): the guard is what keeps a diverging
// iteration from counting as converged.
int newton_rate(radau_work *w, int newt, double dyno, double dynold,
                double *thqold) {
    const int nit = w->newton_max;
    const double thq = dyno / dynold;
    w->theta = newt == 1 ? thq : std::sqrt(thq * *thqold);
    *thqold = thq;
    if (w->theta >= radau5.divergence_rate) return RADAU_NEWTON_FAILED;
    w->eta = w->theta / (1 - w->theta);
    // stop early when the remaining iterations cannot reach the tolerance
    const double dyth =
        w->eta * dyno * std::pow(w->theta, nit - 1 - newt) / w->fnewt;
    if (dyth >= 1) {
        const double qnewt =
            std::fmax(radau5.forecast_least, std::fmin(radau5.forecast_most, dyth));
        w->newton_shrink = radau5.forecast_factor *
            std::pow(qnewt, -1.0 / (radau5.forecast_order + nit - 1 - newt));
        return RADAU_NEWTON_FAILED;
    }
    return RADAU_OK;
}

// The simplified Newton iteration from the starting values in z and wt;
// leaves the iterations it took in w->newton_iters.
int newton(radau_work *w, radau_rhs_fn f, void *ctx, double t,
           const double *y, double h) {
    const double uround = DBL_EPSILON;
    w->eta = std::pow(std::fmax(w->eta, uround), radau5.eta_exponent);
    w->theta = 1;
    w->newton_shrink = radau5.failure_shrink;
    double dynold = 0, thqold = 1;
    const int nit = w->newton_max;
    for (int newt = 0; newt < nit; newt++) {
        int status = stage_gradients(w, f, ctx, t, y, h);
        if (status != 0) return status;
        if (!all_finite(w->fz, 3 * w->n)) {
            w->newton_shrink = radau5.failure_shrink;
            w->newton_iters = newt + 1;
            return RADAU_NEWTON_FAILED;
        }
        const double dyno = newton_increment(w, h);
        if (newt > 0) {
            status = newton_rate(w, newt, dyno, dynold, &thqold);
            if (status != RADAU_OK) {
                w->newton_iters = newt + 1;
                return status;
            }
        }
        dynold = std::fmax(dyno, uround);
        newton_update(w);
        if (w->eta * dyno <= w->fnewt) {
            // converged at the first iteration: no new rate measured, so
            // the rate carried in eta = theta / (1 - theta) stands
            if (newt == 0) w->theta = w->eta / (1 + w->eta);
            w->newton_iters = newt + 1;
            return RADAU_OK;
        }
    }
    w->newton_iters = nit + 1;
    return RADAU_NEWTON_FAILED;
}

// err <- (gamma/h I - J)^-1 (g + (e1 z1 + e2 z2 + e3 z3) / h).
void embedded_estimate(radau_work *w, const double *g, double h, double *err) {
    const int n = w->n;
    const double *z1 = w->z, *z2 = z1 + n, *z3 = z2 + n;
    for (int i = 0; i < n; i++)
        err[i] = g[i] + (ra_e1 * z1[i] + ra_e2 * z2[i] + ra_e3 * z3[i]) / h;
    solve_real(w, err);
}

// RADAU5's second estimate, which damps the stiff components of the first:
// err <- (gamma/h I - J)^-1 (f(t, y + err) + sum e_i z_i / h).
int refine_estimate(radau_work *w, radau_rhs_fn f, void *ctx, double t,
                    const double *y, double h, double *err) {
    const int n = w->n;
    for (int i = 0; i < n; i++) w->u[i] = y[i] + err[i];
    w->n_rhs++;
    int status = f(ctx, t, w->u, w->fu);
    if (status != 0) return status;
    embedded_estimate(w, w->fu, h, err);
    return all_finite(err, n) ? RADAU_OK : RADAU_NOT_FINITE;
}

// The error of the continuous extension in the step's interior: the defect
// u'(1/2) - f(t + h/2, u(1/2)) taken through 0.5 h (I - (h/gamma) J)^-1
// (the step's own real factorisation), into err. One model evaluation, at
// t + h/2, whose lagged values may come from this step's extension.
int extension_defect(radau_work *w, radau_rhs_fn f, void *ctx, double t,
                     double h, const double *coef, int width, double *err) {
    if (!factor_serves(w, h)) return RADAU_NOT_READY;
    const int n = w->n;
    double *u = w->u, *fu = w->fu;
    for (int i = 0; i < n; i++)
        u[i] = dense_value(coef, width, i, 0.5, h, err + i);
    w->n_rhs++;
    int status = f(ctx, t + 0.5 * h, u, fu);
    if (status != 0) return status;
    // 0.5 h (I - (h / gamma) J)^-1 = 0.5 gamma ((gamma/h) I - J)^-1
    const double scale = 0.5 * ra_gamma;
    for (int i = 0; i < n; i++) err[i] -= fu[i];
    solve_real(w, err);
    for (int i = 0; i < n; i++) err[i] *= scale;
    return RADAU_OK;
}

}  // namespace

extern "C" void radau_newton_weights(radau_work *w, const double *y,
                                     const double *f0, double h) {
    const int n = w->n;
    double largest = 0;
    for (int i = 0; i < n; i++)
        largest = std::fmax(largest, std::fabs(y[i]) + std::fabs(h * f0[i]));
    const double fallback = std::fmax(
        w->rtol * std::fmax(radau5.weight_floor * largest, w->size_floor),
        DBL_MIN);
    for (int i = 0; i < n; i++)
        w->scale[i] = weight_of(w->atol[i], w->rtol, std::fabs(y[i]), fallback);
}

extern "C" int radau_step(radau_work *w, radau_rhs_fn f, void *ctx, double t,
                          const double *y, const double *f0, double h,
                          double *y1, double *err) {
    if (!w->jac_ready || !factor_serves(w, h)) return RADAU_NOT_READY;
    const int n = w->n;
    start_values(w, t, y, h);
    int status = newton(w, f, ctx, t, y, h);
    if (status != RADAU_OK) return status;
    extension_of(n, y, w->z, w->iterate);
    const double *z3 = w->z + 2 * (size_t)n;
    for (int i = 0; i < n; i++) y1[i] = y[i] + z3[i];
    embedded_estimate(w, f0, h, err);
    w->jac_fresh = 0;
    if (!all_finite(y1, n) || !all_finite(err, n)) return RADAU_NOT_FINITE;
    return RADAU_OK;
}

extern "C" int radau_error_ratio(radau_work *w, radau_rhs_fn f, void *ctx,
                                 double t, const double *y, const double *y1,
                                 double h, bool after_rejection, double *err,
                                 double *coef, int width, double *ratio) {
    const int n = w->n;
    double e = rms_norm(n, err, y, y1, w->atol, w->rtol, w->size_floor);
    if (e >= 1 && (w->first || after_rejection)) {
        int status = refine_estimate(w, f, ctx, t, y, h, err);
        if (from_model(status)) return status;
        e = status == RADAU_OK ? rms_norm(n, err, y, y1, w->atol, w->rtol, w->size_floor)
                               : INFINITY;
    }
    if (e < 1) {
        // The extension inside the step, where lags and output rows read
        // it: its defect at the midpoint, in the user's tolerance.
        radau_dense(w, coef, width);
        int status = extension_defect(w, f, ctx, t, h, coef, width, w->aux);
        if (from_model(status)) return status;
        double d = status == RADAU_OK
                       ? rms_norm(n, w->aux, y, y1, w->atol_user, w->tol_user,
                                  w->size_floor)
                       : INFINITY;
        e = std::fmax(e, d);
    }
    *ratio = e;
    return RADAU_OK;
}

extern "C" void radau_dense(const radau_work *w, double *coef, int width) {
    for (int i = 0; i < w->n; i++) {
        const double *r = w->iterate + (size_t)i * 4;
        double *o = coef + (size_t)i * width;
        for (int j = 0; j < 4; j++) o[j] = r[j];
        for (int j = 4; j < width; j++) o[j] = 0;
    }
}

extern "C" void radau_accept(radau_work *w, double t, double h) {
    std::memcpy(w->prev, w->iterate, 4 * (size_t)w->n * sizeof(double));
    w->prev_t = t;
    w->prev_h = h;
    w->have_prev = 1;
}

// ---------------------------------------------------------------------------
// The step-size rules
// ---------------------------------------------------------------------------

extern "C" void radau_begin_attempt(radau_work *w, double h) {
    w->h = h;
    w->failed = 0;
    w->shrink = radau5.failure_shrink;
}

extern "C" void radau_attempt_failed(radau_work *w, int status) {
    w->failed = 1;
    if (status == RADAU_NEWTON_FAILED) w->shrink = w->newton_shrink;
    // A Jacobian that some step has converged with since it was taken may
    // be what failed this one.
    if (!w->jac_fresh) w->need_jacobian = 1;
}

extern "C" double radau_after_accept(radau_work *w, double dt, double ratio,
                                     bool after_rejection) {
    const double h = w->h > 0 ? w->h : dt;
    const double e = std::fmax(ratio, radau5.least_ratio);
    const double q_least = 1 / radau5.grow_most, q_most = 1 / radau5.grow_least;
    double quot = step_quotient(w, e);
    if (!w->first && w->h_accepted > 0) {
        // Gustafsson's predictive rule: the error's trend over the last
        // two accepted steps.
        double gus = (w->h_accepted / h) *
                     std::pow(e * e / w->ratio_accepted, radau5.error_exponent) /
                     radau5.safety;
        gus = std::fmax(q_least, std::fmin(q_most, gus));
        quot = std::fmax(quot, gus);
    }
    double h_new = h / quot;
    w->h_accepted = h;
    w->ratio_accepted = std::fmax(radau5.ratio_floor, e);
    // no growth right after a rejection
    if (after_rejection) h_new = std::fmin(h_new, h);
    w->first = 0;
    if (!w->jac_ready || w->theta > radau5.keep_jacobian_rate) {
        w->need_jacobian = 1;
    } else {
        // The Jacobian serves: a step that would barely change keeps its
        // size, and with it the factorisations.
        const double r = h_new / h;
        if (r >= radau5.hold_least && r <= radau5.hold_most) h_new = h;
    }
    // A step cut short to land on a time keeps the step proposed before.
    if (h < (1 - radau5.land_slack) * dt && h_new < dt && ratio < 1 && quot <= 1)
        h_new = dt;
    return h_new;
}

extern "C" double radau_after_reject(const radau_work *w, double h,
                                     double ratio) {
    if (w->failed) return h * w->shrink;
    if (w->first) return radau5.first_shrink * h;
    return h / step_quotient(w, std::fmax(ratio, radau5.least_ratio));
}
