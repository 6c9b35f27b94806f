/*
 * Generalized Cholesky decomposition of a bdsmatrix, A = L D L', in place
 * and without pivoting, so that no fill-in arises between blocks.
 *
 * The kernels of this directory take the matrix as (border, dimension,
 * block_count, block_sizes, blocks): `blocks` packed as layout.h describes,
 * `border` an array of m = dimension - S row pointers, border[k][j] being
 * element (S + k, j) of the full matrix.  They read and write only the lower
 * triangle: the packed blocks and positions 0 .. S + k of border row k.
 *
 * A pivot whose magnitude is strictly below tolerance times the largest
 * diagonal magnitude (tolerance itself when that is 0) is dropped: its D
 * entry and its column of L become 0.  The loop orders fix the
 * floating-point results and must not change.
 */
#include <cmath>

#include "layout.h"
#include "qemb.h"

/*
 * cholesky4(border, dimension, block_count, block_sizes, blocks, tolerance)
 * -> rank, the number of pivots kept (negative ones included).
 *   border       m row pointers, in/out; not dereferenced when m <= 0.  On
 *                return border[k][j], j < S + k, holds L(S + k, j) and
 *                border[k][S + k] holds D; positions right of it untouched
 *   dimension    n, the order
 *   block_count  Q; block_sizes: Q sizes, each >= 0, summing to S <= n
 *   blocks       packed blocks, in/out: D on each diagonal position, L below
 *   tolerance    relative pivot tolerance; <= 0 drops nothing
 */
int cholesky4(column_view border, int dimension, int block_count,
              const int *block_sizes, double *blocks, double tolerance)
{
    int covered = bds_block_rows(block_count, block_sizes);
    int m = dimension - covered;

    // A NaN diagonal element never enters this running maximum.
    double largest = 0;
    auto widen = [&largest](double diagonal) {
        double magnitude = std::fabs(diagonal);
        if (magnitude > largest)
            largest = magnitude;
    };
    for_each_block_column(block_count, block_sizes,
                          [&](int, long p, int) { widen(blocks[p]); });
    for (int k = 0; k < m; k++)
        widen(border[k][covered + k]);
    double eps = (largest > 0) ? tolerance * largest : tolerance;

    int rank = 0;
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        double pivot = blocks[p];
        if (std::fabs(pivot) < eps) {
            for (int a = 0; a < length; a++)
                blocks[p + a] = 0;
            for (int k = 0; k < m; k++)
                border[k][i] = 0;
            return;
        }
        rank++;
        long diagonal = p + length; // of row i + a, for a = 1, 2, ...
        for (int a = 1; a < length; a++) {
            double t = blocks[p + a] / pivot;
            blocks[p + a] = t;
            blocks[diagonal] = blocks[diagonal] - (t * t) * pivot;
            // blocks[p + a2] is still undivided: it is divided when a
            // reaches a2.
            for (int a2 = a + 1; a2 < length; a2++)
                blocks[diagonal + (a2 - a)] =
                    blocks[diagonal + (a2 - a)] - blocks[p + a2] * t;
            for (int k = 0; k < m; k++)
                border[k][i + a] = border[k][i + a] - border[k][i] * t;
            diagonal += length - a;
        }
        for (int k = 0; k < m; k++) {
            double t = border[k][i] / pivot;
            border[k][i] = t;
            border[k][covered + k] = border[k][covered + k] - (t * t) * pivot;
            for (int k2 = k + 1; k2 < m; k2++)
                border[k2][covered + k] = border[k2][covered + k] - border[k2][i] * t;
        }
    });

    for (int k = 0; k < m; k++) {
        int column = covered + k;
        double pivot = border[k][column];
        if (std::fabs(pivot) < eps) {
            for (int k2 = k; k2 < m; k2++)
                border[k2][column] = 0;
            continue;
        }
        rank++;
        for (int k2 = k + 1; k2 < m; k2++) {
            double t = border[k2][column] / pivot;
            border[k2][column] = t;
            border[k2][covered + k2] = border[k2][covered + k2] - (t * t) * pivot;
            for (int k3 = k2 + 1; k3 < m; k3++)
                border[k3][covered + k2] =
                    border[k3][covered + k2] - border[k3][column] * t;
        }
    }
    return rank;
}
