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
 * entry and its column of L become 0.  The loop order of cholesky4_literal
 * fixes the floating-point results.  cholesky4 reaches the same results
 * block by block: a block is factored on its own, then each border row's
 * coupling with it; the border square takes the updates of up to
 * kPanelWidth block columns at once, still in column order, and is
 * factored by the blocked dense routine.
 */
#include <cmath>

#include "../dense/blocked.h"
#include "layout.h"
#include "qemb.h"

namespace {

// eps: tolerance times the largest diagonal magnitude (a NaN never enters
// the running maximum), or tolerance itself when that is 0.
double pivot_threshold(column_view border, int block_count, const int *block_sizes,
                       const double *blocks, int covered, int m, double tolerance)
{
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
    return (largest > 0) ? tolerance * largest : tolerance;
}

} // namespace


// The column-by-column loop that cholesky4 reproduces; for tests.
int cholesky4_literal(column_view border, int dimension, int block_count,
              const int *block_sizes, double *blocks, double tolerance)
{
    int covered = bds_block_rows(block_count, block_sizes);
    int m = dimension - covered;

    double eps =
        pivot_threshold(border, block_count, block_sizes, blocks, covered, m, tolerance);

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
    double eps =
        pivot_threshold(border, block_count, block_sizes, blocks, covered, m, tolerance);

    // Block columns whose updates of the border square are still due, all
    // from `first` on; their border entries are undivided until then.
    double pending_pivot[kPanelWidth];
    unsigned char pending_dropped[kPanelWidth];
    int pending = 0, first = 0;

    int rank = 0;
    int start = 0; // first column of the block
    long q = 0;    // its first packed position
    for (int b = 0; b < block_count; b++) {
        int size = block_sizes[b];
        if (size <= 0)
            continue;
        // The block alone: its pivots and multipliers do not depend on the
        // border.
        long p = q;
        for (int a = 0; a < size; a++) {
            int length = size - a;
            double pivot = blocks[p];
            if (std::fabs(pivot) < eps) {
                for (int c = 0; c < length; c++)
                    blocks[p + c] = 0;
            } else {
                rank++;
                long diagonal = p + length; // of row a + c, for c = 1, 2, ...
                for (int c = 1; c < length; c++) {
                    double t = blocks[p + c] / pivot;
                    blocks[p + c] = t;
                    blocks[diagonal] = blocks[diagonal] - (t * t) * pivot;
                    for (int c2 = c + 1; c2 < length; c2++)
                        blocks[diagonal + (c2 - c)] =
                            blocks[diagonal + (c2 - c)] - blocks[p + c2] * t;
                    diagonal += length - c;
                }
            }
            p += length;
        }
        // Each border row's coupling with the block, column by column.
        for (int k = 0; k < m; k++) {
            double *coupling = border[k] + start;
            long pa = q;
            for (int a = 0; a < size; a++) {
                int length = size - a;
                if (std::fabs(blocks[pa]) < eps) {
                    coupling[a] = 0;
                } else {
                    double v = coupling[a];
                    for (int c = 1; c < length; c++)
                        coupling[a + c] = coupling[a + c] - v * blocks[pa + c];
                }
                pa += length;
            }
        }
        if (m > 0) {
            long pa = q;
            for (int a = 0; a < size; a++) {
                pending_pivot[pending] = blocks[pa];
                pending_dropped[pending] = std::fabs(blocks[pa]) < eps;
                pa += size - a;
                if (++pending == kPanelWidth) {
                    subtract_pivot_updates(border, covered, m, first, pending, pending_pivot,
                                           pending_dropped);
                    first += pending;
                    pending = 0;
                }
            }
        }
        start += size;
        q = p;
    }
    if (pending > 0)
        subtract_pivot_updates(border, covered, m, first, pending, pending_pivot,
                               pending_dropped);

    if (m > 0)
        rank += factor_upper(border, covered, m, eps);
    return rank;
}
