/*
 * The block engine: a penalized Cox fit in which a diagonal block of the
 * information matrix holds all the coefficients of one level of a random
 * term (a group's intercept and slopes) or one connected set of a
 * relationship term, and an observation carries the design values of the
 * coefficients it touches.  Its state is one object, cox_engine, that the
 * caller creates, iterates on and releases; nothing is global, so several
 * fits may live at once, and the strata of one pass may run on several
 * threads (each with its own worker), none of which calls the host.
 *
 * Coefficients: 0 .. S-1 in the diagonal blocks (block b covers
 * block_start[b] .. block_start[b] + block_sizes[b] - 1), S .. G-1 the other
 * random coefficients (border), G .. M-1 the fixed ones (border).  B = M - S.
 *
 * Design.  A random term t gives observation i the coefficients
 * level_first[t][i] + a, a = 0 .. width[t]-1, with design values
 * values[t][a n + i] (or 1 when the term has no values); the fixed
 * coefficient G + u has design column u of the fixed covariates.  Terms
 * whose coefficients lie in blocks ("block terms") come first; each of
 * their levels lies in one block.  A block is one of two kinds:
 *   level block  the width[t] coefficients of one level (block size =
 *                width); every observation of the level touches all of
 *                them.  Its deferred sums settle together, with marks per
 *                block and second moments of the design values.
 *   set block    a set of levels of a term of width 1 without values
 *                (design value 1); an observation touches one of its
 *                coefficients.  Its coefficients settle one at a time,
 *                with marks per coefficient (valued_design.h).
 *   sparse block a set block whose penalty is sparse, with its information
 *                limited to the penalty's pattern and the data's diagonal
 *                (sparse_block.h): stored as its diagonal, factored sparse.
 *
 * Storage.  The information matrix is kept as square blocks (column-major,
 * block b at block_offset[b], the upper triangle in use: element (r, c),
 * r <= c, at column[c][r]) and B dense border rows of M doubles
 * (information[S + k][j], j <= S + k in use), so that the blocks of any
 * size are factored and inverted by the blocked dense kernels.  Memory
 * comes from the host's persistent allocator and goes back in
 * release_engine; allocation happens only in create_engine.
 */
#ifndef QEMB_ENGINE_ENGINE_H
#define QEMB_ENGINE_ENGINE_H

#include "../coxfit/fit_internal.h"
#include "sparse_block.h"

namespace engine {

/* One random term's design, in the caller's order of the observations. */
struct term_input {
    const int *level_first;  // n, 0-based coefficient of the level's first column
    int width;               // coefficients per level
    const double *values;    // n x width, column-major; null: every value 1
};

/*
 * Everything a fit is made from.  Sizes and orders as for coxfit6a, with
 * the random design as terms instead of frailty indices and columns.  The
 * caller guarantees: terms with block coefficients first, each level of a
 * block term inside one block, a level block's size equal to its term's
 * width; border terms' coefficient ranges ascending from term to term
 * (within S .. G-1) and disjoint from the blocks; strata ends and sort
 * orders as coxfit6a's; start < stop; no constant fixed covariate.
 */
struct fit_input {
    int obs_count;
    int fixed_count;
    int random_count;
    int response_columns;       // 2: (time, status), 3: (start, stop, status)
    const double *response;     // n x response_columns
    const double *const *covariates;  // fixed_count columns of n, read where they are
    const double *offset;       // null: 0
    const double *weights;      // null: 1
    int strata_count;
    const int *strata;          // cumulative ends
    const int *sort_order;      // n (right-censored) or 2n
    int term_count;
    const term_input *terms;
    int block_count;
    const int *block_sizes;
    // Per block, null or the packed lower positions (0-based, ascending)
    // where its penalty may be non-zero: a set block whose penalty is
    // sparse, which becomes a sparse block when its factor stays sparse.
    // Such a block is compact in a penalty (penalty_size()).
    const int *const *block_patterns;
    const int *pattern_counts;
    // Per block with a pattern, null or its elimination order from an
    // analysis of that pattern done before (analyse_sparse_block()).
    const int *const *block_orders;
    int centring_count;         // directions of the recentring
    const int *centring;        // G x centring_count, 0 or 1
    // Per direction, -1 or the fixed covariate whose raw values are, times
    // centring_ratio, the direction's design values up to a constant: a
    // slope of a variable that is also a fixed effect, where a shift of the
    // slopes and the opposite shift of the fixed effect leave the partial
    // likelihood unchanged.  Null: none.
    const int *centring_partner;
    const double *centring_ratio;
    int efron;
    double chol_tolerance;
    double convergence_eps;
    int deferred;               // 1: deferred block updates
    int threads;                // workers of a pass, >= 1
};

/* The per-observation arrays in one visiting order. */
struct engine_columns {
    double *offset;
    double *weights;
    double *death_weight_mean;
    double *stop_time;
    double *start_time;
    int *status;
    int *tie_count;
    double **covar;          // fixed_count standardized columns
    int **level_first;       // per term
    double **level_values;   // per term: n x width, or null
};

enum block_kind : unsigned char { level_block = 0, set_block = 1, sparse_block = 2 };

// The slots of a record with a stamp for B border coefficients
// (valued_design.h's worker_stamps), and the doubles of a place in the
// history of the totals: h, h2 and the B border totals, each with its low
// part.
struct stamp_slot {
    static const int stamp = 0;  // an int
    static const int risk = 1;
    static const int score = 2;
    static const int diagonal = 3;
    static const int moments = 4;
    static int border(int B) { return moments + B; }
    static int death(int B) { return moments + 2 * B; }
    static int death_moments(int B) { return moments + 2 * B + 1; }
    static long stride(int B) { return moments + 3L * B + 1; }
    static int marks(int B) { return 4 + 2 * B; }
};

/*
 * Records take stamps when each worker's history, one place more than the
 * tied sets with deaths of its largest stratum, has at most this share of
 * its block coefficients' number of places: beyond it the history would be
 * read from far apart.  Read by create_engine; the tests change it.
 */
extern double stamp_history_share;  // 1/2

/*
 * The running sums and accumulators of one thread's share of a pass.
 * core holds the sums the shared pass reads (risk_xsum, death_xsum,
 * moment_rows, death_moment_rows, scratch, dense_mark) and the targets it
 * adds to (score, the border rows information[S + k]); blocks is the
 * square block storage the worker adds to, column its column pointers.
 * Worker 0 adds to the engine's own score and information; the others to
 * their own, summed into the engine's in worker order after the pass.
 */
struct engine_worker {
    // Workers write their state at every step and their sums at every
    // observation: a worker's fields and allocations share no cache line
    // with another's (the spacer keeps one worker's allocations apart from
    // the next one's, the padding the structures in their array).
    double *spacer;
    fit_state core;
    double **column;           // S pointers into blocks
    double *blocks;
    double *loglik;            // one double
    double **moment_column;    // S pointers, level blocks: second moments
    double **death_moment_column;
    double *moment_storage;    // both second-moment areas
    deferred_state state;
    double *dense_mark_low;    // B
    double *marks;             // S x (4 + 2B): valued_design.h
    double *records;           // S records of the block coefficients, or null,
    double *record_storage;    // on a line's start within record_storage
    double *stamp_history;     // with stamps: the totals at each stamp's place,
    int stamp_top;             // up to the last place taken
    int *entry_coef;           // the border design values of one observation
    double *entry_value;
    unsigned char *listed;     // S flags
    int *list;                 // listed block coefficients
    int first_stratum;         // strata first_stratum .. end_stratum-1
    int end_stratum;
    char padding[128];
};

struct cox_engine {
    // sizes
    int n, p, G, S, B, M, T, Q, F;
    int term_count, block_term_count;
    int efron, deferred, counting, threads;
    // the deferred passes keep the block coefficients' state in records
    // (valued_design.h), with stamps for their marks where the history of
    // the totals is short; without records, in the workers' arrays
    bool records;
    bool stamps;
    double chol_tolerance, convergence_eps;
    long block_storage;        // sum of squared block sizes
    long level_moment_storage; // sum of squared level-block sizes
    int largest_tie;           // deaths in the largest tied set
    int border_entries;        // largest number of border design values

    // layout
    int *block_sizes;          // Q; then block_start (Q), coefficient_block (S),
    int *block_start;          // block_first (S), block_end (S), widths (terms)
    int *coefficient_block;
    int *block_first;
    int *block_end;
    int *widths;
    long *block_offset;        // Q, into the block storage (s^2, or s for a sparse block)
    long *penalty_offset;      // Q + 1, into a penalty's blocks (penalty_size())
    const int **penalty_pattern; // Q: a compact block's pattern, else null
    int *pattern_storage;      // the patterns' copy
    unsigned char *kinds;      // Q block kinds
    int *strata;               // T ends, in visiting order
    double *centring;          // G x F
    int *centring_partner;     // F
    double *centring_ratio;    // F

    // data
    engine_columns visits;     // entry order
    engine_columns removals;   // start order ((start, stop] data), else = visits
    double *real_storage;      // the columns' storage, released as these five
    int *integer_storage;
    double **pointer_storage;
    int **index_pointer_storage;
    double *removal_real_storage;
    int *removal_integer_storage;

    // the information matrix, score and work of the driver
    double *blocks;            // block_storage doubles
    double **column;           // S column pointers
    double **information;      // M row pointers, border rows at S .. M-1
    double *border_storage;
    double *score;
    double *previous_beta;
    double *scratch;           // M + F
    double *penalty_scratch;   // G
    int *work_index;           // M
    double *means;
    double *scales;

    // sparse blocks: their factors (Q, filled for sparse blocks), work of
    // their size, and the penalty of the iteration call in progress, whose
    // off-diagonal entries the factorization reads
    sparse_factor *sparse;
    double *sparse_work;
    const double *penalty_blocks;

    // workers; worker 0 owns the shared sums of a one-thread fit
    engine_worker *workers;    // on a cache line's start, within workers_storage
    engine_worker *workers_storage;

    // how far the fit has come
    bool factored;             // the information holds the last factor
    bool stopped;              // the last iteration call was interrupted
};

/*
 * create_engine(input, means, scales): a new fit, everything allocated and
 * the data copied in visiting order; means and scales (fixed_count each)
 * receive the fixed covariates' centring and scaling.  Returns the engine,
 * owned by the caller.  Host allocation failures end the host call (R
 * raises an error); `slot` is set to the engine as soon as it exists, so
 * that the caller can release what was taken.
 */
void create_engine(const fit_input &input, double *means, double *scales, cox_engine *&slot);

/* Releases every allocation of the engine and the engine itself; null is
 * a no-op. */
void release_engine(cox_engine *&engine);

/* Results of one iteration call (the outputs of coxfit6b). */
struct iteration_result {
    int iterations;
    double loglik[2];
    double log_diagonal_sum;
    bool stopped;      // interrupted
};

/*
 * A penalty's blocks, one after another: a block's lower triangle packed
 * column by column from the diagonal (s (s + 1) / 2 doubles), or, for a
 * block with a pattern (fit_input::block_patterns), compact: its values at
 * the pattern's positions, in the pattern's order, so that a large sparse
 * set never holds its zeros.  penalty_size() doubles in all; block b's
 * start at penalty_offset[b].
 */
long penalty_size(const cox_engine &engine);

/*
 * iterate(engine, first, limit, beta, reference, penalty_blocks,
 * penalty_border): Newton-Raphson as coxfit6b's with the given penalty
 * (blocks in the layout above, and G - S border rows read as
 * penalty_border[k + j * (G - S)], the host's column-major matrix), from
 * beta (M doubles, the fitting scale; final values out).
 */
iteration_result iterate(cox_engine &engine, int first, int limit, double *beta,
                         double reference, const double *penalty_blocks,
                         const double *penalty_border);

/*
 * One pass at beta: the data terms added to the engine's score, information
 * and *loglik, over all strata, on the engine's workers.  False when an
 * interrupt cut it short.
 */
bool data_pass(cox_engine &engine, const double *beta, double *loglik);

/*
 * Factorization of the engine's information matrix in place (blocks with
 * the blocked dense kernels, then the border); returns the rank.
 */
int factor_information(cox_engine &engine);

/* y := (factored information)^- y, the full solve, M doubles. */
void solve_information(const cox_engine &engine, double *y);

/* Packed sizes of the results. */
long packed_block_size(const cox_engine &engine);

/* The size of engine_results()'s random inverse blocks: packed, except
 * that with `selected` (selected_inverse_applies()) a sparse block is
 * compact, as in a penalty. */
long random_inverse_size(const cox_engine &engine, bool selected);

/* The blocks of a conditional inverse: each level block, and each set
 * block's coefficients one by one; into sizes (null: count only), returns
 * their number. */
int conditional_block_sizes(const cox_engine &engine, int *sizes);

/*
 * The wrap-up's results from the factored information, each only when its
 * arrays are given (not null): the factor itself as packed blocks and B
 * full border rows (row-major, B x M); the generalized inverse likewise
 * (with `conditional`, within the blocks only what the conditional
 * variances read, at a third of the work for a large set block: a level
 * block's entries, a set block's diagonal as blocks of one, in the layout
 * of conditional_block_sizes()); and the inverse of
 * the random part's own information (blocks, random_inverse_size()
 * doubles, and G - S border rows of G doubles; with `selected`, see
 * selected_inverse_applies()).  Writes into the caller's arrays; uses the engine's information
 * as work space, which it leaves inverted; newton_step (M doubles)
 * receives the factored information's solve of the score, the step one
 * more Newton iteration would take.  Returns the number of positive
 * pivots.
 */
int engine_results(cox_engine &engine, double *factor_blocks, double *factor_border,
                   double *inverse_blocks, double *inverse_border, bool conditional,
                   double *random_inverse_blocks, double *random_inverse_border,
                   double *newton_step, bool selected = false);

/*
 * Whether engine_results() forms a sparse block's part of the random
 * inverse as the selected inverse (`selected`: the inverse on its factor's
 * pattern, of which the block's part holds the entries on the penalty's
 * pattern, compact; with the factor's solves for products): when
 * H_bb is the blocks alone (no random coefficient in the border) and the
 * whole inverse is not asked for.
 */
bool selected_inverse_applies(const cox_engine &engine, bool conditional, bool want_inverse);

/* Whether the factor has the packed form of a bdsmatrix factor (no sparse
 * block). */
bool factor_is_packed(const cox_engine &engine);

/*
 * Whether the information matrix has every entry of the random part: no
 * risk set holds observations of two different blocks, so that the blocks
 * leave nothing out and log|H_bb| is exact.
 */
bool information_is_exact(const cox_engine &engine);

} // namespace engine

#endif
