/*
 * Solve with a bdsmatrix factor from cholesky4: the full solve gives G y,
 * with G the generalized inverse that chinv4 forms (A^-1 y when no pivot was
 * dropped); the half solve gives D^(-1/2) L^(-1) y with 0 at every pivot
 * that is not positive, NaN included.
 */
#include <cmath>

#include "layout.h"
#include "qemb.h"

/*
 * chsolve4(border, dimension, block_count, block_sizes, blocks, y, flag)
 *   border, dimension, block_count, block_sizes, blocks
 *           the factor as cholesky4 leaves it, read only; border positions
 *           right of the diagonal are not read, and border is not
 *           dereferenced when m <= 0
 *   y       n doubles: right-hand side in, solution out
 *   flag    1 = half solve, any other value = full solve
 */
void chsolve4(column_view border, int dimension, int block_count,
              const int *block_sizes, const double *blocks, double *y, int flag)
{
    int covered = bds_block_rows(block_count, block_sizes);
    int m = dimension - covered;
    double *tail = y + covered;

    // Forward substitution with L, column by column; the multipliers of a
    // dropped pivot are 0, so no pivot is tested.
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        double v = y[i];
        for (int a = 1; a < length; a++)
            y[i + a] = y[i + a] - blocks[p + a] * v;
        for (int k = 0; k < m; k++)
            tail[k] = tail[k] - border[k][i] * v;
    });
    for (int k = 0; k < m; k++) {
        double v = tail[k];
        for (int k2 = k + 1; k2 < m; k2++)
            tail[k2] = tail[k2] - border[k2][covered + k] * v;
    }

    if (flag == 1) {
        auto scale = [](double &value, double pivot) {
            // Written as "> 0" so that a NaN pivot gives 0.
            if (pivot > 0)
                value = value / std::sqrt(pivot);
            else
                value = 0;
        };
        for_each_block_column(block_count, block_sizes,
                              [&](int i, long p, int) { scale(y[i], blocks[p]); });
        for (int k = 0; k < m; k++)
            scale(tail[k], border[k][covered + k]);
        return;
    }

    // Back substitution with D L'; only an exact zero pivot is skipped.
    for (int k = m - 1; k >= 0; k--) {
        double pivot = border[k][covered + k];
        if (pivot == 0) {
            tail[k] = 0;
            continue;
        }
        double value = tail[k] / pivot;
        for (int k2 = k + 1; k2 < m; k2++)
            value = value - tail[k2] * border[k2][covered + k];
        tail[k] = value;
    }
    // Step back from the end of the packed blocks to each column's diagonal.
    long p = bds_packed_size(block_count, block_sizes);
    int i = covered - 1;
    for (int b = block_count - 1; b >= 0; b--) {
        int size = block_sizes[b];
        for (int j = size - 1; j >= 0; j--, i--) {
            int length = size - j;
            p -= length;
            double pivot = blocks[p];
            if (pivot == 0) {
                y[i] = 0;
                continue;
            }
            double value = y[i] / pivot;
            for (int a = 1; a < length; a++)
                value = value - y[i + a] * blocks[p + a];
            for (int k = 0; k < m; k++)
                value = value - tail[k] * border[k][i];
            y[i] = value;
        }
    }
}
