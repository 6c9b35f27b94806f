/*
 * The block engine's design for the shared observation pass
 * (coxfit/risk_set_pass.h): observations carry the design values of the
 * coefficients they touch (engine.h), and the blocks are level blocks or
 * set blocks.
 *
 * Risk-set sums of an observation k with design values z (its block
 * coefficients c, its border coefficients r, fixed covariates among them):
 *   risk_xsum[c]            += risk z_c
 *   moment_rows[r-S][c']    += risk z_r z_c'   (c' <= r: block or border)
 *   moment_column[c'][c]    += risk z_c z_c'   (level blocks, c <= c')
 * so that an observation costs the products of its own non-zero design
 * values only: O(k^2) for a level block of k coefficients, O(k E + E^2)
 * with its E border values.
 *
 * Deferred updates.  Between two changes of a block's sums, the tied-set
 * steps add to its entries amounts that depend on the steps only through
 * the hazard totals h = sum w / v and h2 = sum w / v^2 and, for the border
 * rows, dense_mark[i] = sum w mean(S+i) / v.  With x = risk_xsum and m2 the
 * second moments over the risk set, the terms owed since the marks are
 *   score[c]          - dh x_c
 *   block (c, c')     + dh m2(c, c') - dh2 x_c x_c'
 *   border (S+i, c)   + dh moment_rows[i][c] - d dense_mark[i] x_c
 * where d is the growth of a total since the mark.  A level block's sums
 * change together (every observation of the level touches all of them), so
 * the block is settled as a whole, with one set of marks, kept at its first
 * coefficient.  A set block's observation touches one coefficient, whose
 * own second moment is x_c and whose products with the others are 0: only
 * -dh2 x_r x_c is owed for (r, c), r != c, and each coefficient is settled
 * alone, with marks of its own.  The mark of the pair is the later of the
 * two coefficients' h2 marks, because h2 only grows within a stratum and
 * each settlement of c brings all of c's pairs up to date: so the pair
 * needs no mark of its own, and a set of q levels keeps O(q) marks instead
 * of O(q^2).  Settling c writes its pairs into column c of the block's
 * square (both triangles, column c read in sequence); fold_blocks (engine_pass.cpp) adds
 * the lower triangle into the upper after the pass.
 *
 * The totals carry low parts (add_to_total) and every mark both parts, as
 * deferred_updates.cpp explains for the record c6.
 *
 * The deaths of an Efron set are the exception: their means include the
 * death sums, which the totals do not carry.  Their blocks (level) and
 * coefficients (set) are listed and take all the set's steps at once after
 * it, from the set's own totals (efron_totals), and are then stamped.
 *
 * Where a block coefficient's state lives during a pass is the Store's:
 * worker_columns, the worker's arrays (either update mode), or
 * worker_records, one record per block coefficient (coxfit/state_records.h;
 * deferred updates only), which a pass gathers from the arrays when it
 * starts and scatters back when it ends, or worker_stamps, shorter records
 * whose marks are a stamp: the place in the worker's history of the
 * totals at which it was stamped.  All give the same values for every
 * value the pass reads and writes, so the operations and their order are
 * the same in all.  A level block's marks are its first coefficient's;
 * the entries of a block off its diagonal, and a level block's second
 * moments, stay in the arrays in all.
 */
#ifndef QEMB_ENGINE_VALUED_DESIGN_H
#define QEMB_ENGINE_VALUED_DESIGN_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "../coxfit/risk_set_pass.h"
#include "../coxfit/state_records.h"
#include "../frame/host.h"
#include "engine.h"

namespace engine {

using risk_set::death_sums_clearing;
using risk_set::efron_totals;
using risk_set::layout;
using risk_set::pass_totals;
using risk_set::step;

// The later of two marks of a total that only grows: the one with the
// larger value, compared as (total, low).
inline bool later_mark(double total, double low, double other_total, double other_low)
{
    return total > other_total || (total == other_total && low > other_low);
}

// The marks of the settle units in worker.marks: h, h_low, h2, h2_low
// (S each), then 2B border marks per unit, each with its low part.
struct worker_marks {
    double *mark_h, *mark_h_low, *mark_h2, *mark_h2_low, *mark_border;
    int B;

    worker_marks(double *marks, int S, int border_count)
        : mark_h(marks), mark_h_low(marks + S), mark_h2(marks + 2L * S),
          mark_h2_low(marks + 3L * S), mark_border(marks + 4L * S), B(border_count)
    {
    }
};

// Unit u's marks in a store that keeps them one by one := the totals.
template <class Store>
void write_marks(const Store &store, int u, const deferred_state &state, const double *dense,
                 const double *dense_low)
{
    store.mark(u) = state.hazard_sum;
    store.mark_low(u) = state.hazard_sum_low;
    store.diagonal_mark(u) = state.hazard_square_sum;
    store.diagonal_mark_low(u) = state.hazard_square_sum_low;
    for (int i = 0; i < store.B; i++) {
        store.border_mark(i, u) = dense[i];
        store.border_mark_low(i, u) = dense_low[i];
    }
}

// The worker's arrays as the store of its block coefficients.
struct worker_columns : risk_set::array_columns, worker_marks {
    double **column;
    const double *beta;

    worker_columns(engine_worker &w, int S, int border_count, const double *coefficients)
        : array_columns{w.core, S}, worker_marks(w.marks, S, border_count), column(w.column),
          beta(coefficients)
    {
    }
    double coefficient(int c) const { return beta[c]; }
    double &diagonal(int c) const { return column[c][c]; }
    double &mark(int u) const { return mark_h[u]; }
    double &mark_low(int u) const { return mark_h_low[u]; }
    double &diagonal_mark(int u) const { return mark_h2[u]; }
    double &diagonal_mark_low(int u) const { return mark_h2_low[u]; }
    double &border_mark(int i, int u) const
    {
        return mark_border[static_cast<long>(u) * 2 * B + 2 * i];
    }
    double &border_mark_low(int i, int u) const
    {
        return mark_border[static_cast<long>(u) * 2 * B + 2 * i + 1];
    }

    // The lines of block coefficient c's entry: its sums, score, marks and
    // border entries lie in arrays a row apart.  Always inlined, as the
    // records' (state_records.h).
    [[gnu::always_inline]] void prefetch_entry(int c) const
    {
        __builtin_prefetch(f.risk_xsum + c);
        __builtin_prefetch(f.score + c);
        __builtin_prefetch(column + c);
        __builtin_prefetch(mark_h + c);
        __builtin_prefetch(mark_h_low + c);
        __builtin_prefetch(mark_h2 + c);
        __builtin_prefetch(mark_h2_low + c);
        const double *border_marks = mark_border + static_cast<long>(c) * 2 * B;
        for (int x = 0; x < 2 * B; x += 8)
            __builtin_prefetch(border_marks + x);
        if (B > 0)
            __builtin_prefetch(border_marks + 2 * B - 1);
        for (int i = 0; i < B; i++) {
            __builtin_prefetch(f.moment_rows[i] + c);
            __builtin_prefetch(f.information[S + i] + c);
        }
    }
    // A listed unit's lines, with its death sums.
    [[gnu::always_inline]] void prefetch_listed(int u) const
    {
        prefetch_entry(u);
        __builtin_prefetch(f.death_xsum + u);
        for (int i = 0; i < B; i++)
            __builtin_prefetch(f.death_moment_rows[i] + u);
    }

    // c's marks := the current totals.
    void stamp(int u, const deferred_state &state, const double *dense,
               const double *dense_low) const
    {
        write_marks(*this, u, state, dense, dense_low);
    }

    void gather() const {}
    void scatter() const {}
    // The shared pass empties the arrays' sums itself.
    void clear_sums() const {}
    void clear_marks() const
    {
        const long marks = static_cast<long>(S) * (4 + 2L * B);
        for (long x = 0; x < marks; x++)
            mark_h[x] = 0;
    }
};

// The records of the worker's block coefficients (worker.records).
struct worker_records : risk_set::record_lines {
    worker_columns columns;

    worker_records(engine_worker &w, int S, int border_count, const double *coefficients)
        : record_lines{border_count, w.records, record_slot::stride(border_count)},
          columns(w, S, border_count, coefficients)
    {
    }
    void gather() const
    {
        for (int c = 0; c < columns.S; c++) {
            record(c)[record_slot::coefficient] = columns.beta[c];
            risk_set::move_record<true>(*this, columns, c);
        }
    }
    void scatter() const
    {
        for (int c = 0; c < columns.S; c++)
            risk_set::move_record<false>(*this, columns, c);
    }
    void stamp(int u, const deferred_state &state, const double *dense,
               const double *dense_low) const
    {
        write_marks(*this, u, state, dense, dense_low);
    }
    void clear_sums() const { record_lines::clear_sums(columns.S); }
    void clear_marks() const { record_lines::clear_marks(columns.S); }
};

inline bool same_bits(double x, double y)
{
    std::uint64_t a, b;
    std::memcpy(&a, &x, sizeof a);
    std::memcpy(&b, &y, sizeof b);
    return a == b;
}

/*
 * Records of the block coefficients without their marks (stamp_slot,
 * engine.h): a record holds a stamp instead, the place in the worker's
 * history (stamp_history) of the totals when the unit was last stamped.
 * The totals change only where a tied set is processed, so a stratum's
 * stamps need one place more than it has tied sets with deaths, a place
 * being taken only when the totals differ, bit for bit, from the last one
 * (place 0: the zeros of a new stratum).  A record is then 5 + 3B doubles
 * instead of 40 (B = 5), and the history, read at the stamps, is a few
 * lines per tied set; the coefficient is read from beta.
 */
struct worker_stamps {
    int B;
    int S;
    double *area;
    long stride;
    double *history;
    int width;                // doubles of a place
    int *top;                 // the last place taken
    worker_columns columns;

    worker_stamps(engine_worker &w, int S_, int border_count, const double *coefficients)
        : B(border_count), S(S_), area(w.records), stride(stamp_slot::stride(border_count)),
          history(w.stamp_history), width(stamp_slot::marks(border_count)),
          top(&w.stamp_top), columns(w, S_, border_count, coefficients)
    {
    }
    double *record(int c) const { return area + c * stride; }
    int stamp_of(int u) const
    {
        int place;
        std::memcpy(&place, record(u) + stamp_slot::stamp, sizeof place);
        return place;
    }
    const double *marks_of(int u) const
    {
        return history + static_cast<long>(stamp_of(u)) * width;
    }
    double coefficient(int c) const { return columns.beta[c]; }
    double &x(int c) const { return record(c)[stamp_slot::risk]; }
    double &dx(int c) const { return record(c)[stamp_slot::death(B)]; }
    double &score(int c) const { return record(c)[stamp_slot::score]; }
    double &diagonal(int c) const { return record(c)[stamp_slot::diagonal]; }
    double &moment(int i, int c) const { return record(c)[stamp_slot::moments + i]; }
    double &death_moment(int i, int c) const
    {
        return record(c)[stamp_slot::death_moments(B) + i];
    }
    double &border(int i, int c) const { return record(c)[stamp_slot::border(B) + i]; }
    double mark(int u) const { return marks_of(u)[0]; }
    double mark_low(int u) const { return marks_of(u)[1]; }
    double diagonal_mark(int u) const { return marks_of(u)[2]; }
    double diagonal_mark_low(int u) const { return marks_of(u)[3]; }
    double border_mark(int i, int u) const { return marks_of(u)[4 + 2 * i]; }
    double border_mark_low(int i, int u) const { return marks_of(u)[5 + 2 * i]; }

    void stamp(int u, const deferred_state &state, const double *dense,
               const double *dense_low) const
    {
        double *last = history + static_cast<long>(*top) * width;
        bool same = same_bits(last[0], state.hazard_sum) &&
                    same_bits(last[1], state.hazard_sum_low) &&
                    same_bits(last[2], state.hazard_square_sum) &&
                    same_bits(last[3], state.hazard_square_sum_low);
        for (int i = 0; same && i < B; i++)
            same = same_bits(last[4 + 2 * i], dense[i]) &&
                   same_bits(last[5 + 2 * i], dense_low[i]);
        if (!same) {
            last += width;
            ++*top;
            last[0] = state.hazard_sum;
            last[1] = state.hazard_sum_low;
            last[2] = state.hazard_square_sum;
            last[3] = state.hazard_square_sum_low;
            for (int i = 0; i < B; i++) {
                last[4 + 2 * i] = dense[i];
                last[5 + 2 * i] = dense_low[i];
            }
        }
        std::memcpy(record(u) + stamp_slot::stamp, top, sizeof(int));
    }

    // A record spans lines of its own and its neighbours': every line of
    // its first `doubles` is asked for.  Always inlined, as the records'.
    [[gnu::always_inline]] void prefetch_lines(int c, long doubles) const
    {
        const double *r = record(c);
        for (long x = 0; x < doubles; x += 8)
            __builtin_prefetch(r + x);
        __builtin_prefetch(r + doubles - 1);
    }
    [[gnu::always_inline]] void prefetch_entry(int c) const
    {
        prefetch_lines(c, stamp_slot::death(B));
        __builtin_prefetch(columns.beta + c);
    }
    [[gnu::always_inline]] void prefetch_listed(int u) const
    {
        prefetch_lines(u, stride);
        __builtin_prefetch(columns.beta + u);
    }

    template <bool Gather>
    void move(int c) const
    {
        auto take = [](double &record, double &column) {
            if (Gather)
                record = column;
            else
                column = record;
        };
        take(x(c), columns.x(c));
        take(dx(c), columns.dx(c));
        take(score(c), columns.score(c));
        take(diagonal(c), columns.diagonal(c));
        for (int i = 0; i < B; i++) {
            take(moment(i, c), columns.moment(i, c));
            take(death_moment(i, c), columns.death_moment(i, c));
            take(border(i, c), columns.border(i, c));
        }
    }
    // The arrays' marks are left as they were: a pass empties every mark
    // at its first observation, before any is read.
    void gather() const
    {
        for (int c = 0; c < S; c++)
            move<true>(c);
    }
    void scatter() const
    {
        for (int c = 0; c < S; c++)
            move<false>(c);
    }
    void clear_sums() const
    {
        for (int c = 0; c < S; c++) {
            x(c) = 0;
            dx(c) = 0;
            for (int i = 0; i < B; i++) {
                moment(i, c) = 0;
                death_moment(i, c) = 0;
            }
        }
    }
    void clear_marks() const
    {
        *top = 0;
        for (int k = 0; k < width; k++)
            history[k] = 0;
        for (int u = 0; u < S; u++)
            std::memcpy(record(u) + stamp_slot::stamp, top, sizeof(int));
    }
};

template <class Store>
struct valued_design {
    cox_engine &e;
    engine_worker &w;
    fit_state &f;
    deferred_state &state;
    double *dense_mark_low;
    layout z;
    const engine_columns &visits;
    const engine_columns &removals;
    // Set when an interrupt is found; the other workers stop at it.
    std::atomic<bool> *stop;
    bool polls;   // the host is asked (the calling thread only)
    Store store;

    valued_design(cox_engine &engine, engine_worker &worker, std::atomic<bool> *stop_flag,
                  bool poll_host, const double *beta)
        : e(engine), w(worker), f(worker.core), state(worker.state),
          dense_mark_low(worker.dense_mark_low), visits(engine.visits),
          removals(engine.removals), stop(stop_flag), polls(poll_host),
          store(worker, engine.S, engine.B, beta)
    {
        z.n = e.n;
        z.M = e.M;
        z.S = e.S;
        z.B = e.B;
        z.I = 0;
        z.K = 0;
        z.F = 0;
    }

    // Entry (c2, c) of a block, c <= c2: its diagonal is the store's.
    double &block_entry(int c2, int c) const
    {
        return c2 == c ? store.diagonal(c) : w.column[c2][c];
    }

    double value(const engine_columns &obs, int t, int a, int j) const
    {
        const double *v = obs.level_values[t];
        return v ? v[static_cast<long>(a) * e.n + j] : 1.0;
    }

    double eta(const engine_columns &obs, int j, const double *beta) const
    {
        double eta = obs.offset[j];
        for (int t = 0; t < e.term_count; t++) {
            const int c = obs.level_first[t][j];
            const double *v = obs.level_values[t];
            const bool block = t < e.block_term_count;
            if (!v) {
                eta += block ? store.coefficient(c) : beta[c];
                continue;
            }
            for (int a = 0; a < e.widths[t]; a++)
                eta += (block ? store.coefficient(c + a) : beta[c + a]) *
                       v[static_cast<long>(a) * e.n + j];
        }
        for (int u = 0; u < e.p; u++)
            eta += beta[e.G + u] * obs.covar[u][j];
        return eta;
    }

    // The border coefficients of position j of obs and their design values,
    // ascending, into the worker's scratch; returns their number.
    int border_entries(const engine_columns &obs, int j) const
    {
        int *coef = w.entry_coef;
        double *val = w.entry_value;
        int count = 0;
        for (int t = e.block_term_count; t < e.term_count; t++) {
            const int c = obs.level_first[t][j];
            for (int a = 0; a < e.widths[t]; a++) {
                coef[count] = c + a;
                val[count++] = value(obs, t, a, j);
            }
        }
        for (int u = 0; u < e.p; u++) {
            coef[count] = e.G + u;
            val[count++] = obs.covar[u][j];
        }
        return count;
    }

    // Block coefficient c's sum and moment with border row i, over the risk
    // set or over the open set's deaths.
    template <bool Death>
    double &sum(int c) const
    {
        return Death ? store.dx(c) : store.x(c);
    }
    template <bool Death>
    double &moment(int i, int c) const
    {
        return Death ? store.death_moment(i, c) : store.moment(i, c);
    }

    /*
     * Adds amount z to the sums, the border moments and the level blocks'
     * second moments (of the deaths with Death) for the observation at
     * position j of obs.  With CatchUp each block it touches is settled
     * first.
     */
    template <bool CatchUp, bool Death>
    void add_observation(const engine_columns &obs, int j, double amount)
    {
        double *sums = Death ? f.death_xsum : f.risk_xsum;
        double **moments = Death ? f.death_moment_rows : f.moment_rows;
        double **block_moments = Death ? w.death_moment_column : w.moment_column;
        const int E = border_entries(obs, j);
        const int *coef = w.entry_coef;
        const double *val = w.entry_value;
        const int S = e.S;
        for (int t = 0; t < e.block_term_count; t++) {
            const int c = obs.level_first[t][j];
            const int b = e.coefficient_block[c];
            if (e.kinds[b] != level_block) {
                if (CatchUp)
                    settle_coefficient<true>(c);
                sum<Death>(c) += amount;
                for (int x = 0; x < E; x++)
                    moment<Death>(coef[x] - S, c) += amount * val[x];
                continue;
            }
            if (CatchUp)
                settle_level_block<true>(b);
            const int k = e.widths[t];
            for (int a = 0; a < k; a++) {
                const double part = amount * value(obs, t, a, j);
                sum<Death>(c + a) += part;
                for (int a2 = a; a2 < k; a2++)
                    block_moments[c + a2][c + a] += part * value(obs, t, a2, j);
                for (int x = 0; x < E; x++)
                    moment<Death>(coef[x] - S, c + a) += part * val[x];
            }
        }
        for (int x = 0; x < E; x++) {
            const int r = coef[x];
            const double part = amount * val[x];
            sums[r] += part;
            double *row = moments[r - S];
            for (int x2 = 0; x2 <= x; x2++)
                row[coef[x2]] += part * val[x2];
        }
    }

    // The lines of the block coefficients of position j of obs, asked for
    // ahead of its entry (risk_set_pass.h).  A level block's marks are its
    // first coefficient's, which are not known without reading the block's
    // start: the coefficient's own are asked for.  The block of a
    // coefficient is read here (its array is small enough to stay in the
    // core's cache), so that the lines of the block's layout are asked for
    // too.  Always inlined, as the stores' prefetches.
    [[gnu::always_inline]] void prefetch(const engine_columns &obs, int j) const
    {
        // (removals have no status: they add no death sums)
        const bool death = obs.status && obs.status[j] == 1;
        for (int t = 0; t < e.block_term_count; t++) {
            const int c = obs.level_first[t][j];
            // the block's layout, which its settlement reads
            const int b = e.coefficient_block[c];
            __builtin_prefetch(e.kinds + b);
            __builtin_prefetch(e.block_start + b);
            __builtin_prefetch(e.block_sizes + b);
            __builtin_prefetch(w.column + c);
            if (death)
                store.prefetch_listed(c);
            else
                store.prefetch_entry(c);
        }
    }

    template <bool CatchUp>
    void enter(const engine_columns &obs, int j, double amount)
    {
        add_observation<CatchUp, false>(obs, j, amount);
    }

    // The settle unit of block term t's coefficient c: the level block's
    // first coefficient, or c itself in a set block.
    int unit_of(int c) const
    {
        const int b = e.coefficient_block[c];
        return e.kinds[b] != level_block ? c : e.block_start[b];
    }

    void record_listed(int unit, pass_totals &totals)
    {
        if (w.listed[unit])
            return;
        w.listed[unit] = 1;
        w.list[totals.dirty_count++] = unit;
    }

    void clear_listed(pass_totals &totals)
    {
        for (int x = 0; x < totals.dirty_count; x++)
            w.listed[w.list[x]] = 0;
        totals.dirty_count = 0;
    }

    void add_death(const engine_columns &obs, int j, double risk, pass_totals &totals)
    {
        const double weight = obs.weights[j];
        if (totals.efron_steps)
            add_observation<false, true>(obs, j, risk);
        for (int t = 0; t < e.term_count; t++) {
            const int c = obs.level_first[t][j];
            const bool block = t < e.block_term_count;
            for (int a = 0; a < e.widths[t]; a++)
                (block ? store.score(c + a) : f.score[c + a]) += weight * value(obs, t, a, j);
            if (e.deferred == 1 && t < e.block_term_count && totals.efron_steps)
                record_listed(unit_of(c), totals);
        }
        for (int u = 0; u < e.p; u++)
            f.score[e.G + u] += weight * obs.covar[u][j];
    }

    // ---- literal steps ----------------------------------------------------

    template <bool Efron>
    void eager_block_terms(const step<Efron> &s, const double *mean)
    {
        const double wt = s.w;
        for (int b = 0; b < e.Q; b++) {
            const int first = e.block_start[b];
            const int end = first + e.block_sizes[b];
            if (e.kinds[b] != level_block) {
                // a sparse block keeps the data's diagonal only
                const bool pairs = e.kinds[b] == set_block;
                for (int c = first; c < end; c++) {
                    w.column[c][c] += wt * mean[c];
                    for (int c2 = c; c2 < (pairs ? end : c + 1); c2++)
                        w.column[c2][c] -= wt * mean[c] * mean[c2];
                }
                continue;
            }
            for (int c = first; c < end; c++)
                for (int c2 = c; c2 < end; c2++) {
                    double m2 = w.moment_column[c2][c];
                    if (Efron)
                        m2 -= s.q * w.death_moment_column[c2][c];
                    w.column[c2][c] += wt * (m2 / s.v - mean[c] * mean[c2]);
                }
        }
    }

    // ---- deferred settlement ---------------------------------------------

    double border_growth(int unit, int i) const
    {
        return growth_since(f.dense_mark[i], dense_mark_low[i], store.border_mark(i, unit),
                            store.border_mark_low(i, unit));
    }

    void stamp(int unit) { store.stamp(unit, state, f.dense_mark, dense_mark_low); }

    bool settled(int unit) const
    {
        // Ordered comparisons: a NaN total or mark is never taken as settled.
        return store.mark(unit) == state.hazard_sum &&
               store.mark_low(unit) == state.hazard_sum_low;
    }

    // Level block b's owed terms; Single stamps it.
    template <bool Single>
    void settle_level_block(int b)
    {
        const int first = e.block_start[b];
        if (settled(first))
            return;
        const int end = first + e.block_sizes[b];
        const double dh = growth_since(state.hazard_sum, state.hazard_sum_low, store.mark(first),
                                       store.mark_low(first));
        const double dh2 =
            growth_since(state.hazard_square_sum, state.hazard_square_sum_low,
                         store.diagonal_mark(first), store.diagonal_mark_low(first));
        for (int c = first; c < end; c++) {
            const double x = store.x(c);
            store.score(c) -= dh * x;
            for (int c2 = c; c2 < end; c2++)
                block_entry(c2, c) +=
                    dh * w.moment_column[c2][c] - dh2 * (x * store.x(c2));
        }
        for (int i = 0; i < z.B; i++) {
            const double d = border_growth(first, i);
            for (int c = first; c < end; c++)
                store.border(i, c) += dh * store.moment(i, c) - d * store.x(c);
        }
        if (Single)
            stamp(first);
    }

    // Set-block coefficient c's owed terms: with Single all its pairs, into
    // column c, and a stamp; in a sweep (ascending) the pairs to its right,
    // into column c below the diagonal, and no stamp.
    template <bool Single>
    void settle_coefficient(int c)
    {
        if (settled(c))
            return;
        const double x = store.x(c);
        // Nothing at risk owes nothing; a counting-process residue below 0
        // is nothing at risk too.
        if (!(x > 0)) {
            if (Single)
                stamp(c);
            return;
        }
        const int b = e.coefficient_block[c];
        // A sparse block owes no pairs: its information leaves them out.
        const bool pairs = e.kinds[b] == set_block;
        const int first = pairs ? e.block_start[b] : c;
        const int end = pairs ? first + e.block_sizes[b] : c + 1;
        const double square = state.hazard_square_sum;
        const double square_low = state.hazard_square_sum_low;
        const double own = store.diagonal_mark(c);
        const double own_low = store.diagonal_mark_low(c);
        const double dh = growth_since(state.hazard_sum, state.hazard_sum_low, store.mark(c),
                                       store.mark_low(c));
        store.score(c) -= dh * x;
        double &diagonal = store.diagonal(c);
        diagonal += dh * x;
        diagonal -= x * x * growth_since(square, square_low, own, own_low);
        double *column = w.column[c];
        for (int r = Single ? first : c + 1; r < end; r++) {
            if (r == c)
                continue;
            const double their = store.diagonal_mark(r);
            const double their_low = store.diagonal_mark_low(r);
            const bool theirs = later_mark(their, their_low, own, own_low);
            const double mark = theirs ? their : own;
            const double mark_low = theirs ? their_low : own_low;
            column[r] -= x * store.x(r) * growth_since(square, square_low, mark, mark_low);
        }
        for (int i = 0; i < z.B; i++)
            store.border(i, c) += dh * store.moment(i, c) - border_growth(c, i) * x;
        if (Single)
            stamp(c);
    }

    void flush()
    {
        for (int b = 0; b < e.Q; b++) {
            if (e.kinds[b] == level_block) {
                settle_level_block<false>(b);
                continue;
            }
            const int first = e.block_start[b];
            for (int c = first; c < first + e.block_sizes[b]; c++)
                settle_coefficient<false>(c);
        }
    }

    void reset()
    {
        state.hazard_sum = 0;
        state.hazard_square_sum = 0;
        state.hazard_sum_low = 0;
        state.hazard_square_sum_low = 0;
        for (int i = 0; i < z.B; i++) {
            f.dense_mark[i] = 0;
            dense_mark_low[i] = 0;
        }
        store.clear_marks();
    }

    // ---- deferred Efron sets ---------------------------------------------

    // All steps of the set, of weight wt each, for listed level block b:
    // every entry a covariance of design values, moment minus product of
    // means, split over the deaths as the border's; then its death sums are
    // emptied and it is stamped.
    void update_listed_block(const efron_totals &t, double wt, int b)
    {
        const int first = e.block_start[b];
        const int end = first + e.block_sizes[b];
        const double *xsum = f.risk_xsum;
        const double *death = f.death_xsum;
        for (int c = first; c < end; c++) {
            const double dx = store.dx(c);
            const double y = store.x(c) - dx;
            store.score(c) -= wt * (y * t.a + dx * t.c);
            for (int c2 = c; c2 < end; c2++) {
                const double m = w.moment_column[c2][c];
                const double dm = w.death_moment_column[c2][c];
                const double moment = (m - dm) * t.a + dm * t.c;
                const double dx2 = store.dx(c2);
                block_entry(c2, c) += wt * (moment - t.products(y, dx, store.x(c2) - dx2, dx2));
            }
            for (int i = 0; i < z.B; i++) {
                const double m = store.moment(i, c);
                const double dm = store.death_moment(i, c);
                const double dxi = death[z.S + i];
                const double yi = xsum[z.S + i] - dxi;
                const double moment = (m - dm) * t.a + dm * t.c;
                store.border(i, c) += wt * (moment - t.products(yi, dxi, y, dx));
            }
        }
        for (int c = first; c < end; c++) {
            store.dx(c) = 0;
            for (int i = 0; i < z.B; i++)
                store.death_moment(i, c) = 0;
            for (int c2 = c; c2 < end; c2++)
                w.death_moment_column[c2][c] = 0;
        }
        stamp(first);
    }

    // The same for a listed set-block coefficient d, whose design values
    // are 1: the covariances as splits of non-negative risks
    // (update_listed_indicator), its block entries in column d.
    void update_listed_coefficient(const efron_totals &t, double wt, int d)
    {
        const int b = e.coefficient_block[d];
        // a sparse block's information has no pairs
        const bool pairs = e.kinds[b] == set_block;
        const int first = pairs ? e.block_start[b] : d;
        double *column = w.column[d];
        double &diagonal = store.diagonal(d);
        const unsigned char *listed = w.listed;
        risk_set::update_listed_indicator(
            f, store, z, t, wt, d, first, pairs ? first + e.block_sizes[b] : d + 1,
            [column, d, &diagonal](int c) -> double & { return c == d ? diagonal : column[c]; },
            [listed](int c) { return listed[c] != 0; });
        stamp(d);
    }

    void update_listed(const efron_totals &t, double wt, const pass_totals &totals)
    {
        int *list = w.list;
        const int listed = totals.dirty_count;
        const unsigned char *flags = w.listed;
        risk_set::order_listed(list, listed, z.S, [flags](int u) { return flags[u] != 0; });
        for (int x = 0; x < listed; x++) {
            if (x + risk_set::listed_prefetch_distance < listed)
                store.prefetch_listed(list[x + risk_set::listed_prefetch_distance]);
            const int unit = list[x];
            const int b = e.coefficient_block[unit];
            if (e.kinds[b] != level_block)
                update_listed_coefficient(t, wt, unit);
            else
                update_listed_block(t, wt, b);
        }
    }

    void clear_death_column(int c)
    {
        f.death_xsum[c] = 0;
        for (int i = 0; i < z.B; i++)
            f.death_moment_rows[i][c] = 0;
    }

    void clear_block_death_moments(int b)
    {
        if (e.kinds[b] != level_block)
            return;
        const int first = e.block_start[b];
        const int end = first + e.block_sizes[b];
        for (int c = first; c < end; c++)
            for (int c2 = c; c2 < end; c2++)
                w.death_moment_column[c2][c] = 0;
    }

    // With Deferred, the block terms' death sums are already empty
    // (update_listed_*).
    template <death_sums_clearing Clearing, bool Deferred>
    void clear_death_sums(const engine_columns &obs, int first_position, int last_position)
    {
        if (Clearing == death_sums_clearing::every_entry) {
            for (int c = 0; c < z.M; c++)
                clear_death_column(c);
            for (int b = 0; b < e.Q; b++)
                clear_block_death_moments(b);
            return;
        }
        for (int p = first_position; p <= last_position; p++) {
            if (obs.status[p] != 1)
                continue;
            for (int t = 0; t < e.term_count; t++) {
                const int c = obs.level_first[t][p];
                if (Deferred && t < e.block_term_count)
                    continue;
                for (int a = 0; a < e.widths[t]; a++)
                    clear_death_column(c + a);
                if (t < e.block_term_count)
                    clear_block_death_moments(e.coefficient_block[c]);
            }
        }
        for (int c = e.G; c < z.M; c++)
            clear_death_column(c);
    }

    void clear_stratum()
    {
        const long size = e.level_moment_storage;
        for (long x = 0; x < 2 * size; x++)
            w.moment_storage[x] = 0;
        store.clear_sums();
    }

    long entry_work() const
    {
        return 1 + static_cast<long>(e.border_entries + 4) * (e.border_entries + 4);
    }
    long block_values() const { return e.block_storage; }
    void charge(long work) const
    {
        if (polls)
            charge_work(work);
    }
    bool stop_requested() const
    {
        if (polls && interrupt_due()) {
            stop->store(true, std::memory_order_relaxed);
            return true;
        }
        return stop->load(std::memory_order_relaxed);
    }
};

} // namespace engine

#endif
