// Values of continuous extensions: the nested form of a step's extension
// (one variable, or all of them in one pass) and the cubic Hermite
// interpolant, shared by the methods, the past and the lag lookups.
#ifndef MORVENAL_DENSE_H
#define MORVENAL_DENSE_H

#include <stddef.h>

// Value (and, when `slope` is non-null, derivative in t) of variable i of a
// continuous extension with m vectors over a step of length h at theta.
// Horner-like, from the innermost vector out: the factor between r[j] and
// r[j+1] is theta for even j and (1 - theta) for odd j.
inline double dense_value(const double *coef, int m, int i, double theta,
                          double h, double *slope) {
    const double *r = coef + (size_t)i * m;
    double value = r[m - 1], dvalue = 0;
    for (int j = m - 2; j >= 0; j--) {
        bool even = (j & 1) == 0;
        double f = even ? theta : 1 - theta;
        dvalue = f * dvalue + (even ? value : -value);
        value = r[j] + f * value;
    }
    if (slope != nullptr) *slope = dvalue / h;
    return value;
}

// The cubic Hermite interpolant through (tl, vl) with slope gl and (tr, vr)
// with slope gr, in the distances x0 = t - tl, x1 = t - tr and h = tr - tl,
// and its derivative in t. Every Hermite value of the solver is one of
// these. The ring's lookups and the output rows of the classic runs group
// the value's terms in two orders, each part of the figures those runs
// give: hermite_value() is the lookups' order, hermite_row() the rows'.
inline double hermite_row(double x0, double x1, double h, double vl,
                          double vr, double gl, double gr) {
    return (gl * x0 * x1 * x1 + gr * x1 * x0 * x0 +
            ((2 * x0 + h) * vl * x1 * x1 - (2 * x1 - h) * vr * x0 * x0) / h) /
           (h * h);
}
inline double hermite_value(double x0, double x1, double h, double vl,
                            double vr, double gl, double gr) {
    return (x0 * gl * x1 * x1 + x1 * gr * x0 * x0 +
            (x1 * x1 * (2 * x0 + h) * vl - x0 * x0 * (2 * x1 - h) * vr) / h) /
           (h * h);
}
inline double hermite_derivative(double x0, double x1, double h, double vl,
                                 double vr, double gl, double gr) {
    return ((x1 * x1 + 2 * x0 * x1) * gl + (x0 * x0 + 2 * x0 * x1) * gr +
            (2 * vl * x1 * (2 * x0 + h + x1) -
             2 * vr * x0 * (x0 + 2 * x1 - h)) /
                h) /
           (h * h);
}

// ---------------------------------------------------------------------------
// Dense output of a whole entry
// ---------------------------------------------------------------------------

// The nested form of dense_value() for every variable of a continuous
// extension of M vectors, with M known at compile time so that the inner
// loop unrolls: r0 + s (r1 + u (r2 + s (r3 + ...))), the factor
// alternating between s and u = 1 - s from the innermost vector out, in
// exactly the order of operations of dense_value().
template <int M>
inline void dense_values_of(const double *coef, int n, double s, double *out) {
    const double u = 1 - s;
    for (int i = 0; i < n; i++) {
        const double *r = coef + (size_t)i * M;
        double v = r[M - 1];
        for (int j = M - 2; j >= 0; j--) v = r[j] + ((j & 1) == 0 ? s : u) * v;
        out[i] = v;
    }
}

// The value alone of variable i, as dense_value() computes it, with the
// usual numbers of vectors unrolled (a lag lookup of one variable).
template <int M>
inline double dense_value_of(const double *coef, int i, double s) {
    const double u = 1 - s;
    const double *r = coef + (size_t)i * M;
    double v = r[M - 1];
    for (int j = M - 2; j >= 0; j--) v = r[j] + ((j & 1) == 0 ? s : u) * v;
    return v;
}
inline double dense_value_only(const double *coef, int m, int i,
                               double theta) {
    switch (m) {
    case 4: return dense_value_of<4>(coef, i, theta);
    case 5: return dense_value_of<5>(coef, i, theta);
    case 6: return dense_value_of<6>(coef, i, theta);
    case 8: return dense_value_of<8>(coef, i, theta);
    default: return dense_value(coef, m, i, theta, 1, nullptr);
    }
}

// Every variable's value of a continuous extension with m vectors at
// theta: the same numbers as dense_value() variable by variable.
inline void dense_values(const double *coef, int m, int n, double theta,
                         double *out) {
    switch (m) {
    case 4: dense_values_of<4>(coef, n, theta, out); break;
    case 5: dense_values_of<5>(coef, n, theta, out); break;
    case 6: dense_values_of<6>(coef, n, theta, out); break;
    case 8: dense_values_of<8>(coef, n, theta, out); break;
    default:
        for (int i = 0; i < n; i++)
            out[i] = dense_value(coef, m, i, theta, 1, nullptr);
    }
}

#endif  // MORVENAL_DENSE_H
