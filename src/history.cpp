// History: where the past of a run is kept for the lag lookups (lags.cpp).
//   * The ring (inithisbuff, updatehistory, storehistory): per variable a ring
//     of stored states and gradients, an entry per accepted step and one more
//     after each map. Runs of the five classic settings keep their past here,
//     and callers of the compiled entry may read it through `history`.
//   * The store of steps: one entry per accepted step holding the step's
//     continuous extension, all variables of the step side by side, in a
//     ring that grows as it fills. Runs started by dde() keep their past
//     here, whatever their method.
#include "morvenal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

struct history_record history = {nullptr, nullptr, nullptr, 0.0, 0.0,
                                 -1,      0,       0,       nullptr};

double HeRmItE_h = 0, HeRmItE_xx0 = 0, HeRmItE_xx1 = 0, HeRmItE_xx02 = 0,
       HeRmItE_xx12 = 0;

struct step_store steps = {nullptr, nullptr, nullptr, nullptr, 0, 0,
                           0,       0,       0,       0,       0.0};

}  // extern "C"

// Entries appended to the ring since it was created, capped at its size
// (lags.cpp reads it: before the ring has wrapped only positions
// 0 .. latest_index hold entries).
MORVENAL_HIDDEN int ring_stored_entries = 0;

namespace {

// The number of variables the append copies were last made for: an append
// for another number restarts the ring's count and its start time.
int copies_count = 0;
bool copies_made = false;

double memory_available();

}  // namespace

// ---------------------------------------------------------------------------
// The ring
// ---------------------------------------------------------------------------

extern "C" void inithisbuff(int hist_count, int hbsize, int nlag) {
    for (int i = 0; i < history.var_count; i++) {
        if (history.value_ring) free(history.value_ring[i]);
        if (history.lag_marks) free(history.lag_marks[i]);
        if (history.gradient_ring) free(history.gradient_ring[i]);
    }
    free(history.lag_marks);
    free(history.time_ring);
    free(history.value_ring);
    free(history.gradient_ring);
    history.lag_marks = nullptr;
    history.time_ring = nullptr;
    history.value_ring = nullptr;
    history.gradient_ring = nullptr;
    history.var_count = 0;
    ring_stored_entries = 0;
    if (hist_count == 0) return;

    history.var_count = hist_count;
    history.size = hbsize;
    bool failed = hbsize < 0;
    // The rings are zero-filled up front: a ring that cannot fit in the
    // memory the system has left is refused before any of it is touched,
    // rather than left for the system to end the process over.
    double bytes = 16.0 * (double)hist_count * (double)(hbsize > 0 ? hbsize : 1);
    double available = memory_available();
    if (available > 0 && bytes > available) failed = true;
    if (!failed) {
        // Pointer arrays are zero-filled (calloc) so that a partial failure
        // leaves null entries the next call skips.
        size_t sz = (size_t)hbsize;
        size_t one = sz > 0 ? sz : 1;
        size_t marks = (size_t)(nlag > 0 ? nlag : 1);
        history.lag_marks = (int **)calloc((size_t)hist_count, sizeof(int *));
        failed = history.lag_marks == nullptr;
        for (int i = 0; !failed && i < hist_count; i++) {
            history.lag_marks[i] = (int *)calloc(marks, sizeof(int));
            failed = history.lag_marks[i] == nullptr;
        }
        if (!failed) {
            history.time_ring = (double *)calloc(one, sizeof(double));
            failed = history.time_ring == nullptr;
        }
        double ***rings[2] = {&history.value_ring, &history.gradient_ring};
        for (int r = 0; r < 2 && !failed; r++) {
            *rings[r] = (double **)calloc((size_t)hist_count, sizeof(double *));
            failed = *rings[r] == nullptr;
            for (int i = 0; !failed && i < hist_count; i++) {
                (*rings[r])[i] = (double *)calloc(one, sizeof(double));
                failed = (*rings[r])[i] == nullptr;
            }
        }
    }
    if (failed) {
        // Release the rings obtained so far; the record says "no rings",
        // which every lookup refuses.
        inithisbuff(0, 0, 0);
        history.latest_index = -1;
        QXJerror("History buffer too long");
    }
    history.latest_index = -1;
}

extern "C" void storehistory(double *state_copy_out, double *gradient_copy_out,
                             double *gradient, double *state, void *coeffs,
                             double t) {
    (void)coeffs;
    (void)t;
    for (int i = 0; i < data.var_count; i++) {
        state_copy_out[i] = state[i];
        gradient_copy_out[i] = gradient[i];
    }
}

extern "C" void updatehistory(double *gradient, double *state, void *coeffs,
                              double t) {
    int n = history.var_count;
    if (n == 0) return;
    if (!copies_made || copies_count != n) {
        copies_count = n;
        copies_made = true;
        history.latest_index = -1;
        ring_stored_entries = 0;
        history.start_time = t;
    }
    double *state_copy = workspace_fit(WS_HISTORY, 2 * (size_t)n, n);
    double *gradient_copy = state_copy + n;
    storehistory(state_copy, gradient_copy, gradient, state, coeffs, t);
    if (history.size <= 0) return;  // no positions: nothing is stored

    int p = history.latest_index + 1;
    if (p == history.size) p = 0;
    history.latest_index = p;
    history.latest_time = t;
    history.time_ring[p] = t;
    for (int i = 0; i < n; i++) {
        history.value_ring[i][p] = state_copy[i];
        history.gradient_ring[i][p] = gradient_copy[i];
    }
    if (ring_stored_entries < history.size) ring_stored_entries++;
}

// ---------------------------------------------------------------------------
// The store of steps
// ---------------------------------------------------------------------------

namespace {

// Bytes of memory the system can still give without swapping, or 0 when
// it does not say (read from /proc/meminfo where there is one).
double memory_available() {
    FILE *f = fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
        kb = 0;
    }
    fclose(f);
    return kb * 1024;
}

void store_grow(int capacity) {
    const size_t n = (size_t)steps.n, m = (size_t)steps.m;
    double bytes = (double)capacity * ((double)m * (double)n + 3) * 8.0;
    double free_bytes = memory_available();
    if (bytes > (double)SIZE_MAX / 2 ||
        (free_bytes > 0 && bytes - (double)steps.capacity *
                                       ((double)m * (double)n + 3) * 8.0 >
                               free_bytes)) {
        char needed[64], avail[64];
        snprintf(needed, sizeof needed, "%.3g", bytes);
        snprintf(avail, sizeof avail, "%.3g", free_bytes);
        Rf_error("the history of this run needs %s bytes for %d steps of %d "
                 "variables, more than the %s bytes of memory available; give "
                 "a smaller hbsize",
                 needed, capacity, steps.n, avail);
    }
    // A wrapped ring is never grown: growth happens only while it fills,
    // when the entries run from physical 0 in order.
    double **arrays[3] = {&steps.t_start, &steps.h, &steps.t_stop};
    for (double **a : arrays) {
        double *grown = (double *)realloc(*a, (size_t)capacity * sizeof(double));
        if (grown == nullptr) Rf_error("memory (re)allocation failed");
        *a = grown;
    }
    double *grown = (double *)realloc(
        steps.coef, (size_t)capacity * (m * n > 0 ? m * n : 1) * sizeof(double));
    if (grown == nullptr) Rf_error("memory (re)allocation failed");
    steps.coef = grown;
    steps.capacity = capacity;
}

}  // namespace

extern "C" void store_release(void) {
    free(steps.t_start);
    free(steps.h);
    free(steps.t_stop);
    free(steps.coef);
    steps = step_store{nullptr, nullptr, nullptr, nullptr, 0, 0,
                       0,       0,       0,       0,       0.0};
}

extern "C" void store_reset(int m, int n, int limit) {
    store_release();
    steps.m = m;
    steps.n = n;
    steps.limit = limit;
}

extern "C" int store_slot(int j) {
    int p = steps.oldest + j;
    return p >= steps.capacity ? p - steps.capacity : p;
}

namespace {

// The slot for a new entry: the next free one while the ring fills (grown
// as needed), else the oldest, which is dropped.
int store_take_slot() {
    if (steps.count < steps.limit) {
        if (steps.count == steps.capacity) {
            int cap = steps.capacity > 0 ? 2 * steps.capacity : 16;
            if (cap > steps.limit) cap = steps.limit;
            store_grow(cap);
        }
        return store_slot(steps.count++);
    }
    int p = steps.oldest;
    steps.total_span -= steps.t_stop[p] - steps.t_start[p];
    steps.oldest = p + 1 == steps.capacity ? 0 : p + 1;
    return p;
}

// The newest entry, if it is a point at time t: the next entry replaces it.
bool newest_is_point_at(double t) {
    if (steps.count == 0) return false;
    int p = store_slot(steps.count - 1);
    return steps.h[p] == 0 && steps.t_start[p] == t;
}

}  // namespace

extern "C" void store_append(double t_start, double h, double t_stop,
                             const double *coef, int m) {
    if (steps.limit <= 0) return;
    int p;
    if (newest_is_point_at(t_start)) {
        p = store_slot(steps.count - 1);
    } else {
        p = store_take_slot();
    }
    const size_t width = (size_t)steps.m * steps.n;
    double *dest = steps.coef + (size_t)p * width;
    if (m == steps.m) {
        memcpy(dest, coef, width * sizeof(double));
    } else {
        // A narrower extension in a wider store: the nested form with the
        // further vectors zero is the same polynomial.
        for (int i = 0; i < steps.n; i++) {
            memcpy(dest + (size_t)i * steps.m, coef + (size_t)i * m,
                   (size_t)m * sizeof(double));
            for (int j = m; j < steps.m; j++) dest[(size_t)i * steps.m + j] = 0;
        }
    }
    steps.t_start[p] = t_start;
    steps.h[p] = h;
    steps.t_stop[p] = t_stop;
    steps.total_span += t_stop - t_start;
}

extern "C" void store_append_point(double t, const double *y, const double *g) {
    if (steps.limit <= 0) return;
    int p = newest_is_point_at(t) ? store_slot(steps.count - 1)
                                  : store_take_slot();
    double *dest = steps.coef + (size_t)p * steps.m * steps.n;
    for (int i = 0; i < steps.n; i++) {
        double *r = dest + (size_t)i * steps.m;
        r[0] = y[i];
        r[1] = g[i];
        for (int j = 2; j < steps.m; j++) r[j] = 0;
    }
    steps.t_start[p] = t;
    steps.h[p] = 0;
    steps.t_stop[p] = t;
}

extern "C" void store_widen(int m) {
    if (m <= steps.m) return;
    const int old_m = steps.m, n = steps.n;
    double *wider = (double *)malloc(
        (size_t)(steps.capacity > 0 ? steps.capacity : 1) * m *
        (n > 0 ? n : 1) * sizeof(double));
    if (wider == nullptr) Rf_error("memory allocation failed");
    for (int p = 0; p < steps.capacity; p++)
        for (int i = 0; i < n; i++) {
            const double *from = steps.coef + ((size_t)p * n + i) * old_m;
            double *to = wider + ((size_t)p * n + i) * m;
            memcpy(to, from, (size_t)old_m * sizeof(double));
            for (int j = old_m; j < m; j++) to[j] = 0;
        }
    free(steps.coef);
    steps.coef = wider;
    steps.m = m;
}
