// Forward-difference Jacobians of the model (differences.h).
#include "differences.h"

#include <cstring>

// A non-zero status from f ends the work at once, leaving jac partly filled and the failed
// evaluation already counted.
int difference_jacobian(radau_rhs_fn f, void *ctx, double t, const double *y,
                        const double *fy, int n, int ml, int mu, double *jac,
                        int ld, double *yp, double *fp, double *dl,
                        double *evaluations) {
    std::memcpy(yp, y, (size_t)n * sizeof(double));
    if (ml < 0) {
        for (int j = 0; j < n; j++) {
            const double d = difference_increment(y[j]);
            yp[j] = y[j] + d;
            (*evaluations)++;
            int status = f(ctx, t, yp, fp);
            // Restored before the status test, so the next column perturbs y_j+1 alone.
            yp[j] = y[j];
            if (status != 0) return status;
            double *col = jac + (size_t)j * ld;
            for (int i = 0; i < n; i++) col[i] = (fp[i] - fy[i]) / d;
        }
        return 0;
    }
    const int width = ml + mu + 1;
    // With ml = mu = 1 and n = 5, width is 3 and the groups are {0, 3}, {1, 4} and {2}: three
    // evaluations instead of five.
    for (int g = 0; g < width && g < n; g++) {
        for (int j = g; j < n; j += width) {
            dl[j] = difference_increment(y[j]);
            yp[j] = y[j] + dl[j];
        }
        (*evaluations)++;
        int status = f(ctx, t, yp, fp);
        for (int j = g; j < n; j += width) yp[j] = y[j];
        if (status != 0) return status;
        for (int j = g; j < n; j += width) {
            // Rows are clipped to the matrix, so the band's corner slots (row 0 of column 0 when
            // mu = 1) are left unwritten.
            const int lo = j - mu < 0 ? 0 : j - mu;
            const int hi = j + ml > n - 1 ? n - 1 : j + ml;
            double *col = jac + (size_t)j * ld;
            for (int i = lo; i <= hi; i++)
                col[mu + i - j] = (fp[i] - fy[i]) / dl[j];
        }
    }
    return 0;
}
