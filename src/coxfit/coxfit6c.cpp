/*
 * Wrap-up of a fit: hands back the score and the information matrix, as
 * factored and as inverted, and releases every allocation of the fit.
 */
#include "fit_internal.h"

namespace {

// Border rows S .. M-1 of the information matrix, row k at k * M.
void copy_border(double *out, int S, int M)
{
    for (int k = 0; k < M - S; k++) {
        const double *row = c6.information[S + k];
        for (int j = 0; j < M; j++)
            out[static_cast<long>(k) * M + j] = row[j];
    }
}

void copy_blocks(double *out)
{
    for (int p = 0; p < c6.block_values_size; p++)
        out[p] = c6.block_values[p];
}

} // namespace

/*
 * coxfit6c: wrap-up, once per set-up; with no fit in progress it does
 * nothing at all.  After a set-up that the host cut short, or an iteration
 * call that stopped on a user interrupt, it releases the fit and writes
 * none of its outputs: there are no results to hand back.
 *   final_score      M doubles out: score as the last iteration call left it
 *   factor_blocks    V doubles out: the packed blocks before inversion
 *   factor_border    (M - S) * M doubles out: the border rows before
 *                    inversion, row k (coefficient S + k) at k * M
 *   inverse_blocks   V doubles out: the packed blocks of the generalized
 *                    inverse
 *   inverse_border   (M - S) * M doubles out: its border rows, as above
 *   positive_pivots  1 int out: how many information[i][i] > 0 before
 *                    inversion
 *   response_columns the value given to coxfit6a; not needed, since the
 *                    record knows which arrays it holds
 */
void coxfit6c(double *final_score, double *factor_blocks, double *factor_border,
              double *inverse_blocks, double *inverse_border, int *positive_pivots,
              int *response_columns)
{
    (void)response_columns;
    if (current_fit_phase != fit_phase::ready) {
        release_fit_storage();
        return;
    }
    fit_state &f = c6;
    const int M = f.random_count + f.fixed_count;
    const int S = f.sparse_count;

    int positive = 0;
    for (int i = 0; i < M; i++) {
        final_score[i] = f.score[i];
        if (f.information[i][i] > 0)
            positive++;
    }
    *positive_pivots = positive;
    copy_blocks(factor_blocks);
    copy_border(factor_border, S, M);

    chinv4(f.information + S, M, f.block_count, f.block_sizes, f.block_values, 1);
    copy_blocks(inverse_blocks);
    copy_border(inverse_border, S, M);

    release_fit_storage();
}
