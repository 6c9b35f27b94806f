/*
 * R-callable dense generalized Cholesky routines.  The host passes an n x n
 * column-major matrix; each routine views its columns and calls the kernel.
 */
#include "../frame/host.h"

/*
 * gchol(n, matrix, tolerance)
 *   n          order (read)
 *   matrix     n*n doubles: symmetric matrix in (diagonal and upper triangle
 *              read), factor out: D on the diagonal, L' above it, zeros below
 *   tolerance  pivot tolerance in, rank (as a double) out
 */
void gchol(int *n, double *matrix, double *tolerance)
{
    int order = *n;
    column_view view = make_column_view(matrix, order, order);
    int rank = cholesky5(view, order, *tolerance);
    *tolerance = rank;
    for (int j = 0; j < order - 1; j++)
        for (int i = j + 1; i < order; i++)
            matrix[i + static_cast<long>(j) * order] = 0;
}

/*
 * gchol_solve(n, matrix, y, flag)
 *   matrix  factor from gchol (read only)
 *   y       n doubles: right-hand side in, solution out
 *   flag    1 = half solve, otherwise full solve
 */
void gchol_solve(int *n, double *matrix, double *y, int *flag)
{
    column_view view = make_column_view(matrix, *n, *n);
    chsolve5(view, *n, y, *flag);
}

/*
 * gchol_inv(n, matrix, flag)
 *   matrix  factor from gchol in; out: with flag 1 the inverse of the unit
 *           upper factor U = L' (upper triangular, unit diagonal), otherwise
 *           the full symmetric generalized inverse
 */
void gchol_inv(int *n, double *matrix, int *flag)
{
    int order = *n;
    column_view view = make_column_view(matrix, order, order);
    chinv5(view, order, *flag);
    if (order <= 0)
        return;
    if (*flag == 1) {
        for (int i = 0; i < order; i++) {
            matrix[i + static_cast<long>(i) * order] = 1;
            for (int r = i + 1; r < order; r++)
                matrix[r + static_cast<long>(i) * order] = 0;
        }
    } else {
        for (int j = 0; j < order - 1; j++)
            for (int i = j + 1; i < order; i++)
                matrix[j + static_cast<long>(i) * order] =
                    matrix[i + static_cast<long>(j) * order];
    }
}
