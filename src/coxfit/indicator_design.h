/*
 * The design of the record c6 for the shared observation pass
 * (risk_set_pass.h): an observation's indexed coefficients are its
 * frailty_index entries, one per grouping factor, with design value 1, and
 * every other coefficient has an explicit design column (covar).  Only the
 * first factor's entry may be a block coefficient, so an observation
 * touches at most one block coefficient; the deferred updates of
 * deferred_updates.cpp settle block coefficients one at a time, and the
 * deaths' block coefficients of an Efron set are listed in c6.dirty_list
 * (flagged in listed_flags).
 */
#ifndef QEMB_COXFIT_INDICATOR_DESIGN_H
#define QEMB_COXFIT_INDICATOR_DESIGN_H

#include <algorithm>
#include <type_traits>

#include "../frame/host.h"
#include "risk_set_pass.h"
#include "sparse_columns.h"

namespace risk_set {

inline layout current_layout(const deferred_state &state)
{
    const fit_state &f = c6;
    layout z;
    z.n = f.obs_count;
    z.M = state.coefficient_count;
    z.S = f.sparse_count;
    z.B = z.M - z.S;
    z.I = f.indexed_count;
    z.K = z.M - z.I;
    z.F = f.factor_count;
    return z;
}

// c6's own per-observation arrays, in stored order (right-censored data).
inline observation_columns stored_columns()
{
    const fit_state &f = c6;
    return observation_columns{{f.offset, 0}, {f.weights, 0}, f.death_weight_mean,
                               f.status, f.tie_count, nullptr, f.frailty_index, f.covar};
}

/*
 * Store is where the sparse coefficients' state lives during the pass
 * (sparse_columns.h): column_store for either update mode, record_store
 * for deferred updates only (a literal step reads every coefficient's
 * sums from c6's arrays).
 */
template <class Store>
struct indicator_design {
    fit_state &f;
    deferred_state &state;
    double *dense_mark_low;
    layout z;
    observation_columns visits;
    observation_columns removals;
    Store store;

    indicator_design(deferred_state &s, bool counting, const double *beta)
        : f(c6), state(s), dense_mark_low(mark_low.dense_mark), z(current_layout(s)),
          visits(counting ? stop_ordered.view : stored_columns()),
          removals(counting ? start_ordered.view : visits), store(z.B, beta)
    {
    }

    // The observation at position j of obs: its index of factor g.
    int frailty(const observation_columns &obs, int g, int j) const
    {
        return obs.frailty_index[static_cast<long>(g) * z.n + j];
    }

    double eta(const observation_columns &obs, int j, const double *beta) const
    {
        double eta = obs.offset[j];
        for (int g = 0; g < z.F; g++) {
            const int c = frailty(obs, g, j);
            eta += c < z.S ? store.coefficient(c) : beta[c];
        }
        for (int t = 0; t < z.K; t++)
            eta += beta[z.I + t] * obs.covar[t][j];
        return eta;
    }

    // Sum and moment of border row i of coefficient c, over the risk set or
    // over the open set's deaths.
    template <bool Death>
    double &sum(int c) const
    {
        if (c < z.S)
            return Death ? store.dx(c) : store.x(c);
        return Death ? f.death_xsum[c] : f.risk_xsum[c];
    }
    template <bool Death>
    double &moment(int i, int c) const
    {
        if (c < z.S)
            return Death ? store.death_moment(i, c) : store.moment(i, c);
        return Death ? f.death_moment_rows[i][c] : f.moment_rows[i][c];
    }

    /*
     * Adds amount x(k, c) to the sums of every coefficient c of observation
     * k, at position j of obs, and amount x(k, S+i) x(k, c) to the lower
     * triangle of moments (of the deaths with Death).  Entry passes the
     * risk and removal its negation: x + a*(-r) rounds exactly as x - a*r,
     * so both see the additions and subtractions of a literal write-out.
     * With CatchUp each sparse coefficient is settled before its sums
     * change.  The design columns' values are read once into a local copy
     * (when there are at most local_values), which the compiler may keep
     * in registers: the sums it writes might otherwise be the columns.
     */
    template <bool CatchUp, bool Death>
    void add_observation(const observation_columns &obs, int j, double amount)
    {
        double *const *covar = obs.covar;
        if (z.K > local_values) {
            add_values<CatchUp, Death>(obs, j, amount, [covar, j](int t) { return covar[t][j]; });
            return;
        }
        double values[local_values];
        for (int t = 0; t < z.K; t++)
            values[t] = covar[t][j];
        add_values<CatchUp, Death>(obs, j, amount, [&values](int t) { return values[t]; });
    }

    static const int local_values = 16;

    // add_observation with x(t) the design value of column t.
    template <bool CatchUp, bool Death, class Values>
    void add_values(const observation_columns &obs, int j, double amount, Values x)
    {
        double *sums = Death ? f.death_xsum : f.risk_xsum;
        double **moments = Death ? f.death_moment_rows : f.moment_rows;
        for (int g = 0; g < z.F; g++) {
            int c = frailty(obs, g, j);
            if (CatchUp && c < z.S)
                settle_column<true>(store, state, c);
            sum<Death>(c) += amount;
            if (c >= z.S)
                moments[c - z.S][c] += amount;
            for (int g2 = g + 1; g2 < z.F; g2++)
                moment<Death>(frailty(obs, g2, j) - z.S, c) += amount;
            for (int t = 0; t < z.K; t++)
                moment<Death>(z.I - z.S + t, c) += x(t) * amount;
        }
        for (int t = 0; t < z.K; t++) {
            const double part = x(t) * amount;
            sums[z.I + t] += part;
            double *row = moments[z.I - z.S + t];
            for (int v = 0; v <= t; v++)
                row[z.I + v] += part * x(v);
        }
    }

    // Always inlined, as the store's prefetches (sparse_columns.h).
    [[gnu::always_inline]] void prefetch(const observation_columns &obs, int j) const
    {
        if (z.S == 0)
            return;
        const int c = frailty(obs, 0, j);
        if (c >= z.S)
            return;
        // a death's entry goes on to its death sums (removals have no status)
        if (obs.status && obs.status[j] == 1)
            store.prefetch_death(c);
        else
            store.prefetch_entry(c);
    }

    template <bool CatchUp>
    void enter(const observation_columns &obs, int j, double amount)
    {
        add_observation<CatchUp, false>(obs, j, amount);
    }

    // Whether sparse coefficient c is listed: listed_flags marks the
    // entries, so the test costs nothing however long the list.
    bool in_dirty_list(int c) const { return listed_flags[c] != 0; }

    // Adds sparse coefficient c of a death to dirty_list, once.
    void record_dirty(int c, pass_totals &totals)
    {
        if (in_dirty_list(c))
            return;
        listed_flags[c] = 1;
        f.dirty_list[totals.dirty_count++] = c;
    }

    void clear_listed(pass_totals &totals)
    {
        for (int e = 0; e < totals.dirty_count; e++)
            listed_flags[f.dirty_list[e]] = 0;
        totals.dirty_count = 0;
    }

    // The observation at position j of obs, already in the risk set, is a
    // death of the open set.
    void add_death(const observation_columns &obs, int j, double risk, pass_totals &totals)
    {
        const double weight = obs.weights[j];
        const bool deferred = f.sparse_updates == 1;
        // Only Efron steps read the death sums and dirty_list.
        if (totals.efron_steps)
            add_observation<false, true>(obs, j, risk);
        for (int g = 0; g < z.F; g++) {
            int c = frailty(obs, g, j);
            (c < z.S ? store.score(c) : f.score[c]) += weight;
            if (deferred && c < z.S && totals.efron_steps)
                record_dirty(c, totals);
        }
        for (int t = 0; t < z.K; t++)
            f.score[z.I + t] += weight * obs.covar[t][j];
    }

    template <bool Efron>
    void eager_block_terms(const step<Efron> &s, const double *mean)
    {
        const double w = s.w;
        for (int c = 0; c < z.S; c++) {
            block_entry(store, c, c) += w * mean[c];
            for (int c2 = c; c2 < f.block_end[c]; c2++)
                block_entry(store, c, c2) -= w * mean[c] * mean[c2];
        }
    }

    // All steps of the set for listed coefficient d, its block entries in
    // the row-pointer layout (update_listed_indicator).
    void update_listed_column(const efron_totals &t, double w, int d)
    {
        const Store &s = store;
        update_listed_indicator(
            f, store, z, t, w, d, store.block_first(d), store.block_end(d),
            [&s, d](int c) -> double & {
                return c < d ? block_entry(s, c, d) : block_entry(s, d, c);
            },
            [this](int c) { return in_dirty_list(c); });
    }

    // Its lines are at hand, and no other coefficient reads its marks: each
    // listed coefficient is stamped as it is updated.
    void update_listed(const efron_totals &t, double w, const pass_totals &totals)
    {
        const int listed = totals.dirty_count;
        int *list = f.dirty_list;
        order_listed(list, listed, z.S, [this](int d) { return in_dirty_list(d); });
        for (int e = 0; e < listed; e++) {
            if (e + listed_prefetch_distance < listed)
                store.prefetch_listed(list[e + listed_prefetch_distance]);
            update_listed_column(t, w, list[e]);
            stamp_column(store, state, list[e]);
        }
    }

    // With Deferred, the sparse coefficients' columns are already empty
    // (update_listed_column).
    template <death_sums_clearing Clearing, bool Deferred>
    void clear_death_sums(const observation_columns &obs, int first_position, int last_position)
    {
        if (Clearing == death_sums_clearing::every_entry) {
            for (int c = 0; c < z.M; c++)
                clear_death_column(f, z, c);
            return;
        }
        for (int p = first_position; p <= last_position; p++) {
            if (obs.status[p] != 1)
                continue;
            for (int g = 0; g < z.F; g++) {
                const int c = frailty(obs, g, p);
                if (!Deferred || c >= z.S)
                    clear_death_column(f, z, c);
            }
        }
        for (int c = z.I; c < z.M; c++)
            clear_death_column(f, z, c);
    }

    void clear_stratum() { store.clear_sums(); }
    void flush() { flush_columns(store, state); }
    void reset()
    {
        reset_deferred_state(state);
        store.clear_marks();
    }

    long entry_work() const { return 1 + static_cast<long>(z.F + z.K) * (z.B + 1); }
    long block_values() const { return f.block_values_size; }
    void charge(long work) const { charge_work(work); }
    bool stop_requested() const { return interrupt_due(); }
};

/*
 * The pass of the record c6 over all its strata.  Kind chooses the
 * visiting order; Deferred must equal (sparse_updates == 1).
 */
template <data_kind Kind, bool Deferred,
          death_sums_clearing Clearing = death_sums_clearing::written_columns,
          class Store = column_store>
void observation_pass(deferred_state &state, const double *beta, double *pass_loglik)
{
    static_assert(Deferred || std::is_same<Store, column_store>::value,
                  "a literal step reads every sum from c6's arrays");
    indicator_design<Store> d(state, Kind == data_kind::counting_process, beta);
    // A record without observations has no strata to walk.
    int strata_count = 0;
    if (d.z.n > 0)
        while (c6.strata[strata_count] < d.z.n)
            strata_count++;
    d.store.gather();
    strata_pass<Kind, Deferred, Clearing>(d, 0, d.z.n > 0 ? strata_count + 1 : 0, beta,
                                          pass_loglik);
    d.store.scatter();
}

} // namespace risk_set

#endif
