/*
 * Products with a bdsmatrix, or with the square-root factor of one, without
 * forming it densely.  Unlike the decomposition kernels these take the
 * border in the host's form: one column-major n x m array whose column k,
 * border[k n + j], is row S + k of the matrix.  The loop orders fix the
 * floating-point results and must not change.
 */
#include <cmath>

#include "layout.h"
#include "qemb.h"

namespace {

/*
 * out[0 .. S-1] = the block-diagonal part of A times y, each element summed
 * from 0 over its block's columns in increasing order.  The packed
 * positions of row j of a block are walked in work_index (at least the
 * largest block size): entry j2 starts at the position of (c_b, c_b + j2)
 * and moves on by 1 while j2 <= j, by s - j - 1 beyond, which avoids a
 * multiplication per element.  Blocks of size <= 0 are skipped.
 */
void block_product(int block_count, const int *block_sizes, const double *blocks,
                   const double *y, double *out, int *work_index)
{
    long start = 0;
    int first = 0;
    for (int b = 0; b < block_count; b++) {
        int size = block_sizes[b];
        if (size <= 0)
            continue;
        for (int j2 = 0; j2 < size; j2++)
            work_index[j2] = static_cast<int>(start + j2);
        for (int j = 0; j < size; j++) {
            double sum = 0;
            for (int j2 = 0; j2 < size; j2++) {
                sum = sum + blocks[work_index[j2]] * y[first + j2];
                work_index[j2] += (j2 <= j) ? 1 : size - j - 1;
            }
            out[first + j] = sum;
        }
        start += static_cast<long>(size) * (size + 1) / 2;
        first += size;
    }
}

/*
 * Adds the border's share to a block product in out[0 .. S-1] and writes
 * the border rows' products into out[S .. n-1].  Needs m > 0.
 */
void border_product(int dimension, int covered, const double *border,
                    const double *y, double *out)
{
    int n = dimension;
    int m = n - covered;
    for (int i = 0; i < covered; i++) {
        double sum = 0;
        for (int k = 0; k < m; k++)
            sum = sum + border[static_cast<long>(k) * n + i] * y[covered + k];
        out[i] = sum + out[i];
    }
    for (int k = 0; k < m; k++) {
        const double *row = border + static_cast<long>(k) * n;
        double sum = 0;
        for (int j = 0; j < n; j++)
            sum = sum + row[j] * y[j];
        out[covered + k] = sum;
    }
}

} // namespace

/*
 * bdsmatrix_prod(block_count, block_sizes, dims, blocks, border,
 *                off_block_value, work, work_index, y): y = A y, column by
 * column, where A has every element between two different blocks equal to
 * off_block_value.
 *   block_count, block_sizes  Q and the Q block sizes (read)
 *   dims        dims[0] = n, dims[1] = the number of columns of y (read)
 *   blocks      packed blocks; on return each value is reduced by
 *               off_block_value when that is not 0 (NaN included), even
 *               with no columns
 *   border      n x m, whole border rows read (both triangles)
 *   off_block_value  one double (read)
 *   work        n doubles of scratch; work_index: ints of scratch, at least
 *               the largest block size
 *   y           n x dims[1] column-major: the matrix in, A y out
 */
void bdsmatrix_prod(int *block_count, int *block_sizes, int *dims,
                    double *blocks, double *border, double *off_block_value,
                    double *work, int *work_index, double *y)
{
    int q = *block_count;
    int n = dims[0];
    int columns = dims[1];
    int covered = bds_block_rows(q, block_sizes);
    int m = n - covered;
    double off = *off_block_value;

    // The reduced blocks and `extra` together add off to every pair of the
    // block region, so the sum over the region's columns is done once.
    if (off != 0) {
        long size = bds_packed_size(q, block_sizes);
        for (long p = 0; p < size; p++)
            blocks[p] = blocks[p] - off;
    }
    for (int c = 0; c < columns; c++) {
        double *yc = y + static_cast<long>(c) * n;
        double extra = 0;
        if (off != 0) {
            double sum = 0;
            for (int i = 0; i < covered; i++)
                sum = sum + yc[i];
            extra = off * sum;
        }
        block_product(q, block_sizes, blocks, yc, work, work_index);
        if (m > 0)
            border_product(n, covered, border, yc, work);
        for (int i = 0; i < covered; i++)
            yc[i] = work[i] + extra;
        for (int k = 0; k < m; k++)
            yc[covered + k] = work[covered + k];
    }
}

/*
 * bdsmatrix_prod2(block_count, block_sizes, dimension, blocks, border, y,
 *                 result, work_index): result = A y, with the elements
 * between different blocks taken as 0.
 *   block_count, block_sizes, dimension  Q, the Q sizes, n
 *   blocks      packed blocks (read)
 *   border      n x m, whole border rows read; not read when m <= 0
 *   y           n doubles (read)
 *   result      n doubles (out), separate from y
 *   work_index  ints of scratch, at least the largest block size
 */
void bdsmatrix_prod2(int block_count, const int *block_sizes, int dimension,
                     const double *blocks, const double *border,
                     const double *y, double *result, int *work_index)
{
    int covered = 0;
    if (block_count > 0) {
        covered = bds_block_rows(block_count, block_sizes);
        block_product(block_count, block_sizes, blocks, y, result, work_index);
    }
    if (dimension - covered <= 0)
        return;
    border_product(dimension, covered, border, y, result);
}

/*
 * bdsmatrix_prod3(block_count, block_sizes, dims, blocks, border, work, y):
 * y = L D^(1/2) y, column by column, with L and D the factor of a bdsmatrix
 * as cholesky4 leaves it, so that F = L D^(1/2) has F F' = A.  No pivot is
 * tested: a negative one gives NaN.
 *   block_count, block_sizes, dims  as for bdsmatrix_prod
 *   blocks      the factor's packed blocks (read)
 *   border      the factor's border, n x m; row k read at 0 .. S + k only
 *   work        n doubles; on return the last column's result
 *   y           n x dims[1] column-major: the matrix in, the product out
 */
void bdsmatrix_prod3(int *block_count, int *block_sizes, int *dims,
                     double *blocks, double *border, double *work, double *y)
{
    int q = *block_count;
    int n = dims[0];
    int columns = dims[1];
    int covered = bds_block_rows(q, block_sizes);
    int m = n - covered;

    for (int c = 0; c < columns; c++) {
        double *yc = y + static_cast<long>(c) * n;
        // Each row's own entry is scaled in yc first; the later rows of its
        // block and the border rows use the scaled values.
        long start = 0;
        int first = 0;
        for (int b = 0; b < q; b++) {
            int size = block_sizes[b];
            if (size <= 0)
                continue;
            long diagonal = start;
            for (int j = 0; j < size; j++) {
                int i = first + j;
                double t = yc[i] * std::sqrt(blocks[diagonal]);
                yc[i] = t;
                long position = start + j; // of (i, first)
                for (int j2 = 0; j2 < j; j2++) {
                    t = t + blocks[position] * yc[first + j2];
                    position += size - j2 - 1;
                }
                work[i] = t;
                diagonal += size - j;
            }
            start += static_cast<long>(size) * (size + 1) / 2;
            first += size;
        }
        for (int k = 0; k < m; k++) {
            const double *row = border + static_cast<long>(k) * n;
            int r = covered + k;
            double t = yc[r] * std::sqrt(row[r]);
            yc[r] = t;
            for (int j = 0; j < r; j++)
                t = t + row[j] * yc[j];
            work[r] = t;
        }
        for (int i = 0; i < n; i++)
            yc[i] = work[i];
    }
}
