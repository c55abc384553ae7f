// Sparse Jacobians for the implicit methods (sparse.cpp): the pattern (the
// user's, or found by differences at the first Jacobian), the columns
// grouped so that columns of a group share no row (Curtis, Powell and
// Reid), the Jacobian by one forward difference a group, and the sparse LU
// factorisations of a I - J (real, for Rodas5P and radau5's real system)
// and of (a + i b) I - J (radau5's complex one) by Eigen's SparseLU
// (supernodal, COLAMD ordering; the headers come with RcppEigen).
//
// Nothing here calls R: runs on threads may use it. Eigen's allocations
// that fail are caught here and come back as statuses.
#ifndef MORVENAL_SPARSE_H
#define MORVENAL_SPARSE_H

#include "morvenal.h"
#include "radau.h"

extern "C" {

// The pattern's statuses besides the model's own.
enum sparse_status {
    SPARSE_OK = 0,
    SPARSE_SINGULAR = RADAU_SINGULAR,       // a factorisation failed
    SPARSE_NOT_FINITE = RADAU_NOT_FINITE,   // a Jacobian entry not finite
    SPARSE_NO_MEMORY = -110,                // an allocation failed
    SPARSE_TOO_LARGE = -111                 // the pattern found has more
                                            // than most_entries entries
};

// The record (sparse.cpp):
//   colptr  n + 1, rowind  nnz: the pattern in compressed columns, rows
//           sorted within a column, the diagonal always in
//   values  nnz: J in the pattern's order
//   group   n: the group of each column;  order  n: the columns by group,
//           group g's at order[first[g] .. first[g + 1] - 1]
//   yp, fp, dl  n each, scratch of the differences
//   search_rows, search_ptr, search_f  the pattern's search while it runs
//   most_entries  the search gives up beyond this many entries (0: as many
//           as an int indexes, less n for the diagonal)
//   factors  Eigen's matrices and factorisations (opaque)
struct sparse_factors;
struct sparse_jacobian {
    int n;
    int has_pattern;      // 0: found at the first Jacobian
    int nnz;
    int *colptr, *rowind;
    double *values;
    int groups;
    int *group, *order, *first;
    double *yp, *fp, *dl;
    int *search_rows, *search_ptr;
    double *search_f;
    size_t most_entries;
    struct sparse_factors *factors;
};

// A record for n variables with the pattern given (0-based compressed
// columns, colptr[n] entries; the diagonal is added where missing,
// duplicates dropped), or, with colptr null, one whose pattern the first
// Jacobian finds. NULL when out of memory.
MORVENAL_HIDDEN struct sparse_jacobian *sparse_alloc(int n, const int *colptr,
                                                     const int *rowind);
MORVENAL_HIDDEN void sparse_free(struct sparse_jacobian *s);
// J at (t, y), fy = f(t, y), by forward differences, one model evaluation
// a group (adds them to *evaluations); a record without a pattern first
// finds it: n + 1 evaluations, from a state moved off y in every variable
// and by far more than the differences' steps (an entry that is zero at y
// by coincidence then still shows).
MORVENAL_HIDDEN int sparse_differences(struct sparse_jacobian *s,
                                       radau_rhs_fn f, void *ctx, double t,
                                       const double *y, const double *fy,
                                       double *evaluations);
// The row-sum norm of J.
MORVENAL_HIDDEN double sparse_norm(const struct sparse_jacobian *s);
// Factorises diag I - J; SPARSE_OK or a status.
MORVENAL_HIDDEN int sparse_factor_real(struct sparse_jacobian *s, double diag);
// Factorises (re + i im) I - J.
MORVENAL_HIDDEN int sparse_factor_complex(struct sparse_jacobian *s, double re,
                                          double im);
// Solves with the latest real factorisation, b in place.
MORVENAL_HIDDEN void sparse_solve_real(struct sparse_jacobian *s, double *b);
// Solves with the latest complex factorisation, x + i y in place.
MORVENAL_HIDDEN void sparse_solve_complex(struct sparse_jacobian *s, double *x,
                                          double *y);
}  // extern "C"

#endif  // MORVENAL_SPARSE_H
