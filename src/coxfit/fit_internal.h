/*
 * Internal interface of the penalized Cox fit (nothing here is exported).
 *
 * A fit is three host calls sharing the record c6 (include/qemb.h):
 * coxfit6a allocates and fills it, coxfit6b or agfit6b iterate on it any
 * number of times, coxfit6c reads the results and releases it.  A heading
 * field (the pointer through which an allocation is released) is non-null
 * exactly while its allocation is live.  Each allocation is written to its
 * heading field before the next one is requested, and the host's allocator
 * ends a failed request without returning (R raises an error), so a set-up
 * cut short at any request leaves a record whose live allocations all show
 * in their heading fields, and the wrap-up releases exactly those.  None of
 * these routines keeps an automatic object with a destructor, so the host's
 * jump out of them skips nothing.
 *
 * The routines below assume a record that coxfit6a built from data meeting
 * its preconditions; none of them checks anything.
 */
#ifndef QEMB_COXFIT_FIT_INTERNAL_H
#define QEMB_COXFIT_FIT_INTERNAL_H

#include "qemb.h"

/* ---- storage ------------------------------------------------------------ */

/*
 * make_row_matrix(rows, row_count, row_length): rows := row_count row
 * pointers over one zero-filled area of row_count * row_length doubles, row
 * i at area + i * row_length.  rows is set as soon as the pointers exist and
 * before the area is requested; if that request fails, rows[0] is still
 * null.  Persistent; released as the area (through row 0), then the
 * pointers.  row_count >= 1.
 */
void make_row_matrix(double **&rows, int row_count, int row_length);

/*
 * make_bds_rows(rows, block_count, block_sizes, border_count, sparse_count,
 *               block_values_size): rows := the row-pointer form of a symmetric
 * matrix of order sparse_count + border_count with the given diagonal blocks
 * (sizes summing to sparse_count, packed sizes summing to block_values_size)
 * and border_count full border rows.  Block row r is shifted back by r, so
 * rows[r][j] is element (r, j) for j from r to the end of r's block; border
 * row k, rows[sparse_count + k], holds sparse_count + border_count doubles
 * behind the packed blocks.  Row pointer 0 is the start of the zero-filled
 * area.  rows is set, and rows[0] null, before the area is requested, as
 * for make_row_matrix.  Persistent; released as the area, then the pointers.
 */
void make_bds_rows(double **&rows, int block_count, const int *block_sizes,
                   int border_count, int sparse_count, int block_values_size);

/*
 * How far the fit in c6 has come: none (no allocation live), set-up begun
 * (coxfit6a entered and not finished: some allocations may be live, the
 * record is not usable), ready (set up, and the last iteration call, if
 * any, ran to its end), or stopped (the last iteration call ended early on
 * a user interrupt; score and information are partial).  Only a ready fit
 * has results for the wrap-up to copy out; in every other phase it just
 * releases.
 */
enum class fit_phase { none, setting_up, ready, stopped };
extern fit_phase current_fit_phase;

/* True while a set-up has begun and not yet been wrapped up. */
inline bool fit_in_progress() { return current_fit_phase != fit_phase::none; }

/*
 * Releases every live allocation of c6, in the wrap-up's order, nulling each
 * heading field, and sets the phase to none.  Allocations whose heading
 * field is null are skipped (a row-pointer matrix whose area was never
 * taken releases its pointers alone), so this is a no-op on a record with
 * no fit in progress and releases exactly what a partial set-up took.
 */
void release_fit_storage();

/* ---- the set-up ------------------------------------------------------------ */

/*
 * The arguments of a set-up: those of coxfit6a (its contract holds), each
 * array through a pointer of its own, so that a host may hand its own
 * vectors over in place and need not put them together in one block:
 *   start_time, stop_time, status  the response's columns (start_time for
 *                      (start, stop] data only)
 *   design column k    covariate_columns[k], or, when that is null,
 *                      covariate_block + k * n
 *   index of factor f  frailty_columns[f][i] + frailty_base[f] for
 *                      observation i (1-based level codes serve with base
 *                      first coefficient - 1), or, when frailty_columns is
 *                      null, frailty_block[f * n + i]
 *   offset, weights    null for 0 and 1 for every observation
 */
struct setup_input {
    int obs_count;
    int fixed_count;
    bool counting;
    const double *start_time;
    const double *stop_time;
    const double *status;
    const double *const *covariate_columns;
    const double *covariate_block;
    const double *offset;
    const double *weights;
    int strata_count;
    const int *strata;
    const int *sort_order;
    int factor_count;
    const int *const *frailty_columns;
    const int *frailty_base;
    const int *frailty_block;
    const int *factor_indicator;
    int block_count;
    const int *block_sizes;
    int other_random_count;
    int efron;
    double chol_tolerance;
    double convergence_eps;
    int sparse_updates;
    // (Start, stop] data only: the record keeps the observations in the
    // two ordered copies alone, which the pass reads: c6's per-observation
    // arrays (times, weights, offsets, tied-set summaries, sort orders,
    // design columns and frailty indices) are null after the set-up, which
    // builds the copies from `in` directly, and status is empty (it still
    // heads its allocation).  The fit then holds its observations once in
    // each order instead of three times.
    bool ordered_copies_only;
};

/* coxfit6a's work on `in`; writes the fixed covariates' means and scales. */
void set_up_fit(const setup_input &in, double *means, double *scales);

/* ---- per-observation arrays in a visiting order -------------------------- */

/*
 * A real value per observation: values[j] at position j, or, when values
 * is null, the one value `value` for every observation (a column whose
 * values are all the same bits, which then takes no memory).
 */
struct observation_values {
    const double *values;
    double value;

    double operator[](long j) const { return values ? values[j] : value; }
};

/*
 * Per-observation arrays indexed by position in some order: position j holds
 * the values of one observation; frailty_index holds factor_count columns
 * and covar K columns of obs_count.  A field the order's reader never uses
 * may be null.  removal_end serves the counting-process pass in stop order:
 * at a death at position j, the position in start order below which every
 * observation of the stratum has left the risk set by that death (those
 * whose start time is not below its stop time, a NaN start included).  The
 * test depends on the data alone, so the set-up makes it once for all
 * passes, and the pass reads neither start nor stop times.
 */
struct observation_columns {
    observation_values offset;
    observation_values weights;
    double *death_weight_mean;
    int *status;
    int *tie_count;
    int *removal_end;
    int *frailty_index;
    double **covar;
};

// The counting-process pass's bound of the removals at the death at
// position p of visits (risk_set_pass.h), made at the set-up.
inline int removal_bound(const observation_columns &visits, const observation_columns &, int p,
                         int, int)
{
    return visits.removal_end[p];
}

/*
 * The counting-process pass's copies of the observations, covariates as
 * scaled: stop_ordered in sort_stop order with everything an entry and a
 * death read (offset, weights, death_weight_mean, status, tie_count,
 * removal_end, frailty_index, covar), start_ordered in sort_start order
 * with what a removal reads (offset, weights, frailty_index, covar).
 * Weights and offsets of one value for all are kept as that value.  Taken
 * by coxfit6a for (start, stop] data, released with the rest of the fit;
 * the storage fields are null otherwise.
 */
struct ordered_copy {
    observation_columns view;
    double *real_storage;
    int *integer_storage;
    double **covar_storage;
};
extern ordered_copy stop_ordered;
extern ordered_copy start_ordered;

/* ---- deferred updates of the sparse coefficients ------------------------ */

/*
 * Private running state of one iteration routine (coxfit6b and agfit6b own
 * one each), shared with its pass and the operations below.
 *   coefficient_count  M, taken when the iteration routine is entered
 *   hazard_sum         sum of w / v over the tied-set steps of the stratum
 *   hazard_square_sum  sum of w / (v * v) over the same steps
 *   *_low              the rounding errors of the additions to each total
 *                      (add_to_total), so that total + low is the sum to
 *                      about one rounding of each term
 */
struct deferred_state {
    int coefficient_count;
    double hazard_sum;
    double hazard_square_sum;
    double hazard_sum_low;
    double hazard_square_sum_low;
};

/*
 * The low parts that go with the deferred totals and marks of c6, in one
 * allocation laid out for the catch-up, which reads all of a sparse
 * coefficient's marks together:
 *   dense_mark     B entries, the low parts of c6.dense_mark
 *   column_marks   for each sparse coefficient c in turn, the low parts of
 *                  sparse_mark[c], of information_mark[S+i][c] for
 *                  i = 0 .. B-1 and of information_mark[c][c'] for
 *                  c' = c .. block_end[c]-1: 1 + B + (block_end[c] - c)
 *                  entries, from c * (B + 1) + the packed position of
 *                  element (c, c), S * (B + 1) + block_values_size in all
 * Taken by coxfit6a with c6's marks when sparse_updates = 1 (through
 * dense_mark), released with the rest of the fit; null otherwise.
 */
struct low_parts {
    double *dense_mark;
    double *column_marks;
};
extern low_parts mark_low;

/*
 * total + low := total + low + term, where total takes the rounded sum and
 * low gathers its rounding error, which the two-sum below recovers exactly
 * (under round-to-nearest without contraction, as the build compiles).
 * Non-finite terms make low NaN, so they still propagate.
 */
inline void add_to_total(double &total, double &low, double term)
{
    const double sum = total + term;
    const double term_part = sum - total;
    low += (total - (sum - term_part)) + (term - term_part);
    total = sum;
}

/* (total + low) - (mark + mark_low), the growth of a total since a mark. */
inline double growth_since(double total, double low, double mark, double mark_low)
{
    return (total - mark) + (low - mark_low);
}

/*
 * The deferred pass's state of the sparse coefficients, one record per
 * coefficient, so that an observation's entry reads and writes a few cache
 * lines of its coefficient instead of a line in each of a dozen arrays a
 * row apart.  Record c starts at area + c * stride (area on a cache-line
 * boundary) and holds, at the slots of record_slot, c's value of each
 * array the pass reads for it: its coefficient (beta[c]), sparse mark,
 * risk_xsum, score, diagonal information and information mark, moment and
 * border rows' entries of column c with their marks, death sums, the low
 * parts of its marks, and its block's range.  Entries (c, c') off the
 * diagonal stay in c6's arrays.  The pass gathers the records from c6 at
 * its start and scatters them back at its end, so that c6 holds between
 * passes exactly what a pass over its arrays leaves there.  Taken by
 * coxfit6a when sparse_updates = 1, S > 0 and the records fit in
 * records_fit() (through storage), released with the rest of the fit; null
 * otherwise, and the deferred pass keeps the state in c6's arrays.
 */
struct sparse_records {
    double *storage;
    double *area;
    long stride;
};
extern sparse_records level_records;

/*
 * How large the records may be: at most per_observation doubles for each
 * observation, half of what eight stored values of each take, or at most
 * `always` doubles in all.  With few observations per coefficient (a
 * coefficient per person, 10^6 groups) they would cost 320 bytes a group
 * with 5 covariates, as much as the data; the pass over c6's arrays then
 * serves, with the same results, two to four times slower.  Read by
 * coxfit6a; the tests change it to make a small fit go without.
 */
struct record_limits {
    long per_observation;
    long always;
};
extern record_limits record_budget;  // {4, 2^21 (16 MB)}

// Whether records of `doubles` in all may be taken for n observations.
inline bool records_fit(long doubles, long n)
{
    return doubles <= record_budget.always || doubles <= record_budget.per_observation * n;
}

// The slots of a record for B border coefficients.
struct record_slot {
    static const int coefficient = 0;
    static const int mark = 1;
    static const int mark_low = 2;
    static const int risk = 3;
    static const int score = 4;
    static const int diagonal = 5;
    static const int diagonal_mark = 6;
    static const int diagonal_mark_low = 7;
    static const int block_range = 8;  // block_first and block_end, two ints
    static const int moments = 9;
    static int border(int B) { return moments + B; }
    static int border_marks(int B) { return moments + 2 * B; }
    static int border_mark_lows(int B) { return moments + 3 * B; }
    static int death(int B) { return moments + 4 * B; }
    static int death_moments(int B) { return moments + 4 * B + 1; }
    // Whole cache lines of 8 doubles.
    static long stride(int B) { return (death_moments(B) + B + 7) / 8 * 8; }
};

/* Gathers c6's values into the records, with beta's (nothing if none). */
void gather_sparse_records(int coefficient_count, const double *beta);

/* Scatters the records' values back into c6 (nothing if none). */
void scatter_sparse_records(int coefficient_count);

/* Modes of catch_up_sparse_column. */
const int sweep_mode = 0;
const int single_mode = 1;

/*
 * Adds sparse coefficient c's pending contributions (since it was last
 * settled) to score and the information matrix.  Single mode settles the
 * block entries on both sides of c and stamps it; sweep mode, used by the
 * flush in ascending order, settles only the entries from c rightwards and
 * leaves the marks alone.  Requires sparse_updates = 1 at set-up.
 */
void catch_up_sparse_column(deferred_state &state, int c, int mode);

/* Sweep-mode catch-up of every sparse coefficient, in ascending order. */
void flush_sparse_columns(deferred_state &state);

/* Sets c's marks to the current totals, adding nothing. */
void stamp_sparse_column(const deferred_state &state, int c);

/* Zeroes the totals and every mark, for a new stratum. */
void reset_deferred_state(deferred_state &state);

/* ---- Efron tied sets in deferred mode ------------------------------------ */

/*
 * One flag per sparse coefficient, 1 while it is in dirty_list.  Taken by
 * coxfit6a, zero-filled, when sparse_updates = 1 and efron = 1; released
 * with the rest of the fit; null otherwise.
 */
extern unsigned char *listed_flags;

/* ---- observation passes ------------------------------------------------- */

/*
 * One pass over the observations at beta (M doubles): adds the log partial
 * likelihood to *pass_loglik, its gradient to score and its information to
 * the information matrix, which the caller has loaded with the penalty
 * terms.  Eager or deferred as sparse_updates says; state.coefficient_count
 * must be M.  right_censored_pass needs data set up with response_columns 2,
 * counting_process_pass data set up as (start, stop] intervals.
 */
void right_censored_pass(deferred_state &state, const double *beta,
                         double *pass_loglik);
void counting_process_pass(deferred_state &state, const double *beta,
                           double *pass_loglik);

/* ---- Newton-Raphson driver ---------------------------------------------- */

enum class data_kind { right_censored, counting_process };

/*
 * The iterations shared by coxfit6b (right_censored) and agfit6b
 * (counting_process), with the iteration routine's own deferred state; the
 * pointer arguments are those of coxfit6b.
 */
void newton_raphson(data_kind kind, deferred_state &state, int *iterations,
                    double *beta, double *loglik, const double *penalty_blocks,
                    const double *penalty_border, double *log_diagonal_sum);

#endif
