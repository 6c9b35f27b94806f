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
 *
 * Every owed term is a growth of a total since a mark.  A total sums the
 * whole stratum, so where it has grown large (the last steps of a big Efron
 * set divide by a denominator J times smaller than the risk set, and add J^2
 * times more to hazard_square_sum than a later step) a plain running sum
 * rounds every later step at the precision of that large value: after the
 * steps of a set of 1,000 deaths, the growth over the later steps carries
 * about 1e4 times their own rounding.  The diagonal and border terms are
 * differences (x d - x^2 (hazard_square_sum - mark) is w p (1 - p) summed,
 * p = x / v) that cancel to (1 - p) of their terms when c's group holds
 * most of the risk set, which makes that loss visible in the information
 * (3e-11, then 2e-10 after Newton steps on a weakly identified
 * coefficient).  So each total carries the rounding errors of its additions
 * in a low part (add_to_total), each mark keeps both parts, and a growth is
 * taken as (total - mark) + (low - mark's low): the first difference is
 * exact whenever the total has not doubled since the mark, so the growth
 * is as accurate as the sum of the terms it stands for, however large the
 * total, and the owed terms are as accurate as the eager steps' own.
 */
#include <initializer_list>

#include "fit_internal.h"

unsigned char *listed_flags;
low_parts mark_low;

void catch_up_sparse_column(deferred_state &state, int c, int mode)
{
    fit_state &f = c6;
    // Ordered comparisons: a NaN total or mark is never taken as settled.
    if (f.sparse_mark[c] == state.hazard_sum && mark_low.sparse_mark[c] == state.hazard_sum_low)
        return;
    const int S = f.sparse_count;
    const int B = state.coefficient_count - S;
    double **information = f.information;
    double **mark = f.information_mark;
    double **low = mark_low.information_mark;
    const double *xsum = f.risk_xsum;
    const double x = xsum[c];
    const double d = growth_since(state.hazard_sum, state.hazard_sum_low, f.sparse_mark[c],
                                  mark_low.sparse_mark[c]);
    const double square = state.hazard_square_sum;
    const double square_low = state.hazard_square_sum_low;
    // With nothing at risk every owed term is 0; a counting-process residue
    // below 0 is nothing at risk too.
    if (x > 0) {
        f.score[c] -= d * x;
        information[c][c] += d * x;
        if (mode == single_mode)
            for (int r = f.block_first[c]; r < c; r++)
                information[r][c] -=
                    x * xsum[r] * growth_since(square, square_low, mark[r][c], low[r][c]);
        for (int c2 = c; c2 < f.block_end[c]; c2++)
            information[c][c2] -=
                x * xsum[c2] * growth_since(square, square_low, mark[c][c2], low[c][c2]);
        for (int i = 0; i < B; i++)
            information[S + i][c] +=
                d * f.moment_rows[i][c] -
                growth_since(f.dense_mark[i], mark_low.dense_mark[i], mark[S + i][c],
                             low[S + i][c]) * x;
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
    double **low = mark_low.information_mark;
    f.sparse_mark[c] = state.hazard_sum;
    mark_low.sparse_mark[c] = state.hazard_sum_low;
    for (int r = f.block_first[c]; r < c; r++) {
        mark[r][c] = state.hazard_square_sum;
        low[r][c] = state.hazard_square_sum_low;
    }
    for (int c2 = c; c2 < f.block_end[c]; c2++) {
        mark[c][c2] = state.hazard_square_sum;
        low[c][c2] = state.hazard_square_sum_low;
    }
    for (int i = 0; i < B; i++) {
        mark[S + i][c] = f.dense_mark[i];
        low[S + i][c] = mark_low.dense_mark[i];
    }
}

void reset_deferred_state(deferred_state &state)
{
    fit_state &f = c6;
    const int S = f.sparse_count;
    const int B = state.coefficient_count - S;
    state.hazard_sum = 0;
    state.hazard_square_sum = 0;
    state.hazard_sum_low = 0;
    state.hazard_square_sum_low = 0;
    for (int i = 0; i < B; i++) {
        f.dense_mark[i] = 0;
        mark_low.dense_mark[i] = 0;
    }
    for (int c = 0; c < S; c++) {
        f.sparse_mark[c] = 0;
        mark_low.sparse_mark[c] = 0;
    }
    for (double **rows : {f.information_mark, mark_low.information_mark}) {
        double *packed_marks = rows[0];
        for (int p = 0; p < f.block_values_size; p++)
            packed_marks[p] = 0;
        for (int i = 0; i < B; i++)
            for (int c = 0; c <= S + i; c++)
                rows[S + i][c] = 0;
    }
}
