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
 * The loop order of factor_upper_literal fixes the floating-point results;
 * cholesky5 runs the blocked form (blocked.h), which reproduces them.
 */
#include <cmath>

#include "blocked.h"
#include "qemb.h"

double dense_pivot_threshold(double *const *matrix, int n, double tolerance)
{
    double largest = 0;
    for (int i = 0; i < n; i++) {
        double magnitude = std::fabs(matrix[i][i]);
        if (magnitude > largest)
            largest = magnitude;
    }
    return (largest != 0) ? tolerance * largest : tolerance;
}

/*
 * The pivot-by-pivot loop.  For pivot i, t = A(i, j) / p is stored for each
 * later j, A(j, j) loses (t * t) * p, and each A(j, k), k > j, loses
 * A(i, k) * t with A(i, k) still undivided (it is divided when j reaches k).
 */
int factor_upper_literal(double *const *col, int offset, int n, double eps)
{
    int rank = 0;
    for (int i = 0; i < n; i++) {
        double pivot = col[i][offset + i];
        // A NaN pivot fails this test and is kept, so it stays visible.
        if (std::fabs(pivot) < eps) {
            for (int j = i; j < n; j++)
                col[j][offset + i] = 0;
            continue;
        }
        rank++;
        for (int j = i + 1; j < n; j++) {
            double t = col[j][offset + i] / pivot;
            col[j][offset + i] = t;
            col[j][offset + j] = col[j][offset + j] - (t * t) * pivot;
            for (int k = j + 1; k < n; k++)
                col[k][offset + j] = col[k][offset + j] - col[k][offset + i] * t;
        }
    }
    return rank;
}

int cholesky5_literal(double **matrix, int n, double tolerance)
{
    if (n <= 0)
        return 0;
    return factor_upper_literal(matrix, 0, n, dense_pivot_threshold(matrix, n, tolerance));
}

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
    return factor_upper(matrix, 0, n, dense_pivot_threshold(matrix, n, tolerance));
}
