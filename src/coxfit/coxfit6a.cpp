/*
 * Set-up of a penalized Cox fit: copies one model's data into c6 in the form
 * the iterations read, derives the coefficient layout, finds the tied event
 * times, centres and scales the fixed covariates, and takes every array the
 * iterations and the wrap-up use, so that those never allocate.
 */
#include <cmath>
#include <cstdint>
#include <cstring>

#include "../frame/host.h"
#include "fit_internal.h"

namespace {

// Block index: per sparse coefficient the first and one-past-last
// coefficient of its diagonal block; returns the packed size of the blocks.
int index_blocks(int block_count, const int *block_sizes, int &sparse_count)
{
    fit_state &f = c6;
    sparse_count = 0;
    if (block_count <= 0)
        return 0;
    for (int b = 0; b < block_count; b++)
        sparse_count += block_sizes[b];
    f.block_sizes = persistent_array<int>(block_count + 2L * sparse_count);
    f.block_first = f.block_sizes + block_count;
    f.block_end = f.block_first + sparse_count;
    int packed_size = 0;
    int r = 0;
    for (int b = 0; b < block_count; b++) {
        int s = block_sizes[b];
        f.block_sizes[b] = s;
        for (int j = r; j < r + s; j++) {
            f.block_first[j] = r;
            f.block_end[j] = r + s;
        }
        r += s;
        packed_size += s * (s + 1) / 2;
    }
    return packed_size;
}

/*
 * Walks the tied sets along positions 0 .. n-1 of an order, strata ending
 * at the positions `strata`: dead(j) and weight(j) of the observation at
 * position j, same_time(j) whether its time equals exactly that of
 * position j + 1 (a NaN equals nothing, so it closes its set), and
 * close(j, deaths, weight_sum) at the position closing each set, with the
 * set's number of deaths and their weights' sum.
 */
template <class Dead, class Weight, class SameTime, class Close>
void walk_tied_sets(int n, const int *strata, Dead dead, Weight weight, SameTime same_time,
                    Close close)
{
    int m = 0;
    double deaths = 0;
    double weight_sum = 0;
    for (int j = 0; j < n; j++) {
        if (dead(j)) {
            deaths += 1;
            weight_sum += weight(j);
        }
        bool closes;
        if (j + 1 == strata[m]) {
            closes = true;
            m++;
        } else {
            closes = !same_time(j);
        }
        if (closes) {
            close(j, deaths, weight_sum);
            deaths = 0;
            weight_sum = 0;
        }
    }
}

// The observation at position j of the order along which tied sets are
// found: the stored order (right-censored) or the stop order.
inline int tie_order(bool counting, int j) { return counting ? c6.sort_stop[j] : j; }

// tie_count and death_weight_mean at the observation closing each tied set.
void summarize_tied_sets(bool counting)
{
    fit_state &f = c6;
    int n = f.obs_count;
    for (int i = 0; i < n; i++) {
        f.death_weight_mean[i] = 0;
        f.tie_count[i] = 0;
    }
    walk_tied_sets(
        n, f.strata, [&](int j) { return f.status[tie_order(counting, j)] == 1; },
        [&](int j) { return f.weights[tie_order(counting, j)]; },
        [&](int j) {
            return f.stop_time[tie_order(counting, j)] ==
                   f.stop_time[tie_order(counting, j + 1)];
        },
        [&](int j, double deaths, double weight_sum) {
            const int p = tie_order(counting, j);
            f.tie_count[p] = static_cast<int>(deaths);
            if (deaths > 0)
                f.death_weight_mean[p] = weight_sum / deaths;
        });
}

// Is every one of the n values v[0 .. n-1] the very value v[0], to the bit
// (so that filling with v[0] copies them exactly, signed zeros included)?
bool all_bits_equal(const double *v, long n)
{
    if (n == 0)
        return true;
    std::uint64_t first;
    std::memcpy(&first, v, sizeof first);
    for (long j = 1; j < n; j++) {
        std::uint64_t bits;
        std::memcpy(&bits, v + j, sizeof bits);
        if (bits != first)
            return false;
    }
    return true;
}

// to[j] := from[order[j]] for j = 0 .. n-1, or from[j] when order is
// null; a constant source is filled without visiting it in that order, and
// a null one is `absent` for all.
void gather(double *to, const double *from, const int *order, long n, bool constant,
            double absent)
{
    if (!from || constant) {
        const double value = from ? from[0] : absent;
        for (long j = 0; j < n; j++)
            to[j] = value;
        return;
    }
    if (!order) {
        for (long j = 0; j < n; j++)
            to[j] = from[j];
        return;
    }
    for (long j = 0; j < n; j++)
        to[j] = from[order[j]];
}

inline const double *design_column(const setup_input &in, int k)
{
    return in.covariate_columns ? in.covariate_columns[k]
                                : in.covariate_block + static_cast<long>(k) * in.obs_count;
}

// Factor f's column of indices and the base added to them.
inline const int *frailty_column(const setup_input &in, int f, int &base)
{
    if (!in.frailty_columns) {
        base = 0;
        return in.frailty_block + static_cast<long>(f) * in.obs_count;
    }
    base = in.frailty_base ? in.frailty_base[f] : 0;
    return in.frailty_columns[f];
}

// The design columns in stored order: column[k][j] := design column k at
// observation order[j] (or j when order is null), the sum of each of the
// last `fixed` columns in index order going to sums.
void copy_columns(double **columns, const setup_input &in, const int *order, int K,
                  int fixed, long n, double *sums)
{
    for (int k = 0; k < K; k++) {
        const double *from = design_column(in, k);
        double *to = columns[k];
        const bool summed = k >= K - fixed;
        double sum = 0;
        for (long j = 0; j < n; j++) {
            const double x = from[order ? order[j] : j];
            to[j] = x;
            if (summed)
                sum += x;
        }
        if (summed)
            sums[k - (K - fixed)] = sum;
    }
}

// Centres each column on its mean and divides it by its mean absolute
// deviation, unweighted and over all strata; means[i] holds column i's sum
// in index order on entry, its mean on return.  Each value becomes
// (x - mean) / scale, rounded after the subtraction and after the division.
void standardize(double **columns, int count, int n, double *means, double *scales)
{
    for (int i = 0; i < count; i++) {
        double *x = columns[i];
        double mean = means[i] / n;
        means[i] = mean;
        double deviation = 0;
        for (int j = 0; j < n; j++)
            deviation += std::fabs(x[j] - mean);
        double scale = deviation / n;
        scales[i] = scale;
        for (int j = 0; j < n; j++)
            x[j] = (x[j] - mean) / scale;
    }
}

// A fixed covariate's mean and mean absolute deviation about it, with the
// operations and order of copy_columns() and standardize().
void column_statistics(const double *x, int n, double &mean, double &scale)
{
    double sum = 0;
    for (int j = 0; j < n; j++)
        sum += x[j];
    mean = sum / n;
    double deviation = 0;
    for (int j = 0; j < n; j++)
        deviation += std::fabs(x[j] - mean);
    scale = deviation / n;
}

/*
 * Where the ordered copies of (start, stop] data take the observations
 * from, in the caller's order: c6's arrays (record_source, after the
 * centring and scaling) or the set-up's input (input_source, scaling the
 * fixed columns on the way as standardize() does: the same values to the
 * bit).  Weights and offsets are one value for all where `constant_*`.
 */
struct record_source {
    const fit_state &f;
    int K;
    bool constant_offset;
    bool constant_weights;

    double offset(long i) const { return f.offset[i]; }
    double weight(long i) const { return f.weights[i]; }
    double start_time(long i) const { return f.start_time[i]; }
    double stop_time(long i) const { return f.stop_time[i]; }
    int status(long i) const { return f.status[i]; }
    // column[j] := factor g's index of observation order[j]
    void frailty(int g, const int *order, long n, int *column) const
    {
        const int *from = f.frailty_index + static_cast<long>(g) * f.obs_count;
        for (long j = 0; j < n; j++)
            column[j] = from[order[j]];
    }
    // column[j] := design column t (as stored) of observation order[j]
    void covariate(int t, const int *order, long n, double *column) const
    {
        const double *from = f.covar[t];
        for (long j = 0; j < n; j++)
            column[j] = from[order[j]];
    }
};

struct input_source {
    const setup_input &in;
    int K;
    bool constant_offset;
    bool constant_weights;
    const double *means;
    const double *scales;

    double offset(long i) const { return in.offset ? in.offset[i] : 0; }
    double weight(long i) const { return in.weights ? in.weights[i] : 1; }
    double start_time(long i) const { return in.start_time[i]; }
    double stop_time(long i) const { return in.stop_time[i]; }
    int status(long i) const { return static_cast<int>(in.status[i]); }
    void frailty(int g, const int *order, long n, int *column) const
    {
        int base;
        const int *from = frailty_column(in, g, base);
        for (long j = 0; j < n; j++)
            column[j] = from[order[j]] + base;
    }
    void covariate(int t, const int *order, long n, double *column) const
    {
        const double *from = design_column(in, t);
        const int first_fixed = K - in.fixed_count;
        if (t < first_fixed) {
            for (long j = 0; j < n; j++)
                column[j] = from[order[j]];
            return;
        }
        const double mean = means[t - first_fixed];
        const double scale = scales[t - first_fixed];
        for (long j = 0; j < n; j++)
            column[j] = (from[order[j]] - mean) / scale;
    }
};

/*
 * Copies the observations, covariates as scaled, into the order of
 * positions `order` (n observation numbers): with entries what an entry
 * and a death of the counting-process pass read (the tied-set summaries
 * and removal ends left zero for fill_stop_summaries()), otherwise what a
 * removal reads.
 */
template <class Source>
void copy_in_order(ordered_copy &copy, const Source &source, const int *order, bool entries,
                   int F, long n)
{
    const int K = source.K;
    const long real_columns =
        !source.constant_offset + !source.constant_weights + (entries ? 1 : 0) + K;
    const long integer_columns = (entries ? 3 : 0) + F;
    if (real_columns > 0)
        copy.real_storage = persistent_array<double>(real_columns * n);
    if (integer_columns > 0)
        copy.integer_storage = persistent_array<int>(integer_columns * n);
    if (K > 0)
        copy.covar_storage = persistent_array<double *>(K);

    double *next_real = copy.real_storage;
    int *next_integer = copy.integer_storage;
    auto real_column = [&]() {
        double *column = next_real;
        next_real += n;
        return column;
    };
    auto integer_column = [&]() {
        int *column = next_integer;
        next_integer += n;
        return column;
    };

    observation_columns &v = copy.view;
    v = observation_columns{};
    // A constant column is the first observation's value (none without
    // observations).
    v.offset = {nullptr, n > 0 ? source.offset(0) : 0};
    v.weights = {nullptr, n > 0 ? source.weight(0) : 1};
    if (!source.constant_offset) {
        double *column = real_column();
        for (long j = 0; j < n; j++)
            column[j] = source.offset(order[j]);
        v.offset.values = column;
    }
    if (!source.constant_weights) {
        double *column = real_column();
        for (long j = 0; j < n; j++)
            column[j] = source.weight(order[j]);
        v.weights.values = column;
    }
    if (entries) {
        v.death_weight_mean = real_column();
        v.status = integer_column();
        for (long j = 0; j < n; j++)
            v.status[j] = source.status(order[j]);
        v.tie_count = integer_column();
        v.removal_end = integer_column();
    }
    if (F > 0) {
        v.frailty_index = next_integer;
        for (int g = 0; g < F; g++)
            source.frailty(g, order, n, integer_column());
    }
    v.covar = copy.covar_storage;
    for (int t = 0; t < K; t++) {
        copy.covar_storage[t] = real_column();
        source.covariate(t, order, n, copy.covar_storage[t]);
    }
}

/*
 * The stop-ordered copy's tied-set summaries (found along the stop order,
 * as summarize_tied_sets() finds them: the same values at the same
 * observations) and, at each death, the end of its removals: walking the
 * start order from the stratum's first position, as the pass does, past
 * every observation whose start time is not below the death's stop time.
 */
template <class Source>
void fill_stop_summaries(observation_columns &v, const Source &source, const int *sort_stop,
                         const int *sort_start, const int *strata, int n)
{
    walk_tied_sets(
        n, strata, [&](int j) { return v.status[j] == 1; }, [&](int j) { return v.weights[j]; },
        [&](int j) {
            return source.stop_time(sort_stop[j]) == source.stop_time(sort_stop[j + 1]);
        },
        [&](int j, double deaths, double weight_sum) {
            v.tie_count[j] = static_cast<int>(deaths);
            if (deaths > 0)
                v.death_weight_mean[j] = weight_sum / deaths;
        });
    int m = 0;
    int removed = 0;
    for (int j = 0; j < n; j++) {
        if (j == strata[m]) {
            m++;
            removed = j;
        }
        if (v.status[j] != 1)
            continue;
        const double Y = source.stop_time(sort_stop[j]);
        while (removed < strata[m] && !(Y > source.start_time(sort_start[removed])))
            removed++;
        v.removal_end[j] = removed;
    }
}

// Both ordered copies of (start, stop] data.
template <class Source>
void copy_counting_data(const Source &source, const int *sort_stop, const int *sort_start,
                        const int *strata, int F, int n)
{
    copy_in_order(stop_ordered, source, sort_stop, true, F, n);
    fill_stop_summaries(stop_ordered.view, source, sort_stop, sort_start, strata, n);
    copy_in_order(start_ordered, source, sort_start, false, F, n);
}

/*
 * The observations in c6's own arrays, as coxfit6a stores them (the
 * counting-process pass's copies taken from those), the tied sets
 * summarized and the fixed covariates standardized; means holds the fixed
 * columns' sums on entry (copy_columns()).
 */
void store_observations(const setup_input &in, int K, bool constant_weights,
                        bool constant_offset, double *means, double *scales)
{
    fit_state &f = c6;
    const int n = in.obs_count;
    const int F = in.factor_count;
    const bool counting = in.counting;
    const int *sort_order = in.sort_order;
    const int *stored_order = counting ? nullptr : sort_order;
    gather(f.weights, in.weights, stored_order, n, constant_weights, 1);
    gather(f.offset, in.offset, stored_order, n, constant_offset, 0);
    if (!counting) {
        for (int j = 0; j < n; j++) {
            int k = sort_order[j];
            f.status[j] = static_cast<int>(in.status[k]);
            f.stop_time[j] = in.stop_time[k];
        }
        for (int g = 0; g < F; g++) {
            int base;
            const int *column = frailty_column(in, g, base);
            int *to = f.frailty_index + static_cast<long>(g) * n;
            for (int j = 0; j < n; j++)
                to[j] = column[sort_order[j]] + base;
        }
    } else {
        f.sort_stop = persistent_array<int>(2L * n);
        f.sort_start = f.sort_stop + n;
        f.start_time = persistent_array<double>(n);
        for (int i = 0; i < n; i++) {
            f.start_time[i] = in.start_time[i];
            f.stop_time[i] = in.stop_time[i];
            f.status[i] = static_cast<int>(in.status[i]);
            f.sort_stop[i] = sort_order[i];
            f.sort_start[i] = sort_order[n + i];
        }
        for (int g = 0; g < F; g++) {
            int base;
            const int *column = frailty_column(in, g, base);
            int *to = f.frailty_index + static_cast<long>(g) * n;
            for (int i = 0; i < n; i++)
                to[i] = column[i] + base;
        }
    }

    if (n > 0)
        summarize_tied_sets(counting);
    if (f.fixed_count > 0)
        standardize(f.covar + (K - f.fixed_count), f.fixed_count, n, means, scales);
    if (counting)
        copy_counting_data(record_source{f, K, constant_offset, constant_weights}, f.sort_stop,
                           f.sort_start, f.strata, F, n);
}

} // namespace

void set_up_fit(const setup_input &in, double *means, double *scales)
{
    release_fit_storage();
    current_fit_phase = fit_phase::setting_up;

    fit_state &f = c6;
    const int n = in.obs_count;
    const bool counting = in.counting;
    const int *sort_order = in.sort_order;
    // Only the ordered copies hold the observations: c6's arrays of them
    // are not taken.
    const bool copies_only = counting && in.ordered_copies_only;
    const long stored = copies_only ? 0 : n;

    f.obs_count = n;
    f.fixed_count = in.fixed_count;
    f.efron = in.efron;
    f.chol_tolerance = in.chol_tolerance;
    f.convergence_eps = in.convergence_eps;

    const int Q = in.block_count;
    f.block_count = Q;
    int S;
    const int V = index_blocks(Q, in.block_sizes, S);
    f.block_values_size = V;

    const int G = S + in.other_random_count;
    const int F = in.factor_count;
    f.sparse_count = S;
    f.random_count = G;
    f.factor_count = F;

    int I = 0;
    if (F > 0) {
        if (!copies_only)
            f.frailty_index = persistent_array<int>(static_cast<long>(F) * n);
        f.factor_indicator = persistent_array<double>(static_cast<long>(F) * G);
        int largest = 0;
        for (int g = 0; g < F; g++) {
            int base;
            const int *column = frailty_column(in, g, base);
            for (int i = 0; i < n; i++)
                if (column[i] + base > largest)
                    largest = column[i] + base;
        }
        I = largest + 1;
        for (long t = 0; t < static_cast<long>(F) * G; t++)
            f.factor_indicator[t] = in.factor_indicator[t];
    }
    f.indexed_count = I;

    const int M = G + f.fixed_count;
    const int K = M - I;
    const int B = M - S;

    // The fixed columns' sums, in stored order, are taken as they are
    // copied, into means until standardize() turns them into the means.
    if (K > 0 && !copies_only) {
        make_row_matrix(f.covar, K, n);
        copy_columns(f.covar, in, counting ? nullptr : sort_order, K, f.fixed_count, n, means);
    }
    if (copies_only)
        for (int i = 0; i < f.fixed_count; i++)
            column_statistics(design_column(in, K - f.fixed_count + i), n, means[i], scales[i]);

    make_bds_rows(f.information, Q, f.block_sizes, B, S, V);
    f.block_values = f.information[0];

    if (B > 0) {
        make_row_matrix(f.moment_rows, B, M);
        make_row_matrix(f.death_moment_rows, B, M);
    }

    f.risk_xsum = persistent_array<double>(5L * M + 4L * stored + F);
    f.previous_beta = f.risk_xsum + M;
    f.death_xsum = f.previous_beta + M;
    f.death_weight_mean = f.death_xsum + M;
    f.weights = f.death_weight_mean + stored;
    f.offset = f.weights + stored;
    f.score = f.offset + stored;
    f.scratch = f.score + M;
    f.stop_time = f.scratch + M + F;

    const int T = in.strata_count;
    f.status = persistent_array<int>(2L * stored + T + M);
    f.tie_count = f.status + stored;
    f.strata = f.tie_count + stored;
    f.work_index = f.strata + T;
    for (int m = 0; m < T; m++)
        f.strata[m] = in.strata[m];
    // Without observations in c6, status is an empty array that still heads
    // its allocation.
    if (copies_only) {
        f.death_weight_mean = f.weights = f.offset = f.stop_time = nullptr;
        f.tie_count = nullptr;
    }

    // Case weights and offsets are often one value for all, which is then
    // filled in rather than fetched in sort order.
    const bool constant_weights = !in.weights || all_bits_equal(in.weights, n);
    const bool constant_offset = !in.offset || all_bits_equal(in.offset, n);
    if (copies_only)
        copy_counting_data(input_source{in, K, constant_offset, constant_weights, means, scales},
                           sort_order, sort_order + n, f.strata, F, n);
    else
        store_observations(in, K, constant_weights, constant_offset, means, scales);

    f.sparse_updates = in.sparse_updates;
    if (f.sparse_updates == 1) {
        // The same counts at other places in the stop-ordered copy.
        const int *tie_count = counting ? stop_ordered.view.tie_count : f.tie_count;
        int largest_set = 0;
        for (int i = 0; i < n; i++)
            if (tie_count[i] > largest_set)
                largest_set = tie_count[i];
        f.dirty_list = persistent_array<int>(largest_set);
        if (f.efron == 1)
            listed_flags = persistent_array<unsigned char>(S);
        f.sparse_mark = persistent_array<double>(M);
        f.dense_mark = f.sparse_mark + S;
        make_bds_rows(f.information_mark, Q, f.block_sizes, B, S, V);
        mark_low.dense_mark = persistent_array<double>(B + static_cast<long>(S) * (B + 1) + V);
        mark_low.column_marks = mark_low.dense_mark + B;
        const long stride = record_slot::stride(B);
        if (S > 0 && records_fit(S * stride + 8, n)) {
            // One line more, to start the first record on a line boundary.
            level_records.storage = persistent_array<double>(S * stride + 8);
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(level_records.storage);
            level_records.area = level_records.storage + (-start & 63) / sizeof(double);
            level_records.stride = stride;
        }
    }
    current_fit_phase = fit_phase::ready;
}

/*
 * coxfit6a: set-up of a fit.  All arguments are read only except means and
 * scales.
 *   obs_count           n
 *   fixed_count         number of fixed (unpenalized) coefficients
 *   response_columns    2: right-censored data; anything else: (start,
 *                       stop] data.  Pass the same value to coxfit6c
 *   response            n x response_columns: (time, status) or
 *                       (start, stop, status); status truncated toward 0,
 *                       1 = event
 *   covariates          n x K explicit design columns of coefficients
 *                       I .. M-1 in order, the fixed covariates last
 *   offset, weights     n each
 *   strata_count        T >= 1
 *   strata              T cumulative stratum ends, strictly increasing, the
 *                       last n, as positions in sort_order
 *   sort_order          right-censored: n observation indices, stratum after
 *                       stratum, decreasing time within each (equal times
 *                       adjacent); (start, stop]: 2n, the stop order then the
 *                       start order, each by decreasing time within strata
 *   factor_count        F
 *   frailty_index       n x F 0-based random-coefficient indices; per
 *                       observation increasing over the factors, only
 *                       factor 0 may fall below S
 *   factor_indicator    G x F, 1 where a random coefficient belongs to the
 *                       factor, else 0
 *   block_count         Q
 *   block_sizes         Q sizes of the diagonal blocks, summing to S
 *   other_random_count  random coefficients outside the blocks; G = S + this
 *   means, scales       fixed_count each, out: each fixed covariate's mean
 *                       and mean absolute deviation before standardizing
 *   efron               1 = Efron ties, 0 = Breslow
 *   chol_tolerance      pivot tolerance of every factorization
 *   convergence_eps     relative log-likelihood change that counts as
 *                       converged
 *   sparse_updates      1 = defer the sparse coefficients' updates
 * The caller guarantees S <= I <= G, M = G + fixed_count >= 1, indices in
 * range, each start below its stop, no constant fixed covariate.  A fit
 * still in progress is released first.  If the host ends the call at a
 * failed allocation, the record holds a partial set-up that only coxfit6c
 * (which then just releases it) or another coxfit6a may follow.
 */
void coxfit6a(int *obs_count, int *fixed_count, int *response_columns,
              double *response, double *covariates, double *offset,
              double *weights, int *strata_count, int *strata,
              int *sort_order, int *factor_count, int *frailty_index,
              int *factor_indicator, int *block_count, int *block_sizes,
              int *other_random_count, double *means, double *scales,
              int *efron, double *chol_tolerance, double *convergence_eps,
              int *sparse_updates)
{
    const long n = *obs_count;
    const bool counting = *response_columns != 2;
    setup_input in{};
    in.obs_count = *obs_count;
    in.fixed_count = *fixed_count;
    in.counting = counting;
    in.start_time = counting ? response : nullptr;
    in.stop_time = counting ? response + n : response;
    in.status = counting ? response + 2 * n : response + n;
    in.covariate_block = covariates;
    in.offset = offset;
    in.weights = weights;
    in.strata_count = *strata_count;
    in.strata = strata;
    in.sort_order = sort_order;
    in.factor_count = *factor_count;
    in.frailty_block = frailty_index;
    in.factor_indicator = factor_indicator;
    in.block_count = *block_count;
    in.block_sizes = block_sizes;
    in.other_random_count = *other_random_count;
    in.efron = *efron;
    in.chol_tolerance = *chol_tolerance;
    in.convergence_eps = *convergence_eps;
    in.sparse_updates = *sparse_updates;
    set_up_fit(in, means, scales);
}
