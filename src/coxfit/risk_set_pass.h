/*
 * The observation pass, written once for every design, both data kinds and
 * both update modes.
 *
 * The pass walks the observations in the order in which they enter the risk
 * set (the stored order for right-censored data, the stop order for
 * (start, stop] data), stratum by stratum.  Each observation enters the
 * risk set; a death adds its own terms and, for (start, stop] data, takes
 * out every observation whose interval starts at or after the death time;
 * the observation closing a tied set with deaths processes the set with one
 * Breslow step or J Efron steps.  Helpers take an observation as a position
 * in some order together with the arrays in that order (observation_columns).
 * Running sums over the stratum's risk set and over the open set's deaths:
 *   risk_total, risk_xsum[c], moment_rows[i][c] (c <= S+i)
 *   death_risk_total, death_xsum[c], death_moment_rows[i][c]
 * where an observation's risk is exp(eta) times its weight.
 *
 * What an observation's design values are, and how the coefficients in the
 * diagonal blocks take their terms, is the design's (a class passed as the
 * template argument Design; indicator_design.h is the record c6's, with
 * design values 1 from frailty indices).  The design owns the arrays of the
 * pass through its member `f`, a fit_state whose sums, score, scratch,
 * moment rows, border rows of the information matrix (information[S+i]),
 * dense_mark and strata the code here reads and writes; `dense_mark_low`
 * the low parts of dense_mark; `state` the hazard totals; `z` the layout;
 * `visits` and `removals` the observations in entry and removal order (of
 * the design's own column type, with the members that the pass reads:
 * weights, status, tie_count, death_weight_mean, and stop_time and
 * start_time unless an overload of removal_bound serves the type).  It
 * provides
 *   eta(obs, j, beta)                     the linear predictor
 *   enter<CatchUp>(obs, j, amount)        adds amount x(k, .) to the risk
 *                                         sums (removal: minus the risk),
 *                                         settling deferred blocks first
 *                                         when CatchUp
 *   add_death(obs, j, risk, totals)       the death sums (only when the set
 *                                         takes Efron steps), the death's
 *                                         score terms and its listed blocks
 *   eager_block_terms(s, mean)            a literal step's block entries
 *   update_listed(t, w, totals)           a deferred Efron set's listed
 *                                         coefficients, all steps at once
 *   clear_death_sums<Clearing, Deferred>(visits, first, last)
 *   clear_stratum(), clear_listed(totals)
 *   flush(), reset()                      the deferred settlement
 *   entry_work(), block_values(), charge(work), stop_requested()
 *                                         interrupt polling by work done
 *                                         (an entry's and the blocks' size)
 *   prefetch(obs, j)                      asks for the lines that the entry
 *                                         of position j of obs will touch
 *
 * In deferred mode (sparse_updates = 1) a step adds to the block
 * coefficients' entries only through the hazard totals, except for the
 * deaths' own coefficients in an Efron set (the listed ones), which take all
 * the set's steps at once after them, as the border coefficients do, from
 * totals over the steps, and are then stamped.  The cost of a step then does
 * not grow with the number of block coefficients, nor that of an Efron set
 * with the square of its deaths.
 *
 * The death sums and the list are read only by Efron steps, so the deaths
 * of a set that closes with a single Breslow step leave them alone.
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

#include "fit_internal.h"

namespace risk_set {

// Counts of the coefficient layout, read once per pass.
struct layout {
    int n;  // observations
    int M;  // coefficients
    int S;  // block coefficients, 0 .. S-1
    int B;  // border coefficients, S .. M-1
    int I;  // indexed coefficients, 0 .. I-1
    int K;  // coefficients with a design column, I .. M-1
    int F;  // grouping factors
};

// Running values of the pass besides the sums.
struct pass_totals {
    double risk_total;
    double death_risk_total;
    int dirty_count;        // entries of the design's list in use
    int first_death;        // position of the open set's first death, or -1
    bool efron_steps;       // the open set will be processed by Efron steps
};

// Whether the tied set whose first death is at position p of the visiting
// order is processed by Efron steps: with efron = 1, when the set, which
// closes at the first position from p on with a nonzero tie_count, has two
// deaths or more.  A set that does not close before the stratum ends is
// taken as Efron.
template <class Columns>
inline bool takes_efron_steps(int efron, const Columns &visits, int p, int stratum_end)
{
    if (efron != 1)
        return false;
    for (int q = p; q < stratum_end; q++) {
        const int J = visits.tie_count[q];
        if (J > 0)
            return J >= 2;
    }
    return true;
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

    double mean(const fit_state &f, int c) const
    {
        if (Efron)
            return (f.risk_xsum[c] - q * f.death_xsum[c]) / v;
        return f.risk_xsum[c] / v;
    }
    // Second moment of border row i and column c.
    double moment(const fit_state &f, int i, int c) const
    {
        if (Efron)
            return (f.moment_rows[i][c] - q * f.death_moment_rows[i][c]) / v;
        return f.moment_rows[i][c] / v;
    }
};

template <class Design, bool Efron>
inline void eager_step(Design &d, const step<Efron> &s, double &loglik)
{
    fit_state &f = d.f;
    const layout &z = d.z;
    double *mean = f.scratch;
    double **information = f.information;
    const double w = s.w;
    loglik -= w * std::log(s.v);
    for (int c = 0; c < z.M; c++) {
        mean[c] = s.mean(f, c);
        f.score[c] -= w * mean[c];
    }
    d.eager_block_terms(s, mean);
    for (int i = 0; i < z.B; i++) {
        double *row = information[z.S + i];
        for (int c = 0; c <= z.S + i; c++)
            row[c] += w * (s.moment(f, i, c) - mean[z.S + i] * mean[c]);
    }
}

template <class Design, bool Efron>
inline void deferred_step(Design &d, const step<Efron> &s, double &loglik)
{
    fit_state &f = d.f;
    const layout &z = d.z;
    deferred_state &state = d.state;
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
        mean[c] = s.mean(f, c);
        f.score[c] -= w * mean[c];
        add_to_total(f.dense_mark[c - z.S], d.dense_mark_low[c - z.S], mean[c] * hazard);
    }
    for (int i = 0; i < z.B; i++) {
        double *row = information[z.S + i];
        for (int c = z.S; c <= z.S + i; c++)
            row[c] += w * (s.moment(f, i, c) - mean[z.S + i] * mean[c]);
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
 * Deferred Efron sets: the deaths' own block coefficients (the listed ones)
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
template <class Design>
inline void update_border_columns(Design &d, const efron_totals &t, double w)
{
    fit_state &f = d.f;
    const layout &z = d.z;
    const double *xsum = f.risk_xsum;
    const double *death = f.death_xsum;
    for (int c = z.S; c < z.M; c++) {
        const double dx = death[c];
        const double y = xsum[c] - dx;
        f.score[c] -= w * (y * t.a + dx * t.c);
        add_to_total(f.dense_mark[c - z.S], d.dense_mark_low[c - z.S],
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

// The sums and targets of coefficient c (of border row i) in the arrays of
// a fit_state.
struct array_columns {
    fit_state &f;
    int S;

    double &x(int c) const { return f.risk_xsum[c]; }
    double &dx(int c) const { return f.death_xsum[c]; }
    double &score(int c) const { return f.score[c]; }
    double &moment(int i, int c) const { return f.moment_rows[i][c]; }
    double &death_moment(int i, int c) const { return f.death_moment_rows[i][c]; }
    double &border(int i, int c) const { return f.information[S + i][c]; }
};

/*
 * All steps of a deferred Efron set, of weight w each, for listed block
 * coefficient d of design value 1 (block first .. end-1): its score, its
 * block entries, entry(c) being the one of c and d, with each pair of listed
 * coefficients taken once, from the lower (listed(c) tells), and its border
 * entries; then empties its death sums, while their lines are at hand.  The
 * listed coefficients must come in ascending order, so that a lower one
 * still finds the death sums of a higher one in its block.  The block
 * coefficients' sums and targets are those of `columns` (array_columns or
 * a store of the same members), the border coefficients' those of f.
 */
template <class Columns, class Entry, class Listed>
inline void update_listed_indicator(fit_state &f, const Columns &columns, const layout &z,
                                    const efron_totals &t, double w, int d, int first,
                                    int end, Entry entry, Listed listed)
{
    const double *xsum = f.risk_xsum;
    const double *death = f.death_xsum;
    const double dx = columns.dx(d);
    const double y = columns.x(d) - dx;
    const double e = t.Dd - dx;
    const double o = (t.D - t.Dd) - y;
    columns.score(d) -= w * (y * t.a + dx * t.c);
    entry(d) += w * t.products(y, dx, o, e);
    for (int c = first; c < d; c++)
        if (!listed(c))
            entry(c) -= w * t.products(y, dx, columns.x(c) - columns.dx(c), columns.dx(c));
    for (int c = d + 1; c < end; c++)
        entry(c) -= w * t.products(y, dx, columns.x(c) - columns.dx(c), columns.dx(c));
    for (int i = 0; i < z.B; i++) {
        const double m = columns.moment(i, d);
        double &death_moment = columns.death_moment(i, d);
        const double dm = death_moment;
        death_moment = 0;
        const double dX = death[z.S + i];
        const double outside_deaths = dX - dm;
        const double outside = (xsum[z.S + i] - m) - outside_deaths;
        columns.border(i, d) +=
            w * (t.products(m - dm, dm, o, e) - t.products(outside, outside_deaths, y, dx));
    }
    columns.dx(d) = 0;
}

// The deaths of a large set are far apart in the visiting order, so the
// lines of each listed coefficient have left the caches by the time the
// set ends.  The list is taken in ascending order, so that the lines are
// read in sequence, and each coefficient's lines are asked for
// listed_prefetch_distance entries ahead.  A list of at least
// 1 / listed_sweep_ratio of the S candidates is put in order by a sweep of
// the flags, a shorter one by sorting: both give the same ascending list.
const int listed_sweep_ratio = 16;
const int listed_prefetch_distance = 6;

template <class Listed>
inline void order_listed(int *list, int count, int S, Listed listed)
{
    if (static_cast<long>(count) * listed_sweep_ratio >= S) {
        int e = 0;
        for (int d = 0; d < S; d++)
            if (listed(d))
                list[e++] = d;
    } else {
        std::sort(list, list + count);
    }
}

template <bool Deferred, class Design, bool Efron>
inline void take_step(Design &d, const step<Efron> &s, double &loglik)
{
    if (Deferred)
        deferred_step(d, s, loglik);
    else
        eager_step(d, s, loglik);
}

// Processes the tied set of J deaths with mean death weight wbar that closes
// at the current observation.
template <bool Deferred, class Design>
inline void process_tied_set(Design &d, int J, double wbar, const pass_totals &totals,
                             double &loglik)
{
    deferred_state &state = d.state;
    const double D = totals.risk_total;
    if (d.f.efron != 1 || J == 1) {
        take_step<Deferred>(d, step<false>{wbar * J, D, 0}, loglik);
        return;
    }
    const double Dd = totals.death_risk_total;
    if (!Deferred) {
        for (double L = 0; L < J; L += 1)
            eager_step(d, efron_step(wbar, D, Dd, L, J), loglik);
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
    update_border_columns(d, t, wbar);
    d.update_listed(t, wbar, totals);
}

// How the death sums are emptied after a tied set.
enum class death_sums_clearing {
    // Only the columns the set's deaths wrote: the coefficients of each
    // death and the covariate columns.  Every other entry is still the +0
    // of the last clearing, so the sums end up exactly as with every_entry,
    // at a cost that does not grow with the number of block coefficients.
    written_columns,
    // All M entries of death_xsum and all B x M of death_moment_rows.
    every_entry,
};

inline void clear_death_column(fit_state &f, const layout &z, int c)
{
    f.death_xsum[c] = 0;
    for (int i = 0; i < z.B; i++)
        f.death_moment_rows[i][c] = 0;
}

// Empties the risk-set and death sums for a new stratum.
inline void clear_stratum_sums(fit_state &f, const layout &z)
{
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

// Work of one step of a tied set, and of a deferred Efron set's listed
// coefficients, for the interrupt poll (host.h).
template <bool Deferred>
inline long step_work(const layout &z, long block_values)
{
    return 1 + (Deferred ? static_cast<long>(z.B) * (z.B + 3) / 2
                         : z.M + block_values + static_cast<long>(z.B) * z.M);
}

/*
 * At the death at position p of visits, with the observations before
 * position `from` of removals already removed: the position below which
 * every observation of the stratum (which ends at `end`) has left the risk
 * set, those whose start time is not below p's stop time (a NaN start
 * fails the test and leaves).  Columns that carry the bound made at the
 * set-up (removal_end) give it by an overload of their own.
 */
template <class Columns>
inline int removal_bound(const Columns &visits, const Columns &removals, int p, int from,
                         int end)
{
    const double Y = visits.stop_time[p];
    while (from < end && !(Y > removals.start_time[from]))
        from++;
    return from;
}

// How many observations ahead the pass asks for the lines of an entry.
const int prefetch_distance = 16;

template <bool Deferred>
inline long listed_work(const layout &z, int J)
{
    return Deferred ? static_cast<long>(J) * (z.B + 2) : 0;
}

/*
 * The pass over the strata first_stratum .. end_stratum-1 (positions from
 * the end of the stratum before the first to the end of the last).  Kind
 * chooses the visiting order and whether deaths remove observations;
 * Deferred must equal the design's update mode.  Adds to *pass_loglik, the
 * score and the information.  (Start, stop] data are read from copies in
 * stop order (entries) and start order (removals), so that both walks read
 * their arrays in sequence.
 */
template <data_kind Kind, bool Deferred,
          death_sums_clearing Clearing = death_sums_clearing::written_columns, class Design>
void strata_pass(Design &d, int first_stratum, int end_stratum, const double *beta,
                 double *pass_loglik)
{
    constexpr bool counting = Kind == data_kind::counting_process;
    fit_state &f = d.f;
    const layout &z = d.z;
    double loglik = *pass_loglik;
    pass_totals totals{0, 0, 0, -1, false};
    int m = first_stratum;
    const int first = first_stratum > 0 ? f.strata[first_stratum - 1] : 0;
    const int last = end_stratum > first_stratum ? f.strata[end_stratum - 1] : first;
    int removal_position = first;
    const auto &visits = d.visits;
    const auto &removals = d.removals;
    // Work of an entry or a removal, and of one step of a tied set, for the
    // interrupt poll (host.h); an interrupt ends the pass after the
    // observation at hand, with partial sums.
    const long entry_work = d.entry_work();
    const long set_step_work = step_work<Deferred>(z, d.block_values());

    for (int p = first; p < last; p++) {
        // The lines of an observation's coefficients are far apart in
        // memory; asked for this far ahead, they arrive before its entry.
        if (p + prefetch_distance < last)
            d.prefetch(visits, p + prefetch_distance);
        bool stratum_start = p == first;
        if (p == f.strata[m]) {
            m++;
            stratum_start = true;
        }
        if (stratum_start) {
            if (Deferred && p > first)
                d.flush();
            clear_stratum_sums(f, z);
            d.clear_stratum();
            d.clear_listed(totals);
            totals = pass_totals{0, 0, 0, -1, false};
            if (Deferred)
                d.reset();
            removal_position = p;
        }
        const int removals_before = removal_position;

        const double eta = d.eta(visits, p, beta);
        const double risk = std::exp(eta) * visits.weights[p];
        totals.risk_total += risk;
        d.template enter<Deferred>(visits, p, risk);

        if (visits.status[p] == 1) {
            if (totals.first_death < 0) {
                totals.first_death = p;
                totals.efron_steps = takes_efron_steps(f.efron, visits, p, f.strata[m]);
            }
            totals.death_risk_total += risk;
            loglik += visits.weights[p] * eta;
            d.add_death(visits, p, risk, totals);
            if (counting) {
                const int end = removal_bound(visits, removals, p, removal_position, f.strata[m]);
                while (removal_position < end) {
                    if (removal_position + prefetch_distance < f.strata[m])
                        d.prefetch(removals, removal_position + prefetch_distance);
                    const double removed =
                        std::exp(d.eta(removals, removal_position, beta)) *
                        removals.weights[removal_position];
                    totals.risk_total -= removed;
                    d.template enter<Deferred>(removals, removal_position, -removed);
                    removal_position++;
                }
            }
        }

        const int J = visits.tie_count[p];
        if (J > 0) {
            process_tied_set<Deferred>(d, J, visits.death_weight_mean[p], totals, loglik);
            if (totals.efron_steps || Clearing == death_sums_clearing::every_entry)
                d.template clear_death_sums<Clearing, Deferred>(visits, totals.first_death, p);
            d.clear_listed(totals);
            totals.death_risk_total = 0;
            totals.first_death = -1;
            totals.efron_steps = false;
        }
        d.charge(entry_work * (1 + removal_position - removals_before) +
                 (stratum_start ? z.S + d.block_values() : 0) +
                 J * (set_step_work + listed_work<Deferred>(z, J)));
        if (d.stop_requested())
            break;
    }
    d.clear_listed(totals);
    // With no observation there is no stratum to settle, and the marks may
    // be stale from an earlier pass.
    if (Deferred && last > first)
        d.flush();
    *pass_loglik = loglik;
}

} // namespace risk_set

#endif
