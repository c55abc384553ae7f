// Forward-difference Jacobians of the model, for the implicit methods
// (radau5, rodas5p and bdf share them; the sparse ones group their columns
// by the pattern in sparse.cpp).
#ifndef MORVENAL_DIFFERENCES_H
#define MORVENAL_DIFFERENCES_H

#include <cfloat>
#include <cmath>

#include "radau.h"

// The increment of a forward difference in y_j: sqrt(eps) max(1e-5, |y_j|)
// (RADAU5's and RODAS's), made exactly representable so that (y + d) - y
// is d.
inline double difference_increment(double y) {
    double d = std::sqrt(DBL_EPSILON) * std::fmax(1e-5, std::fabs(y));
    volatile double yd = y + d;
    return yd - y;
}

// df/dy at (t, y), fy = f(t, y), into jac (leading dimension ld): dense, one
// column an evaluation, when ml < 0; else banded, ml diagonals below and mu
// above in LAPACK's band layout (entry (i, j) at row mu + i - j of column
// j), the columns ml + mu + 1 apart, which touch disjoint rows, perturbed
// together (Curtis, Powell and Reid). yp, fp and dl are scratch of n
// doubles; each evaluation adds one to *evaluations. Returns f's status
// (0 on success).
MORVENAL_HIDDEN int difference_jacobian(radau_rhs_fn f, void *ctx, double t,
                                        const double *y, const double *fy,
                                        int n, int ml, int mu, double *jac,
                                        int ld, double *yp, double *fp,
                                        double *dl, double *evaluations);

#endif
