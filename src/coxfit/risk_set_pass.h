/*
 * The observation pass, written once for both data kinds and both update
 * modes.
 *
 * The pass walks the observations in the order in which they enter the risk
 * set (the stored order for right-censored data, sort_stop for (start, stop]
 * data), stratum by stratum.  Each observation enters the risk set; a death
 * adds its own terms and, for (start, stop] data, takes out every
 * observation whose interval starts at or after the death time; the
 * observation closing a tied set with deaths processes the set with one
 * Breslow step or J Efron steps.  Helpers take an observation as a position
 * in some order together with the arrays in that order (observation_columns).
 * Running sums over the stratum's risk set and over the open set's deaths:
 *   risk_total, risk_xsum[c], moment_rows[i][c] (c <= S+i)
 *   death_risk_total, death_xsum[c], death_moment_rows[i][c]
 * where an observation's risk is exp(eta) times its weight.
 *
 * In deferred mode (sparse_updates = 1) a step adds to the sparse
 * coefficients' entries only through the totals of deferred_updates.cpp,
 * except for the deaths' own coefficients in an Efron set (dirty_list),
 * which take all the set's steps at once after them, as the border
 * coefficients do, from totals over the steps, and are then stamped.  The
 * cost of a step then does not grow with the number of sparse
 * coefficients, nor that of an Efron set with the square of its deaths.
 *
 * The death sums and dirty_list are read only by Efron steps, so the
 * deaths of a set that closes with a single Breslow step leave them alone.
 *
 * Operation orders are fixed: observations in visiting order, factors and
 * covariates upward, Efron steps by increasing fraction.
 */
#ifndef QEMB_COXFIT_RISK_SET_PASS_H
#define QEMB_COXFIT_RISK_SET_PASS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../frame/host.h"
#include "fit_internal.h"

namespace risk_set {

// Counts of the coefficient layout, read once per pass.
struct layout {
    int n;  // observations
    int M;  // coefficients
    int S;  // sparse coefficients, 0 .. S-1
    int B;  // border coefficients, S .. M-1
    int I;  // indexed coefficients, 0 .. I-1
    int K;  // coefficients with a design column, I .. M-1
    int F;  // grouping factors
};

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

// c6's own per-observation arrays, in stored order.
inline observation_columns stored_columns()
{
    const fit_state &f = c6;
    return observation_columns{f.offset, f.weights, f.death_weight_mean, f.stop_time,
                               f.start_time, f.status, f.tie_count, f.frailty_index,
                               f.covar};
}

// The observation at position j of obs: its index of factor f.
inline int frailty(const layout &z, const observation_columns &obs, int f, int j)
{
    return obs.frailty_index[static_cast<long>(f) * z.n + j];
}

inline double linear_predictor(const layout &z, const observation_columns &obs, int j,
                               const double *beta)
{
    double eta = obs.offset[j];
    for (int f = 0; f < z.F; f++)
        eta += beta[frailty(z, obs, f, j)];
    for (int t = 0; t < z.K; t++)
        eta += beta[z.I + t] * obs.covar[t][j];
    return eta;
}

/*
 * Adds amount x(k, c) to sums[c] for every coefficient of observation k, at
 * position j of obs, and amount x(k, S+i) x(k, c) to the lower triangle of
 * moments.  Entry passes the risk and removal its negation: x + a*(-r)
 * rounds exactly as x - a*r, so both see the additions and subtractions of
 * a literal write-out.  With CatchUp each sparse coefficient is settled
 * before its sums change.
 */
template <bool CatchUp>
inline void add_observation(deferred_state &state, const layout &z,
                            const observation_columns &obs, int j, double amount,
                            double *sums, double **moments)
{
    double *const *covar = obs.covar;
    for (int f = 0; f < z.F; f++) {
        int c = frailty(z, obs, f, j);
        if (CatchUp && c < z.S)
            catch_up_sparse_column(state, c, single_mode);
        sums[c] += amount;
        if (c >= z.S)
            moments[c - z.S][c] += amount;
        for (int f2 = f + 1; f2 < z.F; f2++)
            moments[frailty(z, obs, f2, j) - z.S][c] += amount;
        for (int t = 0; t < z.K; t++)
            moments[z.I - z.S + t][c] += covar[t][j] * amount;
    }
    for (int t = 0; t < z.K; t++) {
        sums[z.I + t] += covar[t][j] * amount;
        double *row = moments[z.I - z.S + t];
        for (int v = 0; v <= t; v++)
            row[z.I + v] += covar[t][j] * amount * covar[v][j];
    }
}

// Running values of the pass besides the sums in c6.
struct pass_totals {
    double risk_total;
    double death_risk_total;
    int dirty_count;        // entries of dirty_list in use
    int first_death;        // position of the open set's first death, or -1
    bool efron_steps;       // the open set will be processed by Efron steps
};

// Whether sparse coefficient c is in dirty_list: listed_flags marks the
// entries, so the test costs nothing however long the list.
inline bool in_dirty_list(int c) { return listed_flags[c] != 0; }

// Adds sparse coefficient c of a death to dirty_list, once.
inline void record_dirty(int c, pass_totals &totals)
{
    if (in_dirty_list(c))
        return;
    listed_flags[c] = 1;
    c6.dirty_list[totals.dirty_count++] = c;
}

// Empties dirty_list.
inline void clear_dirty_list(pass_totals &totals)
{
    for (int e = 0; e < totals.dirty_count; e++)
        listed_flags[c6.dirty_list[e]] = 0;
    totals.dirty_count = 0;
}

// Whether the tied set whose first death is at position p of the visiting
// order is processed by Efron steps: with efron = 1, when the set, which
// closes at the first position from p on with a nonzero tie_count, has two
// deaths or more.  A set that does not close before the stratum ends is
// taken as Efron.
inline bool takes_efron_steps(const observation_columns &visits, int p, int stratum_end)
{
    if (c6.efron != 1)
        return false;
    for (int q = p; q < stratum_end; q++) {
        const int J = visits.tie_count[q];
        if (J > 0)
            return J >= 2;
    }
    return true;
}

// The observation at position j of obs, already in the risk set, is a
// death of the open set.
template <bool Deferred>
inline void add_death(deferred_state &state, const layout &z, const observation_columns &obs,
                      int j, double eta, double risk, pass_totals &totals, double &loglik)
{
    fit_state &f = c6;
    const double weight = obs.weights[j];
    totals.death_risk_total += risk;
    loglik += weight * eta;
    // Only Efron steps read the death sums and dirty_list.
    if (totals.efron_steps)
        add_observation<false>(state, z, obs, j, risk, f.death_xsum, f.death_moment_rows);
    for (int g = 0; g < z.F; g++) {
        int c = frailty(z, obs, g, j);
        f.score[c] += weight;
        if (Deferred && c < z.S && totals.efron_steps)
            record_dirty(c, totals);
    }
    for (int t = 0; t < z.K; t++)
        f.score[z.I + t] += weight * obs.covar[t][j];
}

// Takes the observation at position j of obs out of the risk set: its
// entry with the opposite sign.
template <bool Deferred>
inline void remove_observation(deferred_state &state, const layout &z,
                               const observation_columns &obs, int j, const double *beta,
                               pass_totals &totals)
{
    double risk = std::exp(linear_predictor(z, obs, j, beta)) * obs.weights[j];
    totals.risk_total -= risk;
    add_observation<Deferred>(state, z, obs, j, -risk, c6.risk_xsum, c6.moment_rows);
}

/*
 * One step of a tied set: weight w, denominator v and, for an Efron step,
 * the fraction q of the deaths taken out of the risk set.  The means are
 * (risk_xsum - q death_xsum) / v, or risk_xsum / v for a Breslow step.
 */
template <bool Efron>
struct step {
    double w;
    double v;
    double q;

    double mean(int c) const
    {
        if (Efron)
            return (c6.risk_xsum[c] - q * c6.death_xsum[c]) / v;
        return c6.risk_xsum[c] / v;
    }
    // Second moment of border row i and column c.
    double moment(int i, int c) const
    {
        if (Efron)
            return (c6.moment_rows[i][c] - q * c6.death_moment_rows[i][c]) / v;
        return c6.moment_rows[i][c] / v;
    }
};

template <bool Efron>
inline void eager_step(const layout &z, const step<Efron> &s, double &loglik)
{
    fit_state &f = c6;
    double *mean = f.scratch;
    double **information = f.information;
    const double w = s.w;
    loglik -= w * std::log(s.v);
    for (int c = 0; c < z.M; c++) {
        mean[c] = s.mean(c);
        f.score[c] -= w * mean[c];
    }
    for (int c = 0; c < z.S; c++) {
        information[c][c] += w * mean[c];
        for (int c2 = c; c2 < f.block_end[c]; c2++)
            information[c][c2] -= w * mean[c] * mean[c2];
    }
    for (int i = 0; i < z.B; i++) {
        double *row = information[z.S + i];
        for (int c = 0; c <= z.S + i; c++)
            row[c] += w * (s.moment(i, c) - mean[z.S + i] * mean[c]);
    }
}

template <bool Efron>
inline void deferred_step(deferred_state &state, const layout &z,
                          const step<Efron> &s, double &loglik)
{
    fit_state &f = c6;
    double *mean = f.scratch;
    double **information = f.information;
    const double w = s.w;
    const double v = s.v;
    loglik -= w * std::log(v);
    // One quotient serves the hazard term and every dense term, which saves
    // a division per border coefficient.
    const double hazard = w / v;
    add_to_total(state.hazard_sum, state.hazard_sum_low, hazard);
    add_to_total(state.hazard_square_sum, state.hazard_square_sum_low, w / (v * v));
    for (int c = z.S; c < z.M; c++) {
        mean[c] = s.mean(c);
        f.score[c] -= w * mean[c];
        add_to_total(f.dense_mark[c - z.S], mark_low.dense_mark[c - z.S], mean[c] * hazard);
    }
    for (int i = 0; i < z.B; i++) {
        double *row = information[z.S + i];
        for (int c = z.S; c <= z.S + i; c++)
            row[c] += w * (s.moment(i, c) - mean[z.S + i] * mean[c]);
    }
}

// Efron step L of a tied set of J deaths, risk-set total D and death total
// Dd.
inline step<true> efron_step(double wbar, double D, double Dd, double L, int J)
{
    const double q = L / J;
    return step<true>{wbar, D - q * Dd, q};
}

/*
 * Deferred Efron sets: the deaths' own sparse coefficients (dirty_list)
 * and the border coefficients take the J steps of their set all at once
 * after the steps, from five totals over the steps, so that the set costs
 * O(J + B^2 + listed (block + B)) instead of J steps for each of them.
 * The hazard totals still take each step, and the log-likelihood each
 * step's denominator through log_sum.  The result equals taking the steps
 * one at a time up to rounding.
 *
 * Within the set every sum is fixed; only the fraction q_L and v_L =
 * D - q_L Dd change from step to step.  Each quantity that a step divides
 * by v_L is split into the part outside the set's deaths and the part in
 * them, of which the step keeps (1 - q_L):
 *   x - q dx = y + (1 - q) dx,  y = x - dx
 * for a coefficient's risk x = risk_xsum (deaths' part dx = death_xsum),
 * and the same for the risk outside its group, D - x = o + (1 - q) e, and
 * for the moment sums of a border row.  So every term of a step is a
 * product of two such splits over v_L^2, and its sum over the steps is
 *   [al + (1-q) be][ga + (1-q) de] / v^2  summed
 *     = al ga AA + (al de + be ga) AC + be de CC,
 * AA = sum 1 / v^2, AC = sum (1 - q) / v^2, CC = sum (1 - q)^2 / v^2.
 * A coefficient d of the list, with the mean m_L = (y + (1-q) dx) / v_L:
 *   score        sum m_L = y A + dx C  (A = sum 1 / v, C = sum (1 - q) / v)
 *   diagonal     sum m_L (1 - m_L): splits (y, dx) and (o, e)
 *   block (d, c) sum m_L m'_L: splits (y, dx) and (y', dx')
 *   border row   sum [g_L (1 - m_L) - h_L m_L]: g_L the row's moment in
 *                d's group, h_L outside it, split as (m - dm, dm) and
 *                (X - m - (dX - dm), dX - dm)
 * The diagonal and the border entries are covariances: a literal step
 * forms them as differences of large terms (m - m^2, X2 - b m), which
 * summed over the steps first would cancel to a residue of rounding J
 * times larger (where a group is the whole risk set of 1,000 deaths the
 * steps add 0 exactly, but sum m - sum m^2 leaves 4e-11).  Written over
 * the splits, each
 * product is of two non-negative risks (the moment splits carry the sign
 * of the covariate), so the sums add terms of one sign and the only
 * differences are those of the splits, y, o, e and the moment splits,
 * formed once from sums over the risk set as a literal step forms
 * x - q dx from them.  A coefficient with no death in the set has dx = 0.
 */
struct efron_totals {
    double D;   // risk_total
    double Dd;  // death_risk_total
    double a;   // sum of 1 / v
    double c;   // sum of (1 - q) / v
    double aa;  // sum of 1 / v^2
    double ac;  // sum of (1 - q) / v^2
    double cc;  // sum of (1 - q)^2 / v^2

    // Adds step s; returns 1 / v.
    double add(const step<true> &s)
    {
        const double one = 1 / s.v;
        const double kept = (1 - s.q) * one;
        a += one;
        c += kept;
        aa += one * one;
        ac += one * kept;
        cc += kept * kept;
        return one;
    }
    // Sum over the steps of [al + (1-q) be][ga + (1-q) de] / v^2.
    double products(double al, double be, double ga, double de) const
    {
        return al * ga * aa + (al * de + be * ga) * ac + be * de * cc;
    }
};

// The deaths of a large set are far apart in the visiting order, so the
// lines of each listed coefficient have left the caches by the time the
// set ends.  A list of at least 1 / listed_sweep_ratio of the sparse
// coefficients is taken in ascending order, sweeping the flags, so that
// the rows are read in sequence; a shorter one is sorted and asks for the
// lines of the coefficient listed_prefetch_distance entries ahead.
const int listed_sweep_ratio = 16;
const int listed_prefetch_distance = 6;

inline void prefetch_listed_column(const layout &z, int d)
{
    const fit_state &f = c6;
    __builtin_prefetch(f.information[d] + d, 1);
    __builtin_prefetch(f.information_mark[d] + d, 1);
    __builtin_prefetch(f.risk_xsum + d);
    __builtin_prefetch(f.death_xsum + d, 1);
    __builtin_prefetch(f.score + d, 1);
    __builtin_prefetch(f.sparse_mark + d, 1);
    for (int i = 0; i < z.B; i++) {
        __builtin_prefetch(f.moment_rows[i] + d);
        __builtin_prefetch(f.death_moment_rows[i] + d, 1);
        __builtin_prefetch(f.information[z.S + i] + d, 1);
        __builtin_prefetch(f.information_mark[z.S + i] + d, 1);
    }
}

// All steps of the set, of weight w each, for listed coefficient d: its
// score, its block entries (with each pair of listed coefficients taken
// once, from the lower) and its border entries; then empties its death
// sums, while their lines are at hand, in place of clear_death_sums.  The
// listed coefficients must come in ascending order, so that a lower one
// still finds the death sums of a higher one in its block.
inline void update_listed_column(const layout &z, const efron_totals &t, double w, int d)
{
    fit_state &f = c6;
    double **information = f.information;
    const double *xsum = f.risk_xsum;
    const double *death = f.death_xsum;
    const double dx = death[d];
    const double y = xsum[d] - dx;
    const double e = t.Dd - dx;
    const double o = (t.D - t.Dd) - y;
    f.score[d] -= w * (y * t.a + dx * t.c);
    information[d][d] += w * t.products(y, dx, o, e);
    for (int c = f.block_first[d]; c < d; c++)
        if (!in_dirty_list(c))
            information[c][d] -= w * t.products(y, dx, xsum[c] - death[c], death[c]);
    for (int c = d + 1; c < f.block_end[d]; c++)
        information[d][c] -= w * t.products(y, dx, xsum[c] - death[c], death[c]);
    for (int i = 0; i < z.B; i++) {
        const double m = f.moment_rows[i][d];
        const double dm = f.death_moment_rows[i][d];
        f.death_moment_rows[i][d] = 0;
        const double dX = death[z.S + i];
        const double outside_deaths = dX - dm;
        const double outside = (xsum[z.S + i] - m) - outside_deaths;
        information[z.S + i][d] +=
            w * (t.products(m - dm, dm, o, e) - t.products(outside, outside_deaths, y, dx));
    }
    f.death_xsum[d] = 0;
}

/*
 * Sum of the logarithms of the denominators of a deferred Efron set, with
 * one log per set instead of one per step.  A positive normal v is split
 * exactly into 2^k m, m in [1/2, 1); the mantissas are multiplied (J
 * products add a relative error of at most J/2 ulps to the product, that
 * is J/2 ulps of 1 to the sum, against the ulps of a sum of J logs of
 * size log D), the product brought back to [1/2, 1) every 64 steps, and the
 * exponents summed exactly.  Any other v (0, subnormal, infinite, NaN,
 * negative) takes its own log, so that it propagates as in a literal step.
 */
class log_sum {
public:
    void add(double v)
    {
        if (!(v >= std::numeric_limits<double>::min() &&
              v <= std::numeric_limits<double>::max())) {
            rest_ += std::log(v);
            return;
        }
        product_ *= split(v);
        if (++count_ == 64) {
            product_ = split(product_);
            count_ = 0;
        }
    }
    double value() const
    {
        return std::log(product_) + exponent_ * 0.69314718055994530942 + rest_;
    }

private:
    // Returns m and adds k, for a positive normal x = 2^k m.
    double split(double x)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        exponent_ += static_cast<long>((bits >> 52) & 0x7ff) - 1022;
        bits = (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1022} << 52);
        std::memcpy(&x, &bits, sizeof bits);
        return x;
    }
    double product_ = 1;
    long exponent_ = 0;
    int count_ = 0;
    double rest_ = 0;
};

// All steps of the set, of weight w each, for the border coefficients:
// their score, dense_mark and the border rows from column S on.  Each
// entry of a border row is split like a listed coefficient's, but its
// covariance has no sign to exploit: moment minus product of means, as a
// literal step forms it, with the same cancellation relative to the sums.
inline void update_border_columns(const layout &z, const efron_totals &t, double w)
{
    fit_state &f = c6;
    const double *xsum = f.risk_xsum;
    const double *death = f.death_xsum;
    for (int c = z.S; c < z.M; c++) {
        const double dx = death[c];
        const double y = xsum[c] - dx;
        f.score[c] -= w * (y * t.a + dx * t.c);
        add_to_total(f.dense_mark[c - z.S], mark_low.dense_mark[c - z.S],
                     w * (y * t.aa + dx * t.ac));
    }
    for (int i = 0; i < z.B; i++) {
        double *row = f.information[z.S + i];
        const double *m = f.moment_rows[i];
        const double *dm = f.death_moment_rows[i];
        const double dxi = death[z.S + i];
        const double yi = xsum[z.S + i] - dxi;
        for (int c = z.S; c <= z.S + i; c++) {
            const double moment = (m[c] - dm[c]) * t.a + dm[c] * t.c;
            row[c] += w * (moment - t.products(yi, dxi, xsum[c] - death[c], death[c]));
        }
    }
}

template <bool Deferred, bool Efron>
inline void take_step(deferred_state &state, const layout &z, const step<Efron> &s,
                      double &loglik)
{
    if (Deferred)
        deferred_step(state, z, s, loglik);
    else
        eager_step(z, s, loglik);
}

// Processes the tied set of J deaths with mean death weight wbar that closes
// at the current observation.
template <bool Deferred>
inline void process_tied_set(deferred_state &state, const layout &z, int J,
                             double wbar, const pass_totals &totals, double &loglik)
{
    const double D = totals.risk_total;
    if (c6.efron != 1 || J == 1) {
        take_step<Deferred>(state, z, step<false>{wbar * J, D, 0}, loglik);
        return;
    }
    const double Dd = totals.death_risk_total;
    const int listed = Deferred ? totals.dirty_count : 0;
    if (!Deferred) {
        for (double L = 0; L < J; L += 1)
            eager_step(z, efron_step(wbar, D, Dd, L, J), loglik);
        return;
    }
    // The totals change only at steps, and nothing is caught up during a
    // set, so dense_mark may take the set's steps all at once; the hazard
    // totals take each step's w / v and w / v^2 from one reciprocal.
    efron_totals t{D, Dd, 0, 0, 0, 0, 0};
    log_sum logs;
    for (double L = 0; L < J; L += 1) {
        const step<true> s = efron_step(wbar, D, Dd, L, J);
        logs.add(s.v);
        const double one = t.add(s);
        add_to_total(state.hazard_sum, state.hazard_sum_low, wbar * one);
        add_to_total(state.hazard_square_sum, state.hazard_square_sum_low, wbar * one * one);
    }
    loglik -= wbar * logs.value();
    update_border_columns(z, t, wbar);
    // Its lines are at hand, and no other coefficient reads its marks: each
    // listed coefficient is stamped as it is updated.  A long list goes
    // through the flags, which also reads the rows in sequence.
    if (static_cast<long>(listed) * listed_sweep_ratio >= z.S) {
        for (int d = 0; d < z.S; d++)
            if (in_dirty_list(d)) {
                update_listed_column(z, t, wbar, d);
                stamp_sparse_column(state, d);
            }
        return;
    }
    int *list = c6.dirty_list;
    std::sort(list, list + listed);
    for (int e = 0; e < listed; e++) {
        if (e + listed_prefetch_distance < listed)
            prefetch_listed_column(z, list[e + listed_prefetch_distance]);
        update_listed_column(z, t, wbar, list[e]);
        stamp_sparse_column(state, list[e]);
    }
}

// How the death sums are emptied after a tied set.
enum class death_sums_clearing {
    // Only the columns the set's deaths wrote: the coefficients of each
    // death and the covariate columns.  Every other entry is still the +0
    // of the last clearing, so the sums end up exactly as with every_entry,
    // at a cost that does not grow with the number of sparse coefficients.
    written_columns,
    // All M entries of death_xsum and all B x M of death_moment_rows.
    every_entry,
};

inline void clear_death_column(const layout &z, int c)
{
    c6.death_xsum[c] = 0;
    for (int i = 0; i < z.B; i++)
        c6.death_moment_rows[i][c] = 0;
}

// With Deferred, the sparse coefficients' columns are already empty
// (update_listed_column).
template <death_sums_clearing Clearing, bool Deferred>
inline void clear_death_sums(const layout &z, const observation_columns &visits,
                             int first_position, int last_position)
{
    if (Clearing == death_sums_clearing::every_entry) {
        for (int c = 0; c < z.M; c++)
            clear_death_column(z, c);
        return;
    }
    for (int p = first_position; p <= last_position; p++) {
        if (visits.status[p] != 1)
            continue;
        for (int g = 0; g < z.F; g++) {
            const int c = frailty(z, visits, g, p);
            if (!Deferred || c >= z.S)
                clear_death_column(z, c);
        }
    }
    for (int c = z.I; c < z.M; c++)
        clear_death_column(z, c);
}

// Empties the risk-set and death sums for a new stratum.
inline void clear_stratum_sums(const layout &z)
{
    fit_state &f = c6;
    for (int c = 0; c < z.M; c++) {
        f.risk_xsum[c] = 0;
        f.death_xsum[c] = 0;
    }
    for (int i = 0; i < z.B; i++)
        for (int c = 0; c < z.M; c++) {
            f.moment_rows[i][c] = 0;
            f.death_moment_rows[i][c] = 0;
        }
}

/*
 * The pass.  Kind chooses the visiting order and whether deaths remove
 * observations; Deferred must equal (sparse_updates == 1).  Counting-process
 * data are read from the set-up's copies in stop order (entries) and start
 * order (removals), so that both walks read their arrays in sequence.
 */
template <data_kind Kind, bool Deferred,
          death_sums_clearing Clearing = death_sums_clearing::written_columns>
void observation_pass(deferred_state &state, const double *beta, double *pass_loglik)
{
    constexpr bool counting = Kind == data_kind::counting_process;
    fit_state &f = c6;
    const layout z = current_layout(state);
    double loglik = *pass_loglik;
    pass_totals totals{0, 0, 0, -1, false};
    int m = 0;
    int removal_position = 0;
    const observation_columns visits = counting ? stop_ordered.view : stored_columns();
    const observation_columns removals = counting ? start_ordered.view : visits;
    // Work of an entry or a removal, and of one step of a tied set, for the
    // interrupt poll (host.h); an interrupt ends the pass after the
    // observation at hand, with partial sums.
    const long entry_work = 1 + static_cast<long>(z.F + z.K) * (z.B + 1);
    const long step_work = 1 + (Deferred ? static_cast<long>(z.B) * (z.B + 3) / 2
                                         : z.M + f.block_values_size + static_cast<long>(z.B) * z.M);

    for (int p = 0; p < z.n; p++) {
        bool stratum_start = p == 0;
        if (p == f.strata[m]) {
            m++;
            stratum_start = true;
        }
        if (stratum_start) {
            if (Deferred && p > 0)
                flush_sparse_columns(state);
            clear_stratum_sums(z);
            clear_dirty_list(totals);
            totals = pass_totals{0, 0, 0, -1, false};
            if (Deferred)
                reset_deferred_state(state);
            removal_position = p;
        }
        const int removals_before = removal_position;

        const double eta = linear_predictor(z, visits, p, beta);
        const double risk = std::exp(eta) * visits.weights[p];
        totals.risk_total += risk;
        add_observation<Deferred>(state, z, visits, p, risk, f.risk_xsum, f.moment_rows);

        if (visits.status[p] == 1) {
            if (totals.first_death < 0) {
                totals.first_death = p;
                totals.efron_steps = takes_efron_steps(visits, p, f.strata[m]);
            }
            add_death<Deferred>(state, z, visits, p, eta, risk, totals, loglik);
            if (counting) {
                const double Y = visits.stop_time[p];
                while (removal_position < f.strata[m]) {
                    // A NaN start fails the test and is removed.
                    if (Y > removals.start_time[removal_position])
                        break;
                    remove_observation<Deferred>(state, z, removals, removal_position, beta,
                                                 totals);
                    removal_position++;
                }
            }
        }

        const int J = visits.tie_count[p];
        if (J > 0) {
            process_tied_set<Deferred>(state, z, J, visits.death_weight_mean[p], totals,
                                               loglik);
            if (totals.efron_steps || Clearing == death_sums_clearing::every_entry)
                clear_death_sums<Clearing, Deferred>(z, visits, totals.first_death, p);
            clear_dirty_list(totals);
            totals.death_risk_total = 0;
            totals.first_death = -1;
            totals.efron_steps = false;
        }
        charge_work(entry_work * (1 + removal_position - removals_before) +
                    (stratum_start ? z.S + f.block_values_size : 0) +
                    J * (step_work + (Deferred ? static_cast<long>(J) * (z.B + 2) : 0)));
        if (interrupt_due())
            break;
    }
    clear_dirty_list(totals);
    // With no observation there is no stratum to settle, and the marks may
    // be stale from an earlier pass.
    if (Deferred && z.n > 0)
        flush_sparse_columns(state);
    *pass_loglik = loglik;
}

} // namespace risk_set

#endif
