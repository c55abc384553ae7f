// Stiffness in a run: Hairer's test on the accepted steps of the explicit
// methods (the estimate of h |lambda| from the last two stages of a step),
// the report that a problem looks stiff, and the switches of method =
// "auto" between dp5 and radau5.
#include "run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Hairer's test: this many positives in a row make a problem stiff, and
// this many negatives in a row forget them.
constexpr int stiff_positives = 15;
constexpr int stiff_negatives = 6;
// method = "auto": the first change to the implicit method comes after
// fewer positives in a row (a run that is stiff from its start loses
// little to the explicit method; on the non-stiff problems of the
// benchmarks no run changed at this count, where 5 made one at tol 1e-2);
// at least this many accepted steps in a method before it changes again;
// back to the explicit method after this many implicit
// steps in a row with h |J| at most calm_bound (well inside dp5's
// stability region, which reaches about 3.3 along the negative axis).
constexpr int auto_first_positives = 8;
constexpr double auto_tol = 1e-3;
constexpr int auto_least_steps = 50;
constexpr int auto_calm_steps = 15;
constexpr double calm_bound = 1.6;
// Back to the implicit method without a positive of the test when the
// explicit one, after auto_least_steps, takes this many times the steps
// per unit time that the implicit method took in its latest stretch: a
// mildly stiff stretch at a tight tolerance, where the explicit steps stay
// inside the stability region, limited by the accuracy that the stiff
// components spoil (the explicit method's steps are cheaper, but not by
// this much).
constexpr double auto_rate_ratio = 10;
// A sparse Jacobian's pattern wider than this band fills in when it is
// factorised (a 2-D grid: the band is the grid's side): there each radau5
// step's pair of factorisations, the complex one four times the real one's
// work, costs far more than the model, and rodas5p, one real
// factorisation a step, is the faster method (bench/large-stiff.R: on
// grids of 2,500 and 10,000 cells 0.45 to 1.3 times dede's lsodes where
// radau5 takes 0.98 to 2.1); on a tridiagonal chain of 1,000 cells radau5
// is the faster (26 ms against 33).
constexpr int auto_fill_band = 16;

void switch_method(solver_run *run, int code, double t) {
    stiffness_watch &w = run->watch;
    if (implicit_kind(run->settings.method->kind) && t > w.method_from)
        w.implicit_rate = w.in_method / (t - w.method_from);
    w.method_from = t;
    run->settings.method = method_of(code);
    w.in_method = 0;
    w.positives = w.negatives = w.calm = 0;
    // The explicit controller starts afresh; the implicit method forgets
    // its Jacobian and its starting values.
    run->p.previous_ratio = 0;
    run->p.after_rejection = false;
    if (code == run->settings.auto_implicit) implicit_state_changed(run, true);
    if (w.switch_count == w.switch_capacity) {
        int cap = w.switch_capacity > 0 ? 2 * w.switch_capacity : 8;
        double *times = (double *)realloc(w.switch_times, (size_t)cap * sizeof(double));
        if (times == nullptr) raise_error("%s", contract::memory);
        w.switch_times = times;
        int *to = (int *)realloc(w.switch_to, (size_t)cap * sizeof(int));
        if (to == nullptr) raise_error("%s", contract::memory);
        w.switch_to = to;
        w.switch_capacity = cap;
    }
    w.switch_times[w.switch_count] = t;
    w.switch_to[w.switch_count] = code;
    w.switch_count++;
}

}  // namespace

void stiffness_start(solver_run *run) {
    run->watch.positives = run->watch.negatives = run->watch.calm = 0;
    run->watch.in_method = 0;
    run->watch.stiff_from = NAN;
    run->watch.method_from = run->settings.t0;
    run->watch.implicit_rate = 0;
    run->watch.fell_back_at = NAN;
}

bool auto_fall_back(solver_run *run, double t) {
    stiffness_watch &w = run->watch;
    if (!run->settings.automatic || w.fell_back_at == t) return false;
    w.fell_back_at = t;
    const bool implicit = implicit_kind(run->settings.method->kind);
    switch_method(run, implicit ? auto_explicit_code : run->settings.auto_implicit, t);
    // The other method starts well above the smallest step, where its
    // steps are tested, and shortens from there if it must.
    run->p.dt = std::fmax(run->p.dt, 1e3 * run->p.min_step);
    return true;
}

int auto_implicit_method(const run_settings &set, int n) {
    if (!set.automatic || set.jac_pattern != 1) return auto_implicit_code;
    int band = 0;
    for (int j = 0; j < n; j++)
        for (int k = set.jac_pattern_p[j]; k < set.jac_pattern_p[j + 1]; k++)
            band = std::max(band, std::abs(set.jac_pattern_i[k] - j));
    return band > auto_fill_band ? auto_rosenbrock_code : auto_implicit_code;
}

void stiffness_release(solver_run *run) {
    free(run->watch.switch_times);
    free(run->watch.switch_to);
    run->watch.switch_times = nullptr;
    run->watch.switch_to = nullptr;
    run->watch.switch_count = run->watch.switch_capacity = 0;
}

double stiffness_estimate(const solver_run *run, double h) {
    const method_record *m = run->settings.method;
    if (m->kind != KIND_TABLEAU || !(m->stiffness_bound > 0) || !(h > 0))
        return NAN;
    // Once a run that does not change its method has said it looks stiff,
    // nothing reads the test any more.
    if (!run->settings.automatic && !std::isnan(run->watch.stiff_from))
        return NAN;
    // The last two stages sit at the step's end: stage S-1 at the new state,
    // stage S-2 at y + h sum_j a[S-2][j] k_j. Their difference in gradient
    // over their difference in state estimates the dominant eigenvalue.
    const int S = m->stages, width = m->stages + m->extra_stages, n = run->n;
    const double *last = m->a + (size_t)(S - 1) * width;
    const double *before = m->a + (size_t)(S - 2) * width;
    double *const *k = run->a.stage;
    // The stages whose coefficients differ, and the differences (the same
    // for every variable).
    double c[16];
    int used[16], count = 0;
    for (int j = 0; j < S - 1 && count < 16; j++)
        if (last[j] != before[j]) {
            c[count] = last[j] - before[j];
            used[count++] = j;
        }
    double num = 0, den = 0;
    for (int i = 0; i < n; i++) {
        double dy = 0;
        for (int q = 0; q < count; q++) dy += c[q] * k[used[q]][i];
        dy *= h;
        double dg = k[S - 1][i] - k[S - 2][i];
        num += dg * dg;
        den += dy * dy;
    }
    if (!(den > 0)) return NAN;
    return h * std::sqrt(num / den);
}

void watch_stiffness(solver_run *run, double t, double h, double h_lambda,
                     bool landed) {
    stiffness_watch &w = run->watch;
    run_settings &set = run->settings;
    const method_record *m = set.method;
    w.in_method++;
    const bool implicit = implicit_kind(m->kind);
    if (set.automatic) w.steps[implicit ? 1 : 0] += 1;
    if (implicit) {
        if (!set.automatic) return;
        w.calm = h * run->implicit.rho <= calm_bound ? w.calm + 1 : 0;
        if (w.calm >= auto_calm_steps && w.in_method >= auto_least_steps &&
            !landed)
            switch_method(run, auto_explicit_code, t + h);
        return;
    }
    if (set.automatic && w.implicit_rate > 0 && w.in_method >= auto_least_steps &&
        t + h > w.method_from && !landed &&
        w.in_method > auto_rate_ratio * w.implicit_rate * (t + h - w.method_from)) {
        switch_method(run, set.auto_implicit, t + h);
        return;
    }
    if (std::isnan(h_lambda)) return;
    double bound = m->stiffness_bound;
    if (set.automatic) {
        // At tight tolerances a mildly stiff problem keeps the explicit
        // steps well inside the stability region (its error, not its
        // stability, is what the stiff components spoil) and still takes
        // many times the implicit method's steps, while a non-stiff one's
        // h lambda shrinks with the tolerance like the step,
        // tol^(1/(q+1)): auto's bound shrinks likewise below auto_tol.
        const double q = m->error_order + 1;
        bound *= std::fmin(1.0, std::pow(set.tol / auto_tol, 1.0 / q));
    }
    if (h_lambda > bound) {
        w.negatives = 0;
        if (w.positives++ == 0) w.first_positive = t;
    } else if (++w.negatives >= stiff_negatives) {
        w.positives = 0;
    }
    const int needed = set.automatic && w.switch_count == 0
                           ? auto_first_positives
                           : stiff_positives;
    if (w.positives < needed) return;
    if (set.automatic) {
        if ((w.in_method >= auto_least_steps || w.switch_count == 0) && !landed)
            switch_method(run, set.auto_implicit, t + h);
    } else if (std::isnan(w.stiff_from)) {
        w.stiff_from = w.first_positive;
    }
}
