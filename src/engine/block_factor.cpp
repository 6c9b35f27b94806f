/*
 * The block engine's information matrix: generalized Cholesky
 * factorization H = L D L' in place (no pivoting, negligible pivots
 * dropped, as cholesky4), the full solve, and the wrap-up's inverses.
 *
 * Each square block is factored by the blocked dense kernel (factor_upper),
 * which leaves D on its diagonal and L' above it: U(a, c) = L(c, a) is
 * column[c][a], a < c.  Each border row's coupling with a block is solved
 * with the block's L in dot-product form down the columns of U, which are
 * contiguous; the coupling's pivots update the border square in panels
 * (subtract_pivot_updates), and the border square is factored last, all
 * as cholesky4 does for its packed blocks.
 *
 * Inverse.  With X = L^-1, H^- = X' D^- X.  For block b with coupling rows
 * L_Bb and border factor L_BB: X_Bb = -X_BB R_b, R_b = L_Bb X_b, so that
 *   H^- within block b   = H_b^- + R_b' G R_b
 *   H^- border by block  = -G R_b
 *   H^- border square    = G
 * where H_b^- is the block's own generalized inverse (invert_upper) and G
 * the inverse of the border's Schur complement (the border square's
 * generalized inverse from its factor).  A sparse block (sparse_block.h)
 * takes the same steps with its sparse factor, in its position order: its
 * coordinates in the border rows and its pivots are in that order after the
 * factorization, and the solve gathers and scatters them.  The random part's own information
 * H_bb (random rows and columns only) has the leading G - S border rows of
 * the same factor, so its inverse takes the same formulas with the leading
 * rows of R and the inverse of the leading part of the border factor.
 */
#include <algorithm>
#include <cmath>

#include "../dense/blocked.h"
#include "../frame/host.h"
#include "engine.h"

namespace engine {

namespace {

double pivot_threshold(const cox_engine &e)
{
    double largest = 0;
    auto widen = [&largest](double diagonal) {
        const double magnitude = std::fabs(diagonal);
        if (magnitude > largest)
            largest = magnitude;
    };
    for (int c = 0; c < e.S; c++)
        widen(e.column[c][c]);
    for (int k = 0; k < e.B; k++)
        widen(e.information[e.S + k][e.S + k]);
    return largest > 0 ? e.chol_tolerance * largest : e.chol_tolerance;
}

// y[c] -= sum over a < c in c's block of U(a, c) y[a], for c ascending:
// y := L_b^-1 y on block b's coordinates (first .. end-1).
inline void forward_block(double *const *column, int first, int end, double *y)
{
    for (int c = first + 1; c < end; c++) {
        const double *u = column[c];
        double sum = 0;
        for (int a = first; a < c; a++)
            sum += u[a] * y[a];
        y[c] -= sum;
    }
}

// y := L_b'^-1 y on block b's coordinates.
inline void backward_block(double *const *column, int first, int end, double *y)
{
    for (int c = end - 1; c > first; c--) {
        const double *u = column[c];
        const double v = y[c];
        for (int a = first; a < c; a++)
            y[a] -= u[a] * v;
    }
}

// Dense block b factored, and each border row's coupling y with it solved,
// L_b y = coupling, still divided by nothing; a dropped pivot's entry is 0.
// Returns the accepted pivots.
int factor_dense_coupled(cox_engine &e, int b, double eps)
{
    const int s = e.block_sizes[b];
    const int first = e.block_start[b];
    const int rank = factor_upper(e.column + first, first, s, eps);
    for (int k = 0; k < e.B; k++) {
        double *coupling = e.information[e.S + k];
        for (int c = first; c < first + s; c++) {
            if (std::fabs(e.column[c][c]) < eps) {
                coupling[c] = 0;
                continue;
            }
            const double *u = e.column[c];
            double sum = 0;
            for (int a = first; a < c; a++)
                sum += u[a] * coupling[a];
            coupling[c] -= sum;
        }
    }
    return rank;
}

// Sparse block b factored, and each border row's coupling with it solved
// in position order (a dropped pivot's entry 0); returns the accepted
// pivots.
int factor_sparse_coupled(cox_engine &e, int b, double eps)
{
    const sparse_factor &f = e.sparse[b];
    const int s = e.block_sizes[b];
    const int first = e.block_start[b];
    double *diagonal = &e.column[first][first];
    double *work = e.sparse_work;
    const int rank = factor_sparse_block(e.sparse[b], e.penalty_blocks + e.penalty_offset[b],
                                         diagonal, diagonal, eps, work);
    double *gather = work + s;
    for (int k = 0; k < e.B; k++) {
        double *coupling = e.information[e.S + k] + first;
        for (int a = 0; a < s; a++)
            gather[a] = coupling[f.order[a]];
        sparse_forward(f, gather);
        for (int a = 0; a < s; a++)
            coupling[a] = diagonal[a] != 0 ? gather[a] : 0;
    }
    return rank;
}

} // namespace

int factor_information(cox_engine &e)
{
    const int S = e.S, B = e.B;
    double **border = e.information + S;
    const double eps = pivot_threshold(e);
    double pending_pivot[kPanelWidth];
    unsigned char pending_dropped[kPanelWidth];
    int pending = 0, first_pending = 0;
    int rank = 0;
    for (int b = 0; b < e.Q; b++) {
        const int s = e.block_sizes[b];
        const int first = e.block_start[b];
        if (s <= 0)
            continue;
        rank += e.kinds[b] == sparse_block ? factor_sparse_coupled(e, b, eps)
                                           : factor_dense_coupled(e, b, eps);
        if (B == 0)
            continue;
        for (int c = first; c < first + s; c++) {
            pending_pivot[pending] = e.column[c][c];
            pending_dropped[pending] = std::fabs(e.column[c][c]) < eps;
            if (++pending == kPanelWidth) {
                subtract_pivot_updates(border, S, B, first_pending, pending, pending_pivot,
                                       pending_dropped);
                first_pending += pending;
                pending = 0;
            }
        }
    }
    if (pending > 0)
        subtract_pivot_updates(border, S, B, first_pending, pending, pending_pivot,
                               pending_dropped);
    if (B > 0)
        rank += factor_upper(border, S, B, eps);
    e.factored = true;
    return rank;
}

void solve_information(const cox_engine &e, double *y)
{
    const int S = e.S, B = e.B;
    double *const *border = e.information + S;
    for (int b = 0; b < e.Q; b++) {
        const int first = e.block_start[b];
        if (e.kinds[b] != sparse_block) {
            forward_block(e.column, first, first + e.block_sizes[b], y);
            continue;
        }
        const sparse_factor &f = e.sparse[b];
        double *gather = e.sparse_work + f.size;
        for (int a = 0; a < f.size; a++)
            gather[a] = y[first + f.order[a]];
        sparse_forward(f, gather);
        for (int a = 0; a < f.size; a++)
            y[first + a] = gather[a];
    }
    for (int k = 0; k < B; k++) {
        const double *row = border[k];
        double sum = 0;
        for (int j = 0; j < S + k; j++)
            sum += row[j] * y[j];
        y[S + k] -= sum;
    }
    for (int c = 0; c < S; c++) {
        const double d = e.column[c][c];
        y[c] = d != 0 ? y[c] / d : 0;
    }
    for (int k = 0; k < B; k++) {
        const double d = border[k][S + k];
        y[S + k] = d != 0 ? y[S + k] / d : 0;
    }
    for (int k = B - 1; k >= 0; k--) {
        const double v = y[S + k];
        const double *row = border[k];
        for (int j = S; j < S + k; j++)
            y[j] -= row[j] * v;
    }
    for (int k = 0; k < B; k++) {
        const double v = y[S + k];
        const double *row = border[k];
        for (int c = 0; c < S; c++)
            y[c] -= row[c] * v;
    }
    for (int b = 0; b < e.Q; b++) {
        const int first = e.block_start[b];
        if (e.kinds[b] != sparse_block) {
            backward_block(e.column, first, first + e.block_sizes[b], y);
            continue;
        }
        const sparse_factor &f = e.sparse[b];
        double *gather = e.sparse_work + f.size;
        sparse_backward(f, y + first);
        for (int a = 0; a < f.size; a++)
            gather[f.order[a]] = y[first + a];
        for (int c = 0; c < f.size; c++)
            y[first + c] = gather[c];
    }
}

int conditional_block_sizes(const cox_engine &e, int *sizes)
{
    int count = 0;
    for (int b = 0; b < e.Q; b++) {
        if (e.kinds[b] == level_block) {
            if (sizes)
                sizes[count] = e.block_sizes[b];
            count++;
            continue;
        }
        for (int c = 0; c < e.block_sizes[b]; c++) {
            if (sizes)
                sizes[count] = 1;
            count++;
        }
    }
    return count;
}

long packed_block_size(const cox_engine &e)
{
    long size = 0;
    for (int b = 0; b < e.Q; b++)
        size += static_cast<long>(e.block_sizes[b]) * (e.block_sizes[b] + 1) / 2;
    return size;
}

long penalty_size(const cox_engine &e)
{
    return e.penalty_offset[e.Q];
}

long random_inverse_size(const cox_engine &e, bool selected)
{
    long size = 0;
    for (int b = 0; b < e.Q; b++)
        size += selected && e.kinds[b] == sparse_block
                    ? e.sparse[b].penalty_count
                    : static_cast<long>(e.block_sizes[b]) * (e.block_sizes[b] + 1) / 2;
    return size;
}

namespace {

// Block b's lower triangle, column by column from the diagonal (the packed
// layout of a bdsmatrix), read as element(r, c), r >= c.
template <typename Element>
long pack_block(const cox_engine &e, int b, long p, double *packed, Element element)
{
    const int first = e.block_start[b];
    const int end = first + e.block_sizes[b];
    for (int c = first; c < end; c++)
        for (int r = c; r < end; r++)
            packed[p++] = element(r, c);
    return p;
}

// The generalized inverse of the leading m x m part of the factored border
// square, into rows (m pointers, element (k, k2) at rows[k][k2], both
// triangles).
void leading_border_inverse(const cox_engine &e, int m, double **rows)
{
    for (int k = 0; k < m; k++)
        for (int k2 = 0; k2 <= k; k2++)
            rows[k][k2] = e.information[e.S + k][e.S + k2];
    if (m > 0) {
        border_square_inverse_factor(rows, 0, m);
        border_square_generalized_inverse(rows, 0, m);
    }
}

// The generalized inverse of sparse block b's own information, into square
// (s x s, column-major, position order): column j is L'^- D^- L^- e_j.
void sparse_block_inverse(const cox_engine &e, int b, double *square)
{
    const sparse_factor &f = e.sparse[b];
    const int s = f.size;
    const double *pivot = &e.column[e.block_start[b]][e.block_start[b]];
    for (int j = 0; j < s; j++) {
        double *x = square + static_cast<long>(j) * s;
        for (int a = 0; a < s; a++)
            x[a] = a == j ? 1 : 0;
        sparse_forward(f, x);
        for (int a = 0; a < s; a++)
            x[a] = pivot[a] != 0 ? x[a] / pivot[a] : 0;
        sparse_backward(f, x);
    }
}

} // namespace

bool factor_is_packed(const cox_engine &e)
{
    for (int b = 0; b < e.Q; b++)
        if (e.kinds[b] == sparse_block)
            return false;
    return true;
}

bool selected_inverse_applies(const cox_engine &e, bool conditional, bool want_inverse)
{
    return e.G == e.S && (conditional || !want_inverse);
}

int engine_results(cox_engine &e, double *factor_blocks, double *factor_border,
                   double *inverse_blocks, double *inverse_border, bool conditional,
                   double *random_inverse_blocks, double *random_inverse_border,
                   double *newton_step, bool selected)
{
    const bool want_inverse = inverse_blocks != nullptr;
    const bool want_random = random_inverse_blocks != nullptr;
    const int S = e.S, B = e.B, M = e.M, G = e.G;
    const int R = G - S;  // border rows of random coefficients
    double **border = e.information + S;

    int positive = 0;
    for (int c = 0; c < S; c++)
        if (e.column[c][c] > 0)
            positive++;
    for (int k = 0; k < B; k++)
        if (border[k][S + k] > 0)
            positive++;

    for (int j = 0; j < M; j++)
        newton_step[j] = e.score[j];
    solve_information(e, newton_step);

    // The factor as it stands (a sparse block's pivots alone, in position
    // order: its factor has no packed form; factor_is_packed says).
    long p = 0;
    for (int b = 0; factor_blocks && b < e.Q; b++) {
        if (e.kinds[b] == sparse_block) {
            p = pack_block(e, b, p, factor_blocks,
                           [&](int r, int c) { return r == c ? e.column[c][c] : 0.0; });
            continue;
        }
        p = pack_block(e, b, p, factor_blocks, [&](int r, int c) { return e.column[r][c]; });
    }
    for (int k = 0; factor_border && k < B; k++)
        for (int j = 0; j < M; j++)
            factor_border[static_cast<long>(k) * M + j] = j <= S + k ? border[k][j] : 0;
    if (!want_inverse && !want_random) {
        e.factored = false;
        return positive;
    }

    // R = L_Bb X_b in place of the coupling, block by block: each row's
    // transpose solves L_b' r = l.
    for (int b = 0; b < e.Q; b++) {
        const int first = e.block_start[b];
        const int end = first + e.block_sizes[b];
        for (int k = 0; k < B; k++) {
            if (e.kinds[b] == sparse_block)
                sparse_backward(e.sparse[b], border[k] + first);
            else
                backward_block(e.column, first, end, border[k]);
        }
    }
    // The random part's leading border inverse, before the whole border's
    // inverse overwrites the factor.
    double **random_rows = transient_array<double *>(R > 0 ? R : 1);
    double *random_storage = transient_array<double>(static_cast<long>(R) * R + 1);
    for (int k = 0; k < R; k++)
        random_rows[k] = random_storage + static_cast<long>(k) * R;
    if (want_random)
        leading_border_inverse(e, R, random_rows);
    if (B > 0) {
        border_square_inverse_factor(border, S, B);
        border_square_generalized_inverse(border, S, B);
    }

    // Products T = G R (B x S) and T_r = G_r R_r (R x S).
    double *full = transient_array<double>(static_cast<long>(B) * S + 1);
    double *part = transient_array<double>(static_cast<long>(R) * S + 1);
    for (int k = 0; k < B; k++) {
        double *t = full + static_cast<long>(k) * S;
        for (int k2 = 0; k2 < B; k2++) {
            const double g = border[k][S + k2];
            if (g == 0)
                continue;
            const double *r = border[k2];
            for (int c = 0; c < S; c++)
                t[c] += g * r[c];
        }
    }
    for (int k = 0; want_random && k < R; k++) {
        double *t = part + static_cast<long>(k) * S;
        for (int k2 = 0; k2 < R; k2++) {
            const double g = random_rows[k][k2];
            if (g == 0)
                continue;
            const double *r = border[k2];
            for (int c = 0; c < S; c++)
                t[c] += g * r[c];
        }
    }

    // Each block's own generalized inverse, then the packed results; a
    // sparse block's in position order, from solves with its factor.
    int largest = 0;
    for (int b = 0; b < e.Q; b++)
        if (e.block_sizes[b] > largest)
            largest = e.block_sizes[b];
    double **local = transient_array<double *>(largest > 0 ? largest : 1);
    double *square = nullptr;
    double *block_diagonal = transient_array<double>(largest > 0 ? largest : 1);
    // a sparse block's inverse on its factor's pattern (the selected
    // inverse), in the layout of its values
    double *pattern_inverse = nullptr;
    selected = selected && want_random && selected_inverse_applies(e, conditional, want_inverse);
    // The stored column of block coefficient c (its position in a sparse
    // block) and the block's inverse entry of stored columns (a, c), a >= c.
    auto stored = [&](int b, int c) {
        const int first = e.block_start[b];
        return e.kinds[b] == sparse_block ? first + e.sparse[b].position[c - first] : c;
    };
    // The conditional inverse packs a set's diagonal alone, in its own
    // layout (conditional_block_sizes()); the random part's inverse packs
    // whole blocks.  Each output keeps its own position.
    long p_inverse = 0, p_random = 0;
    for (int b = 0; b < e.Q; b++) {
        const int s = e.block_sizes[b];
        const int first = e.block_start[b];
        const bool sparse = e.kinds[b] == sparse_block;
        // the conditional variances of a set read its diagonal alone
        const bool conditional_set = conditional && e.kinds[b] != level_block;
        const bool diagonal_only = conditional_set && !want_random;
        const bool sparse_selected = sparse && selected;
        if (sparse && (diagonal_only || sparse_selected)) {
            if (sparse_selected && !pattern_inverse) {
                long most = 0;
                for (int b2 = 0; b2 < e.Q; b2++)
                    if (e.kinds[b2] == sparse_block)
                        most = std::max(
                            most, static_cast<long>(
                                      e.sparse[b2].column_start[e.sparse[b2].size]));
                pattern_inverse = transient_array<double>(most + 1);
            }
            sparse_inverse_diagonal(e.sparse[b], &e.column[first][first], block_diagonal,
                                    sparse_selected ? pattern_inverse : nullptr);
        } else if (sparse) {
            if (!square)
                square = transient_array<double>(static_cast<long>(largest) * largest);
            sparse_block_inverse(e, b, square);
        } else if (s > 0) {
            for (int j = 0; j < s; j++)
                local[j] = e.column[first + j] + first;
            // Stage 1 alone leaves L^-1 above the diagonal and D^-1 on it,
            // enough for the diagonal of H_b^-.
            invert_upper(local, s, diagonal_only ? 1 : 0);
            if (diagonal_only)
                for (int i = 0; i < s; i++) {
                    double sum = local[i][i];
                    for (int k = i + 1; k < s; k++)
                        sum += local[k][i] * local[k][i] * local[k][k];
                    block_diagonal[i] = sum;
                }
        }
        const bool own_diagonal_only = diagonal_only || sparse_selected;
        auto own = [&](int a, int c) {
            // H_b^- at column[c][a], a >= c, or the sparse block's square
            if (own_diagonal_only)
                return block_diagonal[a - first];
            if (sparse)
                return square[(a - first) + static_cast<long>(c - first) * s];
            return a >= c ? e.column[c][a] : e.column[a][c];
        };
        auto inverse_entry = [&](int r, int c) {
            const int a = stored(b, r), d = stored(b, c);
            double sum = own(a, d);
            for (int k = 0; k < B; k++)
                sum += border[k][a] * full[static_cast<long>(k) * S + d];
            return sum;
        };
        if (want_inverse && conditional_set) {
            // a set's diagonal, as blocks of one (conditional_block_sizes)
            for (int c = first; c < first + s; c++)
                inverse_blocks[p_inverse++] = inverse_entry(c, c);
        } else if (want_inverse) {
            p_inverse = pack_block(e, b, p_inverse, inverse_blocks, inverse_entry);
        }
        if (sparse_selected) {
            // H_bb is the blocks alone: the block's own inverse on the
            // penalty's pattern (within the factor's), compact
            const sparse_factor &f = e.sparse[b];
            double *values = random_inverse_blocks + p_random;
            for_each_pattern_entry(f.penalty_packed, f.penalty_count, s,
                                   [&](long t, int r, int c) {
                                       values[t] = r == c ? block_diagonal[f.position[c]]
                                                          : pattern_inverse[f.penalty_slot[t]];
                                   });
            p_random += f.penalty_count;
        } else if (want_random) {
            p_random = pack_block(e, b, p_random, random_inverse_blocks, [&](int r, int c) {
                const int a = stored(b, r), d = stored(b, c);
                double sum = own(a, d);
                for (int k = 0; k < R; k++)
                    sum += border[k][a] * part[static_cast<long>(k) * S + d];
                return sum;
            });
        }
    }
    for (int k = 0; want_inverse && k < B; k++) {
        double *row = inverse_border + static_cast<long>(k) * M;
        for (int j = S; j < M; j++)
            row[j] = border[k][j];
    }
    for (int k = 0; want_random && k < R; k++) {
        double *row = random_inverse_border + static_cast<long>(k) * G;
        for (int j = S; j < G; j++)
            row[j] = random_rows[k][j - S];
    }
    for (int b = 0; b < e.Q; b++)
        for (int c = e.block_start[b]; c < e.block_start[b] + e.block_sizes[b]; c++) {
            const int d = stored(b, c);
            for (int k = 0; want_inverse && k < B; k++)
                inverse_border[static_cast<long>(k) * M + c] = -full[static_cast<long>(k) * S + d];
            for (int k = 0; want_random && k < R; k++)
                random_inverse_border[static_cast<long>(k) * G + c] =
                    -part[static_cast<long>(k) * S + d];
        }
    e.factored = false;
    return positive;
}

} // namespace engine
