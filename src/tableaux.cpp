// Methods: the embedded Runge-Kutta pairs as data, the pair of
// orders 2 and 3 (rk23), one step function for every tableau, and the
// continuous extensions that the store of steps keeps per step.
#include "morvenal.h"

#include <cstring>

// ---------------------------------------------------------------------------
// The pair of orders 2 and 3 (nodes 1/4, 27/40, 1)
// ---------------------------------------------------------------------------
//
// Its propagated solution is the second-order one (stage 3's state); the
// third-order solution only feeds the error estimate. rk23 keeps its own
// arithmetic, term for term, so that runs of the five classic settings
// reproduce their figures exactly.

namespace {

constexpr double c1 = 0.25;                  // 1/4
constexpr double c2 = 0.675;                 // 27/40
constexpr double a20 = -0.23625;             // -189/800
constexpr double a21 = 0.91125;              // 729/800
constexpr double b0 = 0.24017957351290684;   // 214/891
constexpr double b1 = 0.030303030303030304;  // 1/33
constexpr double b2 = 0.7295173961840629;    // 650/891
constexpr double e0 = 0.25308641975308643;   // 41/162
constexpr double e2 = 0.7597340930674265;    // 800/1053
constexpr double e3 = -0.01282051282051282;  // -1/78

}  // namespace

extern "C" void rk23(double *y, double *y_new, double *g, double *g_new,
                     double *err, void *coeffs, int var_count, double t,
                     double h) {
    const int n = var_count > 0 ? var_count : 0;
    double *k1 = workspace_fit(WS_STAGES, 3 * (size_t)n, 23);
    double *k2 = k1 + n, *k3 = k2 + n;

    for (int i = 0; i < n; i++) y_new[i] = y[i] + g[i] * c1 * h;
    grad(k1, y_new, coeffs, t + c1 * h);

    for (int i = 0; i < n; i++)
        y_new[i] = y[i] + h * (a20 * g[i] + a21 * k1[i]);
    grad(k2, y_new, coeffs, t + c2 * h);

    for (int i = 0; i < n; i++)
        y_new[i] = y[i] + h * (b0 * g[i] + b1 * k1[i] + b2 * k2[i]);
    grad(k3, y_new, coeffs, t + h);

    // g and g_new may be one array: each g[i] is read before g_new[i] is
    // written.
    for (int i = 0; i < n; i++) {
        double compare = y[i] + h * (e0 * g[i] + e2 * k2[i] + e3 * k3[i]);
        err[i] = compare - y_new[i];
        g_new[i] = k3[i];
    }
}

// ---------------------------------------------------------------------------
// Tableaux
// ---------------------------------------------------------------------------

namespace {

// The 2(3) pair as a tableau, for what the driver needs to know of it:
// its stage count, orders and the cubic Hermite extension (four vectors).
// Its steps are taken by rk23 itself.
constexpr double rk23_c[] = {0.0, 0.25, 0.675, 1.0};

const method_tableau rk23_tableau = {
    "rk23", 4, 2, 3, 4, 0, rk23_c, nullptr, nullptr, nullptr, nullptr};

// Dormand and Prince's pair of orders 5 and 4 (J. Comput. Appl. Math. 6,
// 1980), FSAL, with Shampine's continuous extension of order 4 as Hairer,
// Norsett and Wanner give it (Solving ODEs I, II.6).
constexpr double dp5_c[] = {0.0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1.0, 1.0};

constexpr double dp5_a[7 * 7] = {
    0, 0, 0, 0, 0, 0, 0,
    1.0 / 5, 0, 0, 0, 0, 0, 0,
    3.0 / 40, 9.0 / 40, 0, 0, 0, 0, 0,
    44.0 / 45, -56.0 / 15, 32.0 / 9, 0, 0, 0, 0,
    19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729, 0, 0, 0,
    9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656,
    0, 0,
    35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0};

constexpr double dp5_b[7] = {35.0 / 384,     0, 500.0 / 1113, 125.0 / 192,
                             -2187.0 / 6784, 11.0 / 84, 0};

// b - b_hat, the fifth-order solution minus the fourth-order one.
constexpr double dp5_e[7] = {71.0 / 57600,      0,           -71.0 / 16695,
                             71.0 / 1920,       -17253.0 / 339200,
                             22.0 / 525,        -1.0 / 40};

// r5 = h * sum_s d_s k_s.
constexpr double dp5_dense[7] = {
    -12715105075.0 / 11282082432.0, 0, 87487479700.0 / 32700410799.0,
    -10690763975.0 / 1880347072.0,  701980252875.0 / 199316789632.0,
    -1453857185.0 / 822651844.0,    69997945.0 / 29380423.0};

const method_tableau dp5_tableau = {"dp5", 7, 5, 4, 5, 0, dp5_c, dp5_a,
                                    dp5_b, dp5_e, dp5_dense};

}  // namespace

extern "C" const method_tableau *method_of(int method) {
    switch (method) {
    case METHOD_RK23:
        return &rk23_tableau;
    case METHOD_DP5:
        return &dp5_tableau;
    default:
        return nullptr;
    }
}

// Stage arrays the driver hands a step of this method: stages 1 .. s-2
// (stage 0 is the gradient at the start, the last one the gradient at the
// end), the extra dense-output stages, and one stage state.
extern "C" int method_stage_arrays(int method) {
    const method_tableau *m = method_of(method);
    if (m == nullptr) return 0;
    return m->stages - 2 + m->extra_stages + 1;
}

// ---------------------------------------------------------------------------
// One step of a tableau method
// ---------------------------------------------------------------------------

namespace {

// x += w * v over n doubles.
inline void axpy(double *x, double w, const double *v, int n) {
    for (int i = 0; i < n; i++) x[i] += w * v[i];
}

// The state of stage s: y + h sum_{j<s} a[s][j] k[j].
void stage_state_of(const method_tableau *m, int s, double **k,
                    const double *y, double *out, int n, double h) {
    memcpy(out, y, (size_t)n * sizeof(double));
    const double *row = m->a + (size_t)s * (m->stages + m->extra_stages);
    for (int j = 0; j < s; j++)
        if (row[j] != 0) axpy(out, h * row[j], k[j], n);
}

}  // namespace

extern "C" void rk_step(const method_tableau *m, double **k, const double *y,
                        double *y_new, double *g_new, double *err,
                        double *stage_state, int n, double t, double h) {
    const int S = m->stages;
    // Stages 1 .. S-2 are evaluated at their stage states; the last stage
    // of a FSAL pair sits at the new state itself, so it is built there.
    for (int s = 1; s < S - 1; s++) {
        stage_state_of(m, s, k, y, stage_state, n, h);
        grad(k[s], stage_state, nullptr, t + m->c[s] * h);
    }
    stage_state_of(m, S - 1, k, y, y_new, n, h);
    grad(g_new, y_new, nullptr, t + h);
    k[S - 1] = g_new;

    for (int i = 0; i < n; i++) err[i] = 0;
    for (int j = 0; j < S; j++)
        if (m->e[j] != 0) axpy(err, h * m->e[j], k[j], n);
}

extern "C" void dense_coefficients(const method_tableau *m, double **k,
                                   const double *y0, const double *y1,
                                   const double *g1, double *coef,
                                   double *stage_state, int n, double t,
                                   double h) {
    (void)stage_state;
    (void)t;
    const int M = m->dense_count;
    const double *g0 = k[0];
    for (int i = 0; i < n; i++) {
        double *r = coef + (size_t)i * M;
        double diff = y1[i] - y0[i];
        double r3 = h * g0[i] - diff;
        r[0] = y0[i];
        r[1] = diff;
        r[2] = r3;
        r[3] = diff - h * g1[i] - r3;
    }
    const int S = m->stages + m->extra_stages;
    for (int row = 0; row < M - 4; row++) {
        const double *d = m->dense + (size_t)row * S;
        for (int i = 0; i < n; i++) {
            double sum = 0;
            for (int s = 0; s < S; s++)
                if (d[s] != 0) sum += d[s] * k[s][i];
            coef[(size_t)i * M + 4 + row] = h * sum;
        }
    }
}

extern "C" double dense_value(const double *coef, int m, int n, int i,
                              double theta, double h, double *slope) {
    (void)n;
    const double *r = coef + (size_t)i * m;
    // Horner-like, from the innermost vector out: the factor between r[j]
    // and r[j+1] is theta for even j and (1 - theta) for odd j.
    double value = r[m - 1], dvalue = 0;
    for (int j = m - 2; j >= 0; j--) {
        bool even = (j & 1) == 0;
        double f = even ? theta : 1 - theta;
        dvalue = f * dvalue + (even ? value : -value);
        value = r[j] + f * value;
    }
    if (slope != nullptr) *slope = dvalue / h;
    return value;
}
