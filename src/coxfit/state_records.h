/*
 * The state of a block coefficient c in a deferred pass, in one record of
 * a few consecutive cache lines instead of a line in each of some twenty
 * arrays: its coefficient, sums, score, diagonal information, marks with
 * their low parts, border entries, death sums (the slots of record_slot,
 * fit_internal.h).  The library's pass (sparse_columns.h) and the block
 * engine's (engine/valued_design.h) keep their records this way; each
 * gathers them from its arrays when a pass starts and scatters them back
 * when it ends, so that the arrays hold exactly what a pass over them
 * would leave there.
 */
#ifndef QEMB_COXFIT_STATE_RECORDS_H
#define QEMB_COXFIT_STATE_RECORDS_H

#include <cstring>

#include "fit_internal.h"

namespace risk_set {

// The records of B border coefficients, c's at area + c * stride.
struct record_lines {
    int B;
    double *area;
    long stride;

    double *record(int c) const { return area + c * stride; }
    double coefficient(int c) const { return record(c)[record_slot::coefficient]; }
    double &x(int c) const { return record(c)[record_slot::risk]; }
    double &dx(int c) const { return record(c)[record_slot::death(B)]; }
    double &score(int c) const { return record(c)[record_slot::score]; }
    double &moment(int i, int c) const { return record(c)[record_slot::moments + i]; }
    double &death_moment(int i, int c) const
    {
        return record(c)[record_slot::death_moments(B) + i];
    }
    double &border(int i, int c) const { return record(c)[record_slot::border(B) + i]; }
    double &diagonal(int c) const { return record(c)[record_slot::diagonal]; }
    double &mark(int c) const { return record(c)[record_slot::mark]; }
    double &mark_low(int c) const { return record(c)[record_slot::mark_low]; }
    double &diagonal_mark(int c) const { return record(c)[record_slot::diagonal_mark]; }
    double &diagonal_mark_low(int c) const { return record(c)[record_slot::diagonal_mark_low]; }
    double &border_mark(int i, int c) const
    {
        return record(c)[record_slot::border_marks(B) + i];
    }
    double &border_mark_low(int i, int c) const
    {
        return record(c)[record_slot::border_mark_lows(B) + i];
    }
    int block_range(int c, int k) const
    {
        int range[2];
        std::memcpy(range, record(c) + record_slot::block_range, sizeof range);
        return range[k];
    }
    void set_block_range(int c, int first, int end) const
    {
        const int range[2] = {first, end};
        std::memcpy(record(c) + record_slot::block_range, range, sizeof range);
    }

    // The lines an entry of c reads (up to its border marks' low parts);
    // a death's entry and a listed coefficient's also hold its death sums.  Asked for as reads:
    // the portable build has no instruction for a write.  A prefetch has
    // no effect the compiler sees, so a call of a function that only
    // prefetches would be dropped as that of a pure function: these are
    // always inlined.
    [[gnu::always_inline]] void prefetch_lines(int c, long doubles) const
    {
        const double *r = record(c);
        for (long x = 0; x < doubles; x += 8)
            __builtin_prefetch(r + x);
    }
    [[gnu::always_inline]] void prefetch_entry(int c) const
    {
        prefetch_lines(c, record_slot::death(B));
    }
    [[gnu::always_inline]] void prefetch_death(int c) const { prefetch_lines(c, stride); }
    [[gnu::always_inline]] void prefetch_listed(int d) const { prefetch_lines(d, stride); }

    // The sums of the records 0 .. S-1, for a new stratum.
    void clear_sums(int S) const
    {
        for (int c = 0; c < S; c++) {
            double *r = record(c);
            r[record_slot::risk] = 0;
            r[record_slot::death(B)] = 0;
            for (int i = 0; i < B; i++) {
                r[record_slot::moments + i] = 0;
                r[record_slot::death_moments(B) + i] = 0;
            }
        }
    }
    // Their marks, for a new stratum.
    void clear_marks(int S) const
    {
        for (int c = 0; c < S; c++) {
            double *r = record(c);
            r[record_slot::mark] = 0;
            r[record_slot::mark_low] = 0;
            r[record_slot::diagonal_mark] = 0;
            r[record_slot::diagonal_mark_low] = 0;
            for (int i = 0; i < B; i++) {
                r[record_slot::border_marks(B) + i] = 0;
                r[record_slot::border_mark_lows(B) + i] = 0;
            }
        }
    }
};

// Copies every value of c's record between the records and a store of
// the same members over arrays (columns), in the direction of Gather.
template <bool Gather, class Columns>
void move_record(const record_lines &records, const Columns &columns, int c)
{
    auto move = [](double &record, double &column) {
        if (Gather)
            record = column;
        else
            column = record;
    };
    move(records.x(c), columns.x(c));
    move(records.dx(c), columns.dx(c));
    move(records.score(c), columns.score(c));
    move(records.diagonal(c), columns.diagonal(c));
    move(records.mark(c), columns.mark(c));
    move(records.mark_low(c), columns.mark_low(c));
    move(records.diagonal_mark(c), columns.diagonal_mark(c));
    move(records.diagonal_mark_low(c), columns.diagonal_mark_low(c));
    for (int i = 0; i < records.B; i++) {
        move(records.moment(i, c), columns.moment(i, c));
        move(records.death_moment(i, c), columns.death_moment(i, c));
        move(records.border(i, c), columns.border(i, c));
        move(records.border_mark(i, c), columns.border_mark(i, c));
        move(records.border_mark_low(i, c), columns.border_mark_low(i, c));
    }
}

} // namespace risk_set

#endif
