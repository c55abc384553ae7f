// Step control: the error norm that judges an attempt, and the step-size
// controller that proposes the next step from it, each a part of its own.
// The controller's constants are the method's (methods.cpp).
#include "run.h"
#include "stepcontrol.h"

#include <cfloat>
#include <cmath>

namespace {

// The design's norm, kept by the runs of the classic settings: variable i
// may err by (|y_i| + |mean slope_i * h| + abs_scale_i) * tol, and
// estimates between -1e-150 and 1e-150 count as zero.
double classic_norm(solver_run *run, double h) {
    const driver_arrays &a = run->a;
    const int n = run->n;
    const double tol = run->settings.tol;
    for (int i = 0; i < n; i++)
        a.error_tolerance[i] =
            (std::fabs(a.state_now[i]) +
             std::fabs((a.gradient_now[i] + a.gradient_end[i]) * h * 0.5) +
             a.abs_scale[i]) *
            tol;
    double max_ratio = 0;
    for (int i = 0; i < n; i++) {
        double e = a.error_estimate[i];
        double ratio = (-1e-150 < e && e < 1e-150)
                           ? 0
                           : std::fabs(e / a.error_tolerance[i]);
        if (ratio > max_ratio) max_ratio = ratio;
        else if (std::isnan(ratio)) max_ratio = INFINITY;
    }
    return max_ratio;
}

// How much larger than the start of the step (|y_i| + |h g0_i|) its mean
// change may make the scale of variable i.
constexpr double scale_growth = 10;

}  // namespace

// Variable i may err by (|y_i| + |mean slope_i * h| + abs_scale_i) * tol,
// with the mean slope's part held to scale_growth times the start's
// |y_i| + |h g0_i| (the whole of it where the start gives no scale at
// all): a trial step whose end has blown up cannot inflate the scale it is
// judged by. Every estimate counts, however small, so the relative test
// holds down to the smallest normal doubles; an estimate of exactly 0
// passes.
double error_norm(solver_run *run, double h) {
    if (!run->settings.bounded_scale) return classic_norm(run, h);
    if (implicit_kind(run->settings.method->kind))
        return implicit_error_ratio(run);
    const driver_arrays &a = run->a;
    const int n = run->n;
    const double tol = run->settings.tol;
    const method_record *m = run->settings.method;
    const bool two = m->e3 != nullptr;
    const bool guarded = m->guard != nullptr;
    // No tolerance below the smallest normal double: below it doubles
    // lose their relative precision, and no step could be that exact; nor,
    // without an atol of the user's, below the floor from the size the
    // state has reached.
    const double least = std::fmax(floor_size(run, a.state_now) * tol, DBL_MIN);
    double max_ratio = 0;
    for (int i = 0; i < n; i++) {
        const double size = std::fabs(a.state_now[i]);
        const double start = size + std::fabs(a.gradient_now[i] * h);
        double change = std::fabs((a.gradient_now[i] + a.gradient_end[i]) * h * 0.5);
        if (start > 0 && !(change <= scale_growth * start))
            change = scale_growth * start;
        const double allowed =
            std::fmax((size + change + a.abs_scale[i]) * tol, least);
        a.error_tolerance[i] = allowed;
        const double e = a.error_estimate[i];
        double ratio = e == 0 ? 0 : std::fabs(e / allowed);
        if (two && ratio > 0) {
            // The estimate of order 5 damped by the one of order 3, which
            // makes the ratio behave like the error of order 8.
            double low = a.error_aux[i] / allowed;
            ratio = ratio * ratio / std::sqrt(ratio * ratio + 0.01 * low * low);
        }
        if (guarded) {
            const double guard = std::fabs(a.error_aux[i] / allowed) * m->guard_weight;
            if (guard > ratio) ratio = guard;
        }
        if (ratio > max_ratio) max_ratio = ratio;
        else if (std::isnan(ratio)) max_ratio = INFINITY;
    }
    return max_ratio;
}

double step_after_accept(solver_run *run, double dt, double ratio) {
    const step_controller &c = run->settings.method->control;
    if (c.rule == CONTROL_PREDICTIVE) return implicit_after_accept(run, dt, ratio);
    if (c.rule == CONTROL_PAIR) {
        if (ratio > c.ratio_floor)
            return (dt * c.safety) * std::pow(ratio, c.grow_exponent);
        return dt * c.grow_most;
    }
    double fac = c.grow_most;
    if (ratio > 0) {
        const double previous = run->p.previous_ratio;
        fac = c.safety * std::pow(ratio, -c.alpha) *
              std::pow(previous > c.ratio_floor ? previous : c.ratio_floor,
                       c.beta);
    }
    double most = run->p.after_rejection ? c.grow_most_after_rejection
                                         : c.grow_most;
    if (fac > most) fac = most;
    if (fac < c.grow_least) fac = c.grow_least;
    run->p.previous_ratio = ratio;
    run->p.after_rejection = false;
    return dt * fac;
}

double step_after_reject(const solver_run *run, double h, double ratio) {
    const step_controller &c = run->settings.method->control;
    if (c.rule == CONTROL_PREDICTIVE)
        return implicit_after_reject(run, h, ratio);
    if (c.rule == CONTROL_PAIR) {
        double shrunk = c.safety * h * std::pow(ratio, c.shrink_exponent);
        double floor = c.shrink_floor * h;
        return shrunk > floor ? shrunk : floor;
    }
    double fac = c.safety * std::pow(ratio, c.shrink_exponent);
    if (!(fac > c.shrink_floor)) fac = c.shrink_floor;
    if (fac > c.shrink_most) fac = c.shrink_most;
    return h * fac;
}

// The first step of a run that was given none, as Hairer, Norsett and
// Wanner estimate it (Solving ODEs I, II.4): from the sizes of the state
// and of the first gradient f0, h0 = 0.01 |y0| / |f0|; one more gradient
// f1 at t0 + h0 along the tangent estimates the second derivative, and the
// step is h1 = (0.01 / max(|f0|, |f1 - f0| / h0))^(1/(p+1)) for an error
// estimate of order p, at most 100 h0. Norms are root mean squares of the
// components scaled by atol_i + tol |y0_i| (components with no scale are
// left out). `state_end` and `gradient_end` serve as scratch; lags at
// t0 + h0 read the past as it stands (the point at t0).
double initial_step(solver_run *run, const double *state, double span) {
    driver_arrays &a = run->a;
    const run_settings &set = run->settings;
    const int n = run->n;
    const double *f0 = a.gradient_now;
    const double fallback = 1e-6 * (span > 0 ? span : 1);
    const double least = floor_size(run, state) * set.tol;
    double dny = 0, dnf = 0;
    int counted = 0;
    for (int i = 0; i < n; i++) {
        double sk = std::fmax(
            a.abs_scale[i] * set.tol + set.tol * std::fabs(state[i]), least);
        if (!(sk > 0)) continue;
        dny += (state[i] / sk) * (state[i] / sk);
        dnf += (f0[i] / sk) * (f0[i] / sk);
        counted++;
    }
    if (counted > 0) {
        dny = std::sqrt(dny / counted);
        dnf = std::sqrt(dnf / counted);
    }
    double h0 = (dnf <= 1e-5 || dny <= 1e-5) ? fallback : 0.01 * dny / dnf;
    if (h0 > run->p.max_step) h0 = run->p.max_step;
    if (span > 0 && h0 > span) h0 = span;
    for (int i = 0; i < n; i++) a.state_end[i] = state[i] + h0 * f0[i];
    // (a lag a little ahead of t0 + h0 is read off the tangent, as in a
    // step of that length)
    run->lag.current_step = h0;
    grad(a.gradient_end, a.state_end, set.coeffs, set.t0 + h0);
    double d2 = 0;
    for (int i = 0; i < n; i++) {
        double sk = std::fmax(
            a.abs_scale[i] * set.tol + set.tol * std::fabs(state[i]), least);
        if (!(sk > 0)) continue;
        double d = (a.gradient_end[i] - f0[i]) / sk;
        d2 += d * d;
    }
    if (counted > 0) d2 = std::sqrt(d2 / counted) / h0;
    double der = std::fmax(d2, dnf);
    double h1 = der <= 1e-15
                    ? std::fmax(fallback, h0 * 1e-3)
                    : std::pow(0.01 / der,
                               1.0 / (set.method->error_order + 1));
    double h = std::fmin(100 * h0, h1);
    if (h > run->p.max_step) h = run->p.max_step;
    if (span > 0 && h > span) h = span;
    return std::isfinite(h) && h > 0 ? h : fallback;
}
