/* morvenal/model.h: the interface between morvenal's solver and a model
 * written in C or C++.
 *
 * A compiled model is up to four functions with the signatures below: the
 * right-hand side (required), the switch functions, the map and the
 * Jacobian of the right-hand side (for the implicit method). The solver
 * calls them with the state, the run's parameters (a double vector in the
 * order the model declared) and a context that carries the sizes of the
 * problem, the lag accessors and a status. morvenal's dde_model() writes
 * these functions around a body of C++; a package or a shared library of
 * your own can provide them directly and hand them to
 * dde_model(symbol = , dll = ).
 *
 * Errors. Nothing here ever raises an R error or jumps out of your code. An
 * accessor that fails (a lag beyond the kept past or in the future, a
 * variable index out of range, a lag before the start without a history)
 * records a status and a message in the context and returns NaN; every
 * later accessor call of the same evaluation returns NaN at once. Return
 * ctx->status from your function: the solver turns a non-zero status into
 * an R error naming your function, the time and the message, and hands
 * back the rows computed so far. To report an error of your own, call
 * morvenal_fail(ctx, MORVENAL_ERROR_MODEL, "what went wrong") and return.
 *
 * Arrays. On entry, dydt, output and value are filled with NaN (an element
 * you leave unset makes the run stop with a "not finite" error), and y_new
 * holds a copy of y. Variables, outputs and switches are numbered from 0.
 *
 * Using it from a package: add `LinkingTo: morvenal` (and morvenal to
 * Imports, so that it is loaded before your code runs), then
 *   #include <morvenal/model.h>
 * The accessors that take a context go through its function pointers and
 * need nothing else. The ones without a context (morvenal_lag_value() and
 * friends, for code deep inside a model that was not handed the context)
 * are resolved once with R_GetCCallable("morvenal", ...) and answer for
 * the compiled model being evaluated.
 *
 * The interface is versioned: MORVENAL_ABI_VERSION changes whenever a
 * signature or the layout of morvenal_context changes, or a function is
 * added (version 2 added the Jacobian; libraries built for version 1 still
 * load, without one. Version 3 added ctx->past_slopes at the end of the
 * context, which older libraries never see). A library that
 * exports, beside a model function `name`, a function
 *   int name_abi(void) { return MORVENAL_ABI_VERSION; }
 * is checked when dde_model() binds it, and refused when it was built
 * against another version; a model may also compare ctx->abi with
 * MORVENAL_ABI_VERSION and return MORVENAL_ERROR_ABI.
 */
#ifndef MORVENAL_MODEL_H
#define MORVENAL_MODEL_H

#include <stddef.h>
#include <R_ext/Rdynload.h>

#define MORVENAL_ABI_VERSION 3
#define MORVENAL_MESSAGE_SIZE 256

/* Status codes: what a model function returns and ctx->status holds. */
#define MORVENAL_OK 0
#define MORVENAL_ERROR_LAG 1       /* a lagged value could not be had */
#define MORVENAL_ERROR_INDEX 2     /* a variable index out of range */
#define MORVENAL_ERROR_MODEL 3     /* the model reported an error itself */
#define MORVENAL_ERROR_EXCEPTION 4 /* a C++ exception left the model */
#define MORVENAL_ERROR_ABI 5       /* built against another ABI version */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct morvenal_context morvenal_context;

/* Filled by the solver before every call; the model reads the sizes and
 * calls the accessors, and only the accessors (or morvenal_fail) write
 * status and message. Fields are only ever added at the end, with a new
 * MORVENAL_ABI_VERSION. */
struct morvenal_context {
    int abi;      /* MORVENAL_ABI_VERSION of the solver that made it */
    int n_state;  /* state variables: y, dydt and y_new hold n_state */
    int n_output; /* extra outputs: output holds n_output */
    int n_parms;  /* parameters: parms holds n_parms */
    int n_switch; /* switch functions: value holds n_switch */
    int status;   /* MORVENAL_OK, or the first failure of this call */

    /* Variable i (0-based) of the state, or of its derivative, at the
     * earlier time t. NaN on failure (status and message are set). */
    double (*pastvalue)(morvenal_context *ctx, double t, int i);
    double (*pastgradient)(morvenal_context *ctx, double t, int i);
    /* Several variables at once: which[0..count-1] (0-based), or every
     * variable (count is then ignored and out holds n_state) when which
     * is NULL; gradient non-zero for the derivative. Returns status. */
    int (*past)(morvenal_context *ctx, double t, const int *which, int count,
                int gradient, double *out);
    /* Records a failure (the first one is kept). */
    void (*fail)(morvenal_context *ctx, int status, const char *message);

    void *solver; /* the solver's own; not to be touched */
    char message[MORVENAL_MESSAGE_SIZE]; /* the failure, NUL-terminated */

    /* Version 3 (present when ctx->abi >= 3). Values and derivatives in one
     * lookup of the past: the values of which[0..count-1] (0-based; every
     * variable, count then n_state, when which is NULL) at the earlier
     * time t into out[0..count-1], and the derivatives of the first
     * `slopes` of them (0 <= slopes <= count) into
     * out[count..count+slopes-1]. The same numbers as ctx->past for the
     * values and then for the derivatives; one request where those would
     * make two. Returns status (out all NaN on failure). */
    int (*past_slopes)(morvenal_context *ctx, double t, const int *which,
                       int count, int slopes, double *out);
};

/* The right-hand side: fills dydt[0..n_state-1] and, when the model has
 * outputs, output[0..n_output-1] (output is NULL when it has none).
 * Returns ctx->status (0 on success). */
typedef int morvenal_model_fn(double t, const double *y, double *dydt,
                              double *output, const double *parms,
                              morvenal_context *ctx);

/* The switch functions: fills value[0..n_switch-1]. Switch k fires when
 * value[k] goes from positive to zero or below. */
typedef int morvenal_switch_fn(double t, const double *y, double *value,
                               const double *parms, morvenal_context *ctx);

/* The map applied when switch n (0-based) fired at time t: writes the new
 * state into y_new, which holds a copy of y on entry. */
typedef int morvenal_map_fn(double t, const double *y, int n, double *y_new,
                            const double *parms, morvenal_context *ctx);

/* The Jacobian of the right-hand side at (t, y), df_i/dy_j, with every
 * lagged value held fixed (as the solver's difference quotients hold it).
 * jac is zero on entry. Dense when ml < 0: jac[i + j * ld] (ld = n_state);
 * banded, when the run declared bandup = mu and banddown = ml: LAPACK's band
 * storage jac[(mu + i - j) + j * ld], entries outside the band left out.
 * morvenal_jacobian_set() below writes one entry in either layout. */
typedef int morvenal_jacobian_fn(double t, const double *y, double *jac,
                                 int ld, int ml, int mu, const double *parms,
                                 morvenal_context *ctx);

/* Sets df_i/dy_j in a Jacobian laid out as morvenal_jacobian_fn says; an
 * entry outside a declared band is left out. */
static inline void morvenal_jacobian_set(double *jac, int ld, int ml, int mu,
                                         int i, int j, double value) {
    if (ml < 0)
        jac[i + (size_t)j * ld] = value;
    else if (i - j <= ml && j - i <= mu)
        jac[(mu + i - j) + (size_t)j * ld] = value;
}

/* --- Accessors through the context (no look-up, no R) ------------------ */

static inline double morvenal_pastvalue(morvenal_context *ctx, double t,
                                        int i) {
    return ctx->pastvalue(ctx, t, i);
}
static inline double morvenal_pastgradient(morvenal_context *ctx, double t,
                                           int i) {
    return ctx->pastgradient(ctx, t, i);
}
static inline int morvenal_past(morvenal_context *ctx, double t,
                                const int *which, int count, int gradient,
                                double *out) {
    return ctx->past(ctx, t, which, count, gradient, out);
}
static inline void morvenal_fail(morvenal_context *ctx, int status,
                                 const char *message) {
    ctx->fail(ctx, status, message);
}

/* --- Accessors without a context (registered C callables) ------------- */
/* They answer for the compiled model morvenal is evaluating (the context of
 * that call; failures are recorded there) and return NaN, or
 * MORVENAL_ERROR_LAG, when it evaluates none. Resolved on first use; call
 * them only while morvenal runs your model. */

/* The ABI version of the installed morvenal (compare with
 * MORVENAL_ABI_VERSION). */
static inline int morvenal_abi_version(void) {
    static int (*fn)(void) = NULL;
    if (fn == NULL)
        fn = (int (*)(void))(void (*)(void))
            R_GetCCallable("morvenal", "morvenal_abi_version");
    return fn();
}
/* The context of the compiled model being evaluated, or NULL. */
static inline morvenal_context *morvenal_current(void) {
    static morvenal_context *(*fn)(void) = NULL;
    if (fn == NULL)
        fn = (morvenal_context * (*)(void))
            (void (*)(void))R_GetCCallable("morvenal", "morvenal_current");
    return fn();
}
/* pastvalue / pastgradient of variable i (0-based) at time t. */
static inline double morvenal_lag_value(double t, int i) {
    static double (*fn)(double, int) = NULL;
    if (fn == NULL)
        fn = (double (*)(double, int))
            (void (*)(void))R_GetCCallable("morvenal", "morvenal_lag_value");
    return fn(t, i);
}
static inline double morvenal_lag_gradient(double t, int i) {
    static double (*fn)(double, int) = NULL;
    if (fn == NULL)
        fn = (double (*)(double, int))
            (void (*)(void))R_GetCCallable("morvenal", "morvenal_lag_gradient");
    return fn(t, i);
}
/* Several variables (which NULL: all of them) into out; returns the status
 * of the evaluation. */
static inline int morvenal_lag_values(double t, const int *which,
                                      int count, int gradient, double *out) {
    static int (*fn)(double, const int *, int, int, double *) = NULL;
    if (fn == NULL)
        fn = (int (*)(double, const int *, int, int, double *))
            (void (*)(void))R_GetCCallable("morvenal", "morvenal_lag_values");
    return fn(t, which, count, gradient, out);
}

#ifdef __cplusplus
} /* extern "C" */

/* --- C++: the accessors of dde_model()'s bodies ------------------------ */

#include <cmath>
#include <cstdio>

namespace morvenal {

/* pastvalue(s, i), pastvalue(s, out) and pastvalue(s, which, count, out) in
 * a model body are calls of one of these (gradient false for pastvalue,
 * true for pastgradient). */
class past_accessor {
  public:
    past_accessor(morvenal_context *ctx, int gradient)
        : ctx_(ctx), gradient_(gradient) {}
    /* Variable i (0-based) at time s. */
    double operator()(double s, int i) const {
        return gradient_ ? ctx_->pastgradient(ctx_, s, i)
                         : ctx_->pastvalue(ctx_, s, i);
    }
    /* The whole state (n_state values) at time s into out. */
    void operator()(double s, double *out) const {
        ctx_->past(ctx_, s, NULL, ctx_->n_state, gradient_, out);
    }
    /* Variables which[0..count-1] at time s into out. */
    void operator()(double s, const int *which, int count, double *out) const {
        ctx_->past(ctx_, s, which, count, gradient_, out);
    }

  private:
    morvenal_context *ctx_;
    int gradient_;
};

/* y, dydt, output, value and y_new in a dde_model() body: the array with
 * its size. With Checked (dde_model()'s default), operator[] checks the
 * index: one out of range records MORVENAL_ERROR_INDEX in the context,
 * naming the array and the index (counted from `base`: 0 for C++ bodies, 1
 * for models translated from R), and reads NaN (a write goes nowhere), so
 * that the run stops with that message once the function returns. Without
 * it (check_indices = FALSE), operator[] is the plain subscript. Either way
 * the array converts to a plain pointer where one is needed (a helper
 * taking `const double *`, `y + 1`), and data() gives it for a template
 * such as std::copy. */
template <typename T, bool Checked> class model_array {
  public:
    model_array(T *data, int size, morvenal_context *ctx, const char *name,
                int base = 0)
        : data_(data), size_(size), ctx_(ctx), name_(name), base_(base) {}
    /* Any integer type is an exact match, so that y[i] never competes with
     * the built-in subscript of the pointer conversion. */
    template <typename I>
    T &operator[](I i) const {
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
#if defined(__GNUC__)
    __attribute__((noinline, cold))
#endif
    T &out_of_range(long long k) const {
        if (ctx_->status == MORVENAL_OK) {
            char text[MORVENAL_MESSAGE_SIZE];
            const long long b = base_;
            if (size_ == 0)
                snprintf(text, sizeof text,
                         "%s[%lld] is out of range: %s has no elements", name_,
                         k + b, name_);
            else if (size_ == 1)
                snprintf(text, sizeof text,
                         "%s[%lld] is out of range: %s has 1 element, %s[%lld]",
                         name_, k + b, name_, name_, b);
            else
                snprintf(text, sizeof text,
                         "%s[%lld] is out of range: %s has %d elements, "
                         "%s[%lld] to %s[%lld]%s",
                         name_, k + b, name_, size_, name_, b, name_,
                         size_ - 1 + b, b == 0 ? " (counted from 0)" : "");
            ctx_->fail(ctx_, MORVENAL_ERROR_INDEX, text);
        }
        sink_ = NAN;
        return sink_;
    }
    T *data_;
    int size_;
    morvenal_context *ctx_;
    const char *name_;
    int base_;
    mutable double sink_ = 0;
};

}  // namespace morvenal
#endif

#endif
