// The integration driver: the step loop from t0 to t_end, written as the
// parts every method shares: the target of a step, the attempt, the error
// test (with the lagged values that had to be extrapolated into the step),
// the step-size update, the output rows, the switches and the events at
// given times.
//
// The past of a run of the five classic settings goes to the ring
// (updatehistory); that of a run started by dde() to the store of steps,
// one continuous extension per step, which also serves its output rows.
#include "morvenal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern MORVENAL_HIDDEN double lag_t0;
extern MORVENAL_HIDDEN double current_step;
extern MORVENAL_HIDDEN double attempt_end;
extern MORVENAL_HIDDEN int left_limit_used;
extern MORVENAL_HIDDEN const double *start_gradient_guess;
extern MORVENAL_HIDDEN int start_gradient_used;

MORVENAL_HIDDEN void apply_event(double *state, double t, int k);

// ---------------------------------------------------------------------------
// Poisoned attempts
// ---------------------------------------------------------------------------

MORVENAL_HIDDEN int attempt_poisoned = 0;
static char poison_message[512];

extern "C" int attempt_in_progress(void) { return !std::isnan(attempt_end); }

extern "C" void attempt_poison(const char *message) {
    if (attempt_poisoned) return;  // the first trouble tells the story
    attempt_poisoned = 1;
    snprintf(poison_message, sizeof poison_message, "%s", message);
}

// ---------------------------------------------------------------------------
// What survives a call: the gradient at the current state, the step limits
// ---------------------------------------------------------------------------

namespace {

// Two arrays exchange the roles of the gradient at the current state and at
// the end of the attempt; both outlive the call, so that a continuation
// starts from the gradient the previous call ended with.
double *gradient_now = nullptr;
double *gradient_spare = nullptr;
int gradient_length = 0;
double min_step = 0, max_step = 0;

// 1 from the driver's set-up until its finish: an abandoned call leaves it
// set, and the clean-up of the entry point releases the workspace.
int driver_active = 0;

inline void swap(double *&a, double *&b) {
    double *tmp = a;
    a = b;
    b = tmp;
}

void make_gradients(int n) {
    free(gradient_now);
    free(gradient_spare);
    gradient_now = gradient_spare = nullptr;
    gradient_length = 0;
    gradient_now = (double *)calloc((size_t)(n > 0 ? n : 1), sizeof(double));
    gradient_spare = (double *)calloc((size_t)(n > 0 ? n : 1), sizeof(double));
    if (gradient_now == nullptr || gradient_spare == nullptr)
        Rf_error("memory allocation failed");
    gradient_length = n;
}

// ---------------------------------------------------------------------------
// One call of the driver
// ---------------------------------------------------------------------------

struct run {
    // the call
    double *caller_state;
    void *coeffs;
    double t0, t_end, tol;
    const double *out_times;
    int out_count, n, k, fixed_step;
    const method_tableau *method;
    bool store;  // the past goes to the store of steps
    int m;       // vectors of the continuous extension

    // arrays by role; state_now/state_end and switch_now/switch_end exchange
    // roles by pointer swaps after every accepted step
    // (the gradient at the end of the attempt is gradient_spare, exchanged
    // with gradient_now at every accepted step)
    double *state_now, *state_end, *switch_now, *switch_end;
    double *error_estimate, *error_aux, *error_tolerance, *abs_scale;
    double *start_state, *start_gradient, *row;
    double *coef;        // the attempt's continuous extension
    double *coef_iterate;  // the previous iterate's, when a step is repeated
    double *state_at;    // a state read off the extension
    double *samples;     // switch values sampled inside a step
    double *stage_state; // the state of the stage being evaluated
    double *stage[16];   // stage gradients of a tableau method

    // progress
    double t, dt;
    int next_out, next_stop;
    double attempts;
    double previous_ratio;  // error ratio of the previous accepted step
    bool after_rejection;   // the latest attempt was rejected
};

// How often at most a step whose lags fell inside it is repeated with the
// lags read off its previous iterate before it is shortened instead.
constexpr int max_iterations = 4;

// The workspace of the driver: the arrays above, cut out of one group.
void take_arrays(run &r) {
    const size_t n = (size_t)r.n, k = (size_t)r.k;
    // Stage gradients 1 .. S-2 of a tableau method (stage 0 is gradient_now,
    // the last one the end gradient) and its extra dense-output stages.
    int stage_arrays = 0;
    if (r.method->a != nullptr)
        stage_arrays = r.method->stages - 2 + r.method->extra_stages;
    if (r.method->stages + r.method->extra_stages > 16)
        Rf_error("a method with too many stages");
    size_t total = 8 * k + n * (10 + 2 * (size_t)r.m + (size_t)stage_arrays);
    double *p = workspace_fit(WS_DRIVER, total,
                              (long)(n * 131 + k * 7 + (size_t)r.m * 3 +
                                     (size_t)stage_arrays));
    r.switch_now = p;
    r.switch_end = p + k;
    r.samples = p + 2 * k;  // 6 * k
    p += 8 * k;
    r.state_end = p;
    r.error_estimate = p + n;
    r.error_tolerance = p + 2 * n;
    r.abs_scale = p + 3 * n;
    r.start_state = p + 4 * n;
    r.start_gradient = p + 5 * n;
    r.row = p + 6 * n;
    r.state_at = p + 7 * n;
    r.stage_state = p + 8 * n;
    r.error_aux = p + 9 * n;
    r.coef = p + 10 * n;
    r.coef_iterate = r.coef + n * (size_t)r.m;
    p = r.coef_iterate + n * (size_t)r.m;
    const int S = r.method->stages;
    for (int s = 1; s <= S - 2 && r.method->a != nullptr; s++, p += n)
        r.stage[s] = p;
    for (int e = 0; e < r.method->extra_stages; e++, p += n) r.stage[S + e] = p;
}

// --- set-up ----------------------------------------------------------------

void fill_abs_scale(run &r) {
    if (r.n < 1) return;
    statescale(r.abs_scale);
    // An absolute floor atol enters the test as abs_scale = atol / tol.
    if (options.atol != nullptr && options.atol_count > 0 && r.tol > 0)
        for (int i = 0; i < r.n; i++)
            r.abs_scale[i] =
                options.atol[options.atol_count == 1 ? 0 : i] / r.tol;
}

void record_entry_point(run &r, double t, const double *state,
                        double *gradient) {
    if (r.store)
        store_append_point(t, state, gradient);
    else
        updatehistory(gradient, const_cast<double *>(state), r.coeffs, t);
}

// The gradient at the start. When the model asks for the gradient at the
// start itself (a lag that vanishes there), the evaluation is repeated
// from its own result until it settles.
void first_gradient(run &r) {
    double *guess = r.row;  // free until the first output row
    for (int i = 0; i < r.n; i++) guess[i] = 0;
    start_gradient_guess = r.store ? guess : nullptr;
    start_gradient_used = 0;
    grad(gradient_now, r.caller_state, r.coeffs, r.t0);
    for (int iteration = 0; start_gradient_used; iteration++) {
        double change = 0, size = 0;
        for (int i = 0; i < r.n; i++) {
            change = std::fmax(change, std::fabs(gradient_now[i] - guess[i]));
            size = std::fmax(size, std::fabs(gradient_now[i]));
        }
        if (change <= 1e-15 * size || change == 0) break;
        if (iteration >= 200 || !std::isfinite(change)) {
            start_gradient_guess = nullptr;
            Rf_error("the gradient at the start depends on itself through "
                     "pastgradient() at the current time and does not settle "
                     "(a neutral term of size 1 or more?)");
        }
        memcpy(guess, gradient_now, (size_t)r.n * sizeof(double));
        start_gradient_used = 0;
        grad(gradient_now, r.caller_state, r.coeffs, r.t0);
    }
    start_gradient_guess = nullptr;
}

// The history of a fresh start: the ring or store, the gradient at t0 and
// the first entry.
void start_afresh(run &r, double *dt_io, int hist_count, int hbsize,
                  int nlag) {
    if (gradient_now == nullptr || gradient_length != r.n) make_gradients(r.n);
    min_step = 1e-9 * *dt_io;
    max_step = std::isnan(options.hmax) ? 100 * *dt_io : options.hmax;
    if (r.store) {
        store_reset(r.m, r.n, hbsize);
        // The ring of the classic runs is emptied too, so that nothing
        // reads a previous run's entries.
        inithisbuff(0, 0, 0);
    } else {
        inithisbuff(hist_count, hbsize, nlag);
    }
    lag_t0 = r.t0;
    first_gradient(r);
    record_entry_point(r, r.t0, r.caller_state, gradient_now);
}

// Refuses a run that cannot reach its end within the step budget even at
// the largest step.
void check_budget_reachable(run &r) {
    if (!(options.maxsteps > 0) || !(max_step > 0)) return;
    double needed = (r.t_end - r.t0) / max_step;
    if (needed > options.maxsteps) {
        char a[32], b[32], c[32];
        Rf_error("the run from t = %s to %s needs at least %.3g steps of the "
                 "largest step size (%s), more than maxsteps = %.0f; give a "
                 "larger dt or hmax, or a larger maxsteps",
                 time_text(r.t0, a, sizeof a), time_text(r.t_end, b, sizeof b),
                 needed, time_text(max_step, c, sizeof c), options.maxsteps);
    }
}

// --- rows --------------------------------------------------------------------

void write_row(const double *state, double t, int kind) {
    next_row_kind = kind;
    output(const_cast<double *>(state), t);
    next_row_kind = ROW_REQUESTED;
}

// Rows at the requested times that the step from r.t to t_new passed, in
// list order, read off the step's interpolant.
void write_rows(run &r, double t_new, double h_poly) {
    while (r.next_out < r.out_count && r.out_times[r.next_out] <= t_new) {
        double T = r.out_times[r.next_out];
        if (r.store) {
            // At the end of the step the row is the state reached itself.
            if (T == t_new)
                std::memcpy(r.row, r.state_end, (size_t)r.n * sizeof(double));
            else if (h_poly == 0)
                std::memcpy(r.row, r.start_state, (size_t)r.n * sizeof(double));
            else
                dense_values(r.coef, r.m, r.n, (T - r.t) / h_poly, r.row);
        } else {
            // The cubic Hermite row of the classic runs, with its own order
            // of operations (its figures are part of what those runs give).
            double H = t_new - r.t, X0 = T - r.t, X1 = T - t_new;
            if (r.n >= 1) {
                HeRmItE_h = H;
                HeRmItE_xx0 = X0;
                HeRmItE_xx1 = X1;
                HeRmItE_xx02 = X0 * X0;
                HeRmItE_xx12 = X1 * X1;
            }
            for (int i = 0; i < r.n; i++)
                r.row[i] =
                    H == 0 ? r.start_state[i]
                           : (r.start_gradient[i] * X0 * X1 * X1 +
                              gradient_now[i] * X1 * X0 * X0 +
                              ((2 * X0 + H) * r.start_state[i] * X1 * X1 -
                               (2 * X1 - H) * r.state_end[i] * X0 * X0) /
                                  H) /
                                 (H * H);
        }
        write_row(r.row, T, ROW_REQUESTED);
        r.next_out++;
    }
}

// --- the step ------------------------------------------------------------------

// The end of the next attempt: a full step, cut to land on t_end or on the
// next time the run must stop at.
double choose_target(run &r) {
    double target = (r.t + r.dt > r.t_end) ? r.t_end : r.t + r.dt;
    if (r.next_stop < options.stop_count &&
        options.stop_times[r.next_stop] <= target)
        target = options.stop_times[r.next_stop];
    if (r.store) {
        double point = breakpoints_next(r.t);
        if (point <= target) target = point;
    }
    return target;
}

// A run whose time has not moved for this many attempts in a row cannot
// progress: the steps that the tolerance allows are lost in the rounding
// of t. (Growing a step that rounding swallows takes a few attempts; a
// genuine stall repeats for ever.)
constexpr int stall_limit = 200;

void check_progress(run &r, double *last_t, int *stalled) {
    if (r.t != *last_t) {
        *last_t = r.t;
        *stalled = 0;
        return;
    }
    if (++*stalled < stall_limit) return;
    char a[32], b[32];
    Rf_error("step size too small at t = %s: the steps that the tolerance "
             "allows (%s) are lost in the rounding of t",
             time_text(r.t, a, sizeof a), time_text(r.dt, b, sizeof b));
}

double newest_stored_time(const run &r) {
    if (r.store)
        return steps.count > 0 ? steps.t_stop[store_slot(steps.count - 1)]
                               : r.t;
    return history.latest_time;
}

// One attempt from r.t to target. Fills state_end, gradient_end,
// error_estimate, the step's continuous extension (coef over h_poly) and,
// for the pair of orders 2 and 3, the switch values at the end and any
// located crossing. Returns the time reached.
double attempt(run &r, double target, bool landing, double *h_poly) {
    if (!r.store) {
        int index = -1;
        double t_new = istep(r.switch_now, r.switch_end, r.state_now,
                             r.state_end, gradient_now, gradient_spare,
                             r.coeffs, r.error_estimate, r.t, target, r.k,
                             r.n, &index);
        *h_poly = t_new - r.t;
        double *k0[1] = {gradient_now};
        dense_coefficients(r.method, k0, r.state_now, r.state_end,
                           gradient_spare, r.coef, nullptr, r.n, r.t, *h_poly,
                           r.m);
        return t_new;
    }
    // A step that lands on a time where the model may jump (a critical
    // time, an event, the end) is taken one rounding short of it, so that
    // its last stages see the model from the left; the step then counts as
    // ending there.
    double h = target - r.t;
    if (landing) {
        double shy = std::nextafter(target, r.t) - r.t;
        if (shy > 0) h = shy;
    }
    *h_poly = h;
    r.stage[0] = gradient_now;
    if (r.method->a == nullptr) {
        rk23(r.state_now, r.state_end, gradient_now, gradient_spare,
             r.error_estimate, r.coeffs, r.n, r.t, h);
    } else {
        rk_step(r.method, r.stage, r.state_now, r.state_end, gradient_spare,
                r.error_estimate, r.error_aux, r.stage_state, r.n, r.t, h);
    }
    located.count = 0;
    if (r.k > 0) switchfunctions(r.switch_end, r.state_end, r.coeffs, r.t + h);
    return target;
}

// The continuous extension of the step just attempted (its extra stages
// are evaluated here, once the step has passed the error test).
void extend(run &r, double h_poly) {
    if (!r.store) return;  // the pair's Hermite extension is made by attempt
    r.stage[0] = gradient_now;
    r.stage[r.method->stages - 1] = gradient_spare;
    dense_coefficients(r.method, r.stage, r.state_now, r.state_end,
                       gradient_spare, r.coef, r.stage_state, r.n, r.t,
                       h_poly, r.m);
    // The stages that only the extension needs pass no error test: huge
    // (finite) gradients there can make it overflow. The step is then taken
    // again, shorter, as when a stage is not finite.
    const size_t count = (size_t)r.n * (size_t)r.m;
    for (size_t j = 0; j < count; j++) {
        if (std::isfinite(r.coef[j])) continue;
        char when[32], text[512];
        snprintf(text, sizeof text,
                 "the continuous extension of the step from t = %s is not "
                 "finite: the gradients func returned on the step are so "
                 "large that it overflows",
                 time_text(r.t, when, sizeof when));
        attempt_poison(text);
        return;
    }
}

// The error test: the largest ratio of error estimate to tolerance, where
// variable i may err by (|y_i| + |mean slope_i * h| + abs_scale_i) * tol.
// A NaN never passes.
double error_ratio(run &r, double h) {
    for (int i = 0; i < r.n; i++)
        r.error_tolerance[i] =
            (std::fabs(r.state_now[i]) +
             std::fabs((gradient_now[i] + gradient_spare[i]) * h * 0.5) +
             r.abs_scale[i]) *
            r.tol;
    double max_ratio = 0;
    const bool two = r.method->e3 != nullptr;
    for (int i = 0; i < r.n; i++) {
        double e = r.error_estimate[i];
        double ratio = (-1e-150 < e && e < 1e-150)
                           ? 0
                           : std::fabs(e / r.error_tolerance[i]);
        if (two && ratio > 0) {
            // The estimate of order 5 damped by the one of order 3, which
            // makes the ratio behave like the error of order 8.
            double low = r.error_aux[i] / r.error_tolerance[i];
            ratio = ratio * ratio / std::sqrt(ratio * ratio + 0.01 * low * low);
        }
        if (ratio > max_ratio) max_ratio = ratio;
        else if (std::isnan(ratio)) max_ratio = INFINITY;
    }
    return max_ratio;
}

// The step-size update after an accepted step (from the proposed dt) and
// after a rejected one (from the attempt's length h).
// For the tableau methods a proportional-integral controller (Gustafsson's,
// with the weights Hairer and Wanner give for their Dormand-Prince code):
// the previous accepted step's ratio damps the change, and a step that
// follows a rejection does not grow.
double grown_step(run &r, double dt, double ratio) {
    if (r.method->a == nullptr) {
        if (ratio > 0.000189) return (dt * 0.95) * std::pow(ratio, -0.2);
        return dt * 5;
    }
    const double beta = 0.4 / (r.method->error_order + 1);
    const double alpha = 1.0 / (r.method->error_order + 1) - 0.75 * beta;
    double fac = 5;
    if (ratio > 0) {
        fac = 0.9 * std::pow(ratio, -alpha) *
              std::pow(r.previous_ratio > 1e-4 ? r.previous_ratio : 1e-4, beta);
    }
    double most = r.after_rejection ? 1 : 5;
    if (fac > most) fac = most;
    if (fac < 0.2) fac = 0.2;
    r.previous_ratio = ratio;
    r.after_rejection = false;
    return dt * fac;
}

double shrunk_step(const run &r, double h, double ratio) {
    if (r.method->a == nullptr) {
        double shrunk = 0.95 * h * std::pow(ratio, -0.25);
        double floor = 0.1 * h;
        return shrunk > floor ? shrunk : floor;
    }
    double fac = 0.9 * std::pow(ratio, -1.0 / (r.method->error_order + 1));
    if (!(fac > 0.2)) fac = 0.2;
    if (fac > 0.9) fac = 0.9;
    return h * fac;
}

// Truncates an accepted step at t_cut, reading the state there off
// the extension; the gradient and switch values there are evaluated.
void truncate_step(run &r, double t_cut, double h_poly) {
    double theta = (t_cut - r.t) / h_poly;
    for (int i = 0; i < r.n; i++)
        r.state_end[i] = dense_value(r.coef, r.m, r.n, i, theta, h_poly, nullptr);
    grad(gradient_spare, r.state_end, r.coeffs, t_cut);
    if (r.k > 0) switchfunctions(r.switch_end, r.state_end, r.coeffs, t_cut);
}

// --- switches and events ---------------------------------------------------

// After an accepted step that ended at a located switch: the row before,
// the maps of every switch located there in index order, the row after,
// the gradient at the new state and its entry in the history. The next
// step starts from the switch values of the new state, so that a crossing
// right after a reset is not missed.
void handle_switches(run &r, double t_new) {
    for (int j = 0; j < located.count; j++)
        record_switch_event(t_new, located.index[j]);
    write_row(r.state_end, t_new, ROW_BEFORE_SWITCH);
    for (int j = 0; j < located.count; j++)
        map(r.state_end, r.coeffs, t_new, located.index[j]);
    write_row(r.state_end, t_new, ROW_AFTER_SWITCH);
    grad(gradient_now, r.state_end, r.coeffs, t_new);
    record_entry_point(r, t_new, r.state_end, gradient_now);
    switchfunctions(r.switch_end, r.state_end, r.coeffs, t_new);
}

// At a stop time that is an event: rows before and after the change, the
// gradient at the new state and its entry.
void handle_event(run &r, double *state, double t, int event) {
    record_event(t);
    write_row(state, t, ROW_BEFORE_EVENT);
    apply_event(state, t, event);
    write_row(state, t, ROW_AFTER_EVENT);
    grad(gradient_now, state, r.coeffs, t);
    record_entry_point(r, t, state, gradient_now);
}

// Passes the stop times at t: applies the events among them (each event
// number once) and returns true when any did.
bool pass_stops(run &r, double *state, double *switches, double t) {
    bool changed = false;
    while (r.next_stop < options.stop_count &&
           options.stop_times[r.next_stop] <= t) {
        int event = options.stop_events[r.next_stop];
        if (event > 0 && options.stop_times[r.next_stop] == t) {
            handle_event(r, state, t, event);
            changed = true;
        }
        r.next_stop++;
    }
    if (changed && r.k > 0) switchfunctions(switches, state, r.coeffs, t);
    return changed;
}

// --- one turn of the loop ------------------------------------------------------

// What a turn knows of its attempt.
struct step {
    double target;      // where the attempt was to end
    double t_new;       // where it ended
    double h_poly;      // length of its continuous extension
    double max_ratio;   // the error test's ratio (0 when untested)
    bool landing;       // it ends on a time where the model may jump
    bool at_breakpoint; // it ends on a breakpoint of a constant lag
};

void check_budget(run &r) {
    if (options.maxsteps > 0 && r.attempts >= options.maxsteps) {
        char a[32], b[32];
        Rf_error("the step budget (maxsteps = %.0f) was used up at t = %s on "
                 "the way to %s; give a larger maxsteps, or look for what "
                 "keeps the steps small",
                 options.maxsteps, time_text(r.t, a, sizeof a),
                 time_text(r.t_end, b, sizeof b));
    }
    r.attempts++;
}

void reject(run &r, double dt) {
    rejected++;
    last_run.rejected++;
    r.dt = dt;
}

// The attempt and its tests: the error test first; only a step that passes
// is extended (which may cost stages), then the lags extrapolated into it
// are held against its own interpolant. Returns false when rejected.
bool try_step(run &r, step &s) {
    if (r.n > 0) {
        memcpy(r.start_state, r.state_now, (size_t)r.n * sizeof(double));
        memcpy(r.start_gradient, gradient_now, (size_t)r.n * sizeof(double));
    }
    const bool at_stop_time = r.next_stop < options.stop_count &&
                              options.stop_times[r.next_stop] == s.target;
    s.at_breakpoint = r.store && breakpoints_next(r.t) == s.target;
    s.landing = r.store && (at_stop_time || s.at_breakpoint || s.target == r.t_end);

    current_step = s.target - r.t;
    const bool tested = !(r.fixed_step || r.dt <= min_step || r.n == 0);
    double ratio = 0, lag = 0, previous_lag = 0;
    bool passed = false, repeated = false;
    // A step whose lagged values fell inside it used values extrapolated
    // from the newest stored entry. When only those values fail the check
    // against the step's own interpolant, a method that iterates its lags
    // repeats the step with the lags read off that interpolant (a
    // fixed-point iteration, which converges while the step is short
    // against the lag's effect) before the step is shortened.
    for (int iteration = 0;; iteration++) {
        probes_enable(r.n > 0, newest_stored_time(r));
        attempt_end = s.target;
        left_limit_used = 0;
        attempt_poisoned = 0;
        s.t_new = attempt(r, s.target, s.landing, &s.h_poly);
        ratio = 0;
        if (!attempt_poisoned && r.n > 0 && !r.fixed_step)
            ratio = error_ratio(r, s.t_new - r.t);
        passed = !(tested && ratio >= 1);
        if (!attempt_poisoned && passed) extend(r, s.h_poly);
        attempt_end = NAN;
        lag = 0;
        if (!attempt_poisoned && passed && r.n > 0 && !r.fixed_step)
            lag = probes_ratio(r.coef, r.m, r.n, r.t, s.h_poly, s.t_new,
                               r.error_tolerance);
        // Repeat while the iterates approach each other (a lag ratio at
        // least halved by the last repetition).
        const bool repeat = r.store && r.method->iterate_lags && tested &&
                            !attempt_poisoned && passed && lag >= 1 &&
                            iteration < max_iterations &&
                            (iteration == 0 || lag <= 0.5 * previous_lag);
        if (!repeat) break;
        previous_lag = lag;
        repeated = true;
        memcpy(r.coef_iterate, r.coef, (size_t)r.n * (size_t)r.m * sizeof(double));
        step_iterate_set(r.coef_iterate, r.m, r.t, s.h_poly);
    }
    step_iterate_clear();
    const double h = s.t_new - r.t;

    if (attempt_poisoned) {
        // The stages were too far off for the model: a much shorter step,
        // down to the smallest one, where the trouble is real.
        attempt_poisoned = 0;
        probes_enable(0, 0);
        if (r.dt <= min_step || s.target - r.t <= min_step)
            Rf_error("%s", poison_message);
        reject(r, 0.25 * (s.target - r.t));
        return false;
    }

    // A constant lag found while this step was attempted (the model asked
    // for it at its third evaluation time) may put a breakpoint inside the
    // step, which then straddles a jump of a low derivative that neither
    // the error estimate nor the lag check can see: the step is taken
    // again, to land there.
    if (r.store && !r.fixed_step) {
        const double point = breakpoints_next(r.t);
        if (point > r.t && point < s.t_new) {
            probes_enable(0, 0);
            reject(r, point - r.t);
            return false;
        }
    }

    s.max_ratio = 0;
    if (r.n > 0 && !r.fixed_step) {
        // The lag ratio of a repeated step that passes measures how far its
        // last two iterates are apart, not its error: the step's size then
        // follows the error estimate alone.
        const bool lag_passed = repeated && lag < 1;
        if (passed && !lag_passed && (lag > ratio || std::isnan(lag)))
            ratio = lag;
        if (tested) {
            s.max_ratio = ratio;
        } else if (!(ratio < 1)) {
            if (last_run.untested == 0) last_run.untested_from = r.t;
            last_run.untested++;
        }
    }
    probes_enable(0, 0);
    if (s.max_ratio >= 1) {
        // Retry from t with a smaller step; a located switch is dropped.
        reject(r, shrunk_step(r, h, s.max_ratio));
        r.after_rejection = true;
        return false;
    }
    return true;
}

// Where the accepted step ends because of the switches: at a crossing
// located on its extension (runs started by dde(); the classic pair located
// it while stepping), or before a switch that started at or below zero
// falls again. Returns false when the step must be taken again, shorter
// (the classic pair re-steps to the cut).
bool end_at_switches(run &r, step &s, double *forced_target) {
    if (r.k == 0) return true;
    if (r.store)
        s.t_new = locate_on_extension(r.coef, r.m, r.switch_now, r.switch_end,
                                      r.state_end, r.n, r.k, r.t, s.h_poly,
                                      s.t_new);
    double h = s.t_new - r.t;
    double cut = surface_cut(r.coef, r.m, r.switch_now, r.switch_end,
                             r.state_at, r.samples, r.n, r.k, r.t, s.h_poly, h);
    if (cut < 1) {
        double t_cut = r.t + cut * h;
        if (t_cut > r.t && t_cut < s.t_new) {
            if (!r.store) {
                *forced_target = t_cut;
                return false;
            }
            located.count = 0;
            truncate_step(r, t_cut, s.h_poly);
            s.t_new = t_cut;
        }
    }
    return true;
}

// The accepted step: counters, the gradient's role, the history, the rows.
void accept_step(run &r, const step &s) {
    accepted++;
    last_run.accepted++;
    // The end gradient becomes the start gradient of the next step
    // (pointer swap, no evaluation).
    swap(gradient_now, gradient_spare);
    if (r.store)
        store_append(r.t, s.h_poly, s.t_new, r.coef, r.m);
    else
        updatehistory(gradient_now, r.state_end, r.coeffs, s.t_new);
    last_run.t_reached = s.t_new;
    // The end gradient took a lag's left side at a jump of the past: the
    // next step starts from the right side.
    if (left_limit_used && located.count == 0 && s.t_new == s.target)
        grad(gradient_now, r.state_end, r.coeffs, s.t_new);
    left_limit_used = 0;
    write_rows(r, s.t_new, s.h_poly);
}

// What follows an accepted step: the switches that ended it, or the next
// step's size and the stop times and breakpoints it landed on.
void after_step(run &r, const step &s) {
    const double t_new = s.t_new;
    if (located.count > 0) {
        handle_switches(r, t_new);
        r.t = t_new;  // no growth and no cap after a switch
        return;
    }
    const bool at_stop = r.next_stop < options.stop_count &&
                         options.stop_times[r.next_stop] == t_new;
    if (!r.fixed_step && r.t_end > t_new)
        r.dt = grown_step(r, r.dt, s.max_ratio);
    if (r.dt > max_step) r.dt = max_step;
    r.t = t_new;
    const bool landed_point = s.at_breakpoint && t_new == s.target;
    if (!at_stop && !landed_point) return;
    bool changed = at_stop && pass_stops(r, r.state_end, r.switch_end, t_new);
    if (!changed && s.landing && t_new < r.t_end) {
        // A critical time or a breakpoint: the step ended on the model's
        // left side; the next one starts from its right side.
        grad(gradient_now, r.state_end, r.coeffs, t_new);
        if (r.k > 0) switchfunctions(r.switch_end, r.state_end, r.coeffs, t_new);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported pieces
// ---------------------------------------------------------------------------

extern "C" void driver_release_abandoned(void) {
    step_iterate_clear();  // it points into the workspace
    if (driver_active) {
        driver_active = 0;
        workspace_release();
    }
    probes_enable(0, 0);
    eval_state_set(nullptr, nullptr);
    attempt_end = NAN;
    attempt_poisoned = 0;
    start_gradient_guess = nullptr;
}

extern "C" int driver_gradient_length(void) {
    return gradient_now == nullptr ? 0 : gradient_length;
}

extern "C" void statescale(double *abs_scale) { abs_scale[0] = 0.0; }

extern "C" void ddeinitstate(double *state, double *initial_state,
                             double t0) {
    (void)t0;
    if (data.var_count > 0)
        memcpy(state, initial_state, (size_t)data.var_count * sizeof(double));
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

extern "C" void dde(double *state, void *coeffs, double t0, double t_end,
                    double *dt_io, double tol, double *out_times,
                    int out_time_count, int var_count, int switch_count,
                    int hist_count, int hbsize, int nlag, int reset,
                    int fixed_step) {
    if (!reset && gradient_now == nullptr)
        Rf_error("a continuation needs an earlier fresh run");

    run r = {};
    r.caller_state = state;
    r.coeffs = coeffs;
    r.t0 = t0;
    r.t_end = t_end;
    r.tol = tol;
    r.out_times = out_times;
    r.out_count = out_time_count;
    r.n = var_count;
    r.k = switch_count;
    r.fixed_step = fixed_step;
    r.method = method_of(options.method);
    if (r.method == nullptr) Rf_error("unknown method %d", options.method);
    r.store = uses_step_store() != 0;
    r.m = r.method->dense_count;
    if (r.store && !reset && steps.m > r.m) r.m = steps.m;

    // Set-up.
    driver_active = 1;
    take_arrays(r);
    r.state_now = state;
    fill_abs_scale(r);
    if (r.k != 0) {
        // The switches are the first model code of the call: lag requests
        // made from them must be refused (nothing of this run is stored
        // yet), so the evaluation counts as one at t0.
        data.t_now = t0;
        switchfunctions(r.switch_now, state, coeffs, t0);
    }
    if (reset) {
        start_afresh(r, dt_io, hist_count, hbsize, nlag);
    } else {
        if (r.store && steps.m < r.m) store_widen(r.m);
        if (!std::isnan(options.hmax)) max_step = options.hmax;
        // The previous run ended on its last step's left side (and the
        // model, parms or method may have changed): the gradient at the
        // start of the continuation is evaluated again.
        if (options.continuation && gradient_length == r.n)
            grad(gradient_now, state, coeffs, t0);
    }
    if (gradient_length != r.n) Rf_error("a continuation needs a run of the "
                                         "same size");
    if (r.store) breakpoints_start(lag_t0, t_end, r.method->order, reset != 0);
    check_budget_reachable(r);

    r.dt = *dt_io;
    r.t = t0;
    last_run.t_reached = t0;
    r.next_out = 0;
    if (r.out_count >= 1 && out_times[0] == t0) {
        write_row(state, t0, ROW_REQUESTED);
        r.next_out = 1;
    }
    // Stop times before the start are passed; events at the start apply.
    r.next_stop = 0;
    while (r.next_stop < options.stop_count &&
           options.stop_times[r.next_stop] < t0)
        r.next_stop++;
    pass_stops(r, r.state_now, r.switch_now, t0);

    unsigned int turns = 0;
    double forced_target = NAN;  // an attempt cut short to leave a surface
    double last_t = r.t;
    int stalled = 0;
    while (r.t_end > r.t) {
        check_progress(r, &last_t, &stalled);
        // A long run stays interruptible; the clean-up of the entry point
        // releases the workspace when the interrupt unwinds.
        if ((++turns & 1023u) == 0) R_CheckUserInterrupt();
        check_budget(r);

        step s;
        s.target = std::isnan(forced_target) ? choose_target(r) : forced_target;
        forced_target = NAN;
        if (!try_step(r, s)) continue;                     // rejected
        if (!end_at_switches(r, s, &forced_target)) continue;  // cut short
        accept_step(r, s);
        after_step(r, s);

        // Arrays change roles by pointer swaps.
        swap(r.state_now, r.state_end);
        swap(r.switch_now, r.switch_end);
    }

    // Finish.
    *dt_io = r.dt;
    if (r.n > 0 && state != r.state_now)
        memcpy(state, r.state_now, (size_t)r.n * sizeof(double));
    driver_active = 0;
    workspace_release();
}
