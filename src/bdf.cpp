// The BDF of orders 1 to 5 (bdf.h): the backward differences and their
// move onto a new grid, the predictor, the modified Newton iteration, the
// error estimate, the choice of the next step and order, and the
// continuous extension. Pure numerics: the model and the norm are the
// caller's callbacks, the linear algebra is Rodas5P's work record's.
#include "bdf.h"
#include "rosenbrock.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// gamma_k = 1 + 1/2 + ... + 1/k: the BDF of order k reads
// gamma_k (y_{n+1} - pred) + sum_{m=1..k} gamma_m nabla^m y_n = h f_{n+1}.
constexpr double gamma_of[bdf_max_order + 1] = {
    0, 1.0, 1.5, 11.0 / 6.0, 25.0 / 12.0, 137.0 / 60.0};

struct bdf_constants {
    // the biases of the step factors of orders k - 1, k and k + 1 (ode15s's)
    double bias_down, bias_same, bias_up;
    // an accepted step's factor: at most grow_most at order 1 and
    // grow_high above it (a grid grown by rho extrapolates the past's
    // polynomial of degree k over k rho old steps, and the errors of the
    // values it came from grow with rho^k); below hold the step stays (its
    // grid and factorisation too)
    double grow_most, grow_high, hold;
    // a rejected step's factor after its first error test failure, within
    // [reject_least, reject_most]; after the second, reject_second; after
    // more, order 1 and reject_more
    double reject_least, reject_most, reject_second, reject_more;
    // the Newton iteration: at most newton_max corrections; converged when
    // the correction's norm times min(1, rate) is at most newton_tol (k + 1)
    // (the error test allows k + 1 in the norm of d); diverging when a
    // correction is more than newton_diverge times the one before; the
    // rate estimate falls by at most rate_fall a correction (CVODE's)
    int newton_max;
    double newton_tol, newton_diverge, rate_fall;
    // the matrix is factorised again when gamma has moved by more than
    // this part of the factorisation's gamma
    double refactor_change;
    // the Jacobian is taken again after this many accepted steps
    int jacobian_age;
};

constexpr bdf_constants bdf_setup() {
    bdf_constants c{};
    c.bias_down = 1.3;
    c.bias_same = 1.2;
    c.bias_up = 1.4;
    c.grow_most = 10;
    c.grow_high = 2;
    c.hold = 1.2;
    c.reject_least = 0.1;
    c.reject_most = 0.9;
    c.reject_second = 0.25;
    c.reject_more = 0.1;
    c.newton_max = 4;
    c.newton_tol = 0.1;
    c.newton_diverge = 2;
    c.rate_fall = 0.3;
    c.refactor_change = 0.3;
    c.jacobian_age = 50;
    return c;
}

constexpr bdf_constants bdf_k = bdf_setup();

constexpr int columns = bdf_max_order + 3;
constexpr int M = bdf_dense_count;

inline double *column(const bdf_work *w, int j) {
    return w->dif + (size_t)j * w->n;
}

bool all_finite(const double *x, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// The differences moved onto the grid of spacing rho times the old one:
// nabla'^j y_n = sum_{i<=j} (-1)^i C(j, i) P(t_n - i rho h) of the
// polynomial of degree k through the old grid values,
// P(t_n + s h) = sum_m nabla^m y_n B_m(s), B_m(s) = s (s + 1) ... (s + m - 1)
// / m!. Exact for it; the differences of orders k + 1 and k + 2, which
// only the choice of order reads, scale as rho^(k+1) and rho^(k+2) (their
// leading term).
void move_grid(bdf_work *w, double rho) {
    const int n = w->n, k = w->order;
    // B[i][m] = B_m(-i rho)
    double B[bdf_max_order + 1][bdf_max_order + 1];
    for (int i = 0; i <= k; i++) {
        const double s = -i * rho;
        B[i][0] = 1;
        for (int m = 1; m <= k; m++) B[i][m] = B[i][m - 1] * (s + m - 1) / m;
    }
    // T[m][j], m >= j (nabla^j of a polynomial of lower degree vanishes)
    double T[bdf_max_order + 1][bdf_max_order + 1] = {};
    for (int j = 1; j <= k; j++) {
        double binom[bdf_max_order + 1];
        binom[0] = 1;
        for (int i = 0; i < j; i++) binom[i + 1] = binom[i] * (j - i) / (i + 1);
        for (int m = j; m <= k; m++) {
            double sum = 0;
            for (int i = 0; i <= j; i++)
                sum += ((i & 1) ? -binom[i] : binom[i]) * B[i][m];
            T[m][j] = sum;
        }
    }
    double old[bdf_max_order + 1];
    for (int i = 0; i < n; i++) {
        for (int m = 1; m <= k; m++) old[m] = w->dif[(size_t)m * n + i];
        for (int j = 1; j <= k; j++) {
            double v = 0;
            for (int m = j; m <= k; m++) v += old[m] * T[m][j];
            w->dif[(size_t)j * n + i] = v;
        }
    }
    double s1 = 1;
    for (int q = 0; q <= k; q++) s1 *= rho;
    const double s2 = s1 * rho;
    double *up1 = column(w, k + 1), *up2 = column(w, k + 2);
    for (int i = 0; i < n; i++) {
        up1[i] *= s1;
        up2[i] *= s2;
    }
}

// The extension over the step of the polynomial through the new value and
// the grid values before it, P(t_n + th h) = sum_j E_j B_j(th - 1) with
// E_j = nabla^j y_{n+1}, in the nested form
// r0 + th (r1 + (1 - th) (r2 + th (...))): N[j] holds B_j(th - 1) in it.
struct nested_table {
    double N[bdf_max_order + 1][M];
};

constexpr nested_table make_nested_table() {
    // the nested form's polynomials in powers of th: b[r][p]
    double b[M][M] = {};
    b[0][0] = 1;
    for (int r = 0; r + 1 < M; r++)
        for (int p = 0; p < M; p++) {
            // b_{r+1} = b_r th (r even) or b_r (1 - th) (r odd)
            const double shifted = p > 0 ? b[r][p - 1] : 0;
            b[r + 1][p] = (r % 2 == 0) ? shifted : b[r][p] - shifted;
        }
    nested_table t{};
    for (int j = 0; j <= bdf_max_order; j++) {
        // B_j(th - 1) = prod_{l<j} (th - 1 + l) / (l + 1) in powers of th
        double c[M] = {1};
        for (int l = 0; l < j; l++)
            for (int p = M - 1; p >= 0; p--)
                c[p] = ((p > 0 ? c[p - 1] : 0) + (l - 1.0) * c[p]) / (l + 1);
        // b_r has degree r and leading coefficient +-1: the nested vectors
        // peel off from the top
        for (int q = M - 1; q >= 0; q--) {
            const double r = c[q] / b[q][q];
            t.N[j][q] = r;
            for (int p = 0; p <= q; p++) c[p] -= r * b[q][p];
        }
    }
    return t;
}

constexpr nested_table nested = make_nested_table();

// The predictor's extension (d = 0) and the weights of d in it:
// E_j = S_j + d, S_j = sum_{i=j..k} nabla^i y_n.
void extension_parts(bdf_work *w) {
    const int n = w->n, k = w->order;
    for (int r = 0; r < M; r++) {
        double sum = 0;
        for (int j = 0; j <= k; j++) sum += nested.N[j][r];
        w->lift[r] = sum;
    }
    for (int i = 0; i < n; i++) {
        double *b = w->base + (size_t)i * M;
        for (int r = 0; r < M; r++) b[r] = 0;
        double acc = 0;
        for (int j = k; j >= 0; j--) {
            acc += w->dif[(size_t)j * n + i];
            const double *Nj = nested.N[j];
            for (int r = 0; r < M; r++) b[r] += acc * Nj[r];
        }
    }
}

void set_iterate(bdf_work *w) {
    const int n = w->n;
    for (int i = 0; i < n; i++) {
        const double *b = w->base + (size_t)i * M;
        double *it = w->iterate + (size_t)i * M;
        const double di = w->d[i];
        for (int r = 0; r < M; r++) it[r] = b[r] + di * w->lift[r];
    }
}

// The step factor that an error ratio e of an estimate of order q (the
// error falls as h^(q+1)) allows, with its bias.
inline double factor_of(double e, int q, double bias) {
    if (!(e > 0)) return bdf_k.grow_most;
    return 1 / (bias * std::pow(e, 1.0 / (q + 1)));
}

// The error ratio of order k - 1 of the step in progress:
// (1/k) |nabla^k y_{n+1}|, nabla^k y_{n+1} = nabla^k y_n + d.
double error_below(bdf_work *w, bdf_norm_fn norm, void *ctx) {
    const int n = w->n, k = w->order;
    const double *dk = column(w, k);
    for (int i = 0; i < n; i++) w->delta[i] = dk[i] + w->d[i];
    return norm(ctx, w->delta) / k;
}

}  // namespace

extern "C" const double bdf_nodes[1] = {1.0};

extern "C" bdf_work *bdf_alloc(int n, rosenbrock_work *lin) {
    if (n < 1 || lin == nullptr) return nullptr;
    bdf_work *w = (bdf_work *)std::calloc(1, sizeof(bdf_work));
    if (w == nullptr) return nullptr;
    w->n = n;
    w->lin = lin;
    const size_t nn = (size_t)n;
    auto doubles = [](size_t count) {
        return (double *)std::calloc(count, sizeof(double));
    };
    w->dif = doubles((size_t)columns * nn);
    w->pred = doubles(nn);
    w->psi = doubles(nn);
    w->d = doubles(nn);
    w->y = doubles(nn);
    w->fy = doubles(nn);
    w->delta = doubles(nn);
    w->base = doubles((size_t)M * nn);
    w->iterate = doubles((size_t)M * nn);
    if (!w->dif || !w->pred || !w->psi || !w->d || !w->y || !w->fy ||
        !w->delta || !w->base || !w->iterate) {
        bdf_free(w);
        return nullptr;
    }
    // df/dy alone: the BDF needs no time derivative
    lin->time_derivative = 0;
    bdf_restart(w);
    return w;
}

extern "C" void bdf_free(bdf_work *w) {
    if (w == nullptr) return;
    double *arrays[] = {w->dif, w->pred, w->psi, w->d, w->y,
                        w->fy,  w->delta, w->base, w->iterate};
    for (double *a : arrays) std::free(a);
    std::free(w);
}

extern "C" void bdf_restart(bdf_work *w) {
    w->started = 0;
    w->order = 1;
    w->at_order = 0;
    w->jac_due = 1;
    w->jac_fresh = 0;
    w->lu_gamma = 0;
    w->rate = 1;
    w->failures = 0;
    w->newton_failed = 0;
    w->wait = 1;
    w->next_h = 0;
}

extern "C" void bdf_prepare(bdf_work *w, const double *y, const double *f0,
                            double h) {
    const int n = w->n;
    w->newton_failed = 0;
    if (!w->started) {
        std::memset(w->dif, 0, (size_t)columns * n * sizeof(double));
        double *d0 = column(w, 0), *d1 = column(w, 1);
        for (int i = 0; i < n; i++) {
            d0[i] = y[i];
            d1[i] = h * f0[i];
        }
        w->order = 1;
        w->spacing = h;
        w->at_order = 0;
        w->same_grid = 0;
        w->started = 1;
    } else if (h != w->spacing) {
        move_grid(w, h / w->spacing);
        w->spacing = h;
        w->same_grid = 0;
        if (w->wait < w->order + 1) w->wait = w->order + 1;
    }
    const int k = w->order;
    for (int i = 0; i < n; i++) {
        double p = 0, s = 0;
        for (int j = k; j >= 0; j--) p += w->dif[(size_t)j * n + i];
        for (int m = 1; m <= k; m++) s += gamma_of[m] * w->dif[(size_t)m * n + i];
        w->pred[i] = p;
        w->psi[i] = s / gamma_of[k];
        w->d[i] = 0;
        w->y[i] = p;
    }
    w->h = h;
    w->gamma = h / gamma_of[k];
    extension_parts(w);
    set_iterate(w);
}

extern "C" int bdf_jacobian_due(const bdf_work *w) {
    return w->jac_due || w->jac_age >= bdf_k.jacobian_age;
}

extern "C" void bdf_jacobian_taken(bdf_work *w) {
    w->jac_due = 0;
    w->jac_fresh = 1;
    w->jac_age = 0;
    w->lu_gamma = 0;
    w->rate = 1;
}

extern "C" int bdf_step(bdf_work *w, radau_rhs_fn f, void *ctx, double t,
                        double h, double *y1, double *err, bdf_norm_fn norm,
                        void *norm_ctx) {
    const int n = w->n, k = w->order;
    if (h != w->h) return BDF_NOT_READY;
    const double gamma = w->gamma;
    if (!(w->lu_gamma > 0) ||
        std::fabs(gamma / w->lu_gamma - 1) > bdf_k.refactor_change) {
        w->lu_gamma = 0;
        int status = rosenbrock_factor_shifted(w->lin, 1 / gamma);
        if (status != 0) {
            w->newton_failed = 1;
            return status;
        }
        w->lu_gamma = gamma;
        w->rate = 1;
    }
    // The old factorisation solves (I - lu_gamma J) x = r; for gamma the
    // correction is scaled by 2 / (1 + gamma / lu_gamma) (CVODE's).
    const double ratio = gamma / w->lu_gamma;
    const double scale = ratio == 1 ? 1 : 2 / (1 + ratio);
    const double inv = 1 / w->lu_gamma;
    const double tol = bdf_k.newton_tol * (k + 1);
    double rate = w->rate, previous = 0;
    bool converged = false;
    for (int iteration = 0; iteration < bdf_k.newton_max; iteration++) {
        w->n_rhs++;
        w->n_newton++;
        int status = f(ctx, t + h, w->y, w->fy);
        if (status != 0) return status;
        for (int i = 0; i < n; i++)
            w->delta[i] = (gamma * w->fy[i] - w->psi[i] - w->d[i]) * inv;
        rosenbrock_solve(w->lin, w->delta);
        if (scale != 1)
            for (int i = 0; i < n; i++) w->delta[i] *= scale;
        if (!all_finite(w->delta, n)) {
            w->newton_failed = 1;
            return BDF_NOT_FINITE;
        }
        for (int i = 0; i < n; i++) {
            w->d[i] += w->delta[i];
            w->y[i] = w->pred[i] + w->d[i];
        }
        set_iterate(w);
        const double size = norm(norm_ctx, w->delta);
        if (iteration > 0) {
            if (size > bdf_k.newton_diverge * previous) break;
            rate = std::fmax(bdf_k.rate_fall * rate, size / previous);
        }
        if (!(size * std::fmin(1.0, rate) > tol) || size == 0) {
            converged = !std::isnan(size);
            break;
        }
        previous = size;
    }
    if (!converged) {
        w->newton_failed = 1;
        return BDF_NEWTON_FAILED;
    }
    w->rate = rate;
    const double c = 1.0 / (k + 1);
    for (int i = 0; i < n; i++) {
        y1[i] = w->y[i];
        err[i] = c * w->d[i];
    }
    return BDF_OK;
}

extern "C" void bdf_set_error(bdf_work *w, double ratio) { w->error = ratio; }

extern "C" void bdf_dense(const bdf_work *w, double *coef, int width,
                          double *gradient_end) {
    const int n = w->n, k = w->order;
    for (int i = 0; i < n; i++) {
        const double *it = w->iterate + (size_t)i * M;
        double *r = coef + (size_t)i * width;
        for (int j = 0; j < M; j++) r[j] = it[j];
        for (int j = M; j < width; j++) r[j] = 0;
        // P'(t_{n+1}) = (1/h) sum_{j=1..k} E_j / j (B_j'(0) = 1/j)
        double acc = 0, slope = 0;
        for (int j = k; j >= 1; j--) {
            acc += w->dif[(size_t)j * n + i];
            slope += (acc + w->d[i]) / j;
        }
        gradient_end[i] = slope / w->h;
    }
}

extern "C" void bdf_accept(bdf_work *w, double planned, bdf_norm_fn norm,
                           void *ctx) {
    const int n = w->n, k = w->order;
    // A step the run cut short (to land on a time) chooses nothing: the
    // next goes back to the planned size, by at most the growth of one
    // choice.
    // (the step as the run's times give it differs from the plan by their
    // rounding)
    const bool cut = w->h < 0.99 * planned;
    const bool choose = !cut && --w->wait <= 0;
    double eta = 1;
    int order = k;
    if (choose) {
        eta = factor_of(w->error, k, bdf_k.bias_same);
        if (k > 1) {
            const double down = factor_of(error_below(w, norm, ctx), k - 1,
                                          bdf_k.bias_down);
            if (down > eta) {
                eta = down;
                order = k - 1;
            }
        }
        // (the order above is judged by actual values only: k + 2 of them
        // on this grid, not values the grid's move interpolated)
        if (k < bdf_max_order && w->same_grid >= k + 1) {
            const double *dk1 = column(w, k + 1);
            for (int i = 0; i < n; i++) w->delta[i] = w->d[i] - dk1[i];
            const double e = norm(ctx, w->delta) / (k + 2);
            const double up = factor_of(e, k + 1, bdf_k.bias_up);
            if (up > eta) {
                eta = up;
                order = k + 1;
            }
        }
    }
    // The new differences: nabla^{k+2} y_{n+1} = d - nabla^{k+1} y_n,
    // nabla^{k+1} y_{n+1} = d, and nabla^j y_{n+1} = nabla^j y_n +
    // nabla^{j+1} y_{n+1} down to j = 0 (the new value).
    double *dk1 = column(w, k + 1), *dk2 = column(w, k + 2);
    for (int i = 0; i < n; i++) {
        dk2[i] = w->d[i] - dk1[i];
        dk1[i] = w->d[i];
    }
    for (int j = k; j >= 0; j--) {
        double *dj = column(w, j);
        const double *above = column(w, j + 1);
        for (int i = 0; i < n; i++) dj[i] += above[i];
    }
    w->at_order++;
    w->same_grid++;
    const double most = order == 1 ? bdf_k.grow_most : bdf_k.grow_high;
    if (order != k) {
        // the order's new top differences start from zero: its first
        // steps make them
        w->order = order;
        w->at_order = 0;
        w->same_grid = 0;
        if (order > k) std::memset(column(w, order + 2), 0, (size_t)n * sizeof(double));
    }
    if (cut) {
        w->next_h = std::fmin(planned, most * w->h);
    } else if (choose) {
        // Below `hold` the step stays (LSODE's rule), even when the error
        // allows less: it passed, and the grid and its differences stay.
        if (eta < bdf_k.hold) eta = 1;
        eta = std::fmin(eta, most);
        w->next_h = eta * w->h;
        // The next choice after as many steps as the order's
        // differences need on one grid.
        w->wait = (eta != 1 || order != k) ? w->order + 1 : 1;
    } else {
        w->next_h = w->h;
    }
    w->jac_age++;
    w->jac_fresh = 0;
    w->failures = 0;
    w->newton_failed = 0;
}

extern "C" double bdf_after_accept(const bdf_work *w, double planned) {
    // (a step cut short where a switch's surface was reached restarted the
    // method: the plan stands)
    return w->next_h > 0 ? w->next_h : planned;
}

extern "C" double bdf_after_reject(bdf_work *w, double h, bdf_norm_fn norm,
                                   void *ctx) {
    if (w->newton_failed) {
        w->newton_failed = 0;
        // An old Jacobian first: the same step with a fresh one.
        if (!w->jac_fresh) {
            w->jac_due = 1;
            return h;
        }
        return 0.25 * h;
    }
    const int k = w->order;
    w->failures++;
    const double e = w->error;
    if (!std::isfinite(e)) return bdf_k.reject_second * h;
    double eta;
    int order = k;
    if (w->failures == 1) {
        eta = factor_of(e, k, bdf_k.bias_same);
        if (k > 1) {
            const double down = factor_of(error_below(w, norm, ctx), k - 1,
                                          bdf_k.bias_down);
            if (down > eta) {
                eta = down;
                order = k - 1;
            }
        }
        eta = std::fmin(std::fmax(eta, bdf_k.reject_least), bdf_k.reject_most);
    } else if (w->failures == 2) {
        eta = bdf_k.reject_second;
        if (k > 1) order = k - 1;
    } else {
        eta = bdf_k.reject_more;
        order = 1;
    }
    if (order != k) {
        w->order = order;
        w->at_order = 0;
    }
    w->wait = w->order + 1;
    return eta * h;
}
