/*
 * Where the deferred pass of the record c6 keeps the state of a sparse
 * coefficient c, and the settlement of its deferred updates
 * (deferred_updates.cpp explains the terms owed), written once for both
 * places:
 *   column_store  c6's own arrays: risk_xsum[c], moment_rows[i][c],
 *                 information[S+i][c], the marks and their low parts
 *   record_store  c's record (level_records), which holds the same values
 *                 in a few consecutive cache lines
 * Both give the same references for every element the settlement reads and
 * writes, so the operations, and their order, are the same in both; the
 * entries of c's block off its diagonal are c6's in both.
 */
#ifndef QEMB_COXFIT_SPARSE_COLUMNS_H
#define QEMB_COXFIT_SPARSE_COLUMNS_H

#include <cstring>

#include "fit_internal.h"
#include "risk_set_pass.h"
#include "state_records.h"

namespace risk_set {

// The low parts of sparse coefficient c's marks in c6 (low_parts): [0] that
// of its sparse mark, [1 + i] that of border row i, [1 + B + (c' - c)] that
// of block entry (c, c').
inline double *column_low_marks(int c, int B)
{
    const fit_state &f = c6;
    return mark_low.column_marks + static_cast<long>(c) * (B + 1) +
           ((f.information_mark[c] + c) - f.information_mark[0]);
}

struct column_store : array_columns {
    int B;
    const double *beta;

    column_store(int border_count, const double *coefficients)
        : array_columns{c6, c6.sparse_count}, B(border_count), beta(coefficients)
    {
    }
    double coefficient(int c) const { return beta[c]; }
    double &diagonal(int c) const { return f.information[c][c]; }
    double &mark(int c) const { return f.sparse_mark[c]; }
    double &mark_low(int c) const { return column_low_marks(c, B)[0]; }
    double &diagonal_mark(int c) const { return f.information_mark[c][c]; }
    double &diagonal_mark_low(int c) const { return column_low_marks(c, B)[1 + B]; }
    double &border_mark(int i, int c) const { return f.information_mark[S + i][c]; }
    double &border_mark_low(int i, int c) const { return column_low_marks(c, B)[1 + i]; }
    int block_first(int c) const { return f.block_first[c]; }
    int block_end(int c) const { return f.block_end[c]; }

    [[gnu::always_inline]] void prefetch_listed(int d) const
    {
        __builtin_prefetch(f.information[d] + d, 1);
        __builtin_prefetch(f.information_mark[d] + d, 1);
        __builtin_prefetch(f.risk_xsum + d);
        __builtin_prefetch(f.death_xsum + d, 1);
        __builtin_prefetch(f.score + d, 1);
        __builtin_prefetch(f.sparse_mark + d, 1);
        for (int i = 0; i < B; i++) {
            __builtin_prefetch(f.moment_rows[i] + d);
            __builtin_prefetch(f.death_moment_rows[i] + d, 1);
            __builtin_prefetch(f.information[S + i] + d, 1);
            __builtin_prefetch(f.information_mark[S + i] + d, 1);
        }
    }
    // The lines a deferred entry of c reads, one in each of a dozen arrays;
    // the pass keeps its state here when the records were not taken (many
    // groups), where those lines are far from the core's caches.  (An eager
    // pass has no marks.)
    [[gnu::always_inline]] void prefetch_entry(int c) const
    {
        if (f.sparse_updates != 1)
            return;
        __builtin_prefetch(f.information[c] + c);
        __builtin_prefetch(f.information_mark[c] + c);
        __builtin_prefetch(f.risk_xsum + c);
        __builtin_prefetch(f.score + c);
        __builtin_prefetch(f.sparse_mark + c);
        __builtin_prefetch(column_low_marks(c, B));
        for (int i = 0; i < B; i++) {
            __builtin_prefetch(f.moment_rows[i] + c);
            __builtin_prefetch(f.information[S + i] + c);
            __builtin_prefetch(f.information_mark[S + i] + c);
        }
    }
    [[gnu::always_inline]] void prefetch_death(int c) const { prefetch_entry(c); }

    void gather() const {}
    void scatter() const {}
    void clear_sums() const {}
    void clear_marks() const {}
};

struct record_store : record_lines {
    int S;
    const double *beta;

    record_store(int border_count, const double *coefficients)
        : record_lines{border_count, level_records.area, level_records.stride},
          S(c6.sparse_count), beta(coefficients)
    {
    }
    int block_first(int c) const { return block_range(c, 0); }
    int block_end(int c) const { return block_range(c, 1); }

    void gather() const { gather_sparse_records(S + B, beta); }
    void scatter() const { scatter_sparse_records(S + B); }
    void clear_sums() const { record_lines::clear_sums(S); }
    void clear_marks() const { record_lines::clear_marks(S); }
};

// Block entry (c, c2), c <= c2, its mark and the mark's low part.
template <class Store>
inline double &block_entry(const Store &s, int c, int c2)
{
    return c2 == c ? s.diagonal(c) : c6.information[c][c2];
}
template <class Store>
inline double &block_mark(const Store &s, int c, int c2)
{
    return c2 == c ? s.diagonal_mark(c) : c6.information_mark[c][c2];
}
template <class Store>
inline double &block_mark_low(const Store &s, int c, int c2)
{
    return c2 == c ? s.diagonal_mark_low(c) : column_low_marks(c, s.B)[1 + s.B + (c2 - c)];
}

// Sets c's marks to the current totals, adding nothing.
template <class Store>
void stamp_column(const Store &s, const deferred_state &state, int c)
{
    s.mark(c) = state.hazard_sum;
    s.mark_low(c) = state.hazard_sum_low;
    for (int r = s.block_first(c); r < c; r++) {
        block_mark(s, r, c) = state.hazard_square_sum;
        block_mark_low(s, r, c) = state.hazard_square_sum_low;
    }
    for (int c2 = c; c2 < s.block_end(c); c2++) {
        block_mark(s, c, c2) = state.hazard_square_sum;
        block_mark_low(s, c, c2) = state.hazard_square_sum_low;
    }
    for (int i = 0; i < s.B; i++) {
        s.border_mark(i, c) = c6.dense_mark[i];
        s.border_mark_low(i, c) = mark_low.dense_mark[i];
    }
}

/*
 * Sparse coefficient c's pending contributions, added to score and the
 * information matrix.  Single mode settles the block entries on both sides
 * of c and stamps each entry as it settles it, from the same lines (every
 * mark is read before it is written); sweep mode, used by the flush in
 * ascending order, settles only the entries from c rightwards and leaves
 * the marks alone.
 */
template <bool Single, class Store>
void settle_column(const Store &s, const deferred_state &state, int c)
{
    const int B = s.B;
    // Ordered comparisons: a NaN total or mark is never taken as settled.
    if (s.mark(c) == state.hazard_sum && s.mark_low(c) == state.hazard_sum_low)
        return;
    const double x = s.x(c);
    // With nothing at risk every owed term is 0; a counting-process residue
    // below 0 is nothing at risk too.
    if (!(x > 0)) {
        if (Single)
            stamp_column(s, state, c);
        return;
    }
    const double d = growth_since(state.hazard_sum, state.hazard_sum_low, s.mark(c), s.mark_low(c));
    const double square = state.hazard_square_sum;
    const double square_low = state.hazard_square_sum_low;
    s.score(c) -= d * x;
    s.diagonal(c) += d * x;
    if (Single)
        for (int r = s.block_first(c); r < c; r++) {
            double &low = block_mark_low(s, r, c);
            double &mark = block_mark(s, r, c);
            block_entry(s, r, c) -= x * s.x(r) * growth_since(square, square_low, mark, low);
            mark = square;
            low = square_low;
        }
    const int end = s.block_end(c);
    for (int c2 = c; c2 < end; c2++) {
        double &low = block_mark_low(s, c, c2);
        double &mark = block_mark(s, c, c2);
        block_entry(s, c, c2) -= x * s.x(c2) * growth_since(square, square_low, mark, low);
        if (Single) {
            mark = square;
            low = square_low;
        }
    }
    const double *dense = c6.dense_mark;
    const double *dense_low = mark_low.dense_mark;
    for (int i = 0; i < B; i++) {
        double &entry_mark = s.border_mark(i, c);
        double &entry_low = s.border_mark_low(i, c);
        s.border(i, c) += d * s.moment(i, c) -
                          growth_since(dense[i], dense_low[i], entry_mark, entry_low) * x;
        if (Single) {
            entry_mark = dense[i];
            entry_low = dense_low[i];
        }
    }
    if (Single) {
        s.mark(c) = state.hazard_sum;
        s.mark_low(c) = state.hazard_sum_low;
    }
}

// Sweep-mode settlement of every sparse coefficient, in ascending order.
template <class Store>
void flush_columns(const Store &s, const deferred_state &state)
{
    for (int c = 0; c < s.S; c++)
        settle_column<false>(s, state, c);
}

} // namespace risk_set

#endif
