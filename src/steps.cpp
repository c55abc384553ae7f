// The store of steps: the past of a run started by dde(), one back end of
// the past (past.cpp). One entry per accepted step holds the step's
// continuous extension, all variables of the step side by side, in a ring
// that grows as it fills.
#include "run.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The entries moved to new arrays of `capacity` entries in their logical
// order (the oldest at 0).
void relocate_logically(step_store *s, int capacity, size_t width) {
    double *t_start = (double *)malloc((size_t)capacity * sizeof(double));
    double *h = (double *)malloc((size_t)capacity * sizeof(double));
    double *t_stop = (double *)malloc((size_t)capacity * sizeof(double));
    double *coef = (double *)malloc((size_t)capacity * width * sizeof(double));
    if (t_start == nullptr || h == nullptr || t_stop == nullptr ||
        coef == nullptr) {
        free(t_start);
        free(h);
        free(t_stop);
        free(coef);
        raise_error("%s", contract::memory_grow);
    }
    for (int j = 0; j < s->count; j++) {
        int p = store_slot(s, j);
        t_start[j] = s->t_start[p];
        h[j] = s->h[p];
        t_stop[j] = s->t_stop[p];
        memcpy(coef + (size_t)j * width, s->coef + (size_t)p * width,
               width * sizeof(double));
    }
    free(s->t_start);
    free(s->h);
    free(s->t_stop);
    free(s->coef);
    s->t_start = t_start;
    s->h = h;
    s->t_stop = t_stop;
    s->coef = coef;
    s->oldest = 0;
    s->capacity = capacity;
}

void store_grow(step_store *s, int capacity) {
    const size_t n = (size_t)s->n, m = (size_t)s->m;
    double bytes = (double)capacity * ((double)m * (double)n + 3) * 8.0;
    // (the free memory is looked up only for stores large enough to
    // matter: reading it costs about 15 us)
    double free_bytes = bytes > 64.0 * 1048576 ? memory_available() : 0;
    if (bytes > (double)SIZE_MAX / 2 ||
        (free_bytes > 0 &&
         bytes - (double)s->capacity * ((double)m * (double)n + 3) * 8.0 >
             free_bytes)) {
        char needed[64], avail[64];
        snprintf(needed, sizeof needed, "%.3g", bytes);
        snprintf(avail, sizeof avail, "%.3g", free_bytes);
        raise_error("the history of this run needs %s bytes for %d steps of %d "
                    "variables, more than the %s bytes of memory available; "
                    "give a smaller hbsize",
                    needed, capacity, s->n, avail);
    }
    // The arrays grow in place where they can (realloc: a large block's
    // pages are moved, not copied, and not touched again). Entries that
    // had wrapped round to the front of the ring (those before `oldest`)
    // then move to just after the old end, so that the logical order
    // stays that of the ring from `oldest` on.
    const size_t width = m * n > 0 ? m * n : 1;
    const int old_capacity = s->capacity;
    const int wrapped = s->count > 0 && s->oldest + s->count > old_capacity
                            ? s->oldest + s->count - old_capacity
                            : 0;
    if (wrapped > capacity - old_capacity) {
        // (not enough room after the old end: never so while the ring
        // doubles, but it may not double when near its limit)
        relocate_logically(s, capacity, width);
        return;
    }
    double *arrays[3] = {s->t_start, s->h, s->t_stop};
    for (int a = 0; a < 3; a++) {
        double *grown =
            (double *)realloc(arrays[a], (size_t)capacity * sizeof(double));
        if (grown == nullptr) raise_error("%s", contract::memory_grow);
        arrays[a] = grown;
        // (kept at once: the block before is gone)
        if (a == 0) s->t_start = grown;
        else if (a == 1) s->h = grown;
        else s->t_stop = grown;
    }
    double *coef =
        (double *)realloc(s->coef, (size_t)capacity * width * sizeof(double));
    if (coef == nullptr) raise_error("%s", contract::memory_grow);
    s->coef = coef;
    for (int j = 0; j < wrapped; j++) {
        const int to = old_capacity + j;
        s->t_start[to] = s->t_start[j];
        s->h[to] = s->h[j];
        s->t_stop[to] = s->t_stop[j];
        memcpy(s->coef + (size_t)to * width, s->coef + (size_t)j * width,
               width * sizeof(double));
    }
    s->capacity = capacity;
}

// The slot for a new entry: the next free one while the ring fills (grown
// as needed), else the oldest, which is dropped.
int take_slot(step_store *s) {
    if (s->count < s->limit) {
        if (s->count == s->capacity) {
            int cap = s->capacity > 0 ? 2 * s->capacity : 16;
            if (cap > s->limit) cap = s->limit;
            store_grow(s, cap);
        }
        return store_slot(s, s->count++);
    }
    int p = s->oldest;
    s->total_span -= s->t_stop[p] - s->t_start[p];
    s->oldest = p + 1 == s->capacity ? 0 : p + 1;
    return p;
}

// The newest entry, if it is a point at time t: the next entry replaces it.
bool newest_is_point_at(const step_store *s, double t) {
    if (s->count == 0) return false;
    int p = store_slot(s, s->count - 1);
    return s->h[p] == 0 && s->t_start[p] == t;
}

}  // namespace

void store_release(step_store *s) {
    free(s->t_start);
    free(s->h);
    free(s->t_stop);
    free(s->coef);
    *s = step_store{};
}

void store_reset(step_store *s, int m, int n, int limit) {
    store_release(s);
    s->m = m;
    s->n = n;
    s->limit = limit;
}

void store_copy(step_store *to, const step_store *from) {
    store_reset(to, from->m, from->n, from->limit);
    if (from->capacity > 0) {
        const int capacity = from->capacity;
        const size_t width = (size_t)from->m * from->n > 0
                                 ? (size_t)from->m * from->n
                                 : 1;
        to->t_start = (double *)malloc((size_t)capacity * sizeof(double));
        to->h = (double *)malloc((size_t)capacity * sizeof(double));
        to->t_stop = (double *)malloc((size_t)capacity * sizeof(double));
        to->coef = (double *)malloc((size_t)capacity * width * sizeof(double));
        if (to->t_start == nullptr || to->h == nullptr ||
            to->t_stop == nullptr || to->coef == nullptr) {
            store_release(to);
            raise_error("%s", contract::memory);
        }
        // The entries in their logical order, the oldest at 0.
        for (int j = 0; j < from->count; j++) {
            int p = store_slot(from, j);
            to->t_start[j] = from->t_start[p];
            to->h[j] = from->h[p];
            to->t_stop[j] = from->t_stop[p];
            memcpy(to->coef + (size_t)j * width,
                   from->coef + (size_t)p * width, width * sizeof(double));
        }
        to->capacity = capacity;
        to->count = from->count;
        to->oldest = 0;
    }
    to->hint = from->hint;
    memcpy(to->cursor, from->cursor, sizeof to->cursor);
    to->total_span = from->total_span;
    to->released = from->released;
}

void store_release_before(step_store *s, double t) {
    int dropped = 0;
    while (s->count > 1 && s->t_stop[s->oldest] < t &&
           s->t_start[store_slot(s, 1)] <= t) {
        int p = s->oldest;
        s->total_span -= s->t_stop[p] - s->t_start[p];
        s->oldest = p + 1 == s->capacity ? 0 : p + 1;
        s->count--;
        dropped++;
    }
    if (dropped > 0) {
        s->hint = s->hint > dropped ? s->hint - dropped : 0;
        for (int &c : s->cursor) c = c > dropped ? c - dropped : 0;
        s->released = true;
    }
}

int store_slot(const step_store *s, int j) {
    int p = s->oldest + j;
    return p >= s->capacity ? p - s->capacity : p;
}

void store_append(step_store *s, double t_start, double h, double t_stop,
                  const double *coef, int m) {
    if (s->limit <= 0) return;
    int p = newest_is_point_at(s, t_start) ? store_slot(s, s->count - 1)
                                           : take_slot(s);
    const size_t width = (size_t)s->m * s->n;
    double *dest = s->coef + (size_t)p * width;
    if (m == s->m) {
        memcpy(dest, coef, width * sizeof(double));
    } else {
        // A narrower extension in a wider store: the nested form with the
        // further vectors zero is the same polynomial.
        for (int i = 0; i < s->n; i++) {
            memcpy(dest + (size_t)i * s->m, coef + (size_t)i * m,
                   (size_t)m * sizeof(double));
            for (int j = m; j < s->m; j++) dest[(size_t)i * s->m + j] = 0;
        }
    }
    s->t_start[p] = t_start;
    s->h[p] = h;
    s->t_stop[p] = t_stop;
    s->total_span += t_stop - t_start;
}

void store_append_point(step_store *s, double t, const double *y,
                        const double *g) {
    if (s->limit <= 0) return;
    int p = newest_is_point_at(s, t) ? store_slot(s, s->count - 1)
                                     : take_slot(s);
    double *dest = s->coef + (size_t)p * s->m * s->n;
    for (int i = 0; i < s->n; i++) {
        double *r = dest + (size_t)i * s->m;
        r[0] = y[i];
        r[1] = g[i];
        for (int j = 2; j < s->m; j++) r[j] = 0;
    }
    s->t_start[p] = t;
    s->h[p] = 0;
    s->t_stop[p] = t;
}

void store_widen(step_store *s, int m) {
    if (m <= s->m) return;
    const int old_m = s->m, n = s->n;
    double *wider = (double *)malloc((size_t)(s->capacity > 0 ? s->capacity : 1) *
                                     m * (n > 0 ? n : 1) * sizeof(double));
    if (wider == nullptr) raise_error("%s", contract::memory);
    for (int p = 0; p < s->capacity; p++)
        for (int i = 0; i < n; i++) {
            const double *from = s->coef + ((size_t)p * n + i) * old_m;
            double *to = wider + ((size_t)p * n + i) * m;
            memcpy(to, from, (size_t)old_m * sizeof(double));
            for (int j = old_m; j < m; j++) to[j] = 0;
        }
    free(s->coef);
    s->coef = wider;
    s->m = m;
}

namespace {

// The last logical entry starting at or before t (-1: none), searched from
// logical entry *from: it, or the next, holds t while the lag moves on
// with the run; further off the search gallops (1, 2, 4, ... entries) to
// bracket t, then halves the bracket. The answer is the same from every
// start; only its cost depends on it (O(log d) for an entry d away).
int find_logical(const step_store *s, double t, int *from) {
    const int count = s->count;
    if (count <= 0) return -1;
    const double *start = s->t_start;
    const int oldest = s->oldest, capacity = s->capacity;
    auto at = [&](int j) {
        const int p = oldest + j;
        return start[p >= capacity ? p - capacity : p];
    };
    int j = *from;
    if (j < 0 || j >= count) j = 0;
    int lo, hi;  // at(lo) <= t < at(hi), with hi == count as +infinity
    if (at(j) <= t) {
        if (j + 1 == count || at(j + 1) > t) {
            *from = j;
            return j;
        }
        lo = j + 1;
        int step = 1;
        hi = lo + step;
        while (hi < count && at(hi) <= t) {
            lo = hi;
            step *= 2;
            hi = lo + step;
        }
        if (hi > count) hi = count;
    } else {
        hi = j;
        int step = 1;
        lo = hi - step;
        while (lo >= 0 && at(lo) > t) {
            hi = lo;
            step *= 2;
            lo = hi - step;
        }
        if (lo < 0) {
            if (at(0) > t) return -1;
            lo = 0;
        }
    }
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (at(mid) <= t) lo = mid;
        else hi = mid;
    }
    *from = lo;
    return lo;
}

}  // namespace

// The physical slot of the entry that holds t: the last entry starting at
// or before t (so at a time shared by two entries, the later one: the
// state after a switch or an event). -1 when t is before the oldest entry.
int store_find(step_store *s, double t) {
    const int j = find_logical(s, t, &s->hint);
    return j < 0 ? -1 : store_slot(s, j);
}

int store_find_from(step_store *s, double t, int k) {
    int *cursor = &s->cursor[k < store_cursors ? k : store_cursors - 1];
    const int j = find_logical(s, t, cursor);
    return j < 0 ? -1 : store_slot(s, j);
}

// Variable i (the value, or the derivative in t) of the entry at physical
// slot p at time t; extrapolates along the entry's polynomial (or tangent,
// for a point) beyond its end.
double store_answer(const step_store *s, int p, int i, double t,
                    bool gradient) {
    const double *coef = s->coef + (size_t)p * s->m * s->n;
    double h = s->h[p];
    if (h == 0) {
        const double *r = coef + (size_t)i * s->m;
        return gradient ? r[1] : r[0] + (t - s->t_start[p]) * r[1];
    }
    const double theta = (t - s->t_start[p]) / h;
    if (!gradient) return dense_value_only(coef, s->m, i, theta);
    double slope;
    dense_value(coef, s->m, i, theta, h, &slope);
    return slope;
}

namespace {
// dense_value() with the number of vectors known at compile time: the same
// operations in the same order, unrolled.
template <int M>
inline double dense_value_slope_of(const double *coef, int i, double theta,
                                   double h, double *slope) {
    const double *r = coef + (size_t)i * M;
    double value = r[M - 1], dvalue = 0;
    for (int j = M - 2; j >= 0; j--) {
        const bool even = (j & 1) == 0;
        const double f = even ? theta : 1 - theta;
        dvalue = f * dvalue + (even ? value : -value);
        value = r[j] + f * value;
    }
    *slope = dvalue / h;
    return value;
}

inline double dense_value_slope(const double *coef, int m, int i,
                                double theta, double h, double *slope) {
    switch (m) {
    case 4: return dense_value_slope_of<4>(coef, i, theta, h, slope);
    case 5: return dense_value_slope_of<5>(coef, i, theta, h, slope);
    case 8: return dense_value_slope_of<8>(coef, i, theta, h, slope);
    default: return dense_value(coef, m, i, theta, h, slope);
    }
}
}  // namespace

void store_values_slopes(const step_store *s, int p, double t,
                         const int *which, int count, int slopes, double *out,
                         double *slope_out) {
    const double h = s->h[p];
    if (h == 0 || which == nullptr) {
        store_values(s, p, t, false, which, count, out);
        store_values(s, p, t, true, which, slopes, slope_out);
        return;
    }
    const double *coef = s->coef + (size_t)p * s->m * s->n;
    const double theta = (t - s->t_start[p]) / h;
    for (int q = 0; q < count; q++)
        out[q] = q < slopes
                     ? dense_value_slope(coef, s->m, which[q], theta, h,
                                         &slope_out[q])
                     : dense_value_only(coef, s->m, which[q], theta);
}

// store_answer for the chosen variables (all when `which` is null), with
// the interpolant's value evaluated in one pass over the entry.
void store_values(const step_store *s, int p, double t, bool gradient,
                  const int *which, int count, double *out) {
    const double h = s->h[p];
    if (gradient || h == 0 || which != nullptr) {
        for (int q = 0; q < count; q++)
            out[q] = store_answer(s, p, which == nullptr ? q : which[q], t,
                                  gradient);
        return;
    }
    const double *coef = s->coef + (size_t)p * s->m * s->n;
    dense_values(coef, s->m, s->n, (t - s->t_start[p]) / h, out);
}
