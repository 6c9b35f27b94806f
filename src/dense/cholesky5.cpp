/*
 * Dense generalized Cholesky decomposition, A = L D L', without pivoting.
 *
 * The kernels of this directory work in place on a symmetric matrix of order
 * n handed over as a column_view: A(i, j), row i of column j, is matrix[j][i].
 * Only the diagonal and the upper triangle (i <= j) are ever read.  The factor
 * replaces it there: D on the diagonal, the multipliers L(j, i) at A(i, j),
 * i < j, so that the strict upper triangle holds L'.  The strict lower
 * triangle is left alone by the decomposition and the solve, and written
 * only by the second stage of the inverse.
 *
 * A pivot whose magnitude is strictly below tolerance times the largest
 * diagonal magnitude (or below tolerance itself when the diagonal is all
 * zero) is dropped: its D entry and the rest of its row of L' become 0.
 * The loop orders fix the floating-point results and must not change.
 */
#include <cmath>

#include "qemb.h"

/*
 * cholesky5(matrix, n, tolerance) -> rank, the number of pivots kept
 * (negative ones included).
 *   matrix     in/out, n columns; upper triangle in, factor out
 *   n          order; with n <= 0 nothing is touched and 0 is returned
 *   tolerance  relative pivot tolerance; 0 drops nothing
 */
int cholesky5(column_view matrix, int n, double tolerance)
{
    if (n <= 0)
        return 0;

    double largest = 0;
    for (int i = 0; i < n; i++) {
        double magnitude = std::fabs(matrix[i][i]);
        if (magnitude > largest)
            largest = magnitude;
    }
    double eps = (largest != 0) ? tolerance * largest : tolerance;

    int rank = 0;
    for (int i = 0; i < n; i++) {
        double pivot = matrix[i][i];
        // A NaN pivot fails this test and is kept, so it stays visible.
        if (std::fabs(pivot) < eps) {
            for (int j = i; j < n; j++)
                matrix[j][i] = 0;
            continue;
        }
        rank++;
        for (int j = i + 1; j < n; j++) {
            double t = matrix[j][i] / pivot;
            matrix[j][i] = t;
            matrix[j][j] = matrix[j][j] - (t * t) * pivot;
            // matrix[k][i] is still undivided: column k is divided when j reaches k.
            for (int k = j + 1; k < n; k++)
                matrix[k][j] = matrix[k][j] - matrix[k][i] * t;
        }
    }
    return rank;
}
