// Methods for stiff problems: Radau IIA of order 5 (the collocation method
// of RADAU5 and RADAR5; method "radau5") and the Rosenbrock methods Rodas5P
// and Rodas4, which no method of dde() offers: Radau took fewer evaluations
// on most stiff delay problems measured, and the Rosenbrock steps stay here,
// tested through the test entry points, for a method that may use them. The
// coefficients, the Jacobian (numerical, dense or banded, or the user's),
// the matrices (kappa/h) I - J (and Radau's complex one) and their LU
// factorisations through R's LAPACK, one step with its error estimate, and
// the step's continuous extension in the nested form of the store of steps. Pure numerics: the model and its
// lagged values are the caller's, reached through callbacks; failures come
// back as statuses; the only memory is the work record's.
#include "morvenal.h"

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
// Rodas5P (G. Steinebach, "Construction of Rosenbrock-Wanner method Rodas5P
// and numerical benchmarks within the Julia Differential Equations
// package", BIT Numer. Math. 63, 2023): order 5, embedded order 4,
// continuous extension of order 4, stiffly accurate, free of order
// reduction on the Prothero-Robinson problem y' = -lambda (y - g) + g'.
// Eight stages, the last three at t + h: stage 7 starts from stage 6's
// state plus k6, stage 8 from stage 7's plus k7, and y1 = u8 + k8; so the
// rows a7, a8 and b extend a6 by ones.
// ---------------------------------------------------------------------------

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
constexpr double rodas5p_c[8] = {0, r5_c2, r5_c3, r5_c4, r5_c5, 1, 1, 1};
constexpr double rodas5p_d[8] = {r5_d1, r5_d2, r5_d3, r5_d4, r5_d5, 0, 0, 0};
constexpr double rodas5p_H[24] = {
    r5_h21, r5_h22, r5_h23, r5_h24, r5_h25, r5_h26, r5_h27, r5_h28,
    r5_h31, r5_h32, r5_h33, r5_h34, r5_h35, r5_h36, r5_h37, r5_h38,
    r5_h41, r5_h42, r5_h43, r5_h44, r5_h45, r5_h46, r5_h47, r5_h48};

// ---------------------------------------------------------------------------
// Rodas4 (Hairer and Wanner, Solving Ordinary Differential Equations II,
// 2nd ed., Section IV.7, the coefficients of their code RODAS): order 4,
// embedded order 3, continuous extension of order 3. Six stages, the last
// two at t + h; stage 6 starts from stage 5's state plus k5.
// ---------------------------------------------------------------------------

constexpr double r4_gamma = 0.25;

constexpr double r4_a21 = 1.544;
constexpr double r4_a31 = 0.9466785280815826;
constexpr double r4_a32 = 0.2557011698983284;
constexpr double r4_a41 = 3.314825187068521;
constexpr double r4_a42 = 2.896124015972201;
constexpr double r4_a43 = 0.9986419139977817;
constexpr double r4_a51 = 1.221224509226641;
constexpr double r4_a52 = 6.019134481288629;
constexpr double r4_a53 = 12.53708332932087;
constexpr double r4_a54 = -0.6878860361058950;

constexpr double r4_C21 = -5.6688;
constexpr double r4_C31 = -2.430093356833875;
constexpr double r4_C32 = -0.2063599157091915;
constexpr double r4_C41 = -0.1073529058151375;
constexpr double r4_C42 = -9.594562251023355;
constexpr double r4_C43 = -20.47028614809616;
constexpr double r4_C51 = 7.496443313967647;
constexpr double r4_C52 = -10.24680431464352;
constexpr double r4_C53 = -33.99990352819905;
constexpr double r4_C54 = 11.70890893206160;
constexpr double r4_C61 = 8.083246795921522;
constexpr double r4_C62 = -7.981132988064893;
constexpr double r4_C63 = -31.52159432874371;
constexpr double r4_C64 = 16.31930543123136;
constexpr double r4_C65 = -6.058818238834054;

constexpr double r4_c2 = 0.386;
constexpr double r4_c3 = 0.21;
constexpr double r4_c4 = 0.63;

constexpr double r4_d1 = 0.25;
constexpr double r4_d2 = -0.1043;
constexpr double r4_d3 = 0.1035;
constexpr double r4_d4 = -0.0362;

constexpr double r4_h21 = 10.12623508344586;
constexpr double r4_h22 = -7.487995877610167;
constexpr double r4_h23 = -34.80091861555747;
constexpr double r4_h24 = -7.992771707568823;
constexpr double r4_h25 = 1.025137723295662;
constexpr double r4_h31 = -0.6762803392801253;
constexpr double r4_h32 = 6.087714651680015;
constexpr double r4_h33 = 16.43084320892478;
constexpr double r4_h34 = 24.76722511418386;
constexpr double r4_h35 = -6.594389125716872;

constexpr double rodas4_a[36] = {
    0, 0, 0, 0, 0, 0,
    r4_a21, 0, 0, 0, 0, 0,
    r4_a31, r4_a32, 0, 0, 0, 0,
    r4_a41, r4_a42, r4_a43, 0, 0, 0,
    r4_a51, r4_a52, r4_a53, r4_a54, 0, 0,
    r4_a51, r4_a52, r4_a53, r4_a54, 1, 0};
constexpr double rodas4_C[36] = {
    0, 0, 0, 0, 0, 0,
    r4_C21, 0, 0, 0, 0, 0,
    r4_C31, r4_C32, 0, 0, 0, 0,
    r4_C41, r4_C42, r4_C43, 0, 0, 0,
    r4_C51, r4_C52, r4_C53, r4_C54, 0, 0,
    r4_C61, r4_C62, r4_C63, r4_C64, r4_C65, 0};
constexpr double rodas4_b[6] = {r4_a51, r4_a52, r4_a53, r4_a54, 1, 1};
constexpr double rodas4_c[6] = {0, r4_c2, r4_c3, r4_c4, 1, 1};
constexpr double rodas4_d[6] = {r4_d1, r4_d2, r4_d3, r4_d4, 0, 0};
constexpr double rodas4_H[12] = {
    r4_h21, r4_h22, r4_h23, r4_h24, r4_h25, 0,
    r4_h31, r4_h32, r4_h33, r4_h34, r4_h35, 0};

const rosenbrock_tableau rodas5p = {
    "rodas5p", 8, 5, 4, 4, 3, r5_gamma, rodas5p_a, rodas5p_C, rodas5p_b,
    rodas5p_c, rodas5p_d, rodas5p_H};
const rosenbrock_tableau rodas4 = {
    "rodas4", 6, 4, 3, 3, 2, r4_gamma, rodas4_a, rodas4_C, rodas4_b,
    rodas4_c, rodas4_d, rodas4_H};

// ---------------------------------------------------------------------------
// Radau IIA of order 5 (Hairer and Wanner, Solving ODEs II, Section IV.8,
// and their code RADAU5): three stages at the nodes c = (4 - sqrt 6)/10,
// (4 + sqrt 6)/10, 1. The simplified Newton iteration runs on W = T^-1 Z,
// where T^-1 A^-1 T = [[gamma, 0, 0], [0, alpha, -beta], [0, beta, alpha]]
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
constexpr double ra_c[3] = {ra_c1, ra_c2, 1.0};

bool all_finite(const double *x, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// Increment for the forward difference in y_j.
inline double fd_delta(double yj) {
    const double sq = std::sqrt(DBL_EPSILON);
    double d = sq * std::fmax(1e-5, std::fabs(yj));
    // make y + d exactly representable so that (y + d) - y is d
    volatile double yd = yj + d;
    return yd - yj;
}

double largest_abs(const double *x, size_t len) {
    double m = 0;
    for (size_t i = 0; i < len; i++) m = std::fmax(m, std::fabs(x[i]));
    return m;
}

// Whether the factorisation made for step lu_h serves a step h. A
// Rosenbrock method needs the matrix of its own step; Radau's simplified
// Newton iteration converges alike with one whose step differs in the last
// digits only (a step kept by the controller but rebuilt by the caller as
// (t + h) - t).
inline bool factor_serves(const stiff_work *w, double h) {
    if (!w->lu_ready) return false;
    if (w->method != STIFF_RADAU5) return w->lu_h == h;
    return std::fabs(w->lu_h - h) <= 1e-8 * std::fabs(h);
}

}  // namespace

extern "C" const rosenbrock_tableau *stiff_method_of(int id) {
    switch (id) {
    case STIFF_RODAS5P: return &rodas5p;
    case STIFF_RODAS4: return &rodas4;
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The work record
// ---------------------------------------------------------------------------

extern "C" stiff_work *stiff_alloc(int method, int n, int ml, int mu) {
    const rosenbrock_tableau *m = stiff_method_of(method);
    const int radau = method == STIFF_RADAU5;
    if ((m == nullptr && !radau) || n < 1) return nullptr;
    int banded = ml >= 0 && mu >= 0;
    if (banded && (ml >= n || mu >= n)) {
        // a band as wide as the matrix is the dense matrix
        banded = 0;
    }
    stiff_work *w = (stiff_work *)std::calloc(1, sizeof(stiff_work));
    if (w == nullptr) return nullptr;
    w->m = m;
    w->method = method;
    w->n = n;
    w->banded = banded;
    w->ml = banded ? ml : n - 1;
    w->mu = banded ? mu : n - 1;
    w->ld_jac = banded ? ml + mu + 1 : n;
    w->ld_lu = banded ? 2 * ml + mu + 1 : n;
    const size_t nn = (size_t)n;
    w->jac = (double *)std::calloc((size_t)w->ld_jac * nn, sizeof(double));
    w->jac_prev = (double *)std::calloc((size_t)w->ld_jac * nn, sizeof(double));
    w->lu = (double *)std::calloc((size_t)w->ld_lu * nn, sizeof(double));
    w->ipiv = (int *)std::calloc(nn, sizeof(int));
    const int stages = radau ? 3 : m->stages;
    w->k = (double *)std::calloc((size_t)stages * nn, sizeof(double));
    w->dfdt = (double *)std::calloc(nn, sizeof(double));
    w->u = (double *)std::calloc(nn, sizeof(double));
    w->fu = (double *)std::calloc(nn, sizeof(double));
    w->v = (double *)std::calloc(nn, sizeof(double));
    if (!w->jac || !w->jac_prev || !w->lu || !w->ipiv || !w->k || !w->dfdt ||
        !w->u || !w->fu || !w->v) {
        stiff_free(w);
        return nullptr;
    }
    w->kappa = radau ? ra_gamma : 1.0 / m->gamma;
    if (radau) {
        if (banded) {
            w->ml2 = 2 * w->ml + 1;
            w->mu2 = 2 * w->mu + 1;
            w->ld_lu2 = 2 * w->ml2 + w->mu2 + 1;
            w->lu2 = (double *)std::calloc((size_t)w->ld_lu2 * 2 * nn, sizeof(double));
        } else {
            w->ld_lu2 = n;
            w->lu2 = (double *)std::calloc(2 * nn * nn, sizeof(double));
        }
        w->ipiv2 = (int *)std::calloc(2 * nn, sizeof(int));
        w->wt = (double *)std::calloc(3 * nn, sizeof(double));
        w->fz = (double *)std::calloc(3 * nn, sizeof(double));
        w->iterate = (double *)std::calloc(4 * nn, sizeof(double));
        w->prev = (double *)std::calloc(4 * nn, sizeof(double));
        w->cbuf = (double *)std::calloc(2 * nn, sizeof(double));
        if (!w->lu2 || !w->ipiv2 || !w->wt || !w->fz || !w->iterate || !w->prev ||
            !w->cbuf) {
            stiff_free(w);
            return nullptr;
        }
        w->fnewt = 0.03;
        w->faccon = 1;
        w->theta = 1;
        w->newton_max = 7;
        w->newton_hfac = 0.5;
    }
    w->lu_h = NAN;
    w->jac_t = NAN;
    w->last_change = INFINITY;
    w->skip_len = 1;
    return w;
}

extern "C" void stiff_free(stiff_work *w) {
    if (w == nullptr) return;
    std::free(w->jac);
    std::free(w->jac_prev);
    std::free(w->lu);
    std::free(w->ipiv);
    std::free(w->k);
    std::free(w->dfdt);
    std::free(w->u);
    std::free(w->fu);
    std::free(w->v);
    std::free(w->lu2);
    std::free(w->ipiv2);
    std::free(w->wt);
    std::free(w->fz);
    std::free(w->iterate);
    std::free(w->prev);
    std::free(w->cbuf);
    std::free(w);
}

extern "C" void stiff_reset(stiff_work *w) {
    w->jac_ready = 0;
    w->jac_fresh = 0;
    w->lu_ready = 0;
    w->lu_h = NAN;
    w->have_prev = 0;
    w->faccon = 1;
    w->theta = 1;
    w->skip = 0;
    w->skip_len = 1;
}

// ---------------------------------------------------------------------------
// Jacobian
// ---------------------------------------------------------------------------

extern "C" int stiff_jacobian_due(stiff_work *w) {
    if (!w->jac_ready) return 1;
    // Radau (RADAU5's rule): keep the Jacobian while the Newton iteration
    // of the step just accepted contracted fast
    if (w->method == STIFF_RADAU5) return w->theta > 0.001;
    if (w->reuse_tol > 0 && w->skip > 0) {
        w->skip--;
        return 0;
    }
    return 1;
}

extern "C" int stiff_jacobian(stiff_work *w, stiff_rhs_fn f, stiff_jac_fn jac,
                              void *ctx, double t, const double *y,
                              const double *fy) {
    const int n = w->n, ld = w->ld_jac;
    const size_t len = (size_t)ld * n;
    if (w->jac_ready) std::memcpy(w->jac_prev, w->jac, len * sizeof(double));
    const int had_previous = w->jac_ready;
    w->jac_ready = 0;
    w->lu_ready = 0;
    w->n_jac++;
    if (jac != nullptr) {
        std::memset(w->jac, 0, len * sizeof(double));
        int status = jac(ctx, t, y, w->jac, ld);
        if (status != 0) return status;
    } else if (!w->banded) {
        // one column at a time
        double *yp = w->u, *fp = w->fu;
        std::memcpy(yp, y, (size_t)n * sizeof(double));
        for (int j = 0; j < n; j++) {
            double d = fd_delta(y[j]);
            yp[j] = y[j] + d;
            w->n_rhs++;
            int status = f(ctx, t, yp, fp);
            yp[j] = y[j];
            if (status != 0) return status;
            double *col = w->jac + (size_t)j * ld;
            for (int i = 0; i < n; i++) col[i] = (fp[i] - fy[i]) / d;
        }
    } else {
        // Columns ml + mu + 1 apart touch disjoint rows: perturb them
        // together (Curtis, Powell and Reid), one evaluation a group.
        const int ml = w->ml, mu = w->mu, width = ml + mu + 1;
        double *yp = w->u, *fp = w->fu, *dl = w->v;
        std::memcpy(yp, y, (size_t)n * sizeof(double));
        for (int g = 0; g < width && g < n; g++) {
            for (int j = g; j < n; j += width) {
                dl[j] = fd_delta(y[j]);
                yp[j] = y[j] + dl[j];
            }
            w->n_rhs++;
            int status = f(ctx, t, yp, fp);
            for (int j = g; j < n; j += width) yp[j] = y[j];
            if (status != 0) return status;
            for (int j = g; j < n; j += width) {
                int lo = j - mu < 0 ? 0 : j - mu;
                int hi = j + ml > n - 1 ? n - 1 : j + ml;
                double *col = w->jac + (size_t)j * ld;
                for (int i = lo; i <= hi; i++)
                    col[mu + i - j] = (fp[i] - fy[i]) / dl[j];
            }
        }
    }
    if (!all_finite(w->jac, (int)len)) return STIFF_NOT_FINITE;
    w->jac_ready = 1;
    w->jac_fresh = 1;
    w->jac_t = t;
    // The reuse policy: a Jacobian that barely moved since the one before
    // lets the next steps keep it, for twice as many steps each time.
    if (w->reuse_tol > 0 && had_previous) {
        double scale = largest_abs(w->jac, len), diff = 0;
        for (size_t i = 0; i < len; i++)
            diff = std::fmax(diff, std::fabs(w->jac[i] - w->jac_prev[i]));
        w->last_change = scale > 0 ? diff / scale : (diff > 0 ? INFINITY : 0);
        if (w->last_change <= w->reuse_tol) {
            w->skip_len = w->skip_len >= 8 ? 16 : 2 * w->skip_len;
            w->skip = w->skip_len;
        } else {
            w->skip_len = 1;
            w->skip = 0;
        }
    }
    return STIFF_OK;
}

extern "C" int stiff_time_derivative(stiff_work *w, stiff_rhs_fn f, void *ctx,
                                     double t, const double *y,
                                     const double *fy) {
    const int n = w->n;
    volatile double tp = t + std::sqrt(DBL_EPSILON * std::fmax(1e-5, std::fabs(t)));
    double dt = tp - t;
    w->n_rhs++;
    int status = f(ctx, tp, y, w->fu);
    if (status != 0) return status;
    for (int i = 0; i < n; i++) w->dfdt[i] = (w->fu[i] - fy[i]) / dt;
    if (!all_finite(w->dfdt, n)) return STIFF_NOT_FINITE;
    return STIFF_OK;
}

// ---------------------------------------------------------------------------
// W = I/(h gamma) - J and its factorisation
// ---------------------------------------------------------------------------

extern "C" int stiff_factor(stiff_work *w, double h) {
    if (!w->jac_ready) return STIFF_NOT_READY;
    if (factor_serves(w, h)) return STIFF_OK;
    w->lu_ready = 0;
    const int n = w->n;
    const double diag = w->kappa / h;
    int info = 0;
    w->n_lu++;
    if (!w->banded) {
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
    if (info != 0) return STIFF_SINGULAR;
    if (w->method == STIFF_RADAU5) {
        const double ar = ra_alpha / h, ai = ra_beta / h;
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
        } else {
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
        }
        if (info != 0) return STIFF_SINGULAR;
    }
    w->lu_ready = 1;
    w->lu_h = h;
    return STIFF_OK;
}

// Solves ((alpha + i beta)/h I - J)(x + i y) = (x + i y) in place.
static void radau_solve_complex(stiff_work *w, double *x, double *y) {
    const int n = w->n;
    int one = 1;
    int info = 0;
    w->n_solve++;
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
    } else {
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
}

extern "C" void stiff_solve(stiff_work *w, double *b) {
    const int n = w->n, one = 1;
    int info = 0;
    w->n_solve++;
    if (!w->banded) {
        F77_CALL(dgetrs)("N", &n, &one, w->lu, &n, w->ipiv, b, &n, &info FCONE);
    } else {
        F77_CALL(dgbtrs)("N", &n, &w->ml, &w->mu, &one, w->lu, &w->ld_lu,
                         w->ipiv, b, &n, &info FCONE);
    }
}

// ---------------------------------------------------------------------------
// One step
// ---------------------------------------------------------------------------

extern "C" int stiff_step(stiff_work *w, stiff_rhs_fn f, void *ctx, double t,
                          const double *y, const double *f0, double h,
                          double *y1, double *err) {
    if (!w->jac_ready || !w->lu_ready || w->lu_h != h) return STIFF_NOT_READY;
    const rosenbrock_tableau *m = w->m;
    const int n = w->n, S = m->stages;
    double *u = w->u, *fu = w->fu;
    for (int s = 0; s < S; s++) {
        double *ks = w->k + (size_t)s * n;
        const double *arow = m->a + (size_t)s * S;
        const double *crow = m->C + (size_t)s * S;
        const double *g;
        if (s == 0) {
            g = f0;
        } else {
            std::memcpy(u, y, (size_t)n * sizeof(double));
            for (int j = 0; j < s; j++)
                if (arow[j] != 0) {
                    const double *kj = w->k + (size_t)j * n;
                    for (int i = 0; i < n; i++) u[i] += arow[j] * kj[i];
                }
            w->n_rhs++;
            int status = f(ctx, t + m->c[s] * h, u, fu);
            if (status != 0) return status;
            g = fu;
        }
        // right-hand side: g + sum_j (C_sj / h) k_j + h d_s f_t
        for (int i = 0; i < n; i++) ks[i] = g[i];
        for (int j = 0; j < s; j++)
            if (crow[j] != 0) {
                const double cj = crow[j] / h;
                const double *kj = w->k + (size_t)j * n;
                for (int i = 0; i < n; i++) ks[i] += cj * kj[i];
            }
        if (m->d[s] != 0) {
            const double hd = h * m->d[s];
            for (int i = 0; i < n; i++) ks[i] += hd * w->dfdt[i];
        }
        stiff_solve(w, ks);
    }
    std::memcpy(y1, y, (size_t)n * sizeof(double));
    for (int s = 0; s < S; s++) {
        const double bs = m->b[s];
        const double *ks = w->k + (size_t)s * n;
        for (int i = 0; i < n; i++) y1[i] += bs * ks[i];
    }
    std::memcpy(err, w->k + (size_t)(S - 1) * n, (size_t)n * sizeof(double));
    if (!all_finite(y1, n)) return STIFF_NOT_FINITE;
    return STIFF_OK;
}

// ---------------------------------------------------------------------------
// Continuous extension
// ---------------------------------------------------------------------------

extern "C" void stiff_dense(const stiff_work *w, const double *y0,
                            const double *y1, double *coef, int width) {
    const rosenbrock_tableau *m = w->m;
    const int n = w->n, S = m->stages;
    for (int i = 0; i < n; i++) {
        double D[3] = {0, 0, 0};
        for (int l = 0; l < m->dense_rows; l++) {
            const double *hrow = m->H + (size_t)l * S;
            double sum = 0;
            for (int s = 0; s < S; s++)
                if (hrow[s] != 0) sum += hrow[s] * w->k[(size_t)s * n + i];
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

// The store's nested form, evaluated as everywhere else (dense_value).
extern "C" double stiff_dense_value(const double *coef, int m, int i,
                                    double theta, double h, double *slope) {
    return dense_value(coef, m, i, theta, h, slope);
}

extern "C" int stiff_dense_error(stiff_work *w, stiff_rhs_fn f, void *ctx,
                                 double t, double h, const double *coef,
                                 int width, double *err) {
    if (!factor_serves(w, h)) return STIFF_NOT_READY;
    const int n = w->n;
    double *u = w->u, *fu = w->fu;
    for (int i = 0; i < n; i++)
        u[i] = stiff_dense_value(coef, width, i, 0.5, h, err + i);
    w->n_rhs++;
    int status = f(ctx, t + 0.5 * h, u, fu);
    if (status != 0) return status;
    // 0.5 h (I - (h / kappa) J)^-1 = 0.5 kappa ((kappa/h) I - J)^-1
    const double scale = 0.5 * w->kappa;
    for (int i = 0; i < n; i++) err[i] -= fu[i];
    stiff_solve(w, err);
    for (int i = 0; i < n; i++) err[i] *= scale;
    return STIFF_OK;
}

extern "C" double stiff_error_norm(int n, const double *e, const double *y0,
                                   const double *y1, double rtol,
                                   const double *atol, int atol_count) {
    double sum = 0;
    for (int i = 0; i < n; i++) {
        double a = atol_count == 1 ? atol[0] : atol[i];
        double sc = a + rtol * std::fmax(std::fabs(y0[i]), std::fabs(y1[i]));
        double q = e[i] / sc;
        sum += q * q;
    }
    return std::sqrt(sum / n);
}

// ---------------------------------------------------------------------------
// Radau IIA: the Newton iteration, the error estimate, the extension
// ---------------------------------------------------------------------------

namespace {

// The nested extension (width 4) of the collocation cubic through y at
// theta = 0 and y + z_i at c_i: monomials a = V^-1 z, then
//   r1 = y, r2 = a1 + a2 + a3, r3 = -a2 - a3, r4 = -a3.
void radau_extension(int n, const double *y, const double *z, double *coef) {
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

}  // namespace

namespace {

// Newton's starting values: the previous accepted step's cubic,
// extrapolated to the new stages (zero without one), in z and, transformed,
// in w.
void radau_start_values(stiff_work *w, double t, const double *y, double h) {
    const int n = w->n;
    double *z = w->k, *wt = w->wt;
    double *z1 = z, *z2 = z + n, *z3 = z + 2 * n;
    double *w1 = wt, *w2 = wt + n, *w3 = wt + 2 * n;
    if (w->have_prev) {
        for (int s = 0; s < 3; s++) {
            const double th = (t + ra_c[s] * h - w->prev_t) / w->prev_h;
            for (int i = 0; i < n; i++)
                z[(size_t)s * n + i] =
                    stiff_dense_value(w->prev, 4, i, th, 1, nullptr) - y[i];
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

// One Newton increment from the stage gradients in fz: the right-hand
// sides of the transformed systems, solved in place (the real one and the
// complex pair); returns its scaled root-mean-square size.
double radau_increment(stiff_work *w, double h, const double *scale) {
    const int n = w->n;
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
    stiff_solve(w, f1);
    radau_solve_complex(w, f2, f3);
    double dyno = 0;
    for (int i = 0; i < n; i++) {
        const double a = f1[i] / scale[i], b = f2[i] / scale[i],
                     c = f3[i] / scale[i];
        dyno += a * a + b * b + c * c;
    }
    return std::sqrt(dyno / (3 * n));
}

}  // namespace

extern "C" int stiff_radau_step(stiff_work *w, stiff_rhs_fn f, void *ctx,
                                double t, const double *y, const double *f0,
                                double h, const double *scale, double *y1,
                                double *err) {
    if (w->method != STIFF_RADAU5) return STIFF_NOT_READY;
    if (!w->jac_ready || !factor_serves(w, h)) return STIFF_NOT_READY;
    const int n = w->n;
    double *z = w->k, *wt = w->wt, *fz = w->fz, *u = w->u;
    double *z1 = z, *z2 = z + n, *z3 = z + 2 * n;
    double *w1 = wt, *w2 = wt + n, *w3 = wt + 2 * n;
    double *f1 = fz, *f2 = fz + n, *f3 = fz + 2 * n;
    const double uround = DBL_EPSILON;

    radau_start_values(w, t, y, h);
    w->faccon = std::pow(std::fmax(w->faccon, uround), 0.8);
    w->theta = 1;
    w->newton_hfac = 0.5;
    double dynold = 0, thqold = 1;
    int converged = 0;
    const int nit = w->newton_max;
    int newt = 0;
    for (newt = 0; newt < nit; newt++) {
        // the stage gradients at the current iterate, whose extension is
        // where lags inside the step are read
        radau_extension(n, y, z, w->iterate);
        for (int s = 0; s < 3; s++) {
            const double *zs = z + (size_t)s * n;
            for (int i = 0; i < n; i++) u[i] = y[i] + zs[i];
            w->n_rhs++;
            int status = f(ctx, t + ra_c[s] * h, u, fz + (size_t)s * n);
            if (status != 0) return status;
        }
        if (!all_finite(fz, 3 * n)) {
            w->newton_hfac = 0.5;
            w->newton_iters = newt + 1;
            return STIFF_NEWTON_FAILED;
        }
        const double dyno = radau_increment(w, h, scale);
        if (newt > 0) {
            const double thq = dyno / dynold;
            w->theta = newt == 1 ? thq : std::sqrt(thq * thqold);
            thqold = thq;
            if (w->theta >= 0.99) {
                w->newton_iters = newt + 1;
                return STIFF_NEWTON_FAILED;
            }
            w->faccon = w->theta / (1 - w->theta);
            // RADAU5's forecast: stop early when the remaining iterations
            // cannot reach the tolerance
            const double dyth = w->faccon * dyno *
                std::pow(w->theta, nit - 1 - newt) / w->fnewt;
            if (dyth >= 1) {
                const double qnewt = std::fmax(1e-4, std::fmin(20.0, dyth));
                w->newton_hfac = 0.8 * std::pow(qnewt, -1.0 / (4 + nit - 1 - newt));
                w->newton_iters = newt + 1;
                return STIFF_NEWTON_FAILED;
            }
        }
        dynold = std::fmax(dyno, uround);
        for (int i = 0; i < n; i++) {
            w1[i] += f1[i];
            w2[i] += f2[i];
            w3[i] += f3[i];
            z1[i] = ra_T[0] * w1[i] + ra_T[1] * w2[i] + ra_T[2] * w3[i];
            z2[i] = ra_T[3] * w1[i] + ra_T[4] * w2[i] + ra_T[5] * w3[i];
            z3[i] = ra_T[6] * w1[i] + ra_T[7] * w2[i] + ra_T[8] * w3[i];
        }
        if (w->faccon * dyno <= w->fnewt) {
            // converged at the first iteration: no new rate measured, so
            // the rate carried in eta = theta / (1 - theta) stands
            if (newt == 0) w->theta = w->faccon / (1 + w->faccon);
            converged = 1;
            break;
        }
    }
    w->newton_iters = newt + 1;
    if (!converged) return STIFF_NEWTON_FAILED;
    radau_extension(n, y, z, w->iterate);
    for (int i = 0; i < n; i++) y1[i] = y[i] + z3[i];
    // the embedded estimate
    for (int i = 0; i < n; i++)
        err[i] = f0[i] + (ra_e1 * z1[i] + ra_e2 * z2[i] + ra_e3 * z3[i]) / h;
    stiff_solve(w, err);
    w->jac_fresh = 0;
    if (!all_finite(y1, n) || !all_finite(err, n)) return STIFF_NOT_FINITE;
    return STIFF_OK;
}

extern "C" int stiff_radau_refine_error(stiff_work *w, stiff_rhs_fn f,
                                        void *ctx, double t, const double *y,
                                        double h, double *err) {
    const int n = w->n;
    const double *z1 = w->k, *z2 = w->k + n, *z3 = w->k + 2 * n;
    double *u = w->u, *fu = w->fu;
    for (int i = 0; i < n; i++) u[i] = y[i] + err[i];
    w->n_rhs++;
    int status = f(ctx, t, u, fu);
    if (status != 0) return status;
    for (int i = 0; i < n; i++)
        err[i] = fu[i] + (ra_e1 * z1[i] + ra_e2 * z2[i] + ra_e3 * z3[i]) / h;
    stiff_solve(w, err);
    return all_finite(err, n) ? STIFF_OK : STIFF_NOT_FINITE;
}

extern "C" void stiff_radau_accept(stiff_work *w, double t, double h) {
    std::memcpy(w->prev, w->iterate, 4 * (size_t)w->n * sizeof(double));
    w->prev_t = t;
    w->prev_h = h;
    w->have_prev = 1;
}

extern "C" void stiff_radau_dense(const stiff_work *w, double *coef,
                                  int width) {
    for (int i = 0; i < w->n; i++) {
        const double *r = w->iterate + (size_t)i * 4;
        double *o = coef + (size_t)i * width;
        for (int j = 0; j < 4; j++) o[j] = r[j];
        for (int j = 4; j < width; j++) o[j] = 0;
    }
}
