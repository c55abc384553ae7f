// Rodas5P (rosenbrock.h): the coefficients, the work record, the Jacobian
// and the time derivative, the factorisation and solves through R's LAPACK
// (or the sparse record, sparse.h), one step with its error estimate and
// the continuous extension. Pure numerics: the model and its lagged values
// are the caller's, reached through callbacks; failures come back as
// statuses; the only memory is the work record's.
#include "rosenbrock.h"
#include "differences.h"
#include "sparse.h"
#include "dense.h"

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
// The coefficients of Rodas5P (Steinebach 2023, Table 2 and the dense
// output of Section 4, in the form of RODAS, Hairer and Wanner IV.7):
// stiffly accurate, free of order reduction on the Prothero-Robinson
// problem y' = -lambda (y - g) + g'. Eight stages, the last three at
// t + h: stage 7 starts from stage 6's state plus k6, stage 8 from stage
// 7's plus k7, and y1 = u8 + k8; so the rows a7, a8 and b extend a6 by
// ones.
// ---------------------------------------------------------------------------

// gamma, the diagonal of the stages' matrices (the matrix is (1/(h gamma)) I - J)
constexpr double r5_gamma = 0.21193756319429014;

constexpr double r5_a21 = 3.0;
constexpr double r5_a31 = 2.849394379747939;
constexpr double r5_a32 = 0.45842242204463923;
constexpr double r5_a41 = -6.954028509809101;
constexpr double r5_a42 = 2.489845061869568;
constexpr double r5_a43 = -10.358996098473584;
constexpr double r5_a51 = 2.8029986275628964;
constexpr double r5_a52 = 0.5072464736228206;
constexpr double r5_a53 = -0.3988312541770524;
constexpr double r5_a54 = -0.04721187230404641;
constexpr double r5_a61 = -7.502846399306121;
constexpr double r5_a62 = 2.561846144803919;
constexpr double r5_a63 = -11.627539656261098;
constexpr double r5_a64 = -0.18268767659942256;
constexpr double r5_a65 = 0.030198172008377946;

constexpr double r5_C21 = -14.155112264123755;
constexpr double r5_C31 = -17.97296035885952;
constexpr double r5_C32 = -2.859693295451294;
constexpr double r5_C41 = 147.12150275711716;
constexpr double r5_C42 = -1.41221402718213;
constexpr double r5_C43 = 71.68940251302358;
constexpr double r5_C51 = 165.43517024871676;
constexpr double r5_C52 = -0.4592823456491126;
constexpr double r5_C53 = 42.90938336958603;
constexpr double r5_C54 = -5.961986721573306;
constexpr double r5_C61 = 24.854864614690072;
constexpr double r5_C62 = -3.0009227002832186;
constexpr double r5_C63 = 47.4931110020768;
constexpr double r5_C64 = 5.5814197821558125;
constexpr double r5_C65 = -0.6610691825249471;
constexpr double r5_C71 = 30.91273214028599;
constexpr double r5_C72 = -3.1208243349937974;
constexpr double r5_C73 = 77.79954646070892;
constexpr double r5_C74 = 34.28646028294783;
constexpr double r5_C75 = -19.097331116725623;
constexpr double r5_C76 = -28.087943162872662;
constexpr double r5_C81 = 37.80277123390563;
constexpr double r5_C82 = -3.2571969029072276;
constexpr double r5_C83 = 112.26918849496327;
constexpr double r5_C84 = 66.9347231244047;
constexpr double r5_C85 = -40.06618937091002;
constexpr double r5_C86 = -54.66780262877968;
constexpr double r5_C87 = -9.48861652309627;

constexpr double r5_c2 = 0.6358126895828704;
constexpr double r5_c3 = 0.4095798393397535;
constexpr double r5_c4 = 0.9769306725060716;
constexpr double r5_c5 = 0.4288403609558664;

constexpr double r5_d1 = 0.21193756319429014;   // = gamma
constexpr double r5_d2 = -0.42387512638858027;
constexpr double r5_d3 = -0.3384627126235924;
constexpr double r5_d4 = 1.8046452872882734;
constexpr double r5_d5 = 2.325825639765069;

constexpr double r5_h21 = 25.948786856663858;
constexpr double r5_h22 = -2.5579724845846235;
constexpr double r5_h23 = 10.433815404888879;
constexpr double r5_h24 = -2.3679251022685204;
constexpr double r5_h25 = 0.524948541321073;
constexpr double r5_h26 = 1.1241088310450404;
constexpr double r5_h27 = 0.4272876194431874;
constexpr double r5_h28 = -0.17202221070155493;
constexpr double r5_h31 = -9.91568850695171;
constexpr double r5_h32 = -0.9689944594115154;
constexpr double r5_h33 = 3.0438037242978453;
constexpr double r5_h34 = -24.495224566215796;
constexpr double r5_h35 = 20.176138334709044;
constexpr double r5_h36 = 15.98066361424651;
constexpr double r5_h37 = -6.789040303419874;
constexpr double r5_h38 = -6.710236069923372;
constexpr double r5_h41 = 11.419903575922262;
constexpr double r5_h42 = 2.8879645146136994;
constexpr double r5_h43 = 72.92137995996029;
constexpr double r5_h44 = 80.12511834622643;
constexpr double r5_h45 = -52.072871366152654;
constexpr double r5_h46 = -59.78993625266729;
constexpr double r5_h47 = -0.15582684282751913;
constexpr double r5_h48 = 4.883087185713722;

constexpr double rodas5p_a[64] = {
    0, 0, 0, 0, 0, 0, 0, 0,
    r5_a21, 0, 0, 0, 0, 0, 0, 0,
    r5_a31, r5_a32, 0, 0, 0, 0, 0, 0,
    r5_a41, r5_a42, r5_a43, 0, 0, 0, 0, 0,
    r5_a51, r5_a52, r5_a53, r5_a54, 0, 0, 0, 0,
    r5_a61, r5_a62, r5_a63, r5_a64, r5_a65, 0, 0, 0,
    r5_a61, r5_a62, r5_a63, r5_a64, r5_a65, 1, 0, 0,
    r5_a61, r5_a62, r5_a63, r5_a64, r5_a65, 1, 1, 0};
constexpr double rodas5p_C[64] = {
    0, 0, 0, 0, 0, 0, 0, 0,
    r5_C21, 0, 0, 0, 0, 0, 0, 0,
    r5_C31, r5_C32, 0, 0, 0, 0, 0, 0,
    r5_C41, r5_C42, r5_C43, 0, 0, 0, 0, 0,
    r5_C51, r5_C52, r5_C53, r5_C54, 0, 0, 0, 0,
    r5_C61, r5_C62, r5_C63, r5_C64, r5_C65, 0, 0, 0,
    r5_C71, r5_C72, r5_C73, r5_C74, r5_C75, r5_C76, 0, 0,
    r5_C81, r5_C82, r5_C83, r5_C84, r5_C85, r5_C86, r5_C87, 0};
constexpr double rodas5p_b[8] = {r5_a61, r5_a62, r5_a63, r5_a64,
                                 r5_a65, 1, 1, 1};
constexpr double rodas5p_d[8] = {r5_d1, r5_d2, r5_d3, r5_d4, r5_d5, 0, 0, 0};
constexpr double rodas5p_H[24] = {
    r5_h21, r5_h22, r5_h23, r5_h24, r5_h25, r5_h26, r5_h27, r5_h28,
    r5_h31, r5_h32, r5_h33, r5_h34, r5_h35, r5_h36, r5_h37, r5_h38,
    r5_h41, r5_h42, r5_h43, r5_h44, r5_h45, r5_h46, r5_h47, r5_h48};

// ---------------------------------------------------------------------------
// The constants of the method besides its coefficients.
// ---------------------------------------------------------------------------

struct rosenbrock_constants {
    // the weights of the error norm: atol_i + rtol |y_i|, but at least
    // rtol times this part of the largest |y_i| (as radau5's)
    double weight_floor;
    // the increment of the forward difference in t for f_t:
    // sqrt(eps max(time_floor, |t|))
    double time_floor;
};

constexpr rosenbrock_constants rodas5p_constants() {
    rosenbrock_constants k{};
    k.weight_floor = 1e-10;  // radau5's (radau.cpp), for the same reason
    k.time_floor = 1e-5;     // RODAS's difference in t (DELT)
    return k;
}

constexpr rosenbrock_constants rodas5p = rodas5p_constants();

bool all_finite(const double *x, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// The increment in t of f_t, likewise exact: sqrt(eps max(time_floor,
// |t|)), RODAS's. (Grown with |t| as the state's grow with |y_j|, it would
// be 0.015 at t = 1e6 and 15 at t = 1e9, beyond the step and a lag of 1,
// and f_t there nothing like the derivative at t.)
inline double time_delta(double t) {
    double d = std::sqrt(DBL_EPSILON * std::fmax(rodas5p.time_floor, std::fabs(t)));
    volatile double td = t + d;
    return td - t;
}

// f_t at (t, y) by one forward difference.
int time_derivative(rosenbrock_work *w, radau_rhs_fn f, void *ctx, double t,
                    const double *y, const double *fy) {
    const double dt = time_delta(t);
    w->n_rhs++;
    int status = f(ctx, t + dt, y, w->fu);
    if (status != 0) return status;
    for (int i = 0; i < w->n; i++) w->dfdt[i] = (w->fu[i] - fy[i]) / dt;
    return all_finite(w->dfdt, (size_t)w->n) ? ROSENBROCK_OK
                                             : ROSENBROCK_NOT_FINITE;
}

// The larger of two numbers, inline (std::fmax is a call to libm; in the
// norms below neither argument is NaN unless the error is, and then the
// ratio is NaN either way).
inline double larger(double a, double b) { return a > b ? a : b; }

// Solves L U x = P b with dgetrf's factors of a small dense matrix, in
// the order of the reference BLAS's dtrsm for one column: for the few
// variables of most models, LAPACK's dgetrs costs more in its calls and
// argument checks than in its arithmetic, and a step solves eight times.
void solve_small(const rosenbrock_work *w, double *b) {
    const int n = w->n;
    const double *lu = w->lu;
    for (int i = 0; i < n; i++) {
        const int p = w->ipiv[i] - 1;
        if (p != i) {
            const double swap = b[i];
            b[i] = b[p];
            b[p] = swap;
        }
    }
    for (int k = 0; k < n; k++) {
        const double bk = b[k];
        if (bk == 0) continue;
        const double *col = lu + (size_t)k * n;
        for (int i = k + 1; i < n; i++) b[i] -= bk * col[i];
    }
    for (int k = n - 1; k >= 0; k--) {
        if (b[k] == 0) continue;
        const double *col = lu + (size_t)k * n;
        b[k] /= col[k];
        const double bk = b[k];
        for (int i = 0; i < k; i++) b[i] -= bk * col[i];
    }
}

// Up to this many variables the solves are solve_small()'s.
constexpr int small_system = 32;

// Solves ((1/(h gamma)) I - J) x = b in place.
void solve(rosenbrock_work *w, double *b) {
    w->n_solve++;
    if (w->sparse != nullptr) {
        sparse_solve_real(w->sparse, b);
        return;
    }
    const int n = w->n, one = 1;
    int info = 0;
    if (!w->banded && n <= small_system) {
        solve_small(w, b);
    } else if (!w->banded) {
        F77_CALL(dgetrs)("N", &n, &one, w->lu, &n, w->ipiv, b, &n, &info FCONE);
    } else {
        F77_CALL(dgbtrs)("N", &n, &w->ml, &w->mu, &one, w->lu, &w->ld_lu,
                         w->ipiv, b, &n, &info FCONE);
    }
}

}  // namespace

extern "C" const double rodas5p_nodes[rodas5p_stages] = {
    0, r5_c2, r5_c3, r5_c4, r5_c5, 1, 1, 1};

// ---------------------------------------------------------------------------
// The work record
// ---------------------------------------------------------------------------

extern "C" rosenbrock_work *rosenbrock_alloc(int n, int ml, int mu,
                                             sparse_jacobian *sparse) {
    if (n < 1) return nullptr;
    int banded = sparse == nullptr && ml >= 0 && mu >= 0;
    // a band as wide as the matrix is the dense matrix
    if (banded && (ml >= n || mu >= n)) banded = 0;
    rosenbrock_work *w = (rosenbrock_work *)std::calloc(1, sizeof(rosenbrock_work));
    if (w == nullptr) return nullptr;
    w->n = n;
    w->sparse = sparse;
    w->banded = banded;
    w->ml = banded ? ml : n - 1;
    w->mu = banded ? mu : n - 1;
    w->ld_jac = banded ? ml + mu + 1 : n;
    w->ld_lu = banded ? 2 * ml + mu + 1 : n;
    const size_t nn = (size_t)n;
    auto doubles = [](size_t count) {
        return (double *)std::calloc(count, sizeof(double));
    };
    if (sparse == nullptr) {
        w->jac = doubles((size_t)w->ld_jac * nn);
        w->lu = doubles((size_t)w->ld_lu * nn);
        w->ipiv = (int *)std::calloc(nn, sizeof(int));
    }
    w->k = doubles((size_t)rodas5p_stages * nn);
    w->dfdt = doubles(nn);
    w->atol = doubles(nn);
    w->u = doubles(nn);
    w->fu = doubles(nn);
    w->v = doubles(nn);
    const bool matrices = sparse != nullptr || (w->jac && w->lu && w->ipiv);
    if (!matrices || !w->k || !w->dfdt || !w->atol || !w->u || !w->fu || !w->v) {
        rosenbrock_free(w);
        return nullptr;
    }
    w->time_derivative = 1;
    rosenbrock_restart(w);
    return w;
}

extern "C" void rosenbrock_free(rosenbrock_work *w) {
    if (w == nullptr) return;
    double *arrays[] = {w->jac, w->lu, w->k, w->dfdt, w->atol, w->u, w->fu, w->v};
    for (double *a : arrays) std::free(a);
    std::free(w->ipiv);
    std::free(w);
}

extern "C" void rosenbrock_set_tolerances(rosenbrock_work *w, double tol,
                                          const double *atol, int atol_count) {
    w->rtol = tol > 0 ? tol : DBL_EPSILON;
    for (int i = 0; i < w->n; i++)
        w->atol[i] = atol == nullptr || atol_count < 1
                         ? 0
                         : atol[atol_count == 1 ? 0 : i];
}

extern "C" void rosenbrock_set_size_floor(rosenbrock_work *w, double size) {
    w->size_floor = size > 0 ? size : 0;
}

extern "C" void rosenbrock_restart(rosenbrock_work *w) {
    w->jac_ready = 0;
    w->jac_t = NAN;
    w->lu_ready = 0;
    w->lu_h = NAN;
}

// ---------------------------------------------------------------------------
// The Jacobian, the time derivative and the factorisation
// ---------------------------------------------------------------------------

extern "C" int rosenbrock_jacobian_due(const rosenbrock_work *w, double t) {
    return !w->jac_ready || w->jac_t != t;
}

extern "C" int rosenbrock_jacobian(rosenbrock_work *w, radau_rhs_fn f,
                                   radau_jac_fn jac, void *ctx, double t,
                                   const double *y, const double *fy) {
    w->jac_ready = 0;
    w->lu_ready = 0;
    w->n_jac++;
    int status;
    if (w->sparse != nullptr) {
        // (a pattern comes with no jacfunc: R refuses the two together)
        status = sparse_differences(w->sparse, f, ctx, t, y, fy, &w->n_rhs);
    } else if (jac != nullptr) {
        const size_t len = (size_t)w->ld_jac * w->n;
        std::memset(w->jac, 0, len * sizeof(double));
        status = jac(ctx, t, y, w->jac, w->ld_jac);
        if (status == 0 && !all_finite(w->jac, len)) status = ROSENBROCK_NOT_FINITE;
    } else {
        status = difference_jacobian(f, ctx, t, y, fy, w->n,
                                     w->banded ? w->ml : -1, w->mu, w->jac,
                                     w->ld_jac, w->u, w->fu, w->v, &w->n_rhs);
        if (status == 0 && !all_finite(w->jac, (size_t)w->ld_jac * w->n))
            status = ROSENBROCK_NOT_FINITE;
    }
    if (status != 0) return status;
    if (w->time_derivative) {
        status = time_derivative(w, f, ctx, t, y, fy);
        if (status != 0) return status;
    }
    w->jac_ready = 1;
    w->jac_t = t;
    return ROSENBROCK_OK;
}

extern "C" double rosenbrock_jacobian_norm(const rosenbrock_work *w) {
    if (w->sparse != nullptr) return sparse_norm(w->sparse);
    const int n = w->n;
    double largest = 0;
    for (int i = 0; i < n; i++) {
        double row = 0;
        const int lo = w->banded && i - w->ml > 0 ? i - w->ml : 0;
        const int hi = w->banded && i + w->mu < n - 1 ? i + w->mu : n - 1;
        for (int j = lo; j <= hi; j++)
            row += std::fabs(w->banded ? w->jac[(w->mu + i - j) + (size_t)j * w->ld_jac]
                                       : w->jac[i + (size_t)j * n]);
        largest = std::fmax(largest, row);
    }
    return largest;
}

namespace {

// Factorises diag I - J into lu (LAPACK's info: 0 unless singular).
int factor_diag(rosenbrock_work *w, double diag) {
    w->n_lu++;
    const int n = w->n;
    int info = 0;
    if (w->sparse != nullptr) {
        info = sparse_factor_real(w->sparse, diag);
    } else if (!w->banded) {
        const size_t len = (size_t)n * n;
        for (size_t i = 0; i < len; i++) w->lu[i] = -w->jac[i];
        for (int i = 0; i < n; i++) w->lu[(size_t)i * n + i] += diag;
        F77_CALL(dgetrf)(&n, &n, w->lu, &n, w->ipiv, &info);
    } else {
        // dgbtrf wants the band in rows ml .. 2 ml + mu of its array (the
        // top ml rows are room for the fill-in of the pivoting).
        const int ml = w->ml, mu = w->mu, ldj = w->ld_jac, ldl = w->ld_lu;
        std::memset(w->lu, 0, (size_t)ldl * n * sizeof(double));
        for (int j = 0; j < n; j++) {
            const double *src = w->jac + (size_t)j * ldj;
            double *dst = w->lu + (size_t)j * ldl + ml;
            for (int r = 0; r < ldj; r++) dst[r] = -src[r];
            dst[mu] += diag;
        }
        F77_CALL(dgbtrf)(&n, &n, &ml, &mu, w->lu, &ldl, w->ipiv, &info);
    }
    return info;
}

// The status of a factorisation from its info: a sparse one that could not
// get its working memory apart from a singular matrix.
int factor_status(int info) {
    if (info == 0) return ROSENBROCK_OK;
    return info == SPARSE_NO_MEMORY ? (int)SPARSE_NO_MEMORY
                                    : (int)ROSENBROCK_SINGULAR;
}

}  // namespace

extern "C" int rosenbrock_factor(rosenbrock_work *w, double h) {
    if (!w->jac_ready) return ROSENBROCK_NOT_READY;
    if (w->lu_ready && w->lu_h == h) return ROSENBROCK_OK;
    w->lu_ready = 0;
    const int status = factor_status(factor_diag(w, 1 / (h * r5_gamma)));
    if (status != ROSENBROCK_OK) return status;
    w->lu_ready = 1;
    w->lu_h = h;
    return ROSENBROCK_OK;
}

extern "C" int rosenbrock_factor_shifted(rosenbrock_work *w, double diag) {
    if (!w->jac_ready) return ROSENBROCK_NOT_READY;
    w->lu_ready = 0;
    w->lu_h = NAN;
    return factor_status(factor_diag(w, diag));
}

extern "C" void rosenbrock_solve(rosenbrock_work *w, double *b) { solve(w, b); }

// ---------------------------------------------------------------------------
// One step, its error and its extension
// ---------------------------------------------------------------------------

extern "C" int rosenbrock_step(rosenbrock_work *w, radau_rhs_fn f, void *ctx,
                               double t, const double *y, const double *f0,
                               double h, double *y1, double *err) {
    if (!w->jac_ready || !w->lu_ready || w->lu_h != h)
        return ROSENBROCK_NOT_READY;
    const int n = w->n, S = rodas5p_stages;
    double *u = w->u, *fu = w->fu;
    for (int s = 0; s < S; s++) {
        double *ks = w->k + (size_t)s * n;
        const double *arow = rodas5p_a + (size_t)s * S;
        const double *crow = rodas5p_C + (size_t)s * S;
        const double *g = f0;
        if (s > 0) {
            std::memcpy(u, y, (size_t)n * sizeof(double));
            for (int j = 0; j < s; j++) {
                if (arow[j] == 0) continue;
                const double *kj = w->k + (size_t)j * n;
                for (int i = 0; i < n; i++) u[i] += arow[j] * kj[i];
            }
            w->n_rhs++;
            int status = f(ctx, t + rodas5p_nodes[s] * h, u, fu);
            if (status != 0) return status;
            g = fu;
        }
        // the right-hand side g + sum_j (C_sj / h) k_j + h d_s f_t
        for (int i = 0; i < n; i++) ks[i] = g[i];
        for (int j = 0; j < s; j++) {
            if (crow[j] == 0) continue;
            const double cj = crow[j] / h;
            const double *kj = w->k + (size_t)j * n;
            for (int i = 0; i < n; i++) ks[i] += cj * kj[i];
        }
        if (rodas5p_d[s] != 0) {
            const double hd = h * rodas5p_d[s];
            for (int i = 0; i < n; i++) ks[i] += hd * w->dfdt[i];
        }
        solve(w, ks);
        if (!all_finite(ks, (size_t)n)) return ROSENBROCK_NOT_FINITE;
    }
    std::memcpy(y1, y, (size_t)n * sizeof(double));
    for (int s = 0; s < S; s++) {
        const double *ks = w->k + (size_t)s * n;
        for (int i = 0; i < n; i++) y1[i] += rodas5p_b[s] * ks[i];
    }
    // y1 - y1_hat: the last stage (stiffly accurate, the embedded solution
    // is stage 8's state)
    std::memcpy(err, w->k + (size_t)(S - 1) * n, (size_t)n * sizeof(double));
    return all_finite(y1, (size_t)n) ? ROSENBROCK_OK : ROSENBROCK_NOT_FINITE;
}

extern "C" double rosenbrock_error_ratio(const rosenbrock_work *w,
                                         const double *y0, const double *y1,
                                         const double *err) {
    const int n = w->n;
    const double rtol = w->rtol;
    double largest = 0;
    for (int i = 0; i < n; i++)
        largest = larger(largest, larger(std::fabs(y0[i]), std::fabs(y1[i])));
    const double least = std::fmax(
        rtol * std::fmax(rodas5p.weight_floor * largest, w->size_floor), DBL_MIN);
    double sum = 0;
    for (int i = 0; i < n; i++) {
        if (err[i] == 0) continue;
        const double size = larger(std::fabs(y0[i]), std::fabs(y1[i]));
        const double q = err[i] / larger(w->atol[i] + rtol * size, least);
        sum += q * q;
    }
    return std::sqrt(sum / n);
}

extern "C" void rosenbrock_dense(const rosenbrock_work *w, const double *y0,
                                 const double *y1, double *coef, int width) {
    const int n = w->n, S = rodas5p_stages;
    for (int i = 0; i < n; i++) {
        double D[3];
        for (int l = 0; l < 3; l++) {
            const double *hrow = rodas5p_H + (size_t)l * S;
            double sum = 0;
            for (int s = 0; s < S; s++) sum += hrow[s] * w->k[(size_t)s * n + i];
            D[l] = sum;
        }
        // (1 - th) y0 + th (y1 + (1 - th) (D1 + th (D2 + th D3))) in the
        // nested form r1 + th (r2 + (1 - th) (r3 + th (r4 + (1 - th) r5)))
        double *r = coef + (size_t)i * width;
        r[0] = y0[i];
        r[1] = y1[i] - y0[i];
        r[2] = D[0];
        r[3] = D[1] + D[2];
        r[4] = -D[2];
        for (int j = 5; j < width; j++) r[j] = 0;
    }
}

extern "C" int rosenbrock_dense_error(rosenbrock_work *w, radau_rhs_fn f,
                                      void *ctx, double t, double h,
                                      const double *y0, const double *y1,
                                      const double *coef, int width,
                                      double *ratio) {
    if (!w->lu_ready || w->lu_h != h) return ROSENBROCK_NOT_READY;
    const int n = w->n;
    double *u = w->u, *fu = w->fu, *d = w->v;
    for (int i = 0; i < n; i++)
        u[i] = dense_value(coef, width, i, 0.5, h, d + i);
    w->n_rhs++;
    int status = f(ctx, t + 0.5 * h, u, fu);
    if (status != 0) return status;
    // 0.5 h (I - h gamma J)^-1 = (0.5 / gamma) ((1/(h gamma)) I - J)^-1
    for (int i = 0; i < n; i++) d[i] -= fu[i];
    solve(w, d);
    const double scale = 0.5 / r5_gamma;
    for (int i = 0; i < n; i++) d[i] *= scale;
    *ratio = all_finite(d, (size_t)n) ? rosenbrock_error_ratio(w, y0, y1, d)
                                      : INFINITY;
    return ROSENBROCK_OK;
}
