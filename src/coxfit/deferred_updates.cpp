/*
 * Deferred updates of the sparse coefficients (sparse_updates = 1).
 *
 * Each observation touches at most one sparse coefficient c, with design
 * value 0 or 1, so between two changes of c's risk-set sums (x(c) =
 * risk_xsum[c], m(i, c) = moment_rows[i][c]) the tied sets add to c's score
 * and information entries amounts that depend on the tied-set steps only
 * through three running totals: hazard_sum (w / v), hazard_square_sum
 * (w / v^2) and dense_mark[i] (w * mean of border coefficient S+i / v).
 * The marks remember each total's value when an entry was last settled:
 * sparse_mark[c] (hazard_sum), information_mark[r][c] for block entries
 * (hazard_square_sum), information_mark[S+i][c] for border entries
 * (dense_mark[i]).  With d = hazard_sum - sparse_mark[c], the terms still
 * owed are
 *   score[c]               - d x(c)
 *   information[c][c]      + d x(c) - (hazard_square_sum - mark) x(c)^2
 *   information[r][c]      - (hazard_square_sum - mark) x(r) x(c)
 *   information[S+i][c]    + d m(i, c) - (dense_mark[i] - mark) x(c)
 * and the passes settle c just before its sums change.  Marks are meaningful
 * from a stratum's reset to the flush that closes it.
 */
#include "fit_internal.h"

unsigned char *listed_flags;

void catch_up_sparse_column(deferred_state &state, int c, int mode)
{
    fit_state &f = c6;
    // Ordered comparison: a NaN total or mark is never taken as settled.
    if (f.sparse_mark[c] == state.hazard_sum)
        return;
    const int S = f.sparse_count;
    const int B = state.coefficient_count - S;
    double **information = f.information;
    double **mark = f.information_mark;
    const double *xsum = f.risk_xsum;
    const double x = xsum[c];
    const double d = state.hazard_sum - f.sparse_mark[c];
    const double square = state.hazard_square_sum;
    // With nothing at risk every owed term is 0; a counting-process residue
    // below 0 is nothing at risk too.
    if (x > 0) {
        f.score[c] -= d * x;
        information[c][c] += d * x;
        if (mode == single_mode)
            for (int r = f.block_first[c]; r < c; r++)
                information[r][c] -= x * xsum[r] * (square - mark[r][c]);
        for (int c2 = c; c2 < f.block_end[c]; c2++)
            information[c][c2] -= x * xsum[c2] * (square - mark[c][c2]);
        for (int i = 0; i < B; i++)
            information[S + i][c] +=
                d * f.moment_rows[i][c] - (f.dense_mark[i] - mark[S + i][c]) * x;
    }
    if (mode == single_mode)
        stamp_sparse_column(state, c);
}

void flush_sparse_columns(deferred_state &state)
{
    for (int c = 0; c < c6.sparse_count; c++)
        catch_up_sparse_column(state, c, sweep_mode);
}

void stamp_sparse_column(const deferred_state &state, int c)
{
    fit_state &f = c6;
    const int S = f.sparse_count;
    const int B = state.coefficient_count - S;
    double **mark = f.information_mark;
    f.sparse_mark[c] = state.hazard_sum;
    for (int r = f.block_first[c]; r < c; r++)
        mark[r][c] = state.hazard_square_sum;
    for (int c2 = c; c2 < f.block_end[c]; c2++)
        mark[c][c2] = state.hazard_square_sum;
    for (int i = 0; i < B; i++)
        mark[S + i][c] = f.dense_mark[i];
}

void reset_deferred_state(deferred_state &state)
{
    fit_state &f = c6;
    const int S = f.sparse_count;
    const int B = state.coefficient_count - S;
    state.hazard_sum = 0;
    state.hazard_square_sum = 0;
    for (int i = 0; i < B; i++)
        f.dense_mark[i] = 0;
    for (int c = 0; c < S; c++)
        f.sparse_mark[c] = 0;
    double *packed_marks = f.information_mark[0];
    for (int p = 0; p < f.block_values_size; p++)
        packed_marks[p] = 0;
    for (int i = 0; i < B; i++)
        for (int c = 0; c <= S + i; c++)
            f.information_mark[S + i][c] = 0;
}
