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
    int m = 0;
    double deaths = 0;
    double weight_sum = 0;
    for (int j = 0; j < n; j++) {
        int p = tie_order(counting, j);
        if (f.status[p] == 1) {
            deaths += 1;
            weight_sum += f.weights[p];
        }
        bool closes;
        if (j + 1 == f.strata[m]) {
            closes = true;
            m++;
        } else {
            // A NaN time closes its set: it equals nothing.
            closes = !(f.stop_time[p] == f.stop_time[tie_order(counting, j + 1)]);
        }
        if (closes) {
            f.tie_count[p] = static_cast<int>(deaths);
            if (deaths > 0)
                f.death_weight_mean[p] = weight_sum / deaths;
            deaths = 0;
            weight_sum = 0;
        }
    }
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

/*
 * Copies the per-observation arrays, covariates as scaled, into the order
 * of positions `order` (n observation numbers): with entries what an entry
 * and a death of the counting-process pass read, otherwise what a removal
 * reads.  K design columns.  With `direct`, the design columns and the
 * frailty indices come from the set-up's input instead of c6 (released by
 * then), the fixed columns standardized with means and scales on the way,
 * as standardize() does: the same values to the bit.
 */
void copy_in_order(ordered_copy &copy, const int *order, bool entries, int K,
                   bool constant_weights, bool constant_offset,
                   const setup_input *direct = nullptr, const double *means = nullptr,
                   const double *scales = nullptr)
{
    const fit_state &f = c6;
    const long n = f.obs_count;
    const int F = f.factor_count;
    const long real_columns = (entries ? 4 : 3) + K;
    const long integer_columns = (entries ? 2 : 0) + F;
    copy.real_storage = persistent_array<double>(real_columns * n);
    if (integer_columns > 0)
        copy.integer_storage = persistent_array<int>(integer_columns * n);
    if (K > 0)
        copy.covar_storage = persistent_array<double *>(K);

    double *next_real = copy.real_storage;
    int *next_integer = copy.integer_storage;
    auto reals = [&](const double *source, bool constant = false) {
        double *column = next_real;
        next_real += n;
        gather(column, source, order, n, constant, 0);
        return column;
    };
    auto integers = [&](const int *source) {
        int *column = next_integer;
        next_integer += n;
        for (long j = 0; j < n; j++)
            column[j] = source[order[j]];
        return column;
    };

    observation_columns &v = copy.view;
    v = observation_columns{};
    v.offset = reals(f.offset, constant_offset);
    v.weights = reals(f.weights, constant_weights);
    if (entries) {
        v.death_weight_mean = reals(f.death_weight_mean);
        v.stop_time = reals(f.stop_time);
        v.status = integers(f.status);
        v.tie_count = integers(f.tie_count);
    } else {
        v.start_time = reals(f.start_time);
    }
    if (F > 0) {
        v.frailty_index = next_integer;
        for (int g = 0; g < F; g++) {
            if (!direct) {
                integers(f.frailty_index + g * n);
                continue;
            }
            int base;
            const int *source = frailty_column(*direct, g, base);
            int *column = next_integer;
            next_integer += n;
            for (long j = 0; j < n; j++)
                column[j] = source[order[j]] + base;
        }
    }
    v.covar = copy.covar_storage;
    const int first_fixed = K - f.fixed_count;
    for (int t = 0; t < K; t++) {
        if (!direct) {
            copy.covar_storage[t] = reals(f.covar[t]);
            continue;
        }
        const double *source = design_column(*direct, t);
        double *column = next_real;
        next_real += n;
        copy.covar_storage[t] = column;
        if (t < first_fixed) {
            gather(column, source, order, n, false, 0);
            continue;
        }
        const double mean = means[t - first_fixed];
        const double scale = scales[t - first_fixed];
        for (long j = 0; j < n; j++)
            column[j] = (source[order[j]] - mean) / scale;
    }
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
    if (K > 0) {
        make_row_matrix(f.covar, K, n);
        copy_columns(f.covar, in, counting ? nullptr : sort_order, K, f.fixed_count, n, means);
    }

    make_bds_rows(f.information, Q, f.block_sizes, B, S, V);
    f.block_values = f.information[0];

    if (B > 0) {
        make_row_matrix(f.moment_rows, B, M);
        make_row_matrix(f.death_moment_rows, B, M);
    }

    f.risk_xsum = persistent_array<double>(5L * M + 4L * n + F);
    f.previous_beta = f.risk_xsum + M;
    f.death_xsum = f.previous_beta + M;
    f.death_weight_mean = f.death_xsum + M;
    f.weights = f.death_weight_mean + n;
    f.offset = f.weights + n;
    f.score = f.offset + n;
    f.scratch = f.score + M;
    f.stop_time = f.scratch + M + F;

    const int T = in.strata_count;
    f.status = persistent_array<int>(2L * n + T + M);
    f.tie_count = f.status + n;
    f.strata = f.tie_count + n;
    f.work_index = f.strata + T;
    for (int m = 0; m < T; m++)
        f.strata[m] = in.strata[m];

    // Case weights and offsets are often one value for all, which is then
    // filled in rather than fetched in sort order.
    const bool constant_weights = !in.weights || all_bits_equal(in.weights, n);
    const bool constant_offset = !in.offset || all_bits_equal(in.offset, n);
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

    if (counting) {
        copy_in_order(stop_ordered, f.sort_stop, true, K, constant_weights, constant_offset);
        if (in.ordered_copies_only) {
            release_stored_design();
            copy_in_order(start_ordered, f.sort_start, false, K, constant_weights,
                          constant_offset, &in, means, scales);
        } else {
            copy_in_order(start_ordered, f.sort_start, false, K, constant_weights,
                          constant_offset);
        }
    }

    f.sparse_updates = in.sparse_updates;
    if (f.sparse_updates == 1) {
        int largest_set = 0;
        for (int i = 0; i < n; i++)
            if (f.tie_count[i] > largest_set)
                largest_set = f.tie_count[i];
        f.dirty_list = persistent_array<int>(largest_set);
        if (f.efron == 1)
            listed_flags = persistent_array<unsigned char>(S);
        f.sparse_mark = persistent_array<double>(M);
        f.dense_mark = f.sparse_mark + S;
        make_bds_rows(f.information_mark, Q, f.block_sizes, B, S, V);
        mark_low.dense_mark = persistent_array<double>(B + static_cast<long>(S) * (B + 1) + V);
        mark_low.column_marks = mark_low.dense_mark + B;
        if (S > 0) {
            const long stride = record_slot::stride(B);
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
