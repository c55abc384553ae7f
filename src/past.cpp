// The past of a run behind one interface: the driver appends steps and
// points, the lag accessors ask for values and gradients, and neither asks
// which back end keeps them (the ring of the classic settings,
// history.cpp, or the store of steps of runs started by dde(), steps.cpp).
#include "run.h"

#include <cmath>
#include <cstring>

void past_start(solver_run *run, int kind, int m, int n, int hbsize,
                int nlag) {
    past_record &p = run->past;
    p.kind = kind;
    if (kind == PAST_STEPS) {
        store_reset(&p.steps, m, n, hbsize);
        // A run of the classic entry empties the published ring too, so
        // that nothing reads a previous run's entries there.
        if (run->rec == &data) inithisbuff(0, 0, 0);
    } else {
        store_release(&p.steps);
        inithisbuff(n, hbsize, nlag);
    }
}

void past_copy(solver_run *run, const solver_run *before) {
    run->past.kind = before->past.kind;
    run->past.start = before->past.start;
    if (before->past.kind == PAST_STEPS)
        store_copy(&run->past.steps, &before->past.steps);
}

void past_widen(solver_run *run, int m) {
    if (run->past.kind == PAST_STEPS) store_widen(&run->past.steps, m);
}

void past_append_step(solver_run *run, const accepted_step &s) {
    if (run->past.kind == PAST_STEPS)
        store_append(&run->past.steps, s.t_start, s.h, s.t_stop, s.coef, s.m);
    else
        updatehistory(const_cast<double *>(s.gradient_end),
                      const_cast<double *>(s.state_end),
                      run->settings.coeffs, s.t_stop);
}

void past_append_point(solver_run *run, double t, const double *state,
                       const double *gradient) {
    if (run->past.kind == PAST_STEPS)
        store_append_point(&run->past.steps, t, state, gradient);
    else
        updatehistory(const_cast<double *>(gradient),
                      const_cast<double *>(state), run->settings.coeffs, t);
}

void past_trim(solver_run *run, double t) {
    step_store &s = run->past.steps;
    if (run->past.kind != PAST_STEPS || !run->settings.watch_lags) return;
    if ((double)s.count * s.m * s.n < run->settings.history_memory) return;
    const double reach = breakpoints_reach(&run->breaks);
    if (!std::isfinite(reach)) return;
    // Half as far again as the longest lag: a stage of a long step asks
    // from t + h - tau, a continuation from its own start.
    store_release_before(&s, t - 1.5 * reach);
}

double past_newest_time(const solver_run *run) {
    if (run->past.kind == PAST_STEPS) {
        const step_store &s = run->past.steps;
        return s.count > 0 ? s.t_stop[store_slot(&s, s.count - 1)] : run->p.t;
    }
    return history.latest_time;
}

int past_held(const solver_run *run) {
    return run->past.kind == PAST_STEPS ? run->past.steps.count
                                        : ring_entries();
}

void past_answer(solver_run *run, double t, bool gradient, const int *which,
                 int count, double *out, past_lookup *found, int request,
                 int slopes, double *slope_out, bool *sloped) {
    if (sloped != nullptr) *sloped = false;
    *found = past_lookup{};
    found->slot = -1;
    if (run->past.kind != PAST_STEPS) {
        int asking = 0;
        int j = ring_answer(t, 0, !gradient, out, which, count, &asking);
        if (j >= 0) {
            found->status = PAST_TOO_OLD;
            found->oldest = history.time_ring[j];
            found->held = ring_entries();
            found->variable = asking;
            found->position = j;
            return;
        }
        found->newest = history.latest_time;
        found->beyond = t > history.latest_time;
        return;
    }
    step_store *s = &run->past.steps;
    int p = request >= 0 ? store_find_from(s, t, request) : store_find(s, t);
    if (p < 0) {
        found->status = PAST_TOO_OLD;
        found->oldest = s->t_start[store_slot(s, 0)];
        found->held = s->count;
        return;
    }
    found->slot = p;
    found->newest = s->t_stop[p];
    found->beyond = t > s->t_stop[p];
    if (slopes > 0 && !gradient && slope_out != nullptr) {
        store_values_slopes(s, p, t, which, count, slopes, out, slope_out);
        *sloped = true;
        return;
    }
    store_values(s, p, t, gradient, which, count, out);
}

bool past_left_side(const solver_run *run, int slot, double t, bool gradient,
                    int i, double *value) {
    const step_store *s = &run->past.steps;
    if (run->past.kind != PAST_STEPS || slot < 0 || slot == s->oldest)
        return false;
    int before = slot == 0 ? s->capacity - 1 : slot - 1;
    if (s->t_stop[before] != t) return false;
    *value = store_answer(s, before, i, t, gradient);
    return true;
}

void past_release(solver_run *run) { store_release(&run->past.steps); }

void past_step_row(solver_run *run, double t_from, double t_new,
                   double h_poly, double T, double *row) {
    const driver_arrays &a = run->a;
    const int n = run->n;
    if (run->past.kind == PAST_STEPS) {
        // At the end of the step the row is the state reached itself.
        if (T == t_new)
            memcpy(row, a.state_end, (size_t)n * sizeof(double));
        else if (h_poly == 0)
            memcpy(row, a.start_state, (size_t)n * sizeof(double));
        else
            dense_values(a.coef, run->p.m, n, (T - t_from) / h_poly, row);
        return;
    }
    // The ring's cubic Hermite through the ends of the step (the gradient
    // at its end is gradient_now once the step is accepted).
    double H = t_new - t_from, X0 = T - t_from, X1 = T - t_new;
    if (n >= 1) {
        HeRmItE_h = H;
        HeRmItE_xx0 = X0;
        HeRmItE_xx1 = X1;
        HeRmItE_xx02 = X0 * X0;
        HeRmItE_xx12 = X1 * X1;
    }
    for (int i = 0; i < n; i++)
        row[i] = H == 0 ? a.start_state[i]
                        : hermite_row(X0, X1, H, a.start_state[i],
                                        a.state_end[i], a.start_gradient[i],
                                        a.gradient_now[i]);
}
