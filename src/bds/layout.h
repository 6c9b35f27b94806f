/*
 * Internal helpers for the packed bdsmatrix layout, shared by the kernels,
 * the unit tests and later native code.  Nothing here is exported.
 *
 * Layout, in the host's form: block_count diagonal blocks of block_sizes
 * (each >= 0, covering rows 0 .. S-1, S the sum of the sizes), packed in
 * `blocks` one after another, each block's lower triangle column by column
 * starting at its diagonal element; then m = dimension - S border rows,
 * stored as one column-major dimension x m matrix `border` whose column k is
 * row S + k of the full matrix.  Elements between two different blocks are
 * not stored.
 */
#ifndef QEMB_BDS_LAYOUT_H
#define QEMB_BDS_LAYOUT_H

/* S: the number of rows covered by blocks; 0 when block_count <= 0. */
inline int bds_block_rows(int block_count, const int *block_sizes)
{
    int rows = 0;
    for (int b = 0; b < block_count; b++)
        rows += block_sizes[b];
    return rows;
}

/* The number of packed block values, sum of s (s + 1) / 2. */
inline long bds_packed_size(int block_count, const int *block_sizes)
{
    long size = 0;
    for (int b = 0; b < block_count; b++)
        size += static_cast<long>(block_sizes[b]) * (block_sizes[b] + 1) / 2;
    return size;
}

/*
 * Calls visit(i, p, length) for every block column in the order the
 * kernels eliminate them: blocks in order, each block's columns left to
 * right.  i is the column of the full matrix, p the packed position of its
 * diagonal element and length the number of values from there to the end
 * of its column within the block (rows i .. i + length - 1).
 */
template <typename Visit>
inline void for_each_block_column(int block_count, const int *block_sizes, Visit visit)
{
    int i = 0;
    long p = 0;
    for (int b = 0; b < block_count; b++)
        for (int j = 0, size = block_sizes[b]; j < size; j++, i++) {
            visit(i, p, size - j);
            p += size - j;
        }
}

/* cholesky4, chsolve4 and chinv4 as the plain column-by-column loops; for
 * tests. */
void chsolve4_literal(double **border, int dimension, int block_count,
                      const int *block_sizes, const double *blocks, double *y, int flag);
void chinv4_literal(double **border, int dimension, int block_count, const int *block_sizes,
                    double *blocks, int flag);
int cholesky4_literal(double **border, int dimension, int block_count,
                      const int *block_sizes, double *blocks, double tolerance);

/*
 * bds_expand: writes the full symmetric matrix into `dense`, dimension^2
 * doubles, column-major.  Elements of one block and of the border come from
 * the lower triangle of the layout (border row k is read at positions
 * 0 .. S + k only) and are written to both triangles; elements between two
 * different blocks get off_block_value.  `border` is not read when m <= 0.
 */
void bds_expand(int block_count, const int *block_sizes, int dimension,
                const double *blocks, const double *border,
                double off_block_value, double *dense);

/*
 * bds_pack: the inverse of bds_expand.  Reads only the lower triangle of
 * `dense` (element (i, j), i >= j, stands for (j, i) as well) and writes
 * every packed block value and all dimension positions of each border row,
 * the mirror of the lower triangle right of the diagonal.  Elements between
 * two different blocks are not read.
 */
void bds_pack(int block_count, const int *block_sizes, int dimension,
              const double *dense, double *blocks, double *border);

#endif
