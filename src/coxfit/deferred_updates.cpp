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
#include "sparse_columns.h"

unsigned char *listed_flags;
low_parts mark_low;
sparse_records level_records;
record_limits record_budget{4, 1L << 21};

using risk_set::column_store;

namespace {

column_store c6_columns(const deferred_state &state)
{
    return column_store(state.coefficient_count - c6.sparse_count, nullptr);
}

} // namespace

void catch_up_sparse_column(deferred_state &state, int c, int mode)
{
    if (mode == single_mode)
        risk_set::settle_column<true>(c6_columns(state), state, c);
    else
        risk_set::settle_column<false>(c6_columns(state), state, c);
}

void flush_sparse_columns(deferred_state &state)
{
    risk_set::flush_columns(c6_columns(state), state);
}

void stamp_sparse_column(const deferred_state &state, int c)
{
    risk_set::stamp_column(c6_columns(state), state, c);
}

namespace {

// Copies every value a record holds between c6 (column) and the records,
// in the direction of Gather.
template <bool Gather>
void move_records(int coefficient_count, const double *beta)
{
    if (!level_records.area)
        return;
    const int S = c6.sparse_count;
    const int B = coefficient_count - S;
    const column_store columns(B, beta);
    const risk_set::record_store records(B, beta);
    for (int c = 0; c < S; c++) {
        if (Gather) {
            double *r = records.record(c);
            r[record_slot::coefficient] = beta ? beta[c] : 0;
            records.set_block_range(c, c6.block_first[c], c6.block_end[c]);
        }
        risk_set::move_record<Gather>(records, columns, c);
    }
}

} // namespace

void gather_sparse_records(int coefficient_count, const double *beta)
{
    move_records<true>(coefficient_count, beta);
}

void scatter_sparse_records(int coefficient_count)
{
    move_records<false>(coefficient_count, nullptr);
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
