/*
 * Converts a bdsmatrix between packed blocks with border and a full column-major n x n matrix.
 * Expanding writes both triangles; packing reads only the lower one and drops elements lying
 * between blocks.
 */
#include "layout.h"

namespace {

inline long at(int dimension, int row, int column)
{
    // Widened before multiplying: column 49999 of order 50000 starts at 2499950000, past a 32-bit
    // int.
    return row + static_cast<long>(column) * dimension;
}

} // namespace

void bds_expand(int block_count, const int *block_sizes, int dimension,
                const double *blocks, const double *border,
                double off_block_value, double *dense)
{
    int n = dimension;
    int covered = bds_block_rows(block_count, block_sizes);
    // Covers the blocks' own squares too, so it must run before their values are written.
    for (int j = 0; j < covered; j++)
        for (int i = 0; i < covered; i++)
            dense[at(n, i, j)] = off_block_value;
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        for (int a = 0; a < length; a++)
            dense[at(n, i + a, i)] = dense[at(n, i, i + a)] = blocks[p + a];
    });
    for (int k = 0; k < n - covered; k++) {
        const double *row = border + static_cast<long>(k) * n;
        int r = covered + k;
        for (int j = 0; j <= r; j++)
            dense[at(n, r, j)] = dense[at(n, j, r)] = row[j];
    }
}

void bds_pack(int block_count, const int *block_sizes, int dimension,
              const double *dense, double *blocks, double *border)
{
    int n = dimension;
    int covered = bds_block_rows(block_count, block_sizes);
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        for (int a = 0; a < length; a++)
            blocks[p + a] = dense[at(n, i + a, i)];
    });
    for (int k = 0; k < n - covered; k++) {
        double *row = border + static_cast<long>(k) * n;
        int r = covered + k;
        // Positions past the diagonal are filled by symmetry: with n = 5 and r = 3, row[4] comes
        // from element (4, 3).
        for (int j = 0; j < n; j++)
            row[j] = j <= r ? dense[at(n, r, j)] : dense[at(n, j, r)];
    }
}
