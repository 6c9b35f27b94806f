/*
 * Inverse of a bdsmatrix factor from cholesky4, in place.
 *
 * Stage 1 (always): below the diagonal the factor L becomes X = L^-1 (same
 * block pattern), on the diagonal D becomes D^-: 1/D, or 0 for a zero pivot.
 * Stage 2 (flag != 0): every stored position becomes the generalized inverse
 * G = X' D^- X, zero in the rows and columns of dropped pivots; border
 * positions right of the diagonal receive the mirror of the lower triangle.
 * Elements of G between two different blocks are not formed.
 *
 * Each column is rewritten only when its turn comes, so later columns are
 * still read in their earlier form; the loop orders of chinv4_literal fix
 * the floating-point results.  chinv4 reaches the same results with the
 * border steps of runs of consecutive block columns done together, a strip
 * of columns at a time (border_solve_columns, border_product_columns):
 * nothing else reads a block column's border entries between its own
 * steps and that border step.
 */
#include "../dense/blocked.h"
#include "layout.h"
#include "qemb.h"

namespace {

/*
 * Stage 1 of block column i (packed diagonal position p, length rows from
 * the diagonal down): 1/D on the diagonal, then forward substitution through
 * the later columns of its block, in the block and in the border rows.  The
 * border's own rows follow in a separate step.  False, with nothing
 * changed, for a zero pivot.
 */
bool invert_block_column(column_view border, int m, double *blocks, int i, long p,
                         int length)
{
    double pivot = blocks[p];
    if (pivot == 0)
        return false;
    blocks[p] = 1 / pivot;
    for (int a = 1; a < length; a++)
        blocks[p + a] = -blocks[p + a];
    for (int k = 0; k < m; k++)
        border[k][i] = -border[k][i];
    long diagonal = p + length; // of row i + a
    for (int a = 1; a < length; a++) {
        double v = blocks[p + a];
        for (int a2 = a + 1; a2 < length; a2++)
            blocks[p + a2] = blocks[p + a2] - blocks[diagonal + (a2 - a)] * v;
        for (int k = 0; k < m; k++)
            border[k][i] = border[k][i] - border[k][i + a] * v;
        diagonal += length - a;
    }
    return true;
}

/*
 * Stage 2 of block column i: scale it by D^- of its rows, which gives
 * G(i, i) on the way, then G(q, i) for the later columns q of its block from
 * their stage-1 values.  The border rows' G(S + k, i) follow in a separate
 * step.  False after clearing the column, for a zero pivot.
 */
bool generalize_block_column(column_view border, int covered, int m, double *blocks, int i,
                             long p, int length)
{
    double w = blocks[p];
    if (w == 0) {
        for (int a = 0; a < length; a++)
            blocks[p + a] = 0;
        for (int k = 0; k < m; k++)
            border[k][i] = 0;
        return false;
    }
    long diagonal = p + length;
    for (int a = 1; a < length; a++) {
        double x = blocks[p + a];
        double inverse_pivot = blocks[diagonal];
        blocks[p + a] = x * inverse_pivot;
        w = w + (x * x) * inverse_pivot;
        diagonal += length - a;
    }
    for (int k = 0; k < m; k++) {
        double x = border[k][i];
        double inverse_pivot = border[k][covered + k];
        border[k][i] = x * inverse_pivot;
        w = w + (x * x) * inverse_pivot;
    }
    blocks[p] = w;

    diagonal = p + length;
    for (int a = 1; a < length; a++) {
        double t = blocks[p + a];
        for (int a2 = a + 1; a2 < length; a2++)
            t = t + blocks[p + a2] * blocks[diagonal + (a2 - a)];
        for (int k = 0; k < m; k++)
            t = t + border[k][i] * border[k][i + a];
        blocks[p + a] = t;
        diagonal += length - a;
    }
    return true;
}

} // namespace

// The column-by-column loops that chinv4 reproduces; for tests.
void chinv4_literal(column_view border, int dimension, int block_count,
                    const int *block_sizes, double *blocks, int flag)
{
    int covered = bds_block_rows(block_count, block_sizes);
    int m = dimension - covered;

    // Stage 1, block columns: column i of X by forward substitution through
    // the later columns of its block and then through the border.
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        if (!invert_block_column(border, m, blocks, i, p, length))
            return;
        for (int k = 0; k < m - 1; k++) {
            double v = border[k][i];
            for (int k2 = k + 1; k2 < m; k2++)
                border[k2][i] = border[k2][i] - border[k2][covered + k] * v;
        }
    });
    for (int k = 0; k < m; k++) {
        int column = covered + k;
        double pivot = border[k][column];
        if (pivot == 0)
            continue;
        border[k][column] = 1 / pivot;
        for (int k2 = k + 1; k2 < m; k2++)
            border[k2][column] = -border[k2][column];
        for (int k2 = k + 1; k2 < m - 1; k2++) {
            double v = border[k2][column];
            for (int k3 = k2 + 1; k3 < m; k3++)
                border[k3][column] = border[k3][column] - border[k3][covered + k2] * v;
        }
    }
    if (flag == 0)
        return;

    // Stage 2, block columns: scale column i by D^- of its rows, which gives
    // G(i, i) on the way, then sum each G(q, i) over the stage-1 columns q.
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        if (!generalize_block_column(border, covered, m, blocks, i, p, length))
            return;
        // border[m-1][i] already is G(n-1, i).
        for (int k = 0; k < m - 1; k++) {
            double t = border[k][i];
            for (int k2 = k + 1; k2 < m; k2++)
                t = t + border[k2][i] * border[k2][covered + k];
            border[k][i] = t;
        }
    });

    for (int k = 0; k < m; k++) {
        int column = covered + k;
        double w = border[k][column];
        if (w == 0) {
            for (int k2 = k; k2 < m; k2++) {
                border[k2][column] = 0;
                border[k][covered + k2] = 0;
            }
            continue;
        }
        if (k == m - 1)
            break;
        for (int k2 = k + 1; k2 < m; k2++) {
            double x = border[k2][column];
            double inverse_pivot = border[k2][covered + k2];
            border[k2][column] = x * inverse_pivot;
            w = w + (x * x) * inverse_pivot;
        }
        border[k][column] = w;
        for (int k2 = k + 1; k2 < m; k2++) {
            double t = border[k2][column];
            for (int k3 = k2 + 1; k3 < m; k3++)
                t = t + border[k3][column] * border[k3][covered + k2];
            border[k2][column] = t;
            border[k][covered + k2] = t;
        }
    }
}

/*
 * chinv4(border, dimension, block_count, block_sizes, blocks, flag)
 *   border, dimension, block_count, block_sizes, blocks
 *           the factor as cholesky4 leaves it, overwritten as above; border
 *           is not dereferenced when m <= 0, and its positions right of the
 *           diagonal are written only by stage 2
 *   flag    0 = stage 1 only, any other value = both stages
 */
void chinv4(column_view border, int dimension, int block_count,
            const int *block_sizes, double *blocks, int flag)
{
    int covered = bds_block_rows(block_count, block_sizes);
    int m = dimension - covered;

    // Block columns whose border step is still due: run_start .. run_end-1.
    int run_start = 0, run_end = 0;
    auto extend_run = [&](int i, void (*step)(double *const *, int, int, int, int)) {
        if (i != run_end || run_end - run_start >= 4 * kPanelWidth) {
            if (run_end > run_start && m > 1)
                step(border, covered, m, run_start, run_end);
            run_start = i;
        }
        run_end = i + 1;
    };
    auto finish_run = [&](void (*step)(double *const *, int, int, int, int)) {
        if (run_end > run_start && m > 1)
            step(border, covered, m, run_start, run_end);
        run_start = run_end = 0;
    };

    // Stage 1, block columns: column i of X by forward substitution through
    // the later columns of its block and then through the border.
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        if (invert_block_column(border, m, blocks, i, p, length))
            extend_run(i, border_solve_columns);
    });
    finish_run(border_solve_columns);
    if (m > 0)
        border_square_inverse_factor(border, covered, m);
    if (flag == 0)
        return;

    // Stage 2, block columns: scale column i by D^- of its rows, which gives
    // G(i, i) on the way, then sum each G(q, i) over the stage-1 columns q.
    for_each_block_column(block_count, block_sizes, [&](int i, long p, int length) {
        if (!generalize_block_column(border, covered, m, blocks, i, p, length))
            return;
        extend_run(i, border_product_columns);
    });
    finish_run(border_product_columns);

    if (m > 0)
        border_square_generalized_inverse(border, covered, m);
}
