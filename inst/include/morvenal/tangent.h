/* morvenal/tangent.h: forward sensitivities of a compiled model.
 *
 * dde(..., sensitivity = ) runs a compiled model's bodies over dual numbers:
 * morvenal_ad::dual<N> carries a value and its derivatives with respect to
 * N parameters, and every operation on it applies the chain rule. The
 * bodies are compiled a second time with `double` standing for that type
 * (R/sensitivity-model.R writes the source), and the functions here wrap
 * them into a model of the augmented state: y followed by the N columns of
 * S = dy/dp, variable i of column j at n (j + 1) + i. Lagged values carry
 * the lagged sensitivities, and a lagged time that depends on a parameter
 * (t - tau) adds y'(t - tau) times its derivative, which is the term of
 * the variational equation in the derivative of the lag. The map at a
 * switch adds the jump that comes from the switch time moving with the
 * parameters.
 *
 * Nothing here raises an R error or throws out of a model function:
 * failures go to the context as the accessors of model.h report them.
 */
#ifndef MORVENAL_TANGENT_H
#define MORVENAL_TANGENT_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <type_traits>
#include <vector>

#include <morvenal/model.h>

/* GCC's vectoriser of straight-line code (on at -O2 since GCC 12) packs a
 * number and its derivative into one register, and gathers them there
 * through memory from the two registers a dual<1> arrives in: a store of
 * two halves read back whole, which the processor cannot forward, on every
 * argument and result. With one or two derivatives that made an evaluation
 * twice as long, and it is left off (the operations stay on the scalars);
 * with more, the packed loops over the derivatives gain more than that
 * loses. (MORVENAL_TANGENTS, the number of derivatives, is defined before
 * this header; the setting holds to the end of the source, whose model
 * bodies follow.) */
#if defined(__GNUC__) && !defined(__clang__) && defined(MORVENAL_TANGENTS)
#if MORVENAL_TANGENTS <= 2
#pragma GCC optimize("no-tree-slp-vectorize")
#endif
#endif

/* Everything here is the library's own: hidden, so that its calls of the
 * accessors are direct calls rather than through the library's table of
 * symbols another library could take over. */
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif

namespace morvenal_ad {

using std::abs;
using std::acos;
using std::acosh;
using std::asin;
using std::asinh;
using std::atan;
using std::atan2;
using std::atanh;
using std::cbrt;
using std::ceil;
using std::copysign;
using std::cos;
using std::cosh;
using std::erf;
using std::erfc;
using std::exp;
using std::exp2;
using std::expm1;
using std::fabs;
using std::floor;
using std::fmax;
using std::fmin;
using std::fmod;
using std::hypot;
using std::isfinite;
using std::isinf;
using std::isnan;
using std::log;
using std::log10;
using std::log1p;
using std::log2;
using std::max;
using std::min;
using std::pow;
using std::round;
using std::sin;
using std::sinh;
using std::sqrt;
using std::tan;
using std::tanh;
using std::trunc;

/* A value v and its derivatives d[0..N-1]. Made from any number (with
 * zero derivatives); turned into a plain number only by an explicit cast,
 * so that no derivative is dropped unseen. */
template <int N> struct dual {
    double v;
    double d[N];

    dual() : v(0) {
        for (int j = 0; j < N; j++) d[j] = 0;
    }
    template <typename T,
              typename = typename std::enable_if<std::is_arithmetic<T>::value>::type>
    dual(T x) : v(static_cast<double>(x)) {
        for (int j = 0; j < N; j++) d[j] = 0;
    }
    template <typename T,
              typename = typename std::enable_if<std::is_arithmetic<T>::value>::type>
    explicit operator T() const {
        return static_cast<T>(v);
    }
    bool moves() const {
        for (int j = 0; j < N; j++)
            if (d[j] != 0) return true;
        return false;
    }

    dual &operator+=(const dual &o) {
        v += o.v;
        for (int j = 0; j < N; j++) d[j] += o.d[j];
        return *this;
    }
    dual &operator-=(const dual &o) {
        v -= o.v;
        for (int j = 0; j < N; j++) d[j] -= o.d[j];
        return *this;
    }
    dual &operator*=(const dual &o) {
        for (int j = 0; j < N; j++) d[j] = d[j] * o.v + v * o.d[j];
        v *= o.v;
        return *this;
    }
    dual &operator/=(const dual &o) {
        // (the value as a plain division; the derivatives through the
        // reciprocal, which does not wait for the value's division)
        const double q = v / o.v;
        const double r = 1 / o.v;
        for (int j = 0; j < N; j++) d[j] = (d[j] - q * o.d[j]) * r;
        v = q;
        return *this;
    }
    dual &operator+=(double x) { v += x; return *this; }
    dual &operator-=(double x) { v -= x; return *this; }
    dual &operator*=(double x) {
        v *= x;
        for (int j = 0; j < N; j++) d[j] *= x;
        return *this;
    }
    dual &operator/=(double x) {
        v /= x;
        for (int j = 0; j < N; j++) d[j] /= x;
        return *this;
    }
    dual &operator++() { v += 1; return *this; }
    dual &operator--() { v -= 1; return *this; }
    dual operator++(int) { dual old = *this; v += 1; return old; }
    dual operator--(int) { dual old = *this; v -= 1; return old; }
};

/* f(a) with f'(a) = slope. */
template <int N> inline dual<N> chain(const dual<N> &a, double value, double slope) {
    dual<N> r;
    r.v = value;
    for (int j = 0; j < N; j++) r.d[j] = slope * a.d[j];
    return r;
}

template <int N> inline dual<N> operator+(const dual<N> &a) { return a; }
template <int N> inline dual<N> operator-(const dual<N> &a) {
    dual<N> r;
    r.v = -a.v;
    for (int j = 0; j < N; j++) r.d[j] = -a.d[j];
    return r;
}

#define MORVENAL_AD_BINARY(op, assign)                                          \
    template <int N> inline dual<N> operator op(dual<N> a, const dual<N> &b) { \
        return a assign b;                                                     \
    }                                                                          \
    template <int N> inline dual<N> operator op(dual<N> a, double b) {         \
        return a assign b;                                                     \
    }                                                                          \
    template <int N> inline dual<N> operator op(double a, const dual<N> &b) {  \
        return dual<N>(a) assign b;                                            \
    }
MORVENAL_AD_BINARY(+, +=)
MORVENAL_AD_BINARY(-, -=)
MORVENAL_AD_BINARY(*, *=)
MORVENAL_AD_BINARY(/, /=)
#undef MORVENAL_AD_BINARY

#define MORVENAL_AD_COMPARE(op)                                                \
    template <int N> inline bool operator op(const dual<N> &a, const dual<N> &b) { \
        return a.v op b.v;                                                     \
    }                                                                          \
    template <int N> inline bool operator op(const dual<N> &a, double b) {     \
        return a.v op b;                                                       \
    }                                                                          \
    template <int N> inline bool operator op(double a, const dual<N> &b) {     \
        return a op b.v;                                                       \
    }
MORVENAL_AD_COMPARE(<)
MORVENAL_AD_COMPARE(<=)
MORVENAL_AD_COMPARE(>)
MORVENAL_AD_COMPARE(>=)
MORVENAL_AD_COMPARE(==)
MORVENAL_AD_COMPARE(!=)
#undef MORVENAL_AD_COMPARE

/* --- functions ----------------------------------------------------------- */

template <int N> inline dual<N> exp(const dual<N> &a) {
    const double e = std::exp(a.v);
    return chain(a, e, e);
}
template <int N> inline dual<N> exp2(const dual<N> &a) {
    const double e = std::exp2(a.v);
    return chain(a, e, e * 0.69314718055994530942);
}
template <int N> inline dual<N> expm1(const dual<N> &a) {
    return chain(a, std::expm1(a.v), std::exp(a.v));
}
template <int N> inline dual<N> log(const dual<N> &a) {
    return chain(a, std::log(a.v), 1 / a.v);
}
template <int N> inline dual<N> log10(const dual<N> &a) {
    return chain(a, std::log10(a.v), 1 / (a.v * 2.30258509299404568402));
}
template <int N> inline dual<N> log2(const dual<N> &a) {
    return chain(a, std::log2(a.v), 1 / (a.v * 0.69314718055994530942));
}
template <int N> inline dual<N> log1p(const dual<N> &a) {
    return chain(a, std::log1p(a.v), 1 / (1 + a.v));
}
template <int N> inline dual<N> sqrt(const dual<N> &a) {
    const double s = std::sqrt(a.v);
    return chain(a, s, 0.5 / s);
}
template <int N> inline dual<N> cbrt(const dual<N> &a) {
    const double c = std::cbrt(a.v);
    return chain(a, c, 1 / (3 * c * c));
}
template <int N> inline dual<N> sin(const dual<N> &a) {
    return chain(a, std::sin(a.v), std::cos(a.v));
}
template <int N> inline dual<N> cos(const dual<N> &a) {
    return chain(a, std::cos(a.v), -std::sin(a.v));
}
template <int N> inline dual<N> tan(const dual<N> &a) {
    const double t = std::tan(a.v);
    return chain(a, t, 1 + t * t);
}
template <int N> inline dual<N> asin(const dual<N> &a) {
    return chain(a, std::asin(a.v), 1 / std::sqrt(1 - a.v * a.v));
}
template <int N> inline dual<N> acos(const dual<N> &a) {
    return chain(a, std::acos(a.v), -1 / std::sqrt(1 - a.v * a.v));
}
template <int N> inline dual<N> atan(const dual<N> &a) {
    return chain(a, std::atan(a.v), 1 / (1 + a.v * a.v));
}
template <int N> inline dual<N> sinh(const dual<N> &a) {
    return chain(a, std::sinh(a.v), std::cosh(a.v));
}
template <int N> inline dual<N> cosh(const dual<N> &a) {
    return chain(a, std::cosh(a.v), std::sinh(a.v));
}
template <int N> inline dual<N> tanh(const dual<N> &a) {
    const double t = std::tanh(a.v);
    return chain(a, t, 1 - t * t);
}
template <int N> inline dual<N> asinh(const dual<N> &a) {
    return chain(a, std::asinh(a.v), 1 / std::sqrt(a.v * a.v + 1));
}
template <int N> inline dual<N> acosh(const dual<N> &a) {
    return chain(a, std::acosh(a.v), 1 / std::sqrt(a.v * a.v - 1));
}
template <int N> inline dual<N> atanh(const dual<N> &a) {
    return chain(a, std::atanh(a.v), 1 / (1 - a.v * a.v));
}
template <int N> inline dual<N> erf(const dual<N> &a) {
    return chain(a, std::erf(a.v),
                 1.12837916709551257390 * std::exp(-a.v * a.v));
}
template <int N> inline dual<N> erfc(const dual<N> &a) {
    return chain(a, std::erfc(a.v),
                 -1.12837916709551257390 * std::exp(-a.v * a.v));
}
template <int N> inline dual<N> fabs(const dual<N> &a) {
    return a.v < 0 ? -a : a;
}
template <int N> inline dual<N> abs(const dual<N> &a) { return fabs(a); }
// Piecewise constant: no derivative.
template <int N> inline dual<N> floor(const dual<N> &a) { return dual<N>(std::floor(a.v)); }
template <int N> inline dual<N> ceil(const dual<N> &a) { return dual<N>(std::ceil(a.v)); }
template <int N> inline dual<N> round(const dual<N> &a) { return dual<N>(std::round(a.v)); }
template <int N> inline dual<N> trunc(const dual<N> &a) { return dual<N>(std::trunc(a.v)); }
template <int N> inline dual<N> fmod(const dual<N> &a, double b) {
    dual<N> r = a;
    r.v = std::fmod(a.v, b);
    return r;
}
template <int N> inline dual<N> fmod(const dual<N> &a, const dual<N> &b) {
    // a - k b with k = trunc(a / b) held fixed
    const double k = std::trunc(a.v / b.v);
    dual<N> r = a - k * b;
    r.v = std::fmod(a.v, b.v);
    return r;
}
template <int N> inline dual<N> copysign(const dual<N> &a, double b) {
    return (a.v < 0) == std::signbit(b) ? a : -a;
}
template <int N> inline dual<N> copysign(const dual<N> &a, const dual<N> &b) {
    return copysign(a, b.v);
}

template <int N> inline dual<N> pow(const dual<N> &a, double b) {
    if (b == 0) return dual<N>(1.0);
    const double p = std::pow(a.v, b);
    // (b a^(b-1) as b p / a where that is exact enough: one pow, not two)
    const double slope = b == 1 ? 1.0
                         : a.v != 0 && std::isfinite(p) && p != 0 ? b * p / a.v
                                                                  : b * std::pow(a.v, b - 1);
    return chain(a, p, slope);
}
template <int N> inline dual<N> pow(const dual<N> &a, const dual<N> &b) {
    if (!b.moves()) return pow(a, b.v);
    const double p = std::pow(a.v, b.v);
    const double da = b.v == 0 ? 0
                      : a.v != 0 && std::isfinite(p) && p != 0 ? b.v * p / a.v
                                                               : b.v * std::pow(a.v, b.v - 1);
    const double db = p * std::log(a.v);
    dual<N> r;
    r.v = p;
    for (int j = 0; j < N; j++) r.d[j] = da * a.d[j] + db * b.d[j];
    return r;
}
template <int N> inline dual<N> pow(double a, const dual<N> &b) {
    const double p = std::pow(a, b.v);
    return chain(b, p, p * std::log(a));
}
template <int N> inline dual<N> atan2(const dual<N> &a, const dual<N> &b) {
    const double r2 = a.v * a.v + b.v * b.v;
    dual<N> r;
    r.v = std::atan2(a.v, b.v);
    for (int j = 0; j < N; j++) r.d[j] = (b.v * a.d[j] - a.v * b.d[j]) / r2;
    return r;
}
template <int N> inline dual<N> atan2(const dual<N> &a, double b) {
    return atan2(a, dual<N>(b));
}
template <int N> inline dual<N> atan2(double a, const dual<N> &b) {
    return atan2(dual<N>(a), b);
}
template <int N> inline dual<N> hypot(const dual<N> &a, const dual<N> &b) {
    return sqrt(a * a + b * b);
}
template <int N> inline dual<N> hypot(const dual<N> &a, double b) {
    return sqrt(a * a + b * b);
}
template <int N> inline dual<N> hypot(double a, const dual<N> &b) {
    return sqrt(a * a + b * b);
}

#define MORVENAL_AD_CHOICE(name, pick)                                         \
    template <int N> inline dual<N> name(const dual<N> &a, const dual<N> &b) { \
        return pick ? a : b;                                                   \
    }                                                                          \
    template <int N> inline dual<N> name(const dual<N> &a, double b) {         \
        return name(a, dual<N>(b));                                            \
    }                                                                          \
    template <int N> inline dual<N> name(double a, const dual<N> &b) {         \
        return name(dual<N>(a), b);                                            \
    }
MORVENAL_AD_CHOICE(fmax, (a.v >= b.v || std::isnan(b.v)))
MORVENAL_AD_CHOICE(fmin, (a.v <= b.v || std::isnan(b.v)))
MORVENAL_AD_CHOICE(max, !(a.v < b.v))
MORVENAL_AD_CHOICE(min, !(b.v < a.v))
#undef MORVENAL_AD_CHOICE

template <int N> inline bool isnan(const dual<N> &a) { return std::isnan(a.v); }
template <int N> inline bool isfinite(const dual<N> &a) { return std::isfinite(a.v); }
template <int N> inline bool isinf(const dual<N> &a) { return std::isinf(a.v); }

/* --- the accessors of the bodies ------------------------------------------ */

enum lag_mode {
    LAG_VALUE = 0,  // values only
    LAG_SENS = 1,   // derivatives with respect to the parameters
    LAG_ALONG = 2   // derivative 0 along the trajectory (time and state)
};

/* What the accessors of one call need: the context of the augmented
 * model, the number of variables of the model's own state and the mode. */
struct jump_view;
struct lag_state {
    morvenal_context *ctx;
    int n;
    int mode;
    jump_view *jump;  // while the jump at a breakpoint is computed, or null
};

/* The scratch of one thread's calls, for what does not fit on the stack.
 * (A thread_local: every use looks it up through the thread's table, which
 * a call of a small model does not need to pay for.) */
template <int N> struct scratch {
    std::vector<dual<N>> d;
    std::vector<double> values, plain;
    std::vector<int> which;
};
template <int N> inline scratch<N> &thread_scratch() {
    thread_local scratch<N> s;
    return s;
}

/* Whether the solver's context answers values and derivatives in one
 * lookup (ctx->past_slopes, version 3 of the interface). */
inline bool has_past_slopes(const morvenal_context *ctx) {
    return ctx->abi >= 3 && ctx->past_slopes != NULL;
}

/* While the jump at a breakpoint is computed (eval_jump), the requests of
 * one evaluation are numbered in the order the body makes them. Recording:
 * the lagged time of each is kept, its value and its N derivatives. With
 * sides: request k, where at[k] is a jump (not NaN), is answered from side
 * side[k] of it (-1 the left, 1 the right; 0: at its own time). */
struct jump_view {
    bool recording;
    int count;
    std::vector<double> *times;  // N + 1 numbers per request
    const double *at;
    const int *side;
    int known;  // requests that at and side cover
};

/* The value of one side of a jump at d: the past at d -/+ e and d -/+ 2 e
 * carried linearly to d (an error of the order of e^2 times the second
 * derivative). */
inline void side_values(morvenal_context *ctx, double d, int side,
                        const int *which, int count, int gradient,
                        double *out, double *scratch) {
    const double e = 1e-6 * std::max(1.0, std::fabs(d));
    ctx->past(ctx, d + side * e, which, count, gradient, out);
    ctx->past(ctx, d + 2 * side * e, which, count, gradient, scratch);
    for (int k = 0; k < count; k++) out[k] = 2 * out[k] - scratch[k];
}

/* The request about to be answered: recorded, or its side; -1 unless it is
 * to be answered from a side of a jump, whose time is then in *d. */
template <int N>
inline int jump_request(lag_state *l, const dual<N> &s, double *d) {
    jump_view *j = l->jump;
    if (j == NULL) return 0;
    const int k = j->count++;
    if (j->recording) {
        try {
            j->times->push_back(s.v);
            for (int q = 0; q < N; q++) j->times->push_back(s.d[q]);
        } catch (...) {
            l->ctx->fail(l->ctx, MORVENAL_ERROR_MODEL,
                         "no memory for the sensitivities' jump");
        }
        return 0;
    }
    if (k >= j->known || j->side[k] == 0 || std::isnan(j->at[k])) return 0;
    *d = j->at[k];
    return j->side[k];
}

inline void fail_index(morvenal_context *ctx, int i, int n) {
    if (ctx->status != MORVENAL_OK) return;
    char text[MORVENAL_MESSAGE_SIZE];
    snprintf(text, sizeof text,
             "variable %d is out of range: the state has %d variable%s, 0 to "
             "%d (counted from 0)",
             i, n, n == 1 ? "" : "s", n - 1);
    ctx->fail(ctx, MORVENAL_ERROR_INDEX, text);
}

inline void fail_moving_gradient(morvenal_context *ctx) {
    ctx->fail(ctx, MORVENAL_ERROR_MODEL,
              "pastgradient() at a time that moves with a parameter (or, in "
              "a switch or map, with time) needs the second derivative of "
              "the solution, which sensitivities do not provide");
}

template <int N> class past {
  public:
    past(lag_state *lags, int gradient) : l_(lags), gradient_(gradient) {}

    /* Variable i (0-based) at time s. */
    dual<N> operator()(const dual<N> &s, int i) const {
        dual<N> r;
        morvenal_context *ctx = l_->ctx;
        const int n = l_->n;
        if (i < 0 || i >= n) {
            fail_index(ctx, i, n);
            r.v = NAN;
            return r;
        }
        double d;
        if (const int side = jump_request(l_, s, &d)) {
            double a, b;
            side_values(ctx, d, side, &i, 1, gradient_, &a, &b);
            r.v = a;
            return r;
        }
        const bool slopes = !gradient_ && has_past_slopes(ctx);
        if (l_->mode != LAG_SENS) {
            const bool moving = l_->mode == LAG_ALONG && s.d[0] != 0;
            if (moving && slopes) {
                double b[2];
                ctx->past_slopes(ctx, s.v, &i, 1, 1, b);
                r.v = b[0];
                r.d[0] = b[1] * s.d[0];
                return r;
            }
            r.v = gradient_ ? ctx->pastgradient(ctx, s.v, i)
                            : ctx->pastvalue(ctx, s.v, i);
            if (moving) {
                if (gradient_) fail_moving_gradient(ctx);
                else r.d[0] = ctx->pastgradient(ctx, s.v, i) * s.d[0];
            }
            return r;
        }
        // y and the N columns of S at the lagged time; where that time
        // moves with the parameters (t - tau), y' there too, in the same
        // lookup: dy(T)/dp = S(T) + y'(T) dT/dp.
        int w[N + 1];
        double b[N + 2];
        for (int j = 0; j <= N; j++) w[j] = n * j + i;
        const bool moving = s.moves();
        if (moving && slopes) {
            ctx->past_slopes(ctx, s.v, w, N + 1, 1, b);
            r.v = b[0];
            for (int j = 0; j < N; j++) r.d[j] = b[j + 1] + b[N + 1] * s.d[j];
            return r;
        }
        ctx->past(ctx, s.v, w, N + 1, gradient_, b);
        r.v = b[0];
        for (int j = 0; j < N; j++) r.d[j] = b[j + 1];
        if (moving) {
            if (gradient_) {
                fail_moving_gradient(ctx);
            } else {
                const double g = ctx->pastgradient(ctx, s.v, i);
                for (int j = 0; j < N; j++) r.d[j] += g * s.d[j];
            }
        }
        return r;
    }

    /* The variables which[0..count-1] (every one, n of them, when which is
     * null) at time s into out. */
    void operator()(const dual<N> &s, const int *which, int count,
                    dual<N> *out) const {
        morvenal_context *ctx = l_->ctx;
        const int n = l_->n;
        if (which == NULL) count = n;
        if (count < 0) {
            ctx->fail(ctx, MORVENAL_ERROR_INDEX,
                      "a negative number of variables was asked for");
            return;
        }
        for (int k = 0; k < count; k++) {
            const int i = which == NULL ? k : which[k];
            if (i < 0 || i >= n) {
                fail_index(ctx, i, n);
                for (int q = 0; q < count; q++) out[q] = dual<N>(NAN);
                return;
            }
        }
        double d;
        const int side = jump_request(l_, s, &d);
        const int per = l_->mode == LAG_SENS && side == 0 ? N + 1 : 1;
        const bool moving = side == 0 && (l_->mode == LAG_SENS
                                              ? s.moves()
                                              : l_->mode == LAG_ALONG && s.d[0] != 0);
        // (with the slopes of a moving time in the same lookup, after the
        // values; a side of a jump takes 2 count)
        const bool slopes = moving && !gradient_ && has_past_slopes(ctx);
        const size_t looked = (size_t)count * per;
        const size_t room = std::max(looked + (slopes ? count : 0),
                                     (size_t)2 * count);
        // The indices and numbers of a lookup: on the stack for a few
        // variables, else in the thread's scratch.
        enum { few = 64 };
        int w_few[few];
        double b_few[2 * few];
        int *w = w_few;
        double *b = b_few;
        if (looked > few || room > 2 * few) {
            scratch<N> &big = thread_scratch<N>();
            try {
                if (big.which.size() < looked) big.which.resize(looked);
                if (big.values.size() < room) big.values.resize(room);
            } catch (...) {
                ctx->fail(ctx, MORVENAL_ERROR_MODEL, "no memory for a lagged state");
                for (int q = 0; q < count; q++) out[q] = dual<N>(NAN);
                return;
            }
            w = big.which.data();
            b = big.values.data();
        }
        for (int k = 0; k < count; k++) {
            const int i = which == NULL ? k : which[k];
            for (int j = 0; j < per; j++) w[(size_t)j * count + k] = n * j + i;
        }
        if (side != 0) {
            side_values(ctx, d, side, w, count, gradient_, b, b + count);
            for (int k = 0; k < count; k++) out[k] = dual<N>(b[k]);
            return;
        }
        if (slopes)
            ctx->past_slopes(ctx, s.v, w, (int)looked, count, b);
        else
            ctx->past(ctx, s.v, w, (int)looked, gradient_, b);
        for (int k = 0; k < count; k++) {
            out[k] = dual<N>(b[k]);
            if (per > 1)
                for (int j = 0; j < N; j++)
                    out[k].d[j] = b[(size_t)(j + 1) * count + k];
        }
        if (!moving) return;
        if (gradient_) {
            fail_moving_gradient(ctx);
            return;
        }
        // the slopes: after the values, or from a lookup of their own into
        // the first `count` places
        const double *g = b + looked;
        if (!slopes) {
            ctx->past(ctx, s.v, w, count, 1, b);
            g = b;
        }
        for (int k = 0; k < count; k++) {
            if (l_->mode == LAG_SENS) {
                for (int j = 0; j < N; j++) out[k].d[j] += g[k] * s.d[j];
            } else {
                out[k].d[0] = g[k] * s.d[0];
            }
        }
    }
    /* The whole state (n values) at time s into out. */
    void operator()(const dual<N> &s, dual<N> *out) const {
        (*this)(s, NULL, l_->n, out);
    }

  private:
    lag_state *l_;
    int gradient_;
};

/* y, dydt, output, value and y_new in a body: as morvenal::model_array,
 * over dual numbers. */
template <typename T, bool Checked> class array {
  public:
    array(T *data, int size, morvenal_context *ctx, const char *name)
        : data_(data), size_(size), ctx_(ctx), name_(name) {}
    template <typename I> T &operator[](I i) const {
        static_assert(static_cast<I>(1) / static_cast<I>(2) == 0,
                      "index a model's array with an integer");
        if (!Checked) return data_[i];
        const long long k = static_cast<long long>(i);
        if (static_cast<unsigned long long>(k) <
            static_cast<unsigned long long>(size_))
            return data_[k];
        return out_of_range(k);
    }
    operator T *() const { return data_; }
    T *data() const { return data_; }
    int size() const { return size_; }

  private:
    T &out_of_range(long long k) const {
        if (ctx_->status == MORVENAL_OK) {
            char text[MORVENAL_MESSAGE_SIZE];
            if (size_ == 0)
                snprintf(text, sizeof text,
                         "%s[%lld] is out of range: %s has no elements", name_,
                         k, name_);
            else
                snprintf(text, sizeof text,
                         "%s[%lld] is out of range: %s has %d element%s, "
                         "%s[0] to %s[%d] (counted from 0)",
                         name_, k, name_, size_, size_ == 1 ? "" : "s", name_,
                         name_, size_ - 1);
            ctx_->fail(ctx_, MORVENAL_ERROR_INDEX, text);
        }
        sink_ = typename std::remove_const<T>::type(NAN);
        return sink_;
    }
    T *data_;
    int size_;
    morvenal_context *ctx_;
    const char *name_;
    mutable typename std::remove_const<T>::type sink_;
};

/* --- the model of the augmented state ------------------------------------- */

template <int N>
using model_body = int (*)(const dual<N> t, const dual<N> *y, dual<N> *dydt,
                           dual<N> *output, const dual<N> *parms,
                           morvenal_context *ctx, lag_state *lags);
template <int N>
using switch_body = int (*)(const dual<N> t, const dual<N> *y, dual<N> *value,
                            const dual<N> *parms, morvenal_context *ctx,
                            lag_state *lags);
template <int N>
using map_body = int (*)(const dual<N> t, const dual<N> *y, int n,
                         dual<N> *y_new, const dual<N> *parms,
                         morvenal_context *ctx, lag_state *lags);

/* The scratch of one thread's calls. */
/* Room for `count` dual numbers, all zero: on the stack for the few of a
 * small model, else in the thread's scratch (grown when it is too small,
 * and never shrunk). get() returns null when there is no memory. */
template <int N, int Small> class duals_room {
  public:
    dual<N> *get(size_t count) {
        dual<N> *d;
        if (count <= (size_t)Small) {
            d = reinterpret_cast<dual<N> *>(local_);
        } else {
            std::vector<dual<N>> &v = thread_scratch<N>().d;
            try {
                if (v.size() < count) v.resize(count);
            } catch (...) {
                return NULL;
            }
            d = v.data();
        }
        for (size_t k = 0; k < count; k++) new (d + k) dual<N>();
        return d;
    }

  private:
    alignas(dual<N>) unsigned char local_[Small * sizeof(dual<N>)];
};

/* The parameters, parms[0..p-1]; parms[p + j] is the index of the one that
 * column j differentiates (or -1: an initial value, or a parameter the
 * model does not read). */
template <int N>
inline void seed_parms(const double *parms, int p, dual<N> *out, bool seed) {
    for (int k = 0; k < p; k++) out[k] = dual<N>(parms[k]);
    if (!seed) return;
    for (int j = 0; j < N; j++) {
        const int k = (int)parms[p + j];
        if (k >= 0 && k < p) out[k].d[j] = 1;
    }
}

/* The state with its sensitivities as derivatives. */
template <int N> inline void seed_state(const double *Y, int n, dual<N> *y) {
    for (int i = 0; i < n; i++) {
        y[i] = dual<N>(Y[i]);
        for (int j = 0; j < N; j++) y[i].d[j] = Y[n * (j + 1) + i];
    }
}

template <int N> inline void fill_nan(dual<N> *x, int count) {
    for (int k = 0; k < count; k++) {
        x[k].v = NAN;
        for (int j = 0; j < N; j++) x[k].d[j] = NAN;
    }
}

inline int out_of_memory(morvenal_context *ctx) {
    ctx->fail(ctx, MORVENAL_ERROR_MODEL,
              "no memory for the sensitivities' evaluation");
    return ctx->status;
}

/* The derivative of y and of S. */
template <int N>
int eval_model(double t, const double *Y, double *dY, double *output,
               const double *parms, int p, morvenal_context *ctx,
               model_body<N> body) {
    const int n = ctx->n_state / (N + 1);
    const int m = ctx->n_output;
    duals_room<N, 48> room;
    dual<N> *y = room.get((size_t)(2 * n + m + p));
    if (y == NULL) return out_of_memory(ctx);
    dual<N> *dy = y + n, *out = dy + n, *pd = out + m;
    seed_state(Y, n, y);
    seed_parms(parms, p, pd, true);
    fill_nan(dy, n);
    fill_nan(out, m);
    lag_state lags = {ctx, n, LAG_SENS, NULL};
    const int status = body(dual<N>(t), y, dy, out, pd, ctx, &lags);
    for (int i = 0; i < n; i++) {
        dY[i] = dy[i].v;
        for (int j = 0; j < N; j++) dY[n * (j + 1) + i] = dy[i].d[j];
    }
    if (output != NULL)
        for (int k = 0; k < m; k++) output[k] = out[k].v;
    return status;
}

/* The switch values, of the state alone. */
template <int N>
int eval_switches(double t, const double *Y, double *value,
                  const double *parms, int p, morvenal_context *ctx,
                  switch_body<N> body) {
    const int n = ctx->n_state / (N + 1);
    const int k = ctx->n_switch;
    scratch<N> &s = thread_scratch<N>();
    try {
        s.d.resize((size_t)(n + k + p));
    } catch (...) {
        return out_of_memory(ctx);
    }
    dual<N> *y = s.d.data(), *v = y + n, *pd = v + k;
    for (int i = 0; i < n; i++) y[i] = dual<N>(Y[i]);
    seed_parms(parms, p, pd, false);
    fill_nan(v, k);
    lag_state lags = {ctx, n, LAG_VALUE, NULL};
    const int status = body(dual<N>(t), y, v, pd, ctx, &lags);
    for (int q = 0; q < k; q++) value[q] = v[q].v;
    return status;
}

// The map where switch `which` fired at t: the new state, and the new
// sensitivities
//   S+ = M_y S- + M_p + (dM/dt - f+) dt*/dp,  dt*/dp = -(g_y S- + g_p) / (dg/dt),
// with dM/dt and dg/dt the derivatives along the trajectory just before
// the switch (time and state moving together at the rate f-), and f-, f+
// the derivatives before and after.
template <int N>
int eval_map(double t, const double *Y, int which, double *Y_new,
             const double *parms, int p, morvenal_context *ctx,
             model_body<N> model, switch_body<N> switches, map_body<N> map) {
    const int n = ctx->n_state / (N + 1);
    const int k = ctx->n_switch;
    const int m = ctx->n_output;
    scratch<N> &s = thread_scratch<N>();
    try {
        s.d.resize((size_t)(5 * n + k + m + p));
        s.plain.resize((size_t)(3 * n));
    } catch (...) {
        return out_of_memory(ctx);
    }
    dual<N> *y = s.d.data(), *y_new = y + n, *dy = y_new + n, *v = dy + n,
            *out = v + k, *pd = out + m, *along = pd + p, *along_new = along + n;
    double *f_before = s.plain.data(), *f_after = f_before + n,
           *m_dot = f_after + n;
    lag_state lags = {ctx, n, LAG_VALUE, NULL};
    // f- and the map's own derivatives with respect to the parameters
    for (int i = 0; i < n; i++) y[i] = dual<N>(Y[i]);
    seed_parms(parms, p, pd, false);
    fill_nan(dy, n);
    fill_nan(out, m);
    if (model(dual<N>(t), y, dy, out, pd, ctx, &lags) != MORVENAL_OK)
        return ctx->status;
    for (int i = 0; i < n; i++) f_before[i] = dy[i].v;
    // along the trajectory: t moves at rate 1 and y at rate f-
    for (int i = 0; i < n; i++) {
        along[i] = dual<N>(Y[i]);
        along[i].d[0] = f_before[i];
        along_new[i] = along[i];
    }
    dual<N> t_along(t);
    t_along.d[0] = 1;
    lags.mode = LAG_ALONG;
    fill_nan(v, k);
    if (switches(t_along, along, v, pd, ctx, &lags) != MORVENAL_OK)
        return ctx->status;
    const double g_dot = v[which].d[0];
    if (map(t_along, along, which, along_new, pd, ctx, &lags) != MORVENAL_OK)
        return ctx->status;
    for (int i = 0; i < n; i++) m_dot[i] = along_new[i].d[0];
    // A switch that meets the state tangentially (a grazing contact, or
    // the map probed at the start) fires at a time with no derivative:
    // the jump's term in it is left out.
    const bool timed = std::isfinite(g_dot) && g_dot != 0;
    // with respect to the parameters
    lags.mode = LAG_SENS;
    seed_state(Y, n, y);
    seed_parms(parms, p, pd, true);
    for (int i = 0; i < n; i++) y_new[i] = y[i];
    fill_nan(v, k);
    if (switches(dual<N>(t), y, v, pd, ctx, &lags) != MORVENAL_OK)
        return ctx->status;
    const dual<N> g = v[which];
    if (map(dual<N>(t), y, which, y_new, pd, ctx, &lags) != MORVENAL_OK)
        return ctx->status;
    // f+
    for (int i = 0; i < n; i++) along[i] = dual<N>(y_new[i].v);
    seed_parms(parms, p, pd, false);
    lags.mode = LAG_VALUE;
    fill_nan(dy, n);
    if (model(dual<N>(t), along, dy, out, pd, ctx, &lags) != MORVENAL_OK)
        return ctx->status;
    for (int i = 0; i < n; i++) f_after[i] = dy[i].v;
    for (int i = 0; i < n; i++) {
        Y_new[i] = y_new[i].v;
        for (int j = 0; j < N; j++) {
            const double dt = timed ? -g.d[j] / g_dot : 0;
            Y_new[n * (j + 1) + i] = y_new[i].d[j] + (m_dot[i] - f_after[i]) * dt;
        }
    }
    return ctx->status;
}

// The jump of the sensitivities at a breakpoint t where a lagged time T(t)
// of the body passes a jump d of the state, jumps[0..count-1] (the start,
// where the history ends elsewhere than y0, and the event times): the
// solution's derivative jumps there at a time that moves with the
// parameters, and
//   S+ = S- + sum over such requests of (f_after - f_before) (dT/dp) / (dT/dt),
// with f_after - f_before the jump of the derivative with that request
// alone moved to the side before, dT/dp from the dual numbers (the state
// carrying S) and dT/dt along the trajectory. Y_new holds a copy of Y on
// entry and is left so where nothing jumps.
template <int N>
int eval_jump(double t, const double *Y, const double *jumps,
              const double *reach, int count, double *Y_new,
              const double *parms, int p, morvenal_context *ctx,
              model_body<N> body) {
    const int n = ctx->n_state / (N + 1);
    const int m = ctx->n_output;
    scratch<N> &s = thread_scratch<N>();
    std::vector<double> times, at, tdot, f0, f_after, step;
    std::vector<int> side;
    try {
        s.d.resize((size_t)(2 * n + m + p));
        f0.resize((size_t)n);
        f_after.resize((size_t)n);
        step.resize((size_t)n * N);
    } catch (...) {
        return out_of_memory(ctx);
    }
    dual<N> *y = s.d.data(), *dy = y + n, *out = dy + n, *pd = out + m;
    jump_view view = {true, 0, &times, NULL, NULL, 0};
    lag_state lags = {ctx, n, LAG_SENS, &view};
    // The lagged times and their derivatives with respect to the parameters.
    seed_state(Y, n, y);
    seed_parms(parms, p, pd, true);
    fill_nan(dy, n);
    fill_nan(out, m);
    if (body(dual<N>(t), y, dy, out, pd, ctx, &lags) != MORVENAL_OK)
        return ctx->status;
    const int requests = view.count;
    if ((int)times.size() != requests * (N + 1)) return ctx->status;
    for (int i = 0; i < n; i++) f0[i] = dy[i].v;
    bool any = false;
    try {
        at.assign((size_t)requests, NAN);
        side.assign((size_t)requests, 0);
        tdot.assign((size_t)requests, 0);
    } catch (...) {
        return out_of_memory(ctx);
    }
    for (int k = 0; k < requests; k++) {
        const double T = times[(size_t)k * (N + 1)];
        for (int q = 0; q < count; q++) {
            const double tol = std::max(
                reach[q], 1e-9 * std::max(std::max(1.0, std::fabs(t)),
                                          std::fabs(jumps[q])));
            if (std::fabs(T - jumps[q]) <= tol) {
                at[k] = jumps[q];
                any = true;
                break;
            }
        }
    }
    if (!any) return ctx->status;
    // How they move with time along the trajectory as it arrives at t: the
    // state at the rate f of the side before (the left one for a lagged
    // time that moves forward; where one moves back, the right one, and
    // once more), the lags at theirs.
    seed_parms(parms, p, pd, false);
    view.at = at.data();
    view.side = side.data();
    view.known = requests;
    for (int k = 0; k < requests; k++) side[k] = std::isnan(at[k]) ? 0 : -1;
    std::vector<double> moved;
    for (int round = 0; round < 2; round++) {
        view.recording = false;
        view.count = 0;
        lags.mode = LAG_VALUE;
        for (int i = 0; i < n; i++) y[i] = dual<N>(Y[i]);
        fill_nan(dy, n);
        if (body(dual<N>(t), y, dy, out, pd, ctx, &lags) != MORVENAL_OK)
            return ctx->status;
        for (int i = 0; i < n; i++) f0[i] = dy[i].v;
        moved.clear();
        view.recording = true;
        view.times = &moved;
        view.count = 0;
        lags.mode = LAG_ALONG;
        for (int i = 0; i < n; i++) {
            y[i] = dual<N>(Y[i]);
            y[i].d[0] = f0[i];
        }
        dual<N> t_along(t);
        t_along.d[0] = 1;
        fill_nan(dy, n);
        if (body(t_along, y, dy, out, pd, ctx, &lags) != MORVENAL_OK)
            return ctx->status;
        if (view.count != requests || (int)moved.size() != requests * (N + 1)) {
            ctx->fail(ctx, MORVENAL_ERROR_MODEL,
                      "with sensitivities, the model must ask for the same "
                      "lagged times (in number and order) near each time");
            return ctx->status;
        }
        bool back = false;
        for (int k = 0; k < requests; k++)
            if (side[k] == -1 && moved[(size_t)k * (N + 1) + 1] < 0) {
                side[k] = 1;
                back = true;
            }
        if (!back) break;
    }
    bool crossing = false;
    for (int k = 0; k < requests; k++) {
        side[k] = 0;
        tdot[k] = moved[(size_t)k * (N + 1) + 1];
        bool moves = false;
        for (int j = 0; j < N; j++)
            if (times[(size_t)k * (N + 1) + 1 + j] != 0) moves = true;
        if (std::isnan(at[k]) || !(tdot[k] != 0) || !std::isfinite(tdot[k])) {
            at[k] = NAN;
            continue;
        }
        // (a request at the jump whose time does not move with the
        // parameters reads the side after too, but adds no term)
        side[k] = tdot[k] > 0 ? 1 : -1;
        if (moves) crossing = true;
        else tdot[k] = 0;
    }
    if (!crossing) return ctx->status;
    // The derivative with every such request on the side after, then with
    // each alone on the side before.
    view.recording = false;
    lags.mode = LAG_VALUE;
    for (int i = 0; i < n; i++) y[i] = dual<N>(Y[i]);
    for (size_t q = 0; q < step.size(); q++) step[q] = 0;
    for (int pass = -1; pass < requests; pass++) {
        if (pass >= 0 && (side[pass] == 0 || tdot[pass] == 0)) continue;
        if (pass >= 0) side[pass] = -side[pass];
        view.count = 0;
        fill_nan(dy, n);
        if (body(dual<N>(t), y, dy, out, pd, ctx, &lags) != MORVENAL_OK)
            return ctx->status;
        if (pass < 0) {
            for (int i = 0; i < n; i++) f_after[i] = dy[i].v;
            continue;
        }
        side[pass] = -side[pass];
        for (int j = 0; j < N; j++) {
            const double rate = times[(size_t)pass * (N + 1) + 1 + j] / tdot[pass];
            for (int i = 0; i < n; i++)
                step[(size_t)j * n + i] += (f_after[i] - dy[i].v) * rate;
        }
    }
    for (int j = 0; j < N; j++)
        for (int i = 0; i < n; i++)
            Y_new[n * (j + 1) + i] = Y[n * (j + 1) + i] + step[(size_t)j * n + i];
    return ctx->status;
}

}  // namespace morvenal_ad

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif
