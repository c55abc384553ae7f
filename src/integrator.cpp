// Integrator: the embedded Runge-Kutta pair of orders 2 and 3, the step that
// detects and locates switch crossings, and the driver with step-size
// control, interpolated output rows and event handling.
#include "morvenal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Embedded Runge-Kutta pair
// ---------------------------------------------------------------------------

namespace {

// Stage nodes and weights. The propagated (order 2) solution is stage 3's
// state; the order-3 comparison solution only feeds the error estimate.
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

// Stage gradients of the step in progress, sized by the last var_count.
double *k1 = nullptr, *k2 = nullptr, *k3 = nullptr;
int stage_count = 0;
bool stage_first_call = true;

// Allocates n doubles (at least one, so that a zero length is not mistaken
// for a failure), zero-filled, raising an R error when memory is short.
double *zeroed(int n) {
    double *p = (double *)calloc((size_t)(n > 0 ? n : 1), sizeof(double));
    if (p == nullptr) Rf_error("memory allocation failed");
    return p;
}

void size_stage_arrays(int var_count) {
    if (!stage_first_call && var_count == stage_count) return;
    free(k1);
    free(k2);
    free(k3);
    k1 = k2 = k3 = nullptr;
    // Marked resized before allocating: a failure leaves null arrays that a
    // later call allocates again, never freed twice.
    stage_first_call = true;
    if (var_count > 0) {
        k1 = zeroed(var_count);
        k2 = zeroed(var_count);
        k3 = zeroed(var_count);
    }
    stage_count = var_count;
    stage_first_call = false;
}

}  // namespace

extern "C" void rk23(double *y, double *y_new, double *g, double *g_new,
                     double *err, void *coeffs, int var_count, double t,
                     double h) {
    size_stage_arrays(var_count);
    int n = var_count;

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
// Switch detection and location
// ---------------------------------------------------------------------------

namespace {

constexpr double zero_nudge = 1.00000001;  // one plus 1e-8

// Scratch of istep, sized by the last (switch_count, var_count).
double *trial_switch = nullptr, *second_switch = nullptr;
double *trial_state = nullptr, *second_state = nullptr;
double *second_error = nullptr;
int *crossing = nullptr;
int scratch_switch_count = 0, scratch_var_count = 0;
bool scratch_first_call = true;

void size_istep_scratch(int switch_count, int var_count) {
    if (!scratch_first_call && switch_count == scratch_switch_count &&
        var_count == scratch_var_count)
        return;
    free(trial_switch);
    free(second_switch);
    free(trial_state);
    free(second_state);
    free(second_error);
    free(crossing);
    trial_switch = second_switch = trial_state = second_state = nullptr;
    second_error = nullptr;
    crossing = nullptr;
    scratch_first_call = true;
    trial_switch = zeroed(switch_count);
    second_switch = zeroed(switch_count);
    trial_state = zeroed(var_count);
    second_state = zeroed(var_count);
    second_error = zeroed(var_count);
    crossing = (int *)calloc((size_t)(switch_count > 0 ? switch_count : 1),
                             sizeof(int));
    if (crossing == nullptr) Rf_error("memory allocation failed");
    scratch_switch_count = switch_count;
    scratch_var_count = var_count;
    scratch_first_call = false;
}

// A crossing: above zero at the start, zero or below at the end. NaN never
// crosses (both comparisons fail).
inline bool crosses(double from, double to) { return from > 0 && to <= 0; }

}  // namespace

extern "C" double zeropos(double t_left, double t_mid, double t_right,
                          double s_left, double s_mid, double s_right) {
    double hr = t_right - t_mid;
    double hl = t_mid - t_left;
    if (hr == 0 || hl == 0) QXJerror("Error in switching: zero switch interval");
    double H = hl + hr;

    // q(x) = A x^2 + B x + s_mid, x measured from t_mid.
    double A = (hr * s_left + hl * s_right - H * s_mid) / (H * hr * hl);
    double B = A * hl + (s_mid - s_left) / hl;
    double xl = -s_mid / B;  // zero of the tangent at t_mid
    double x;
    if (2 * A == 0) {
        x = xl;
    } else {
        double D = B * B - 4 * A * s_mid;
        bool found = false;
        if (D >= 0) {
            double S = std::sqrt(D);
            double x1 = (-B - S) / (2 * A);
            if (-hl <= x1 && x1 <= hr) {
                x = x1;
                found = true;
            } else {
                double x2 = (S - B) / (2 * A);
                if (-hl <= x2 && x2 <= hr) {
                    x = x2;
                    found = true;
                }
            }
        }
        if (!found) x = (s_left <= -s_right) ? -hl : hr;
        double qx = A * x * x + B * x + s_mid;
        double ql = A * xl * xl + B * xl + s_mid;
        if (std::fabs(qx) > std::fabs(ql)) x = xl;
    }

    double z = t_mid + x;
    if (z > t_right) z = t_right;
    if (z <= t_left) {
        if (z == 0)
            z = zero_nudge - 1;
        else if (z < 0)
            z = z / zero_nudge;
        else
            z = z * zero_nudge;
    }
    return z;
}

extern "C" double istep(double *switch_now, double *switch_end,
                        double *state_now, double *state_end,
                        double *gradient_now, double *gradient_end,
                        void *coeffs, double *error_estimate, double t_from,
                        double t_to, int switch_count, int var_count,
                        int *switch_index) {
    size_istep_scratch(switch_count, var_count);
    const int n = var_count;

    // The full step.
    rk23(state_now, state_end, gradient_now, gradient_end, error_estimate,
         coeffs, n, t_from, t_to - t_from);
    if (switch_count == 0) {
        *switch_index = -1;
        return t_to;
    }

    switchfunctions(switch_end, state_end, coeffs, t_to);
    bool any = false;
    for (int k = 0; k < switch_count && !any; k++)
        any = crosses(switch_now[k], switch_end[k]);
    if (!any) {
        *switch_index = -1;
        return t_to;
    }

    // Hunt for the earliest crossing with trial points inside the step.
    double tm = t_from + 0.5 * (t_to - t_from);
    int iteration = 0;
    for (;;) {
        // First part: t_from to tm.
        rk23(state_now, trial_state, gradient_now, gradient_end,
             error_estimate, coeffs, n, t_from, tm - t_from);
        switchfunctions(trial_switch, trial_state, coeffs, tm);
        int listed = 0;
        for (int k = 0; k < switch_count; k++)
            if (crosses(switch_now[k], trial_switch[k])) crossing[listed++] = k;
        int first_part = listed;

        if (iteration != 0 && first_part == 1) {
            *switch_index = crossing[0];
            memcpy(state_end, trial_state, (size_t)n * sizeof(double));
            memcpy(switch_end, trial_switch,
                   (size_t)switch_count * sizeof(double));
            return tm;
        }

        // Second part: tm to t_to; the gradient at tm goes in and the one
        // at t_to comes out in the same array.
        rk23(trial_state, second_state, gradient_end, gradient_end,
             second_error, coeffs, n, tm, t_to - tm);
        switchfunctions(second_switch, second_state, coeffs, t_to);
        for (int k = 0; k < switch_count; k++)
            if (crosses(trial_switch[k], second_switch[k]))
                crossing[listed++] = k;

        if (listed == 0) {
            *switch_index = -1;
            memcpy(state_end, second_state, (size_t)n * sizeof(double));
            for (int i = 0; i < n; i++)
                error_estimate[i] =
                    std::sqrt(error_estimate[i] * error_estimate[i] +
                              second_error[i] * second_error[i]);
            memcpy(switch_end, second_switch,
                   (size_t)switch_count * sizeof(double));
            return t_to;
        }

        // Next trial point: just past the earliest estimated zero.
        if (t_from == t_to || tm == t_to || t_from == tm) {
            tm = t_to;
        } else {
            double E = t_to, P = t_to;
            for (int e = 0; e < listed; e++) {
                int k = crossing[e];
                double z = zeropos(t_from, tm, t_to, switch_now[k],
                                   trial_switch[k], second_switch[k]);
                if (z < E) {
                    P = E;
                    E = z;
                }
            }
            tm = E;
            if (P - E > 0) {
                double f = 1e-9;
                do {
                    tm = E + f * (P - E);
                    f *= 10;
                } while (tm == E);
            }
        }

        iteration++;
        if (iteration >= 100) QXJerror("Problem with switch logic");
    }
}

// ---------------------------------------------------------------------------
// Integration driver
// ---------------------------------------------------------------------------

namespace {

// The gradient at the driver's current state: kept between calls for a
// continuation, replaced by every reset.
double *gradient_now = nullptr;
int gradient_now_length = 0;
bool driver_first_reset = true;
double min_step = 0, max_step = 0;

// The per-call arrays. They live in one process-wide record so that a call
// abandoned by an R error (a model error, an interrupt) can be released on
// the way out; pointers exchange roles in place, so the record always names
// the arrays by their current role.
struct driver_arrays {
    int active;            // 1 from allocation until the release
    double *caller_state;  // the caller's state array (never released here)
    double *state_now, *state_end;
    double *switch_now, *switch_end;
    double *gradient_end;
    double *error_estimate, *error_tolerance, *abs_scale;
    double *step_start_state, *step_start_gradient, *row_buffer;
};
driver_arrays W = {0,       nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr};

void release_driver_arrays() {
    // Of the two state arrays, release the one the driver allocated; of the
    // two gradient arrays, the one in the gradient_end role (gradient_now
    // stays for a continuation).
    if (W.state_now != W.caller_state) free(W.state_now);
    if (W.state_end != W.caller_state) free(W.state_end);
    free(W.switch_now);
    free(W.switch_end);
    free(W.gradient_end);
    free(W.error_estimate);
    free(W.error_tolerance);
    free(W.abs_scale);
    free(W.step_start_state);
    free(W.step_start_gradient);
    free(W.row_buffer);
    W = driver_arrays{0,       nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr};
}

inline void swap(double *&a, double *&b) {
    double *tmp = a;
    a = b;
    b = tmp;
}

}  // namespace

extern "C" void driver_release_abandoned(void) {
    if (W.active) release_driver_arrays();
}

extern "C" int driver_gradient_length(void) {
    return gradient_now == nullptr ? 0 : gradient_now_length;
}

extern "C" void statescale(double *abs_scale) { abs_scale[0] = 0.0; }

extern "C" void ddeinitstate(double *state, double *initial_state,
                             double t0) {
    (void)t0;
    if (data.var_count > 0)
        memcpy(state, initial_state, (size_t)data.var_count * sizeof(double));
}

extern "C" void dde(double *state, void *coeffs, double t0, double t_end,
                    double *dt_io, double tol, double *out_times,
                    int out_time_count, int var_count, int switch_count,
                    int hist_count, int hbsize, int nlag, int reset,
                    int fixed_step) {
    const int n = var_count;
    if (!reset && gradient_now == nullptr)
        Rf_error("a continuation needs an earlier fresh run");

    // Set-up: the per-call arrays, zero-filled. A previous call abandoned by
    // an error has been released on its way out; this is the safety net for
    // callers without a clean-up of their own.
    driver_release_abandoned();
    W.active = 1;
    W.caller_state = state;
    W.state_now = state;
    W.switch_now = zeroed(switch_count);
    W.switch_end = zeroed(switch_count);
    W.state_end = zeroed(n);
    W.gradient_end = zeroed(n);
    W.error_estimate = zeroed(n);
    W.error_tolerance = zeroed(n);
    W.abs_scale = zeroed(n);
    W.step_start_state = zeroed(n);
    W.step_start_gradient = zeroed(n);
    W.row_buffer = zeroed(n);

    if (n >= 1) statescale(W.abs_scale);
    if (switch_count != 0) {
        // The switches are the first model code of the call: lag requests
        // made from them must be refused (nothing of this run is stored
        // yet), so the evaluation counts as one at t0.
        data.t_now = t0;
        switchfunctions(W.switch_now, state, coeffs, t0);
    }
    if (reset) {
        if (driver_first_reset)
            driver_first_reset = false;
        else
            free(gradient_now);
        gradient_now = nullptr;
        min_step = 1e-9 * *dt_io;
        max_step = 100 * *dt_io;
        gradient_now = zeroed(n);
        gradient_now_length = n;
        inithisbuff(hist_count, hbsize, nlag);
        grad(gradient_now, state, coeffs, t0);
        updatehistory(gradient_now, state, coeffs, t0);
    }

    double dt = *dt_io;
    double t = t0;
    int next_out_index = 0;
    if (out_time_count >= 1 && out_times[0] == t0) {
        output(state, t0);
        next_out_index = 1;
    }

    unsigned int turns = 0;
    while (t_end > t) {
        // A long run stays interruptible; the clean-up of the entry point
        // releases the arrays when the interrupt unwinds.
        if ((++turns & 1023u) == 0) R_CheckUserInterrupt();

        // The step.
        double target = (t + dt > t_end) ? t_end : t + dt;
        if (n > 0) {
            memcpy(W.step_start_state, W.state_now, (size_t)n * sizeof(double));
            memcpy(W.step_start_gradient, gradient_now,
                   (size_t)n * sizeof(double));
        }
        int switch_index = -1;
        double t_new = istep(W.switch_now, W.switch_end, W.state_now,
                             W.state_end, gradient_now, W.gradient_end, coeffs,
                             W.error_estimate, t, target, switch_count, n,
                             &switch_index);

        // The error test.
        double h = t_new - t;
        double max_ratio = 0;
        if (!(fixed_step || dt <= min_step || n == 0)) {
            for (int i = 0; i < n; i++)
                W.error_tolerance[i] =
                    (std::fabs(W.state_now[i]) +
                     std::fabs((gradient_now[i] + W.gradient_end[i]) * h * 0.5) +
                     W.abs_scale[i]) *
                    tol;
            for (int i = 0; i < n; i++) {
                double e = W.error_estimate[i];
                double ratio = (-1e-150 < e && e < 1e-150)
                                   ? 0
                                   : std::fabs(e / W.error_tolerance[i]);
                if (ratio > max_ratio) max_ratio = ratio;
            }
        }

        if (max_ratio >= 1) {
            // Rejected: retry from t with a smaller step; a located switch
            // is dropped.
            rejected++;
            last_run.rejected++;
            double shrunk = 0.95 * h * std::pow(max_ratio, -0.25);
            double floor = 0.1 * h;
            dt = shrunk > floor ? shrunk : floor;
            continue;
        }

        // Accepted. The end gradient becomes the start gradient of the next
        // step (pointer swap, no evaluation).
        accepted++;
        last_run.accepted++;
        swap(gradient_now, W.gradient_end);
        updatehistory(gradient_now, W.state_end, coeffs, t_new);

        // Output rows: cubic Hermite between the two ends of the step.
        while (next_out_index < out_time_count &&
               out_times[next_out_index] <= t_new) {
            double T = out_times[next_out_index];
            double H = t_new - t, X0 = T - t, X1 = T - t_new;
            if (n >= 1) {
                HeRmItE_h = H;
                HeRmItE_xx0 = X0;
                HeRmItE_xx1 = X1;
                HeRmItE_xx02 = X0 * X0;
                HeRmItE_xx12 = X1 * X1;
            }
            if (H == 0) {
                for (int i = 0; i < n; i++)
                    W.row_buffer[i] = W.step_start_state[i];
            } else {
                for (int i = 0; i < n; i++)
                    W.row_buffer[i] =
                        (W.step_start_gradient[i] * X0 * X1 * X1 +
                         gradient_now[i] * X1 * X0 * X0 +
                         ((2 * X0 + H) * W.step_start_state[i] * X1 * X1 -
                          (2 * X1 - H) * W.state_end[i] * X0 * X0) /
                             H) /
                        (H * H);
            }
            output(W.row_buffer, T);
            next_out_index++;
        }

        if (switch_index >= 0) {
            // The switch: rows before and after the map, the gradient at
            // the mapped state, a second history entry at the same time.
            record_switch_event(t_new, switch_index);
            output(W.state_end, t_new);
            map(W.state_end, coeffs, t_new, switch_index);
            output(W.state_end, t_new);
            grad(gradient_now, W.state_end, coeffs, t_new);
            updatehistory(gradient_now, W.state_end, coeffs, t_new);
            // The next step starts from the mapped state, so its switch
            // values are the ones there: with the values from before the map
            // (zero or below for the switch that fired) a crossing inside
            // the next step could never be seen, and a map that resets the
            // state would miss every event after a long step.
            switchfunctions(W.switch_end, W.state_end, coeffs, t_new);
            t = t_new;  // no growth and no cap after a switch
        } else {
            // Step-size policy: grow from the proposed dt, then cap.
            if (!fixed_step && t_end > t_new) {
                if (max_ratio > 0.000189)
                    dt = (dt * 0.95) * std::pow(max_ratio, -0.2);
                else
                    dt = dt * 5;
            }
            if (dt > max_step) dt = max_step;
            t = t_new;
        }

        // Arrays change roles by pointer swaps.
        swap(W.state_now, W.state_end);
        swap(W.switch_now, W.switch_end);
    }

    // Finish.
    *dt_io = dt;
    if (n > 0 && state != W.state_now)
        memcpy(state, W.state_now, (size_t)n * sizeof(double));
    release_driver_arrays();
}
