/*
 * The fit's information matrix as stored: packed diagonal blocks and full
 * border rows (the bdsmatrix of the fit's block structure), read from c6 or
 * from the wrap-up's outputs, with a walk over the stored lower triangle and
 * the dense L D L' of a factored copy.
 */
#ifndef QEMB_TEST_COX_STORED_H
#define QEMB_TEST_COX_STORED_H

#include <cmath>
#include <utility>
#include <vector>

#include "cox_data.h"
#include "qemb.h"

namespace testing_support {

struct stored_matrix {
    std::vector<double> blocks;  // V, packed as the fit packs them
    std::vector<double> border;  // (M - S) rows of M
};

inline stored_matrix read_information(const cox_problem &p)
{
    const int M = p.M(), S = p.S();
    stored_matrix a;
    a.blocks.assign(c6.block_values, c6.block_values + p.V());
    for (int k = 0; k < M - S; k++)
        a.border.insert(a.border.end(), c6.information[S + k], c6.information[S + k] + M);
    return a;
}

// Calls visit(i, j, element) for every stored element with i >= j (the
// block elements, then the lower triangle of each border row); element is
// a reference into a, writable when a is.
template <typename Matrix, typename Visit>
void for_each_stored(const cox_problem &p, Matrix &a, Visit visit)
{
    const int M = p.M(), S = p.S();
    int first = 0;
    size_t q = 0;
    for (int s : p.block_sizes) {
        for (int j = 0; j < s; j++)
            for (int i = j; i < s; i++)
                visit(first + i, first + j, a.blocks[q++]);
        first += s;
    }
    for (int k = 0; k < M - S; k++)
        for (int j = 0; j <= S + k; j++)
            visit(S + k, j, a.border[static_cast<size_t>(k) * M + j]);
}

// The stored elements of a dense symmetric matrix given as value(i, j).
template <typename Value>
stored_matrix stored_from(const cox_problem &p, Value value)
{
    stored_matrix a;
    a.blocks.assign(p.V(), 0);
    a.border.assign(static_cast<size_t>(p.M() - p.S()) * p.M(), 0);
    for_each_stored(p, a, [&](int i, int j, double &element) { element = value(i, j); });
    return a;
}

// Dense symmetric M x M (row-major) with the stored elements, 0 elsewhere.
inline std::vector<double> dense_from_stored(const cox_problem &p, const stored_matrix &a)
{
    const int M = p.M();
    std::vector<double> d(static_cast<size_t>(M) * M, 0);
    for_each_stored(p, a, [&](int i, int j, double v) {
        d[static_cast<size_t>(i) * M + j] = v;
        d[static_cast<size_t>(j) * M + i] = v;
    });
    return d;
}

// L D L' (row-major) of a factored matrix: D on the stored diagonal, L
// (unit diagonal) below it.
inline std::vector<double> product_of_factor(const cox_problem &p, const stored_matrix &factor)
{
    const int M = p.M();
    std::vector<double> L(static_cast<size_t>(M) * M, 0), D(M, 0);
    for_each_stored(p, factor, [&](int i, int j, double v) {
        if (i == j)
            D[i] = v;
        else
            L[static_cast<size_t>(i) * M + j] = v;
    });
    for (int i = 0; i < M; i++)
        L[static_cast<size_t>(i) * M + i] = 1;
    std::vector<double> A(static_cast<size_t>(M) * M, 0);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < M; j++) {
            double s = 0;
            for (int r = 0; r < M; r++)
                s += L[static_cast<size_t>(i) * M + r] * D[r] * L[static_cast<size_t>(j) * M + r];
            A[static_cast<size_t>(i) * M + j] = s;
        }
    return A;
}

// Inverse of a dense nonsingular M x M matrix (row-major), by Gauss-Jordan
// elimination with partial pivoting.
inline std::vector<double> dense_inverse(std::vector<double> a, int M)
{
    std::vector<double> inv(static_cast<size_t>(M) * M, 0);
    auto at = [M](std::vector<double> &m, int i, int j) -> double & {
        return m[static_cast<size_t>(i) * M + j];
    };
    for (int i = 0; i < M; i++)
        at(inv, i, i) = 1;
    for (int col = 0; col < M; col++) {
        int pivot = col;
        for (int r = col + 1; r < M; r++)
            if (std::fabs(at(a, r, col)) > std::fabs(at(a, pivot, col)))
                pivot = r;
        for (int j = 0; j < M; j++) {
            std::swap(at(a, col, j), at(a, pivot, j));
            std::swap(at(inv, col, j), at(inv, pivot, j));
        }
        double d = at(a, col, col);
        for (int j = 0; j < M; j++) {
            at(a, col, j) /= d;
            at(inv, col, j) /= d;
        }
        for (int r = 0; r < M; r++) {
            if (r == col)
                continue;
            double f = at(a, r, col);
            for (int j = 0; j < M; j++) {
                at(a, r, j) -= f * at(a, col, j);
                at(inv, r, j) -= f * at(inv, col, j);
            }
        }
    }
    return inv;
}

} // namespace testing_support

#endif
