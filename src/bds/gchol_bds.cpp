/*
 * R-callable generalized Cholesky routines for a bdsmatrix.  The host passes
 * (block_count, block_sizes, dimension, blocks, border), each as a pointer:
 * Q, the Q block sizes, n, the packed blocks and the border as a column-major
 * n x m matrix whose column k is border row k.  Each routine turns that into
 * the kernels' form and calls them; everything happens in place.
 */
#include "../frame/host.h"
#include "layout.h"

namespace {

struct kernel_form {
    int block_count;
    int *block_sizes; // host transient copy
    int dimension;
    column_view border; // null when there is no border
};

kernel_form to_kernel_form(const int *block_count, const int *block_sizes,
                           const int *dimension, double *border)
{
    kernel_form form;
    form.block_count = *block_count;
    form.dimension = *dimension;
    // A count below zero is asked for as an empty copy; the kernels then
    // read no size.
    form.block_sizes = transient_array<int>(form.block_count > 0 ? form.block_count : 0);
    int covered = 0;
    for (int b = 0; b < form.block_count; b++) {
        form.block_sizes[b] = block_sizes[b];
        covered += block_sizes[b];
    }
    form.border = form.dimension > covered
                      ? make_column_view(border, form.dimension, form.dimension - covered)
                      : nullptr;
    return form;
}

int factor(const kernel_form &form, double *blocks, double tolerance)
{
    return cholesky4(form.border, form.dimension, form.block_count,
                     form.block_sizes, blocks, tolerance);
}

} // namespace

/*
 * gchol_bds(block_count, block_sizes, dimension, blocks, border, tolerance)
 *   blocks, border  the matrix in (lower triangle read), the factor out (see
 *                   cholesky4); border positions right of the diagonal are
 *                   untouched, and border is not read when S = n
 *   tolerance       pivot tolerance in, rank (as a double) out
 */
void gchol_bds(int *block_count, int *block_sizes, int *dimension,
               double *blocks, double *border, double *tolerance)
{
    kernel_form form = to_kernel_form(block_count, block_sizes, dimension, border);
    *tolerance = factor(form, blocks, *tolerance);
}

/*
 * gchol_bdssolve(block_count, block_sizes, dimension, blocks, border,
 *                tolerance, y, flag)
 *   blocks, border  with flag 0 or 2 the matrix, factored here in place;
 *                   otherwise a factor from an earlier call (read only)
 *   tolerance       pivot tolerance (read, never written)
 *   y               n doubles: right-hand side in, solution out
 *   flag            0 factor + full solve, 1 full solve, 2 factor + half
 *                   solve, 3 or more half solve, negative full solve
 */
void gchol_bdssolve(int *block_count, int *block_sizes, int *dimension,
                    double *blocks, double *border, double *tolerance,
                    double *y, int *flag)
{
    kernel_form form = to_kernel_form(block_count, block_sizes, dimension, border);
    int f = *flag;
    if (f == 0 || f == 2)
        factor(form, blocks, *tolerance);
    chsolve4(form.border, form.dimension, form.block_count, form.block_sizes,
             blocks, y, f > 1 ? 1 : 0);
}

/*
 * gchol_bdsinv(block_count, block_sizes, dimension, blocks, border,
 *              tolerance, flag)
 *   blocks, border  with flag 0 or 2 the matrix, otherwise a factor from an
 *                   earlier call; on return the result of chinv4
 *   tolerance       pivot tolerance in; the rank (as a double) out when the
 *                   routine factors, otherwise untouched
 *   flag            0 factor + generalized inverse, 1 generalized inverse,
 *                   2 factor + inverse of the factor, 3 or more inverse of
 *                   the factor, negative generalized inverse
 */
void gchol_bdsinv(int *block_count, int *block_sizes, int *dimension,
                  double *blocks, double *border, double *tolerance, int *flag)
{
    kernel_form form = to_kernel_form(block_count, block_sizes, dimension, border);
    int f = *flag;
    if (f == 0 || f == 2)
        *tolerance = factor(form, blocks, *tolerance);
    chinv4(form.border, form.dimension, form.block_count, form.block_sizes,
           blocks, f <= 1 ? 1 : 0);
}
