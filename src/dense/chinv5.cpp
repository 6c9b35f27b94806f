/*
 * Inverse of a dense factor from cholesky5, in place.
 *
 * Stage 1 (always): the strict upper triangle becomes (L^-1)', that is
 * A(i, j) = L^-1(j, i) for i < j, and the diagonal 1/D_i (0 stays 0).
 * Stage 2 (flag != 1): the lower triangle and diagonal become the generalized
 * inverse G = (L')^-1 D^- L^-1, with zero rows and columns at dropped
 * pivots; the upper triangle keeps (L^-1)'.  Stage 2 writes every lower
 * element before it reads it, so the input's lower triangle never matters.
 */
#include "blocked.h"
#include "qemb.h"

// The loops that fix the results; invert_upper (blocked.h) reproduces them
// bit for bit.  For tests.
void chinv5_literal(double **matrix, int n, int flag)
{
    for (int i = 0; i < n; i++) {
        double pivot = matrix[i][i];
        if (pivot != 0) {
            matrix[i][i] = 1 / pivot;
            for (int j = i + 1; j < n; j++) {
                matrix[j][i] = -matrix[j][i];
                for (int k = 0; k < i; k++)
                    matrix[j][k] = matrix[j][i] * matrix[i][k] + matrix[j][k];
            }
        } else {
            for (int j = i + 1; j < n; j++)
                matrix[j][i] = 0;
        }
    }
    if (flag == 1)
        return;

    for (int i = 0; i < n; i++) {
        if (matrix[i][i] == 0) {
            for (int k = 0; k < i; k++)
                matrix[k][i] = 0;
            for (int r = i; r < n; r++)
                matrix[i][r] = 0;
            continue;
        }
        // matrix[j][j], j > i, still holds stage 1's 1/D_j here.
        for (int j = i + 1; j < n; j++) {
            double t = matrix[j][i] * matrix[j][j];
            matrix[i][j] = t;
            for (int m = i; m < j; m++)
                matrix[i][m] = matrix[j][m] * t + matrix[i][m];
        }
    }
}

/*
 * chinv5(matrix, n, flag)
 *   matrix  factor from cholesky5, overwritten as above
 *   n       order; n <= 0 touches nothing
 *   flag    1 = stage 1 only, any other value = both stages
 */
void chinv5(column_view matrix, int n, int flag)
{
    if (n > 0)
        invert_upper(matrix, n, flag);
}
