/*
 * R-callable index maps into the packed blocks of a bdsmatrix.  They read
 * only block counts and sizes, never matrix values, and the border takes no
 * part.  Positions and row and column numbers handed back are 1-based; the
 * selected rows handed in are 0-based.
 */
#include "qemb.h"

/*
 * bdsmatrix_index1(block_count, block_sizes, flags, row_count, rows,
 *                  submatrix_positions, diagonal_positions, packed_positions)
 * Maps the submatrix of the selected rows (and the same columns) into
 * `blocks`.
 *   block_count  Q (read)
 *   block_sizes  Q sizes in; out: the number of selected rows in each block,
 *                the block sizes of the submatrix (0 after the block of the
 *                last selected row)
 *   flags        3 ints; output f is written only when flags[f] == 1
 *   row_count    R, the number of selected rows (read); R <= 0 sets every
 *                block size to 0 and writes nothing else
 *   rows         R strictly increasing 0-based row numbers; rows at or past
 *                the end of the blocks give no output
 *   submatrix_positions  R x R column-major: for every two selected rows of
 *                one block, the position of their element, in both
 *                triangles; other entries untouched
 *   diagonal_positions   up to R: the positions of the selected rows'
 *                diagonal elements, in order
 *   packed_positions     the submatrix's packed block elements, in packed
 *                order, so that blocks taken there are its own `blocks`
 */
void bdsmatrix_index1(int *block_count, int *block_sizes, int *flags,
                      int *row_count, int *rows, int *submatrix_positions,
                      int *diagonal_positions, int *packed_positions)
{
    int q = *block_count;
    long count = *row_count;
    if (count <= 0) {
        for (int b = 0; b < q; b++)
            block_sizes[b] = 0;
        return;
    }

    long selected = 0; // rows met so far
    int r = 0;         // current row
    int p = 0;         // packed position of r's diagonal element
    long diagonal_next = 0, packed_next = 0;
    for (int b = 0; b < q; b++) {
        int size = block_sizes[b];
        int last = r + size - 1;
        int found = 0;
        for (int j = 0; j < size; j++) {
            if (rows[selected] == r) {
                found++;
                if (flags[0] == 1)
                    for (long s = selected; s < count && rows[s] <= last; s++) {
                        int v = p + (rows[s] - r) + 1;
                        submatrix_positions[s + selected * count] = v;
                        submatrix_positions[selected + s * count] = v;
                    }
                if (flags[1] == 1)
                    diagonal_positions[diagonal_next++] = p + 1;
                if (flags[2] == 1)
                    for (long s = selected; s < count && rows[s] <= last; s++)
                        packed_positions[packed_next++] = p + (rows[s] - r) + 1;
                selected++;
                if (selected == count) {
                    block_sizes[b] = found;
                    for (int later = b + 1; later < q; later++)
                        block_sizes[later] = 0;
                    return;
                }
            }
            p += size - j;
            r++;
        }
        block_sizes[b] = found;
    }
}

/*
 * bdsmatrix_index2(block_count, block_sizes, row_numbers, column_numbers)
 *   block_count, block_sizes  Q and the Q sizes (read)
 *   row_numbers, column_numbers  one entry per packed element (out): its
 *                1-based row and column in the full matrix, row >= column
 */
void bdsmatrix_index2(int *block_count, int *block_sizes, int *row_numbers,
                      int *column_numbers)
{
    long k = 0;
    int first = 0;
    for (int b = 0; b < *block_count; b++) {
        int size = block_sizes[b];
        for (int j = 0; j < size; j++)
            for (int a = 0; a < size - j; a++, k++) {
                row_numbers[k] = first + j + a + 1;
                column_numbers[k] = first + j + 1;
            }
        first += size;
    }
}

/*
 * bdsmatrix_index3(block_count, block_sizes, square_positions)
 *   block_count, block_sizes  Q and the Q sizes (read)
 *   square_positions  one entry per packed element (out): its 1-based
 *                position when the blocks are written one after another,
 *                each as a full column-major s x s matrix
 */
void bdsmatrix_index3(int *block_count, int *block_sizes, int *square_positions)
{
    long k = 0;
    long squares = 0; // sum of s^2 over the earlier blocks
    for (int b = 0; b < *block_count; b++) {
        int size = block_sizes[b];
        for (int j = 0; j < size; j++)
            for (int a = 0; a < size - j; a++, k++)
                square_positions[k] = static_cast<int>(squares + static_cast<long>(j) * (size + 1) + a + 1);
        squares += static_cast<long>(size) * size;
    }
}
