// Sparse Jacobians (sparse.h): the pattern, the column groups, the
// differences, and the factorisations through Eigen's SparseLU.
//
// Why a direct sparse LU: on the five-point stencil of a 50 x 50 and a
// 100 x 100 grid (the matrix (1/(h gamma)) I - J at h = 1e-3 .. 1e-1),
// SparseLU with COLAMD factorises in 4 and 18 ms and solves in 0.08 and
// 0.38 ms; GMRES with Eigen's incomplete LU (ILUT) costs as much to set up
// and 3 to 12 times as much a solve (3 to 16 iterations to 1e-8), and with
// a diagonal preconditioner it needs 20 to 400 iterations. Radau's
// simplified Newton iteration solves several times a factorisation, and
// Rodas5P eight times, so the direct solve wins.
#define EIGEN_NO_DEBUG 1
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "sparse.h"
#include "differences.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

typedef Eigen::SparseMatrix<double, Eigen::ColMajor, int> real_matrix;
typedef Eigen::SparseMatrix<std::complex<double>, Eigen::ColMajor, int>
    complex_matrix;

// Eigen's SparseLU, with a factorisation whose status cannot be stale:
// Eigen's factorize() leaves info() unset (on the first call) or as the
// factorisation before left it when it cannot allocate its working memory,
// and a solve would then read factors that are not there. The status is
// marked failed before each factorisation, and a failure tells an
// allocation (Eigen's messages of those begin "UNABLE TO") from a pivot.
template <typename Matrix>
struct sparse_lu : Eigen::SparseLU<Matrix, Eigen::COLAMDOrdering<int>> {
    int factor(const Matrix &a) {
        this->m_info = Eigen::NumericalIssue;
        this->factorize(a);
        if (this->m_info == Eigen::Success) return SPARSE_OK;
        return this->m_lastError.compare(0, 9, "UNABLE TO") == 0 ? SPARSE_NO_MEMORY
                                                                : SPARSE_SINGULAR;
    }
};

// Eigen's objects, made with the pattern and kept for the run: the
// matrices' values are rewritten in place for each factorisation (their
// storage has the pattern's order), and the ordering and symbolic analysis
// are done once per matrix.
struct sparse_factors {
    real_matrix a;
    sparse_lu<real_matrix> lu;
    bool analysed = false;
    complex_matrix z;
    sparse_lu<complex_matrix> zlu;
    bool z_analysed = false;
    Eigen::VectorXd b, x;
    Eigen::VectorXcd zb, zx;
    int *diagonal = nullptr;  // n: where each column's diagonal entry is
    ~sparse_factors() { std::free(diagonal); }
};

namespace {

// The increment of the pattern's search: eps^(1/4) max(1, |y|), so that
// an entry many orders below the gradient's size still moves it.
inline double search_delta(double y) {
    double d = std::pow(DBL_EPSILON, 0.25) * std::fmax(1.0, std::fabs(y));
    volatile double yd = y + d;
    return yd - y;
}

// Columns into groups that share no row (greedy, columns in order: each
// pass takes every column left whose rows no column of the pass has
// touched yet).
bool make_groups(sparse_jacobian *s) {
    const int n = s->n;
    int *row_pass = (int *)std::malloc((size_t)n * sizeof(int));
    if (row_pass == nullptr) return false;
    for (int i = 0; i < n; i++) row_pass[i] = -1;
    for (int j = 0; j < n; j++) s->group[j] = -1;
    int assigned = 0, g = 0;
    while (assigned < n) {
        for (int j = 0; j < n; j++) {
            if (s->group[j] >= 0) continue;
            bool free = true;
            for (int k = s->colptr[j]; k < s->colptr[j + 1] && free; k++)
                free = row_pass[s->rowind[k]] != g;
            if (!free) continue;
            for (int k = s->colptr[j]; k < s->colptr[j + 1]; k++)
                row_pass[s->rowind[k]] = g;
            s->group[j] = g;
            assigned++;
        }
        g++;
    }
    std::free(row_pass);
    s->groups = g;
    std::free(s->first);
    s->first = (int *)std::calloc((size_t)g + 1, sizeof(int));
    if (s->first == nullptr) return false;
    for (int j = 0; j < n; j++) s->first[s->group[j] + 1]++;
    for (int q = 0; q < g; q++) s->first[q + 1] += s->first[q];
    int *fill = (int *)std::malloc((size_t)g * sizeof(int));
    if (fill == nullptr) return false;
    std::memcpy(fill, s->first, (size_t)g * sizeof(int));
    for (int j = 0; j < n; j++) s->order[fill[s->group[j]]++] = j;
    std::free(fill);
    return true;
}

// The pattern from compressed columns (0-based, rows in any order, maybe
// repeated), the diagonal added; then the groups and Eigen's matrices.
bool set_pattern(sparse_jacobian *s, const int *colptr, const int *rowind) {
    const int n = s->n;
    char *mark = (char *)std::calloc((size_t)n, 1);
    const size_t most = (size_t)colptr[n] + (size_t)n;
    int *rows = (int *)std::malloc(most * sizeof(int));
    int *ptr = (int *)std::malloc(((size_t)n + 1) * sizeof(int));
    if (mark == nullptr || rows == nullptr || ptr == nullptr) {
        std::free(mark);
        std::free(rows);
        std::free(ptr);
        return false;
    }
    int nnz = 0;
    ptr[0] = 0;
    for (int j = 0; j < n; j++) {
        mark[j] = 1;
        for (int k = colptr[j]; k < colptr[j + 1]; k++) mark[rowind[k]] = 1;
        // the rows of the column in order: from its marks, scanning only
        // what the column touches when it is short
        const int start = nnz;
        rows[nnz++] = j;
        mark[j] = 0;
        for (int k = colptr[j]; k < colptr[j + 1]; k++) {
            const int i = rowind[k];
            if (mark[i]) {
                rows[nnz++] = i;
                mark[i] = 0;
            }
        }
        std::sort(rows + start, rows + nnz);
        ptr[j + 1] = nnz;
    }
    std::free(mark);
    std::free(s->colptr);
    std::free(s->rowind);
    std::free(s->values);
    s->colptr = ptr;
    s->rowind = rows;
    s->nnz = nnz;
    s->values = (double *)std::calloc((size_t)nnz, sizeof(double));
    if (s->values == nullptr || !make_groups(s)) return false;
    sparse_factors *f = s->factors;
    f->diagonal = (int *)std::malloc((size_t)n * sizeof(int));
    if (f->diagonal == nullptr) return false;
    try {
        f->a.resize(n, n);
        std::vector<Eigen::Triplet<double>> entries;
        entries.reserve((size_t)nnz);
        for (int j = 0; j < n; j++)
            for (int k = ptr[j]; k < ptr[j + 1]; k++)
                entries.emplace_back(rows[k], j, 1.0);
        f->a.setFromTriplets(entries.begin(), entries.end());
        f->a.makeCompressed();
        f->z = f->a.cast<std::complex<double>>();
        f->z.makeCompressed();
        f->b.resize(n);
        f->x.resize(n);
        f->zb.resize(n);
        f->zx.resize(n);
    } catch (...) {
        return false;
    }
    for (int j = 0; j < n; j++)
        for (int k = ptr[j]; k < ptr[j + 1]; k++)
            if (rows[k] == j) f->diagonal[j] = k;
    s->has_pattern = 1;
    return true;
}

// The pattern by differences: from a base state moved off y in every
// variable (an entry that vanishes at y, such as df_i/dy_j = y_k at
// y_k = 0, does not vanish there), one evaluation a variable, each entry
// that moves counted in; n + 1 evaluations. A model that fails at the
// moved state is searched from y itself.
int find_pattern(sparse_jacobian *s, radau_rhs_fn f, void *ctx, double t,
                 const double *y, const double *fy, double *evaluations) {
    const int n = s->n;
    // Everything here is the record's: a model that raises an R error
    // leaves nothing behind (sparse_free releases it).
    const size_t most_int = (size_t)INT_MAX - (size_t)n;
    const size_t most = s->most_entries > 0 && s->most_entries < most_int
                            ? s->most_entries
                            : most_int;
    size_t capacity = std::min(4 * (size_t)n + 16, most), count = 0;
    s->search_rows = (int *)std::malloc(capacity * sizeof(int));
    s->search_ptr = (int *)std::malloc(((size_t)n + 1) * sizeof(int));
    s->search_f = (double *)std::malloc((size_t)n * sizeof(double));
    if (s->search_rows == nullptr || s->search_ptr == nullptr ||
        s->search_f == nullptr)
        return SPARSE_NO_MEMORY;
    double *base = s->dl, *fbase = s->search_f;
    int *ptr = s->search_ptr;
    for (int i = 0; i < n; i++) base[i] = y[i] + search_delta(y[i]);
    *evaluations += 1;
    int status = f(ctx, t, base, fbase);
    bool moved = status == 0;
    for (int i = 0; i < n && moved; i++) moved = std::isfinite(fbase[i]);
    if (!moved) {
        std::memcpy(base, y, (size_t)n * sizeof(double));
        std::memcpy(fbase, fy, (size_t)n * sizeof(double));
    }
    std::memcpy(s->yp, base, (size_t)n * sizeof(double));
    ptr[0] = 0;
    status = SPARSE_OK;
    for (int j = 0; j < n && status == SPARSE_OK; j++) {
        s->yp[j] = base[j] + search_delta(base[j]);
        *evaluations += 1;
        status = f(ctx, t, s->yp, s->fp);
        s->yp[j] = base[j];
        if (status != 0) break;
        for (int i = 0; i < n; i++) {
            if (s->fp[i] == fbase[i] && i != j) continue;
            if (count == capacity) {
                // (a pattern past the bound would not fit the memory, or
                // the ints that index it: the search stops before that)
                if (capacity >= most) {
                    status = SPARSE_TOO_LARGE;
                    break;
                }
                capacity = std::min(2 * capacity, most);
                int *more = (int *)std::realloc(s->search_rows, capacity * sizeof(int));
                if (more == nullptr) {
                    status = SPARSE_NO_MEMORY;
                    break;
                }
                s->search_rows = more;
            }
            s->search_rows[count++] = i;
        }
        ptr[j + 1] = (int)count;
    }
    if (status == SPARSE_OK && !set_pattern(s, ptr, s->search_rows))
        status = SPARSE_NO_MEMORY;
    std::free(s->search_rows);
    std::free(s->search_ptr);
    std::free(s->search_f);
    s->search_rows = s->search_ptr = nullptr;
    s->search_f = nullptr;
    return status;
}

}  // namespace

extern "C" sparse_jacobian *sparse_alloc(int n, const int *colptr,
                                         const int *rowind) {
    if (n < 1) return nullptr;
    sparse_jacobian *s = (sparse_jacobian *)std::calloc(1, sizeof(sparse_jacobian));
    if (s == nullptr) return nullptr;
    s->n = n;
    try {
        s->factors = new sparse_factors();
    } catch (...) {
        s->factors = nullptr;
    }
    s->group = (int *)std::malloc((size_t)n * sizeof(int));
    s->order = (int *)std::malloc((size_t)n * sizeof(int));
    s->yp = (double *)std::malloc((size_t)n * sizeof(double));
    s->fp = (double *)std::malloc((size_t)n * sizeof(double));
    s->dl = (double *)std::malloc((size_t)n * sizeof(double));
    bool ok = s->factors && s->group && s->order && s->yp && s->fp && s->dl;
    if (ok && colptr != nullptr) ok = set_pattern(s, colptr, rowind);
    if (!ok) {
        sparse_free(s);
        return nullptr;
    }
    return s;
}

extern "C" void sparse_free(sparse_jacobian *s) {
    if (s == nullptr) return;
    delete s->factors;
    void *arrays[] = {s->colptr, s->rowind, s->values, s->group, s->order,
                      s->first, s->yp, s->fp, s->dl, s->search_rows,
                      s->search_ptr, s->search_f};
    for (void *a : arrays) std::free(a);
    std::free(s);
}

extern "C" int sparse_differences(sparse_jacobian *s, radau_rhs_fn f, void *ctx,
                                  double t, const double *y, const double *fy,
                                  double *evaluations) {
    if (!s->has_pattern) {
        int status = find_pattern(s, f, ctx, t, y, fy, evaluations);
        if (status != SPARSE_OK) return status;
    }
    const int n = s->n;
    std::memcpy(s->yp, y, (size_t)n * sizeof(double));
    for (int g = 0; g < s->groups; g++) {
        const int *cols = s->order + s->first[g];
        const int count = s->first[g + 1] - s->first[g];
        for (int q = 0; q < count; q++) {
            const int j = cols[q];
            s->dl[j] = difference_increment(y[j]);
            s->yp[j] = y[j] + s->dl[j];
        }
        *evaluations += 1;
        int status = f(ctx, t, s->yp, s->fp);
        for (int q = 0; q < count; q++) s->yp[cols[q]] = y[cols[q]];
        if (status != 0) return status;
        for (int q = 0; q < count; q++) {
            const int j = cols[q];
            for (int k = s->colptr[j]; k < s->colptr[j + 1]; k++) {
                const int i = s->rowind[k];
                s->values[k] = (s->fp[i] - fy[i]) / s->dl[j];
            }
        }
    }
    for (int k = 0; k < s->nnz; k++)
        if (!std::isfinite(s->values[k])) return SPARSE_NOT_FINITE;
    return SPARSE_OK;
}

extern "C" double sparse_norm(const sparse_jacobian *s) {
    if (!s->has_pattern) return 0;
    double *row = s->fp;
    std::memset(row, 0, (size_t)s->n * sizeof(double));
    for (int k = 0; k < s->nnz; k++) row[s->rowind[k]] += std::fabs(s->values[k]);
    double largest = 0;
    for (int i = 0; i < s->n; i++) largest = std::fmax(largest, row[i]);
    return largest;
}

extern "C" int sparse_factor_real(sparse_jacobian *s, double diag) {
    sparse_factors *f = s->factors;
    double *v = f->a.valuePtr();
    for (int k = 0; k < s->nnz; k++) v[k] = -s->values[k];
    for (int j = 0; j < s->n; j++) v[f->diagonal[j]] += diag;
    try {
        if (!f->analysed) {
            f->lu.analyzePattern(f->a);
            f->analysed = true;
        }
        return f->lu.factor(f->a);
    } catch (...) {
        return SPARSE_NO_MEMORY;
    }
}

extern "C" int sparse_factor_complex(sparse_jacobian *s, double re, double im) {
    sparse_factors *f = s->factors;
    std::complex<double> *v = f->z.valuePtr();
    for (int k = 0; k < s->nnz; k++) v[k] = -s->values[k];
    for (int j = 0; j < s->n; j++) v[f->diagonal[j]] += std::complex<double>(re, im);
    try {
        if (!f->z_analysed) {
            f->zlu.analyzePattern(f->z);
            f->z_analysed = true;
        }
        return f->zlu.factor(f->z);
    } catch (...) {
        return SPARSE_NO_MEMORY;
    }
}

extern "C" void sparse_solve_real(sparse_jacobian *s, double *b) {
    sparse_factors *f = s->factors;
    const int n = s->n;
    for (int i = 0; i < n; i++) f->b[i] = b[i];
    try {
        f->x = f->lu.solve(f->b);
    } catch (...) {
        // out of memory: a solution that is not finite fails the attempt
        f->x.setConstant(NAN);
    }
    for (int i = 0; i < n; i++) b[i] = f->x[i];
}

extern "C" void sparse_solve_complex(sparse_jacobian *s, double *x, double *y) {
    sparse_factors *f = s->factors;
    const int n = s->n;
    for (int i = 0; i < n; i++) f->zb[i] = std::complex<double>(x[i], y[i]);
    try {
        f->zx = f->zlu.solve(f->zb);
    } catch (...) {
        f->zx.setConstant(std::complex<double>(NAN, NAN));
    }
    for (int i = 0; i < n; i++) {
        x[i] = f->zx[i].real();
        y[i] = f->zx[i].imag();
    }
}
