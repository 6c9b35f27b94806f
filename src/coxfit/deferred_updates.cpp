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
 * taken as (total - mark) + (low - mark's low).  The first difference is
 * exact while the total is within a factor 2 of the mark, and otherwise
 * rounds at the size of the growth itself; the low parts hold the
 * additions' errors exactly (two-sum) and round only at their own, tiny,
 * size.  So a growth is as accurate as a sum of the terms it stands for,
 * however large the total, and the owed terms as accurate as the eager
 * steps' own.
 */
#include "fit_internal.h"

unsigned char *listed_flags;
low_parts mark_low;

namespace {

// The low parts of sparse coefficient c's marks (low_parts): [0] that of
// its sparse mark, [1 + i] that of border row i, [1 + B + (c' - c)] that
// of block entry (c, c').
inline double *column_low_marks(int c, int B)
{
    const fit_state &f = c6;
    return mark_low.column_marks + static_cast<long>(c) * (B + 1) +
           ((f.information_mark[c] + c) - f.information_mark[0]);
}

// catch_up_sparse_column in one mode.  Single mode stamps each entry as it
// settles it, from the same lines; every mark is read before it is written.
template <bool Single>
void settle_sparse_column(deferred_state &state, int c)
{
    fit_state &f = c6;
    const int S = f.sparse_count;
    const int B = state.coefficient_count - S;
    double *column_low = column_low_marks(c, B);
    // Ordered comparisons: a NaN total or mark is never taken as settled.
    if (f.sparse_mark[c] == state.hazard_sum && column_low[0] == state.hazard_sum_low)
        return;
    const double *xsum = f.risk_xsum;
    const double x = xsum[c];
    // With nothing at risk every owed term is 0; a counting-process residue
    // below 0 is nothing at risk too.
    if (!(x > 0)) {
        if (Single)
            stamp_sparse_column(state, c);
        return;
    }
    double **information = f.information;
    double **mark = f.information_mark;
    const double d =
        growth_since(state.hazard_sum, state.hazard_sum_low, f.sparse_mark[c], column_low[0]);
    const double square = state.hazard_square_sum;
    const double square_low = state.hazard_square_sum_low;
    f.score[c] -= d * x;
    information[c][c] += d * x;
    if (Single)
        for (int r = f.block_first[c]; r < c; r++) {
            double &low = column_low_marks(r, B)[1 + B + (c - r)];
            information[r][c] -= x * xsum[r] * growth_since(square, square_low, mark[r][c], low);
            mark[r][c] = square;
            low = square_low;
        }
    double *row_low = column_low + 1 + B;
    for (int c2 = c; c2 < f.block_end[c]; c2++) {
        double &low = row_low[c2 - c];
        information[c][c2] -= x * xsum[c2] * growth_since(square, square_low, mark[c][c2], low);
        if (Single) {
            mark[c][c2] = square;
            low = square_low;
        }
    }
    const double *dense = f.dense_mark;
    const double *dense_low = mark_low.dense_mark;
    double *border_low = column_low + 1;
    for (int i = 0; i < B; i++) {
        double &entry_mark = mark[S + i][c];
        information[S + i][c] +=
            d * f.moment_rows[i][c] -
            growth_since(dense[i], dense_low[i], entry_mark, border_low[i]) * x;
        if (Single) {
            entry_mark = dense[i];
            border_low[i] = dense_low[i];
        }
    }
    if (Single) {
        f.sparse_mark[c] = state.hazard_sum;
        column_low[0] = state.hazard_sum_low;
    }
}

} // namespace

void catch_up_sparse_column(deferred_state &state, int c, int mode)
{
    if (mode == single_mode)
        settle_sparse_column<true>(state, c);
    else
        settle_sparse_column<false>(state, c);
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
    double *column_low = column_low_marks(c, B);
    f.sparse_mark[c] = state.hazard_sum;
    column_low[0] = state.hazard_sum_low;
    for (int r = f.block_first[c]; r < c; r++) {
        mark[r][c] = state.hazard_square_sum;
        column_low_marks(r, B)[1 + B + (c - r)] = state.hazard_square_sum_low;
    }
    double *row_low = column_low + 1 + B;
    for (int c2 = c; c2 < f.block_end[c]; c2++) {
        mark[c][c2] = state.hazard_square_sum;
        row_low[c2 - c] = state.hazard_square_sum_low;
    }
    for (int i = 0; i < B; i++) {
        mark[S + i][c] = f.dense_mark[i];
        column_low[1 + i] = mark_low.dense_mark[i];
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
    // All low parts, which are contiguous.
    const long lows = B + static_cast<long>(S) * (B + 1) + f.block_values_size;
    for (long p = 0; p < lows; p++)
        mark_low.dense_mark[p] = 0;
}
