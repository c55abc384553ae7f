// Breakpoints of constant lags. Where the history meets the initial state
// the solution's derivative usually jumps, and a constant lag tau carries
// the jump forward, one derivative higher each time: to t0 + tau,
// t0 + 2 tau, ..., and from every event time likewise. A step that
// straddles such a point loses accuracy (the error estimate of a high-order
// pair can miss it altogether), so the driver lands on them, up to the
// order of the method (lower with many lags, see useful_order()).
//
// The constant lags are those the model is seen to ask for: a lag
// t_now - t that comes back unchanged at three different evaluation times
// (pastvalue(t - 17)) is taken for constant; lags that vary (state
// dependent, or t / 2) are not. dde(..., lags = ) declares them up front.
#include "morvenal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Lags seen, with the number of distinct evaluation times they came at.
constexpr int seen_capacity = 16;
struct seen_lag {
    double tau, last_now;
    int times;
    bool constant;
};
seen_lag seen[seen_capacity];
int seen_count = 0;

// The constant lags found or declared, and the breakpoints they give.
constexpr int lag_capacity = 16;
double lags[lag_capacity];
int lag_count = 0;

double *points = nullptr;  // sorted breakpoints ahead of the run
int point_count = 0, point_capacity = 0, next_point = 0;

// Origins of the chains: the start of the run's past and the event times.
double origin_start = 0;
double run_end = 0;
int order = 0;

// Largest number of breakpoints kept: many lags of a high order give many
// sums, and landing on each costs a step.
constexpr int most_points = 4000;

void add_point(double t) {
    if (point_count >= most_points) return;
    if (point_count == point_capacity) {
        int cap = point_capacity > 0 ? 2 * point_capacity : 64;
        double *grown = (double *)realloc(points, (size_t)cap * sizeof(double));
        if (grown == nullptr) Rf_error("memory allocation failed");
        points = grown;
        point_capacity = cap;
    }
    points[point_count++] = t;
}

bool same_time(double a, double b) {
    return std::fabs(a - b) <= 64 * 2.220446049250313e-16 *
                                    std::fmax(1.0, std::fmax(std::fabs(a),
                                                             std::fabs(b)));
}

// The highest order of breakpoints worth landing on. The jumps smooth out
// as they travel (a jump of the k-th derivative costs a step that straddles
// it an error of order h^k), while the number of sums grows fast with the
// lags: with L lags and order k there are C(L + k, k) - 1 of them. Up to
// the method's order, as long as that stays within 64 sums.
int useful_order() {
    int k = order;
    for (; k > 1; k--) {
        double sums = 1;  // C(L + k, k)
        for (int i = 1; i <= k; i++) sums = sums * (lag_count + i) / i;
        if (sums - 1 <= 64) break;
    }
    return k;
}

// All breakpoints from the lags known, after time `from`.
void rebuild(double from) {
    // Sums k1 tau1 + k2 tau2 + ... with 1 <= k1 + k2 + ... <= order, level
    // by level, each level the previous one plus one more lag.
    const int top = useful_order();
    double *level = (double *)R_alloc(most_points + 1, sizeof(double));
    double *sums = (double *)R_alloc(most_points + 1, sizeof(double));
    int level_count = 1, sum_count = 0;
    level[0] = 0;
    double span = run_end - origin_start;
    for (int k = 1; k <= top && level_count > 0; k++) {
        int next_count = 0;
        double *next = (double *)R_alloc(most_points + 1, sizeof(double));
        for (int a = 0; a < level_count && next_count < most_points; a++)
            for (int j = 0; j < lag_count && next_count < most_points; j++) {
                double s = level[a] + lags[j];
                if (s <= span) next[next_count++] = s;
            }
        std::sort(next, next + next_count);
        next_count = (int)(std::unique(next, next + next_count, same_time) - next);
        for (int a = 0; a < next_count && sum_count < most_points; a++)
            sums[sum_count++] = next[a];
        level = next;
        level_count = next_count;
    }
    point_count = 0;
    next_point = 0;
    for (int o = -1; o < options.stop_count; o++) {
        double origin;
        if (o < 0) {
            origin = origin_start;
        } else {
            if (options.stop_events[o] <= 0) continue;  // critical times
            origin = options.stop_times[o];
        }
        for (int a = 0; a < sum_count; a++) {
            double t = origin + sums[a];
            if (t > from && t <= run_end) add_point(t);
        }
    }
    std::sort(points, points + point_count);
    point_count = (int)(std::unique(points, points + point_count, same_time) -
                        points);
}

void add_lag(double tau, double from) {
    for (int j = 0; j < lag_count; j++)
        if (same_time(lags[j], tau)) return;
    if (lag_count >= lag_capacity) return;
    lags[lag_count++] = tau;
    rebuild(from);
}

// The start of the step being taken: the driver asks for the next
// breakpoint after it before every attempt. A lag found during the attempt
// gets its breakpoints from there, so that those inside the attempt are
// known (and the driver takes the step again, to land on the first).
double step_from = -INFINITY;

}  // namespace

extern "C" void breakpoints_start(double start, double t_end, int method_order,
                                  bool fresh) {
    if (fresh) {
        seen_count = 0;
        lag_count = 0;
        origin_start = start;
    }
    run_end = t_end;
    order = method_order;
    step_from = start;
    point_count = 0;
    next_point = 0;
    for (int i = 0; i < options.lag_count; i++) add_lag(options.lags[i], start);
    if (lag_count > 0) rebuild(start);
}

extern "C" void breakpoints_note(double now, double t) {
    double tau = now - t;
    if (!(tau > 0) || lag_count >= lag_capacity) return;
    for (int k = 0; k < seen_count; k++) {
        seen_lag &s = seen[k];
        if (!same_time(s.tau, tau)) continue;
        if (s.constant || now == s.last_now) return;
        s.last_now = now;
        if (++s.times >= 3) {
            s.constant = true;
            add_lag(s.tau, step_from < now ? step_from : now);
        }
        return;
    }
    if (seen_count < seen_capacity)
        seen[seen_count++] = seen_lag{tau, now, 1, false};
}

extern "C" double breakpoints_next(double after) {
    step_from = after;
    while (next_point < point_count && points[next_point] <= after)
        next_point++;
    return next_point < point_count ? points[next_point] : INFINITY;
}

extern "C" void breakpoints_release(void) {
    free(points);
    points = nullptr;
    point_count = point_capacity = next_point = 0;
}
