/*
 * Solve with a dense factor from cholesky5: the full solve gives G y, with G
 * the generalized inverse that chinv5 forms (A^-1 y when no pivot was
 * dropped); the half solve gives D^(-1/2) L^(-1) y with 0 at every
 * non-positive pivot.
 */
#include <cmath>

#include "blocked.h"
#include "qemb.h"

namespace {

// After the forward substitution: the half solve's scaling, or the back
// substitution with D L' (only an exact zero pivot is skipped).
void finish_solve(double *const *matrix, int n, double *y, int flag)
{
    if (flag == 1) {
        for (int i = 0; i < n; i++) {
            double pivot = matrix[i][i];
            // Written as "<= 0" so that a NaN pivot reaches the square root.
            if (pivot <= 0)
                y[i] = 0;
            else
                y[i] = y[i] / std::sqrt(pivot);
        }
        return;
    }

    for (int i = n - 1; i >= 0; i--) {
        double pivot = matrix[i][i];
        if (pivot == 0) {
            y[i] = 0;
            continue;
        }
        double value = y[i] / pivot;
        for (int j = i + 1; j < n; j++)
            value = value - matrix[j][i] * y[j];
        y[i] = value;
    }
}

} // namespace

// The plain loops, whose results chsolve5 reproduces bit for bit; for tests.
void chsolve5_literal(double **matrix, int n, double *y, int flag)
{
    for (int i = 1; i < n; i++) {
        double value = y[i];
        for (int j = 0; j < i; j++)
            value = value - matrix[i][j] * y[j];
        y[i] = value;
    }
    finish_solve(matrix, n, y, flag);
}

/*
 * chsolve5(matrix, n, y, flag)
 *   matrix  factor from cholesky5, read only (diagonal and upper triangle)
 *   n       order; n <= 0 touches nothing
 *   y       n doubles: right-hand side in, solution out
 *   flag    1 = half solve, any other value = full solve
 */
void chsolve5(column_view matrix, int n, double *y, int flag)
{
    // Forward substitution with L; multipliers of dropped pivots are 0.
    // Eight rows at a time: each takes its terms in increasing j, sharing
    // the loads of y, so that eight independent chains hide the latency.
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        double a[8];
        const double *row[8];
        for (int q = 0; q < 8; q++) {
            a[q] = y[i + q];
            row[q] = matrix[i + q];
        }
        for (int j = 0; j < i; j++) {
            double v = y[j];
            for (int q = 0; q < 8; q++)
                a[q] = a[q] - row[q][j] * v;
        }
        for (int q = 0; q < 8; q++) {
            for (int j = i; j < i + q; j++)
                a[q] = a[q] - row[q][j] * y[j];
            y[i + q] = a[q];
        }
    }
    for (; i < n; i++) {
        double value = y[i];
        for (int j = 0; j < i; j++)
            value = value - matrix[i][j] * y[j];
        y[i] = value;
    }

    finish_solve(matrix, n, y, flag);
}
