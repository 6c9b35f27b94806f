/*
 * Creation and release of a block engine: the layout of the blocks, the
 * data in visiting order (with the tied sets found along it), the fixed
 * covariates standardized, and every array of the driver and the workers.
 * Nothing is allocated after create_engine.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "../frame/host.h"
#include "../coxfit/fit_internal.h"
#include "engine.h"

namespace engine {

namespace {

// A persistent array, written to its slot before anything else is taken,
// so that release_engine finds it after a failed request further on.
template <typename T>
T *take(T *&slot, long count)
{
    slot = persistent_array<T>(count > 0 ? count : 1);
    return slot;
}

template <typename T>
void give_back(T *&pointer)
{
    if (pointer)
        release(pointer);
}

// A set block with a penalty pattern is stored sparse when its factor in
// minimum-degree order takes at most this share of the dense block's
// operations, s^3 / 3.
const double sparse_share = 1.0 / 8;
// Larger sets are factored dense: the analysis holds an s x s graph.
const int largest_sparse_block = 8192;

// Deferred passes keep the block coefficients' state in records
// (valued_design.h) where they fit in the budget of records_fit(), unless a
// set block is larger than this: an entry of a set's coefficient settles
// all its pairs, reading the sums and marks of every coefficient of the
// set, which lie in sequence in the arrays but a record apart in the
// records.
const int record_set_limit = 16;

bool sets_within(const cox_engine &e, int limit)
{
    for (int b = 0; b < e.Q; b++)
        if (e.kinds[b] == set_block && e.block_sizes[b] > limit)
            return false;
    return true;
}

void layout_blocks(cox_engine &e, const fit_input &in)
{
    const int Q = e.Q;
    int *ints = take(e.block_sizes, 2L * Q + 3L * e.S + e.term_count);
    e.block_start = ints + Q;
    e.coefficient_block = e.block_start + Q;
    e.block_first = e.coefficient_block + e.S;
    e.block_end = e.block_first + e.S;
    e.widths = e.block_end + e.S;
    take(e.block_offset, Q);
    take(e.penalty_offset, Q + 1L);
    take(e.penalty_pattern, Q);
    take(e.kinds, Q);
    take(e.sparse, Q);
    long pattern_entries = 0;
    for (int b = 0; in.block_patterns && b < Q; b++)
        if (in.block_patterns[b])
            pattern_entries += in.pattern_counts[b];
    int *pattern = take(e.pattern_storage, pattern_entries);
    int start = 0;
    long offset = 0;
    for (int b = 0; b < Q; b++) {
        const int s = in.block_sizes[b];
        e.block_sizes[b] = s;
        e.block_start[b] = start;
        e.penalty_offset[b] = offset;
        e.penalty_pattern[b] = nullptr;
        e.kinds[b] = set_block;
        for (int c = start; c < start + s; c++) {
            e.coefficient_block[c] = b;
            e.block_first[c] = start;
            e.block_end[c] = start + s;
        }
        start += s;
        if (in.block_patterns && in.block_patterns[b]) {
            const int count = in.pattern_counts[b];
            std::copy(in.block_patterns[b], in.block_patterns[b] + count, pattern);
            e.penalty_pattern[b] = pattern;
            pattern += count;
            offset += count;
        } else {
            offset += static_cast<long>(s) * (s + 1) / 2;
        }
    }
    e.penalty_offset[Q] = offset;
    for (int t = 0; t < e.term_count; t++)
        e.widths[t] = in.terms[t].width;
    // A block term's blocks take the kind of its design: values or several
    // columns make level blocks.
    e.level_moment_storage = 0;
    for (int t = 0; t < e.block_term_count; t++) {
        const term_input &term = in.terms[t];
        if (term.width == 1 && !term.values)
            continue;
        for (int i = 0; i < e.n; i++)
            e.kinds[e.coefficient_block[term.level_first[i]]] = level_block;
    }
    int largest = 0;
    for (int b = 0; b < Q; b++) {
        const int s = e.block_sizes[b];
        if (e.kinds[b] == level_block) {
            e.level_moment_storage += static_cast<long>(s) * s;
            continue;
        }
        if (!in.block_patterns || !in.block_patterns[b] || s < 2 || s > largest_sparse_block)
            continue;
        const double dense = static_cast<double>(s) * s * s / 3;
        const long limit = static_cast<long>(sparse_share * dense);
        if (analyse_sparse_block(s, in.block_patterns[b], in.pattern_counts[b], limit,
                                 e.sparse[b], in.block_orders ? in.block_orders[b] : nullptr) >
            limit)
            continue;
        e.kinds[b] = sparse_block;
        if (s > largest)
            largest = s;
    }
    take(e.sparse_work, 2L * largest);
    offset = 0;
    for (int b = 0; b < Q; b++) {
        const long s = e.block_sizes[b];
        e.block_offset[b] = offset;
        offset += e.kinds[b] == sparse_block ? s : s * s;
    }
    e.block_storage = offset;
}

// Square-block column pointers over storage: column[c][r] is element (r, c)
// of c's block.  A sparse block keeps its diagonal alone: column[c][c].
void point_columns(const cox_engine &e, double *storage, double **column)
{
    for (int b = 0; b < e.Q; b++) {
        const int s = e.block_sizes[b];
        const int first = e.block_start[b];
        const long stride = e.kinds[b] == sparse_block ? 0 : s;
        for (int j = 0; j < s; j++)
            column[first + j] = storage + e.block_offset[b] + j * stride - first;
    }
}

// Second-moment column pointers: level blocks get squares of their own in
// storage, set blocks none (null).
void point_moment_columns(const cox_engine &e, double *storage, double **column)
{
    long offset = 0;
    for (int b = 0; b < e.Q; b++) {
        const int s = e.block_sizes[b];
        const int first = e.block_start[b];
        for (int j = 0; j < s; j++)
            column[first + j] = e.kinds[b] == level_block
                                    ? storage + offset + static_cast<long>(j) * s - first
                                    : nullptr;
        if (e.kinds[b] == level_block)
            offset += static_cast<long>(s) * s;
    }
}

// Border rows: information[S + k] = storage + k M; the block rows are not
// reached through these pointers.
void point_border(const cox_engine &e, double *storage, double **rows)
{
    for (int c = 0; c < e.S; c++)
        rows[c] = nullptr;
    for (int k = 0; k < e.B; k++)
        rows[e.S + k] = storage + static_cast<long>(k) * e.M;
}

void make_rows(double **&rows, double *&storage, int count, int length)
{
    take(rows, count);
    take(storage, static_cast<long>(count) * length);
    for (int i = 0; i < count; i++)
        rows[i] = storage + static_cast<long>(i) * length;
}

/*
 * The columns of one visiting order: position j holds observation
 * order[j].  With entries, everything an entry and a death read (and the
 * tied sets' summaries, filled later); otherwise what a removal reads.
 * place_columns takes the storage and points the columns into it;
 * gather_columns fills positions begin .. end-1 (the reads follow the sort
 * order, so that a large gather is shared out over threads).
 */
void place_columns(cox_engine &e, const fit_input &in, bool entries, engine_columns &cols,
                   double *&real_slot, int *&integer_slot)
{
    const long n = e.n;
    long value_columns = 0;
    for (int t = 0; t < e.term_count; t++)
        if (in.terms[t].values)
            value_columns += in.terms[t].width;
    const long reals = ((entries ? 4 : 3) + e.p + value_columns) * n;
    const long integers = ((entries ? 2 : 0) + e.term_count) * n;
    double *real = take(real_slot, reals);
    int *integer = take(integer_slot, integers);
    auto next_real = [&]() {
        double *column = real;
        real += n;
        return column;
    };
    auto next_integer = [&]() {
        int *column = integer;
        integer += n;
        return column;
    };
    cols.offset = next_real();
    cols.weights = next_real();
    if (entries) {
        cols.death_weight_mean = next_real();
        cols.stop_time = next_real();
        cols.status = next_integer();
        cols.tie_count = next_integer();
    } else {
        cols.start_time = next_real();
    }
    for (int u = 0; u < e.p; u++)
        cols.covar[u] = next_real();
    for (int t = 0; t < e.term_count; t++) {
        cols.level_first[t] = next_integer();
        cols.level_values[t] = nullptr;
        if (!in.terms[t].values)
            continue;
        cols.level_values[t] = real;
        for (int a = 0; a < in.terms[t].width; a++)
            next_real();
    }
}

void gather_columns(const cox_engine &e, const fit_input &in, const int *order, bool entries,
                    const engine_columns &cols, const double *means, const double *scales,
                    long begin, long end)
{
    const long n = e.n;
    const int columns = in.response_columns;
    for (long j = begin; j < end; j++) {
        cols.offset[j] = in.offset ? in.offset[order[j]] : 0;
        cols.weights[j] = in.weights ? in.weights[order[j]] : 1;
    }
    if (entries) {
        const double *stop = in.response + (columns - 2) * n;
        const double *status = in.response + (columns - 1) * n;
        for (long j = begin; j < end; j++) {
            cols.stop_time[j] = stop[order[j]];
            cols.status[j] = static_cast<int>(status[order[j]]);
        }
    } else {
        for (long j = begin; j < end; j++)
            cols.start_time[j] = in.response[order[j]];
    }
    for (int u = 0; u < e.p; u++) {
        double *column = cols.covar[u];
        const double *source = in.covariates[u];
        for (long j = begin; j < end; j++)
            column[j] = (source[order[j]] - means[u]) / scales[u];
    }
    for (int t = 0; t < e.term_count; t++) {
        const term_input &term = in.terms[t];
        int *first = cols.level_first[t];
        for (long j = begin; j < end; j++)
            first[j] = term.level_first[order[j]];
        if (!term.values)
            continue;
        for (int a = 0; a < term.width; a++) {
            double *column = cols.level_values[t] + a * n;
            const double *source = term.values + a * n;
            for (long j = begin; j < end; j++)
                column[j] = source[order[j]];
        }
    }
}

// gather_columns over `threads` equal ranges, on threads of their own
// where the host allows (none of them calls it); alone otherwise.
void gather_shared(const cox_engine &e, const fit_input &in, const int *order, bool entries,
                   const engine_columns &cols, const double *means, const double *scales,
                   int threads)
{
    const long n = e.n;
    std::vector<std::thread> pool;
    long done = 0;
    if (threads > 1 && n >= 100000) {
        try {
            for (int k = 1; k < threads; k++) {
                const long begin = n * k / threads, end = n * (k + 1) / threads;
                pool.emplace_back([&e, &in, order, entries, &cols, means, scales, begin, end]() {
                    gather_columns(e, in, order, entries, cols, means, scales, begin, end);
                });
                done = end;
            }
        } catch (...) {
        }
    }
    const long own_end = pool.empty() ? n : n / threads;
    gather_columns(e, in, order, entries, cols, means, scales, 0, own_end);
    for (std::thread &t : pool)
        t.join();
    if (!pool.empty() && done < n)
        gather_columns(e, in, order, entries, cols, means, scales, done, n);
}

// Fixed covariate u's mean and mean absolute deviation, unweighted, over
// all observations, each a sum in the order of the observations.
void standardize(const fit_input &in, int u, double *means, double *scales)
{
    const long n = in.obs_count;
    const double *x = in.covariates[u];
    double sum = 0;
    for (long i = 0; i < n; i++)
        sum += x[i];
    const double mean = sum / n;
    double deviation = 0;
    for (long i = 0; i < n; i++)
        deviation += std::fabs(x[i] - mean);
    means[u] = mean;
    scales[u] = deviation / n;
}

// standardize for every covariate, the covariates shared out over up to
// `threads` threads where the host allows (none of them calls it); each
// covariate's sums are the same on any thread.
void standardize_shared(const fit_input &in, double *means, double *scales, int threads)
{
    const int p = in.fixed_count;
    const int W = threads < p ? threads : p;
    std::vector<std::thread> pool;
    int done = 0;
    if (W > 1 && in.obs_count >= 100000) {
        try {
            for (int k = 1; k < W; k++) {
                pool.emplace_back([&in, means, scales, k, W, p]() {
                    for (int u = k; u < p; u += W)
                        standardize(in, u, means, scales);
                });
                done = k + 1;
            }
        } catch (...) {
        }
    }
    const int step = pool.empty() ? 1 : W;
    for (int u = 0; u < p; u += step)
        standardize(in, u, means, scales);
    for (std::thread &t : pool)
        t.join();
    // the shares of threads that could not start
    for (int k = pool.empty() ? p : done; k < W; k++)
        for (int u = k; u < p; u += W)
            standardize(in, u, means, scales);
}

// tie_count and death_weight_mean at the position closing each tied set of
// the visiting order (the seed's rule: a set closes at a stratum's end or
// where the next time differs), over strata first .. end-1, and into
// set_counts[m] stratum m's number of sets with deaths; returns the deaths
// in the largest of their sets.  Every stratum's end closes a set, so the
// strata are independent.
int summarize_tied_sets(cox_engine &e, int first_stratum, int end_stratum, int *set_counts)
{
    engine_columns &v = e.visits;
    int m = first_stratum;
    double deaths = 0;
    double weight_sum = 0;
    int largest = 0;
    const int begin = first_stratum > 0 ? e.strata[first_stratum - 1] : 0;
    const int end = end_stratum > first_stratum ? e.strata[end_stratum - 1] : begin;
    for (int m2 = first_stratum; m2 < end_stratum; m2++)
        set_counts[m2] = 0;
    for (int j = begin; j < end; j++) {
        v.tie_count[j] = 0;
        v.death_weight_mean[j] = 0;
        if (v.status[j] == 1) {
            deaths += 1;
            weight_sum += v.weights[j];
        }
        const int stratum = m;
        bool closes;
        if (j + 1 == e.strata[m]) {
            closes = true;
            m++;
        } else {
            closes = !(v.stop_time[j] == v.stop_time[j + 1]);
        }
        if (closes) {
            v.tie_count[j] = static_cast<int>(deaths);
            if (deaths > 0) {
                v.death_weight_mean[j] = weight_sum / deaths;
                set_counts[stratum]++;
            }
            if (deaths > largest)
                largest = static_cast<int>(deaths);
            deaths = 0;
            weight_sum = 0;
        }
    }
    return largest;
}

// summarize_tied_sets over all strata, stratum k, k + W, ... on thread k
// of up to `threads` where the host allows (none of them calls it).
void summarize_shared(cox_engine &e, int threads, int *set_counts)
{
    const int T = e.T;
    const int W = threads < T ? threads : T;
    std::vector<int> largest(W > 1 ? W : 1, 0);
    std::vector<std::thread> pool;
    int started = 1;
    auto share = [&e, &largest, T, set_counts](int k, int W) {
        for (int m = k; m < T; m += W)
            largest[k] = std::max(largest[k], summarize_tied_sets(e, m, m + 1, set_counts));
    };
    if (W > 1 && e.n >= 100000) {
        try {
            for (int k = 1; k < W; k++) {
                pool.emplace_back(share, k, W);
                started = k + 1;
            }
        } catch (...) {
        }
    }
    if (pool.empty()) {
        e.largest_tie = summarize_tied_sets(e, 0, T, set_counts);
        return;
    }
    share(0, W);
    for (std::thread &t : pool)
        t.join();
    for (int k = started; k < W; k++)
        share(k, W);
    e.largest_tie = *std::max_element(largest.begin(), largest.end());
}

} // namespace

double stamp_history_share = 0.5;

namespace {

// Contiguous runs of strata per worker, each about n / threads positions:
// worker k's run ends where the cumulative count passes (k + 1) n / W, a
// stratum going to the run that holds its middle.
void share_strata(cox_engine &e)
{
    const int W = e.threads;
    int m = 0;
    for (int k = 0; k < W; k++) {
        engine_worker &w = e.workers[k];
        w.first_stratum = m;
        const double target = static_cast<double>(e.n) * (k + 1) / W;
        auto middle = [&e](int stratum) {
            return ((stratum > 0 ? e.strata[stratum - 1] : 0) +
                    static_cast<double>(e.strata[stratum])) / 2;
        };
        // at least one stratum each, and leave one for each later worker
        while (m < e.T - (W - 1 - k) && (m == w.first_stratum || middle(m) < target))
            m++;
        if (k == W - 1)
            m = e.T;
        w.end_stratum = m;
    }
}

void make_worker(cox_engine &e, engine_worker &w, bool own_targets, int stamp_places)
{
    const int M = e.M, S = e.S, B = e.B;
    take(w.spacer, 32);
    fit_state &f = w.core;
    f.obs_count = e.n;
    f.fixed_count = e.p;
    f.random_count = e.G;
    f.sparse_count = S;
    f.efron = e.efron;
    f.sparse_updates = e.deferred;
    f.strata = e.strata;
    double *sums = take(f.risk_xsum, 3L * M + B);
    f.death_xsum = sums + M;
    f.scratch = f.death_xsum + M;
    f.dense_mark = f.scratch + M;
    if (B > 0) {
        double *storage = nullptr;
        make_rows(f.moment_rows, storage, B, M);
        make_rows(f.death_moment_rows, storage, B, M);
    }
    take(w.dense_mark_low, B);
    take(w.entry_coef, e.border_entries);
    take(w.entry_value, e.border_entries);
    take(w.moment_column, S);
    take(w.death_moment_column, S);
    take(w.moment_storage, 2 * e.level_moment_storage);
    point_moment_columns(e, w.moment_storage, w.moment_column);
    point_moment_columns(e, w.moment_storage + e.level_moment_storage, w.death_moment_column);
    if (e.deferred == 1)
        take(w.marks, static_cast<long>(S) * (4 + 2L * B));
    if (e.records) {
        // one line more, to start the first record on a line boundary
        const long stride = e.stamps ? stamp_slot::stride(B) : record_slot::stride(B);
        take(w.record_storage, S * stride + 8);
        const auto start = reinterpret_cast<std::uintptr_t>(w.record_storage);
        w.records = w.record_storage + (-start & 63) / sizeof(double);
    }
    if (e.stamps)
        take(w.stamp_history, static_cast<long>(stamp_places) * stamp_slot::marks(B));
    take(w.listed, S);
    // each death of a set lists a unit of every block term
    const long listed = static_cast<long>(e.largest_tie) * e.block_term_count;
    take(w.list, listed < S ? listed : S);
    if (!own_targets) {
        f.score = e.score;
        f.information = e.information;
        w.blocks = e.blocks;
        w.column = e.column;
        return;
    }
    take(f.score, M);
    take(w.loglik, 1);
    take(w.blocks, e.block_storage);
    take(w.column, S);
    point_columns(e, w.blocks, w.column);
    take(f.information, M);
    // the worker's border rows, kept through block_values
    if (B > 0) {
        take(f.block_values, static_cast<long>(B) * M);
        point_border(e, f.block_values, f.information);
    }
}

void release_worker(engine_worker &w, bool own_targets)
{
    fit_state &f = w.core;
    give_back(w.spacer);
    give_back(f.risk_xsum);
    if (f.moment_rows) {
        give_back(f.moment_rows[0]);
        give_back(f.moment_rows);
    }
    if (f.death_moment_rows) {
        give_back(f.death_moment_rows[0]);
        give_back(f.death_moment_rows);
    }
    give_back(w.dense_mark_low);
    give_back(w.entry_coef);
    give_back(w.entry_value);
    give_back(w.moment_column);
    give_back(w.death_moment_column);
    give_back(w.moment_storage);
    give_back(w.marks);
    give_back(w.record_storage);
    give_back(w.stamp_history);
    give_back(w.listed);
    give_back(w.list);
    if (own_targets) {
        give_back(f.score);
        give_back(w.loglik);
        give_back(w.blocks);
        give_back(w.column);
        give_back(f.information);
        give_back(f.block_values);
    }
}

} // namespace

void create_engine(const fit_input &in, double *means, double *scales, cox_engine *&slot)
{
    cox_engine &e = *take(slot, 1);
    e.n = in.obs_count;
    e.p = in.fixed_count;
    e.G = in.random_count;
    e.Q = in.block_count;
    e.S = 0;
    for (int b = 0; b < e.Q; b++)
        e.S += in.block_sizes[b];
    e.M = e.G + e.p;
    e.B = e.M - e.S;
    e.T = in.strata_count;
    e.F = in.centring_count;
    e.term_count = in.term_count;
    e.block_term_count = 0;
    while (e.block_term_count < e.term_count && e.n > 0 &&
           in.terms[e.block_term_count].level_first[0] < e.S)
        e.block_term_count++;
    e.efron = in.efron;
    e.deferred = in.deferred;
    e.counting = in.response_columns != 2;
    e.chol_tolerance = in.chol_tolerance;
    e.convergence_eps = in.convergence_eps;
    e.border_entries = e.p;
    for (int t = e.block_term_count; t < e.term_count; t++)
        e.border_entries += in.terms[t].width;

    layout_blocks(e, in);
    take(e.strata, e.T);
    for (int m = 0; m < e.T; m++)
        e.strata[m] = in.strata[m];
    take(e.centring, static_cast<long>(e.G) * e.F);
    for (long x = 0; x < static_cast<long>(e.G) * e.F; x++)
        e.centring[x] = in.centring[x];
    take(e.centring_partner, e.F);
    take(e.centring_ratio, e.F);
    for (int f = 0; f < e.F; f++) {
        e.centring_partner[f] = in.centring_partner ? in.centring_partner[f] : -1;
        e.centring_ratio[f] = in.centring_ratio ? in.centring_ratio[f] : 0;
    }

    const long n = e.n;
    const int gatherers = in.threads < 1 ? 1 : in.threads;
    standardize_shared(in, means, scales, gatherers);
    take(e.pointer_storage, 2L * (e.p + e.term_count));
    take(e.index_pointer_storage, 2L * e.term_count);
    auto point = [&](engine_columns &cols, int which) {
        cols.covar = e.pointer_storage + which * (e.p + e.term_count);
        cols.level_values = cols.covar + e.p;
        cols.level_first = e.index_pointer_storage + which * e.term_count;
    };
    point(e.visits, 0);
    place_columns(e, in, true, e.visits, e.real_storage, e.integer_storage);
    gather_shared(e, in, in.sort_order, true, e.visits, means, scales, gatherers);
    if (e.counting) {
        point(e.removals, 1);
        place_columns(e, in, false, e.removals, e.removal_real_storage,
                      e.removal_integer_storage);
        gather_shared(e, in, in.sort_order + n, false, e.removals, means, scales, gatherers);
    } else {
        e.removals = e.visits;
    }
    e.largest_tie = 0;
    std::vector<int> set_counts(e.T > 0 ? e.T : 1, 0);
    if (e.n > 0)
        summarize_shared(e, gatherers, set_counts.data());

    const int M = e.M;
    take(e.blocks, e.block_storage);
    take(e.column, e.S);
    point_columns(e, e.blocks, e.column);
    take(e.information, M);
    if (e.B > 0) {
        take(e.border_storage, static_cast<long>(e.B) * M);
        point_border(e, e.border_storage, e.information);
    }
    double *reals = take(e.score, 4L * M + e.F + e.G);
    e.previous_beta = reals + M;
    e.scratch = e.previous_beta + M;
    e.penalty_scratch = e.scratch + M + e.F;
    take(e.work_index, M);
    take(e.means, e.p);
    take(e.scales, e.p);
    for (int u = 0; u < e.p; u++) {
        e.means[u] = means[u];
        e.scales[u] = scales[u];
    }

    e.threads = in.threads < 1 ? 1 : in.threads;
    if (e.threads > e.T)
        e.threads = e.T > 0 ? e.T : 1;
    // one more worker's room, to start the array on a cache line
    take(e.workers_storage, e.threads + 1);
    const auto address = reinterpret_cast<std::uintptr_t>(e.workers_storage);
    e.workers = reinterpret_cast<engine_worker *>((address + 63) & ~std::uintptr_t{63});
    share_strata(e);
    // the places of a worker's history: one more than the most tied sets
    // with deaths of any stratum
    int places = 1;
    for (int m = 0; m < e.T; m++)
        places = std::max(places, set_counts[m] + 1);
    // each worker has records of its own, within the library's budget
    const bool records = e.deferred == 1 && e.S > 0 && sets_within(e, record_set_limit);
    const long workers = e.threads;
    e.stamps = records && places <= stamp_history_share * e.S &&
               records_fit(workers * (e.S * stamp_slot::stride(e.B) +
                                      static_cast<long>(places) * stamp_slot::marks(e.B)),
                           e.n);
    e.records = e.stamps ||
                (records && records_fit(workers * e.S * record_slot::stride(e.B), e.n));
    for (int k = 0; k < e.threads; k++)
        make_worker(e, e.workers[k], k > 0, places);
}

void release_engine(cox_engine *&engine)
{
    if (!engine)
        return;
    cox_engine &e = *engine;
    if (e.workers)
        for (int k = 0; k < e.threads; k++)
            release_worker(e.workers[k], k > 0);
    give_back(e.workers_storage);
    e.workers = nullptr;
    give_back(e.means);
    give_back(e.scales);
    give_back(e.work_index);
    give_back(e.score);
    give_back(e.border_storage);
    give_back(e.information);
    give_back(e.column);
    give_back(e.blocks);
    give_back(e.removal_integer_storage);
    give_back(e.removal_real_storage);
    give_back(e.integer_storage);
    give_back(e.real_storage);
    give_back(e.index_pointer_storage);
    give_back(e.pointer_storage);
    give_back(e.centring);
    give_back(e.centring_partner);
    give_back(e.centring_ratio);
    give_back(e.strata);
    if (e.sparse)
        for (int b = 0; b < e.Q; b++)
            release_sparse_factor(e.sparse[b]);
    give_back(e.sparse);
    give_back(e.sparse_work);
    give_back(e.kinds);
    give_back(e.penalty_offset);
    give_back(e.penalty_pattern);
    give_back(e.pattern_storage);
    give_back(e.block_offset);
    give_back(e.block_sizes);
    release(engine);
}

} // namespace engine
