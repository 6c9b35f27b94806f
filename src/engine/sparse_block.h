/*
 * Sparse set blocks of the block engine: a large connected set of a
 * relationship term whose penalty block (the inverse of its part of K, over
 * theta) is sparse.  Its information is block-limited within the set as the
 * sets are between one another: the penalty's entries and the data's
 * diagonal, which the deferred pass settles coefficient by coefficient
 * without pairs.  That matrix is factored as L D L' in an elimination
 * order chosen by minimum degree, so that the factor stays sparse.
 *
 * Positions: the block's coefficients in elimination order; L's columns
 * and rows are positions, rows ascending within a column.  After a
 * factorization the block's coordinates in the border rows, its pivots and
 * the solves' intermediate values are in position order.
 */
#ifndef QEMB_ENGINE_SPARSE_BLOCK_H
#define QEMB_ENGINE_SPARSE_BLOCK_H

namespace engine {

struct sparse_factor {
    int size;
    int *order;          // size: the block's local coefficient at each position
    int *position;       // size: each local coefficient's position
    int *column_start;   // size + 1: L's columns
    int *row;            // L's row positions
    double *value;       // L's values
    int *row_start;      // size + 1: L's rows, each entry (column, index into value)
    int *row_column;
    int *row_index;
    int penalty_count;   // entries of the penalty's pattern in the packed lower block
    int *penalty_packed; // their packed positions
    int *penalty_slot;   // their index into value, -1 on the diagonal
    int *storage;        // the one allocation of the ints above
    // Positions dense_first .. size-1 form a clique (the last columns of
    // L full below their diagonal), worth factoring as one dense block:
    // size when there is none.  dense_tail: that block's square of work,
    // dense_column its column pointers.
    int dense_first;
    double *dense_tail;
    double **dense_column;
};

/*
 * Symbolic analysis of a block of size s whose penalty may be non-zero at
 * the packed lower positions pattern[0 .. count-1] (ascending; the
 * diagonal is always taken as non-zero): the minimum-degree order (or
 * given_order, a permutation of 0 .. s-1: an analysis of the same pattern
 * done before, whose search it spares) and the factor's pattern.  Returns
 * the factor's operation count, sum over its columns of (entries + 1)^2,
 * and fills `factor` (allocating its storage) only when that count is at
 * most limit; it stops counting soon after it passes the limit.  Uses s^2
 * bits (2 s^2 with the search) of persistent memory, released before it
 * returns, and a few arrays of s of the host's transient memory.
 */
long analyse_sparse_block(int s, const int *pattern, int count, long limit,
                          sparse_factor &factor, const int *given_order = nullptr);

/* Releases the factor's storage. */
void release_sparse_factor(sparse_factor &factor);

/*
 * Calls visit(t, r, c) for each entry t of a pattern of count packed
 * positions (ascending) of a block of size s, (r, c) its row and column,
 * r >= c.
 */
template <typename Visit>
void for_each_pattern_entry(const int *pattern, long count, int s, Visit visit)
{
    long column_first = 0;
    int c = 0;
    for (long t = 0; t < count; t++) {
        const long at = pattern[t];
        while (at >= column_first + (s - c)) {
            column_first += s - c;
            c++;
        }
        visit(t, c + static_cast<int>(at - column_first), c);
    }
}

/*
 * Numeric factorization: L's values from the penalty's values on the
 * pattern (penalty[t] at penalty_packed[t], the compact form) and the
 * diagonal (s doubles, local order; the penalty's and the data's diagonal
 * together), pivots out in position order into pivot (s doubles, may be
 * the diagonal's own storage); a pivot below eps is dropped (0, its column
 * of L 0).  work: s doubles, zero on entry and on return.  Returns the
 * number of accepted pivots.  The columns before the dense tail are
 * left-looking; their updates of the tail are gathered into its square,
 * which the blocked dense kernel factors.
 */
int factor_sparse_block(sparse_factor &factor, const double *penalty, const double *diagonal,
                        double *pivot, double eps, double *work);

/*
 * The diagonal of the generalized inverse L'^-1 D^- L^-1 (position order,
 * D^- taking a dropped pivot's inverse as 0) into diagonal, from the
 * entries of the inverse on L's own pattern only (the selected inverse, by
 * columns from the last): column j's entries below the diagonal are
 * -sum over k in L's column j of Z(i, k) L(k, j), which the elimination
 * keeps inside the pattern.  pivot: the factorization's, in position order.
 * Uses the pattern's size in doubles of persistent memory, released
 * before it returns (unless pattern_inverse, which then receives those
 * entries of the inverse in the layout of L's values), and s ints of the
 * host's transient memory; costs about what the factorization costs.
 */
void sparse_inverse_diagonal(const sparse_factor &factor, const double *pivot, double *diagonal,
                             double *pattern_inverse = nullptr);

/* y := L^-1 y and y := L'^-1 y on position coordinates. */
void sparse_forward(const sparse_factor &factor, double *y);
void sparse_backward(const sparse_factor &factor, double *y);

} // namespace engine

#endif
