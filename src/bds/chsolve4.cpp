/*
 * Solve with a bdsmatrix factor from cholesky4: the full solve gives G y,
 * with G the generalized inverse that chinv4 forms (A^-1 y when no pivot was
 * dropped); the half solve gives D^(-1/2) L^(-1) y with 0 at every pivot
 * that is not positive, NaN included.
 */
#include <cmath>

#include "layout.h"
#include "qemb.h"

namespace {

// The border square's forward substitution, after every block column.
void forward_border(column_view border, int covered, int m, double *tail)
{
    for (int k = 0; k < m; k++) {
        double v = tail[k];
        for (int k2 = k + 1; k2 < m; k2++)
            tail[k2] = tail[k2] - border[k2][covered + k] * v;
    }
}

// The half solve's scaling: y / sqrt(D), or 0 where D is not positive.
void scale_half(column_view border, int block_count, const int *block_sizes,
                const double *blocks, int covered, int m, double *y)
{
    double *tail = y + covered;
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
}

// The border square's back substitution with D L', before any block column;
// only an exact zero pivot is skipped.
void back_border(column_view border, int covered, int m, double *tail)
{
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
}

// Back substitution of block column i (packed diagonal position p, length
// rows from the diagonal down of its block): y_i / D_i less its block's
// later rows, then less the border rows; 0 at an exact zero pivot.
void back_column(column_view border, int m, const double *blocks, double *y,
                 const double *tail, int i, long p, int length)
{
    double pivot = blocks[p];
    if (pivot == 0) {
        y[i] = 0;
        return;
    }
    double value = y[i] / pivot;
    for (int a = 1; a < length; a++)
        value = value - y[i + a] * blocks[p + a];
    for (int k = 0; k < m; k++)
        value = value - tail[k] * border[k][i];
    y[i] = value;
}

} // namespace

// The plain column loops, whose results chsolve4 reproduces; for tests.
void chsolve4_literal(column_view border, int dimension, int block_count,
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
    forward_border(border, covered, m, tail);
    if (flag == 1) {
        scale_half(border, block_count, block_sizes, blocks, covered, m, y);
        return;
    }
    back_border(border, covered, m, tail);
    // Step back from the end of the packed blocks to each column's diagonal.
    long p = bds_packed_size(block_count, block_sizes);
    int i = covered - 1;
    for (int b = block_count - 1; b >= 0; b--) {
        int size = block_sizes[b];
        for (int j = size - 1; j >= 0; j--, i--) {
            int length = size - j;
            p -= length;
            back_column(border, m, blocks, y, tail, i, p, length);
        }
    }
}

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

    // Forward substitution with L, column by column.  The border rows are
    // read a cache line at a time each, and fetched ahead of use, since no
    // hardware stream follows m rows at once.
    constexpr int kAhead = 64;
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        if (i % 8 == 0 && i + kAhead < covered)
            for (int k = 0; k < m; k++)
                __builtin_prefetch(border[k] + i + kAhead);
        double v = y[i];
        for (int a = 1; a < length; a++)
            y[i + a] = y[i + a] - blocks[p + a] * v;
        for (int k = 0; k < m; k++)
            tail[k] = tail[k] - border[k][i] * v;
    });
    forward_border(border, covered, m, tail);
    if (flag == 1) {
        scale_half(border, block_count, block_sizes, blocks, covered, m, y);
        return;
    }
    back_border(border, covered, m, tail);

    // Back substitution of the block columns, from the last to the first.
    // Columns of different blocks do not depend on each other, so four
    // blocks of one size go side by side, each column's terms still in
    // their order: its own block's rows, then the border rows.
    constexpr int kSide = 4;
    long end = bds_packed_size(block_count, block_sizes); // past block b's values
    int stop = covered;                                    // past block b's columns
    int b = block_count - 1;
    while (b >= 0) {
        int size = block_sizes[b];
        int group = 1;
        while (group < kSide && b - group >= 0 && block_sizes[b - group] == size)
            group++;
        // Block b - g covers columns stop - (g+1)*size ... and packed values
        // ending at end - g*size(size+1)/2.
        long packed = static_cast<long>(size) * (size + 1) / 2;
        int first[kSide];
        long last[kSide];
        for (int g = 0; g < group; g++) {
            first[g] = stop - (g + 1) * size;
            last[g] = end - g * packed;
        }
        for (int j = size - 1; j >= 0; j--) {
            int length = size - j;
            long p[kSide];
            bool all = group == kSide;
            for (int g = 0; g < group; g++) {
                last[g] -= length;
                p[g] = last[g];
                all = all && blocks[p[g]] != 0;
            }
            if (!all) {
                for (int g = 0; g < group; g++)
                    back_column(border, m, blocks, y, tail, first[g] + j, p[g], length);
                continue;
            }
            double value[kSide];
            for (int g = 0; g < kSide; g++) {
                int i = first[g] + j;
                value[g] = y[i] / blocks[p[g]];
                for (int a = 1; a < length; a++)
                    value[g] = value[g] - y[i + a] * blocks[p[g] + a];
            }
            for (int k = 0; k < m; k++) {
                const double *row = border[k];
                double t = tail[k];
                for (int g = 0; g < kSide; g++)
                    value[g] = value[g] - t * row[first[g] + j];
            }
            for (int g = 0; g < kSide; g++)
                y[first[g] + j] = value[g];
        }
        end -= group * packed;
        stop -= group * size;
        b -= group;
    }
}
