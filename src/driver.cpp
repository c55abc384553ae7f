// The integration driver: the step loop from t0 to t_end (its start is in
// start.cpp), written as the parts every method and every kind of run
// shares: the target of a step, the attempt, its tests (the error norm,
// stepcontrol.cpp, and the lagged values that had to be extrapolated into
// the step), the step-size update, the output rows, the switches and the
// events at given times. Where runs
// differ (where their past goes, how their switches are located), the
// settings of the run chose at its set-up, and the past (past.cpp) hides
// which of its back ends holds the steps.
#include "run.h"
#include "events.h"
#include "driver.h"
#include "stepcontrol.h"

#include <R_ext/libextern.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

// R's flag that holds interrupts back (declared for graphics devices in
// R_ext/GraphicsDevice.h).
extern "C" {
LibExtern Rboolean R_interrupts_suspended;
}

namespace {

inline void swap(double *&a, double *&b) {
    double *tmp = a;
    a = b;
    b = tmp;
}

// How often at most a step whose lags fell inside it is repeated with the
// lags read off its previous iterate before it is shortened instead.
constexpr int max_iterations = 4;

// A run whose time has not moved for this many attempts in a row cannot
// progress: the steps that the tolerance allows are lost in the rounding
// of t. (Growing a step that rounding swallows takes a few attempts; a
// genuine stall repeats for ever.)
constexpr int stall_limit = 200;

// --- rows --------------------------------------------------------------------

// Rows at the requested times that the step from t to t_new passed, in
// list order, read off the step's interpolant.
void write_rows(solver_run *run, double t_new, double h_poly) {
    const run_settings &set = run->settings;
    int &next = run->p.next_out;
    while (next < set.out_count && set.out_times[next] <= t_new) {
        double T = set.out_times[next];
        past_step_row(run, run->p.t, t_new, h_poly, T, run->a.row);
        write_row(run, run->a.row, T, ROW_REQUESTED);
        next++;
    }
}

// --- the step ------------------------------------------------------------------

// The end of the next attempt: a full step, cut to land on t_end or on the
// next time the run must stop at, or the next breakpoint.
double choose_target(solver_run *run) {
    const run_settings &set = run->settings;
    const driver_progress &p = run->p;
    double target = (p.t + p.dt > set.t_end) ? set.t_end : p.t + p.dt;
    if (p.next_stop < set.stop_count && set.stop_times[p.next_stop] <= target)
        target = set.stop_times[p.next_stop];
    breakpoints_pass(&run->breaks, p.t);
    double point = breakpoints_next(&run->breaks, p.t);
    if (point <= target) target = point;
    if (set.method->kind == KIND_BDF) {
        // The BDF's past lies on a grid of its step: a time to land on a
        // little beyond the full step is reached in two equal steps, not a
        // full one and a short one (whose return to full length would
        // extrapolate the grid's differences far).
        double ahead = set.t_end;
        if (p.next_stop < set.stop_count && set.stop_times[p.next_stop] < ahead)
            ahead = set.stop_times[p.next_stop];
        if (point < ahead) ahead = point;
        if (ahead > p.t + p.dt && ahead < p.t + 2 * p.dt)
            target = p.t + 0.5 * (ahead - p.t);
    }
    return target;
}

void check_progress(const solver_run *run, double *last_t, int *stalled) {
    if (run->p.t != *last_t) {
        *last_t = run->p.t;
        *stalled = 0;
        return;
    }
    if (++*stalled < stall_limit) return;
    char a[32], b[32];
    raise_error("step size too small at t = %s: the steps that the tolerance "
                "allows (%s) are lost in the rounding of t",
                time_text(run->p.t, a, sizeof a),
                time_text(run->p.dt, b, sizeof b));
}

// The step budget used up. Why the steps were so many: a blow-up or the
// stiffness the explicit method found, when the run shows one; else, when
// the steps lately are about as long as the run's mean step, the run is
// just long for its tolerance, and the message says how many steps it
// needs at that pace; otherwise the steps have shrunk, and something
// keeps them small.
[[noreturn]] void budget_used_up(const solver_run *run) {
    const run_settings &set = run->settings;
    char a[32], b[32];
    const char *t = time_text(run->p.t, a, sizeof a);
    const char *end = time_text(set.t_end, b, sizeof b);
    failure_cause cause;
    failure_cause_of(run, &cause);
    if (cause.blow_up)
        raise_error("the step budget (maxsteps = %.0f) was used up at t = %s "
                    "on the way to %s; %s",
                    set.maxsteps, t, end, cause.text);
    if (cause.stiff)
        raise_error("the step budget (maxsteps = %.0f) was used up at t = %s "
                    "on the way to %s; %s; or give a larger maxsteps",
                    set.maxsteps, t, end, cause.text);
    const double accepted = run->log.accepted;
    const double mean = accepted > 0 ? (run->p.t - set.t0) / accepted : 0;
    const double lately = run->p.dt;
    if (mean > 0 && lately >= 0.1 * mean) {
        // (attempts per accepted step as so far)
        const double needed =
            run->p.attempts *
            (1 + (set.t_end - run->p.t) / lately / (accepted > 0 ? accepted : 1));
        raise_error("the step budget (maxsteps = %.0f) was used up at t = %s "
                    "on the way to %s: at the pace of its steps lately "
                    "(about %.3g long) the run needs about %.3g steps; give "
                    "maxsteps = %.0f or more (or a looser tol)",
                    set.maxsteps, t, end, lately, needed,
                    std::ceil(1.25 * needed));
    }
    raise_error("the step budget (maxsteps = %.0f) was used up at t = %s on "
                "the way to %s, with steps shrunk to %.3g (%.3g on average "
                "before); give a larger maxsteps, or look for what keeps "
                "the steps small",
                set.maxsteps, t, end, run->p.dt, mean);
}

void check_budget(solver_run *run) {
    const run_settings &set = run->settings;
    if (set.maxsteps > 0 && run->p.attempts >= set.maxsteps)
        budget_used_up(run);
    run->p.attempts++;
}

// The attempt of a run whose switches are located by re-stepping: the
// pair's step with location (istep), its Hermite extension at once.
double attempt_restepping(solver_run *run, double target, double *h_poly) {
    driver_arrays &a = run->a;
    int index = -1;
    double t_new = istep(a.switch_now, a.switch_end, a.state_now, a.state_end,
                         a.gradient_now, a.gradient_end, run->settings.coeffs,
                         a.error_estimate, run->p.t, target, run->k, run->n,
                         &index);
    *h_poly = t_new - run->p.t;
    return t_new;
}

// One attempt from t to target. Fills state_end, gradient_end,
// error_estimate and the switch values at the end (and, when the switches
// are located by re-stepping, the located crossing). Returns the time
// reached.
double attempt(solver_run *run, double target, bool landing, double *h_poly) {
    if (!run->settings.locate_on_extension)
        return attempt_restepping(run, target, h_poly);
    driver_arrays &a = run->a;
    const double t = run->p.t;
    // A step that lands on a time where the model may jump (a critical
    // time, an event, the end) is taken one rounding short of it, so that
    // its last stages see the model from the left; the step then counts as
    // ending there.
    double h = target - t;
    if (landing) {
        double shy = std::nextafter(target, t) - t;
        if (shy > 0) h = shy;
    }
    *h_poly = h;
    a.stage[0] = a.gradient_now;
    const method_record *m = run->settings.method;
    switch (m->kind) {
    case KIND_PAIR23:
        rk23(a.state_now, a.state_end, a.gradient_now, a.gradient_end,
             a.error_estimate, run->settings.coeffs, run->n, t, h);
        break;
    case KIND_TABLEAU:
        rk_step(m, a.stage, a.state_now, a.state_end, a.gradient_end,
                a.error_estimate, a.error_aux, a.stage_state, run->n, t, h);
        break;
    case KIND_RADAU:
    case KIND_ROSENBROCK:
    case KIND_BDF:
        implicit_attempt(run, t, h);
        break;
    }
    run->located.count = 0;
    if (run->k > 0)
        switchfunctions(a.switch_end, a.state_end, run->settings.coeffs, t + h);
    return target;
}

// The continuous extension of the step just attempted (its extra stages
// are evaluated here, once the step has passed the error test).
void extend(solver_run *run, double h_poly) {
    driver_arrays &a = run->a;
    const method_record *m = run->settings.method;
    if (implicit_kind(m->kind)) {
        implicit_extend(run, run->p.t, h_poly);
    } else {
        a.stage[0] = a.gradient_now;
        a.stage[m->stages - 1] = a.gradient_end;
        dense_coefficients(m, a.stage, a.state_now, a.state_end,
                           a.gradient_end, a.coef, a.stage_state, run->n,
                           run->p.t, h_poly, run->p.m);
    }
    // The stages that only the extension needs pass no error test: huge
    // (finite) gradients there can make it overflow. The step is then taken
    // again, shorter, as when a stage is not finite.
    const size_t count = (size_t)run->n * (size_t)run->p.m;
    for (size_t j = 0; j < count; j++) {
        if (std::isfinite(a.coef[j])) continue;
        char when[32], text[512];
        snprintf(text, sizeof text,
                 "the continuous extension of the step from t = %s is not "
                 "finite: the gradients func returned on the step are so "
                 "large that it overflows",
                 time_text(run->p.t, when, sizeof when));
        report_attempt_failure(run, text);
        return;
    }
}

void reject(solver_run *run, double dt) {
    // (the published counters are the main thread's: a sweep on threads
    // adds its runs' counts once they are back)
    if (!run->threaded) rejected++;
    run->log.rejected++;
    run->p.dt = dt;
}

// Truncates an accepted step at t_cut, reading the state there off the
// extension; the gradient and switch values there are evaluated.
void truncate_step(solver_run *run, double t_cut, double h_poly) {
    driver_arrays &a = run->a;
    double theta = (t_cut - run->p.t) / h_poly;
    for (int i = 0; i < run->n; i++)
        a.state_end[i] = dense_value(a.coef, run->p.m, i, theta, h_poly, nullptr);
    grad(a.gradient_end, a.state_end, run->settings.coeffs, t_cut);
    if (run->k > 0)
        switchfunctions(a.switch_end, a.state_end, run->settings.coeffs, t_cut);
}

// --- one turn of the loop ------------------------------------------------------

// The lagged time that request k of the model asks for at x, on the
// attempt's extension: the model evaluated at the state there (lags inside
// the step read off the extension too). NaN when it did not ask.
double lagged_time_at(solver_run *run, double x, double h_poly, int k) {
    driver_arrays &a = run->a;
    dense_values(a.coef, run->p.m, run->n, (x - run->p.t) / h_poly, a.state_at);
    lag_iterate_set(run, a.coef, run->p.m, run->p.t, h_poly);
    run->breaks.eval_now = NAN;
    grad(a.row, a.state_at, run->settings.coeffs, x);
    lag_iterate_clear(run);
    double lagged;
    return breakpoints_lagged_time(&run->breaks, k, x, &lagged) ? lagged : NAN;
}

// What a turn knows of its attempt.
struct step {
    double target;      // where the attempt was to end
    double t_new;       // where it ended
    double h_poly;      // length of its continuous extension
    double max_ratio;   // the error test's ratio (0 when untested)
    bool landing;       // it ends on a time where the model may jump
    bool at_breakpoint; // it ends on a breakpoint of a constant lag
    bool tested;        // the error test applies to it
    bool repeated;      // it was repeated with lags read off its extension
    double lag_ratio;   // the lag check's ratio of its last iterate
};

// Where the varying lag crosses its jump, found on the attempt's extension
// from the estimate that the stages' lagged times gave (they come from
// the stages' rough states): the Illinois variant of regula falsi on
// lagged time minus jump, one model evaluation per trial point.
double locate_crossing(solver_run *run, const step &s, double estimate) {
    const breakpoint_set &b = run->breaks;
    const double d = b.jumps[b.crossing_jump];
    const int k = b.crossing_request;
    const double t = run->p.t;
    double lo = std::fmax(b.crossing_from, t), hi = std::fmin(b.crossing_to, s.t_new);
    if (!(lo < hi) || !(estimate > lo && estimate < hi)) return estimate;
    double g_lo = NAN, g_hi = NAN, x = estimate;
    // Found to within what the tolerance can tell: a straddle of
    // sqrt(tol) of the step costs an error far below the step's own.
    const double resolution =
        std::fmax(1e-10, std::sqrt(run->settings.tol)) * (s.t_new - t);
    for (int iteration = 0; iteration < 12 && hi - lo > resolution; iteration++) {
        const double g = lagged_time_at(run, x, s.h_poly, k) - d;
        if (!std::isfinite(g)) return estimate;
        // Before the crossing the lagged time is on the side it was on at
        // the earlier of the two samples that bracket it.
        const bool before = (g < 0) == (b.crossing_side < 0);
        if (before) {
            lo = x;
            if (!std::isnan(g_hi)) g_hi *= 0.5;
            g_lo = g;
        } else {
            hi = x;
            if (!std::isnan(g_lo)) g_lo *= 0.5;
            g_hi = g;
        }
        x = (!std::isnan(g_lo) && !std::isnan(g_hi) && g_lo != g_hi)
                ? lo + (hi - lo) * g_lo / (g_lo - g_hi)
                : 0.5 * (lo + hi);
        if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
    }
    return hi;
}

// The attempt, repeated while a method that iterates its lags converges.
// A step whose lagged values fell inside it used values extrapolated from
// the newest stored entry. When only those values fail the check against
// the step's own interpolant, a method that iterates its lags repeats the
// step with the lags read off that interpolant (a fixed-point iteration,
// which converges while the step is short against the lag's effect) before
// the step is shortened. Returns the error test's ratio of the last one.
double attempt_iterated(solver_run *run, step &s) {
    driver_arrays &a = run->a;
    lag_context &lag = run->lag;
    const bool checked = run->n > 0 && run->settings.error_test;
    double ratio = 0, previous_lag = 0;
    // The implicit methods that read lags inside the step off their Newton
    // iterate converge them with the step: nothing to probe.
    const bool probe =
        run->n > 0 && !iterate_kind(run->settings.method->kind);
    for (int iteration = 0;; iteration++) {
        probes_begin(run, probe, past_newest_time(run));
        lag.attempt_end = s.target;
        lag.left_limit_used = 0;
        run->failure.attempt_failed = 0;
        s.t_new = attempt(run, s.target, s.landing, &s.h_poly);
        const bool failed = run->failure.attempt_failed != 0;
        ratio = !failed && checked ? error_norm(run, s.t_new - run->p.t) : 0;
        const bool passed = !(s.tested && ratio >= 1);
        if (!failed && passed) extend(run, s.h_poly);
        lag.attempt_end = NAN;
        s.lag_ratio = 0;
        if (!run->failure.attempt_failed && passed && checked)
            s.lag_ratio = probes_ratio(run, a.coef, run->p.m, run->p.t,
                                       s.h_poly, s.t_new, a.error_tolerance);
        // Repeat while the iterates approach each other (a lag ratio at
        // least halved by the last repetition).
        const bool repeat =
            run->settings.method->iterate_lags && s.tested &&
            !run->failure.attempt_failed && passed && s.lag_ratio >= 1 &&
            iteration < max_iterations &&
            (iteration == 0 || s.lag_ratio <= 0.5 * previous_lag);
        if (!repeat) return ratio;
        previous_lag = s.lag_ratio;
        s.repeated = true;
        memcpy(a.coef_iterate, a.coef,
               (size_t)run->n * (size_t)run->p.m * sizeof(double));
        lag_iterate_set(run, a.coef_iterate, run->p.m, run->p.t, s.h_poly);
    }
}

// The attempt's frame: the start of the step kept for its rows, where it
// lands, whether it is tested.
void prepare_attempt(solver_run *run, step &s) {
    driver_arrays &a = run->a;
    const run_settings &set = run->settings;
    const int n = run->n;
    if (n > 0) {
        memcpy(a.start_state, a.state_now, (size_t)n * sizeof(double));
        memcpy(a.start_gradient, a.gradient_now, (size_t)n * sizeof(double));
    }
    const double t = run->p.t;
    const bool at_stop_time = run->p.next_stop < set.stop_count &&
                              set.stop_times[run->p.next_stop] == s.target;
    s.at_breakpoint = breakpoints_next(&run->breaks, t) == s.target;
    s.landing = set.land_short &&
                (at_stop_time || s.at_breakpoint || s.target == set.t_end);
    run->lag.current_step = s.target - t;
    breakpoints_attempt(&run->breaks, t);
    s.tested = set.error_test && !(run->p.dt <= run->p.min_step) && n > 0;
    s.repeated = false;
}

// The ratio the step is judged by: the error test's, or the lag check's
// when that is worse. The lag ratio of a repeated step that passes
// measures how far its last two iterates are apart, not its error: the
// step's size then follows the error estimate alone.
double judged_ratio(solver_run *run, step &s, double ratio) {
    if (!(run->n > 0 && run->settings.error_test)) return 0;
    const bool passed = !(s.tested && ratio >= 1);
    const bool lag_passed = s.repeated && s.lag_ratio < 1;
    if (passed && !lag_passed && (s.lag_ratio > ratio || std::isnan(s.lag_ratio)))
        ratio = s.lag_ratio;
    if (s.tested) return ratio;
    if (!(ratio < 1)) {
        if (run->log.untested == 0) run->log.untested_from = run->p.t;
        run->log.untested++;
    }
    return 0;
}

// A breakpoint inside the step: a constant lag found while this step was
// attempted (the model asked for it at its third evaluation time) may put
// one there, which the step then straddles, a jump of a low derivative
// that neither the error estimate nor the lag check can see; and a lag
// that varies may have crossed a jump inside the passing step, where the
// solution's derivative of one order more jumps. The step is taken again,
// to land there. (after_test: the step has passed its tests.)
bool lands_short(solver_run *run, const step &s, bool after_test) {
    if (!run->settings.error_test) return false;
    const double t = run->p.t;
    if (!after_test) {
        const double point = breakpoints_next(&run->breaks, t);
        if (!(point > t && point < s.t_new)) return false;
        reject(run, point - t);
        return true;
    }
    double crossing = breakpoints_crossing(&run->breaks, s.t_new);
    if (crossing < s.t_new) crossing = locate_crossing(run, s, crossing);
    if (!(crossing > t && crossing < s.t_new &&
          crossing - t > 1e-6 * (s.t_new - t)))
        return false;
    breakpoints_add_crossing(&run->breaks, crossing);
    reject(run, crossing - t);
    return true;
}

// The attempt and its tests: the error test first; only a step that passes
// is extended (which may cost stages), then the lags extrapolated into it
// are held against its own interpolant. Returns false when rejected.
bool try_step(solver_run *run, step &s) {
    prepare_attempt(run, s);
    const double t = run->p.t;
    double ratio = attempt_iterated(run, s);
    lag_iterate_clear(run);
    const double h = s.t_new - t;

    if (run->failure.attempt_failed) {
        // The stages were too far off for the model: a much shorter step,
        // down to the smallest one, where the trouble is real.
        run->failure.attempt_failed = 0;
        probes_begin(run, 0, 0);
        if (run->p.dt <= run->p.min_step || s.target - t <= run->p.min_step) {
            // (method = "auto": the other method tries first)
            if (auto_fall_back(run, t)) return false;
            raise_error("%s", run->failure.attempt_message);
        }
        reject(run, 0.25 * (s.target - t));
        return false;
    }
    if (lands_short(run, s, false)) {
        probes_begin(run, 0, 0);
        return false;
    }
    s.max_ratio = judged_ratio(run, s, ratio);
    probes_begin(run, 0, 0);
    if (s.max_ratio >= 1) {
        // Retry from t with a smaller step; a located switch is dropped.
        reject(run, step_after_reject(run, h, s.max_ratio));
        run->p.after_rejection = true;
        return false;
    }
    return !lands_short(run, s, true);
}

// Where the accepted step ends because of the switches: at a crossing
// located on its extension (the pair that re-steps located it while
// stepping), or before a switch that started at or below zero falls again.
// Returns false when the step must be taken again, shorter (the pair that
// re-steps takes it again to the cut).
bool end_at_switches(solver_run *run, step &s, double *forced_target) {
    if (run->k == 0) return true;
    driver_arrays &a = run->a;
    const bool on_extension = run->settings.locate_on_extension;
    if (on_extension)
        s.t_new = locate_on_extension(run, a.coef, run->p.m, a.switch_now,
                                      a.switch_end, a.state_end, run->n, run->k,
                                      run->p.t, s.h_poly, s.t_new);
    double h = s.t_new - run->p.t;
    double cut = surface_cut(a.coef, run->p.m, a.switch_now, a.switch_end,
                             a.state_at, a.samples, run->n, run->k, run->p.t,
                             s.h_poly, h);
    if (cut < 1) {
        double t_cut = run->p.t + cut * h;
        if (t_cut > run->p.t && t_cut < s.t_new) {
            if (!on_extension) {
                *forced_target = t_cut;
                return false;
            }
            run->located.count = 0;
            truncate_step(run, t_cut, s.h_poly);
            s.t_new = t_cut;
        }
    }
    return true;
}

// The accepted step: counters, the gradient's role, the past, the rows.
void accept_step(solver_run *run, const step &s) {
    driver_arrays &a = run->a;
    if (!run->threaded) accepted++;
    run->log.accepted++;
    if (iterate_kind(run->settings.method->kind))
        implicit_accepted(run, run->p.t, s.h_poly, s.t_new == s.target);
    // The end gradient becomes the start gradient of the next step
    // (pointer swap, no evaluation).
    swap(a.gradient_now, a.gradient_end);
    past_append_step(run, accepted_step{run->p.t, s.h_poly, s.t_new, a.coef,
                                        run->p.m, a.state_end, a.gradient_now});
    past_trim(run, run->p.t);
    for (int i = run->settings.running_scale_from; i > 0 && i < run->n; i++)
        a.abs_scale[i] =
            std::fmax(a.abs_scale[i], run->settings.running_scale_factor *
                                          std::fabs(a.state_end[i]));
    run->log.t_reached = s.t_new;
    run->lag.recent_step =
        std::fmax(s.t_new - run->p.t, 0.99 * run->lag.recent_step);
    // The end gradient took a lag's left side at a jump of the past: the
    // next step starts from the right side.
    if (run->lag.left_limit_used && run->located.count == 0 &&
        s.t_new == s.target)
        grad(a.gradient_now, a.state_end, run->settings.coeffs, s.t_new);
    run->lag.left_limit_used = 0;
    write_rows(run, s.t_new, s.h_poly);
}

// What follows an accepted step: the switches that ended it, or the next
// step's size and the stop times and breakpoints it landed on.
void after_step(solver_run *run, const step &s) {
    driver_arrays &a = run->a;
    const run_settings &set = run->settings;
    driver_progress &p = run->p;
    const double t_new = s.t_new;
    if (run->located.count > 0) {
        handle_switches(run, t_new);
        implicit_state_changed(run, true);
        p.t = t_new;  // no growth and no cap after a switch
        return;
    }
    const bool at_stop =
        p.next_stop < set.stop_count && set.stop_times[p.next_stop] == t_new;
    if (set.error_test && set.t_end > t_new)
        p.dt = step_after_accept(run, p.dt, s.max_ratio);
    if (p.dt > p.max_step) p.dt = p.max_step;
    p.t = t_new;
    const bool landed_point = s.at_breakpoint && t_new == s.target;
    if (!at_stop && !landed_point) return;
    // (the sensitivities' jump belongs to the solution arriving at t_new,
    // before the events there change it)
    bool changed = landed_point &&
                   pass_sensitivity_jump(run, a.state_end, a.switch_end, t_new);
    if (at_stop && pass_stops(run, a.state_end, a.switch_end, t_new))
        changed = true;
    implicit_state_changed(run, changed);
    if (!changed && s.landing && t_new < set.t_end) {
        // A critical time or a breakpoint: the step ended on the model's
        // left side; the next one starts from its right side.
        grad(a.gradient_now, a.state_end, set.coeffs, t_new);
        if (run->k > 0)
            switchfunctions(a.switch_end, a.state_end, set.coeffs, t_new);
    }
}

// A run asked for progress reports calls progress(t) with the time
// reached, at most every quarter of a second (the clock is read every 16
// turns), so the reports cost nothing that shows.
struct progress_clock {
    std::chrono::steady_clock::time_point last;
};

// The call of the reporter: an error of its own is caught and ends the
// run as a failure of "progress" (with its rows, as any failure). The
// handlers it signals to (progressr's) run with the handlers established
// before them, not ours: an error there unwinds through the run, which
// keeps its rows and leaves "progress" as the function that failed, and
// dde() makes that a failure of the run too. Interrupts wait while the
// reporter runs, so that nothing unwinding from it is taken for an
// interrupt; the run's next poll sees them.
struct progress_call {
    SEXP call;
    int failed;
    Rboolean suspended;  // R_interrupts_suspended before the call
    SEXP cont;
    char message[512];
};

SEXP progress_body(void *data) {
    progress_call *c = static_cast<progress_call *>(data);
    SEXP value;
    c->failed = compiled_guarded_eval(c->call, R_GlobalEnv, &value, c->message,
                                      sizeof c->message);
    return R_NilValue;
}

void progress_cleanup(void *data, Rboolean jump) {
    progress_call *c = static_cast<progress_call *>(data);
    R_interrupts_suspended = c->suspended;
    if (jump) R_ContinueUnwind(c->cont);
}

void report_progress(solver_run *run, progress_clock *clock, bool last) {
    SEXP f = run->settings.progress;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - clock->last < std::chrono::milliseconds(250)) return;
    clock->last = now;
    run_failure &failure = run->failure;
    const double t = run->p.t;
    progress_call c{};
    c.call = PROTECT(Rf_lang2(f, Rf_ScalarReal(t)));
    c.cont = PROTECT(R_MakeUnwindCont());
    c.suspended = R_interrupts_suspended;
    failure.evaluating = "progress";
    failure.evaluating_t = t;
    R_interrupts_suspended = TRUE;
    R_UnwindProtect(progress_body, &c, progress_cleanup, &c, c.cont);
    failure.evaluating = nullptr;
    UNPROTECT(2);
    if (c.failed) {
        failure.evaluating = "progress";
        raise_error("%s", c.message);
    }
}

void step_loop(solver_run *run) {
    const bool progress = run->settings.progress != R_NilValue;
    progress_clock clock = {std::chrono::steady_clock::now()};
    unsigned int turns = 0;
    double forced_target = NAN;  // an attempt cut short to leave a surface
    double last_t = run->p.t;
    int stalled = 0;
    while (run->settings.t_end > run->p.t) {
        check_progress(run, &last_t, &stalled);
        // A long run stays interruptible (the model evaluations look too,
        // for turns that take long); the clean-up of the entry point
        // releases the run when the interrupt unwinds.
        run_poll(run);
        if (progress && (++turns & 15u) == 0) report_progress(run, &clock, false);
        check_budget(run);

        step s;
        s.target = std::isnan(forced_target) ? choose_target(run) : forced_target;
        forced_target = NAN;
        if (!try_step(run, s)) continue;                        // rejected
        const double t_from = run->p.t;
        const double h_lambda = stiffness_estimate(run, s.t_new - t_from);
        if (!end_at_switches(run, s, &forced_target)) continue;  // cut short
        const bool jumps = s.landing || run->located.count > 0;
        accept_step(run, s);
        after_step(run, s);
        watch_stiffness(run, t_from, s.t_new - t_from, h_lambda, jumps);

        // Arrays change roles by pointer swaps.
        swap(run->a.state_now, run->a.state_end);
        swap(run->a.switch_now, run->a.switch_end);
    }
    if (progress) report_progress(run, &clock, true);
}

}  // namespace


extern "C" void ddeinitstate(double *state, double *initial_state,
                             double t0) {
    (void)t0;
    if (data.var_count > 0)
        memcpy(state, initial_state, (size_t)data.var_count * sizeof(double));
}

void drive(solver_run *run, double *state, double *dt_io, int hist_count,
           int nlag, int reset) {
    drive_setup(run, state, dt_io, hist_count, nlag, reset);
    step_loop(run);
    *dt_io = run->p.dt;
    if (run->n > 0 && state != run->a.state_now)
        memcpy(state, run->a.state_now, (size_t)run->n * sizeof(double));
}
