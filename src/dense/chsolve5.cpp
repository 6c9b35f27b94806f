/*
 * Solve with a dense factor from cholesky5: the full solve gives G y, with G
 * the generalized inverse that chinv5 forms (A^-1 y when no pivot was
 * dropped); the half solve gives D^(-1/2) L^(-1) y with 0 at every
 * non-positive pivot.
 */
#include <cmath>

#include "qemb.h"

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
    for (int i = 1; i < n; i++) {
        double value = y[i];
        for (int j = 0; j < i; j++)
            value = value - matrix[i][j] * y[j];
        y[i] = value;
    }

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

    // Back substitution with D L'; only an exact zero pivot is skipped.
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
