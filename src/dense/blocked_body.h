/*
 * Bodies of the blocked dense routines, written once for every vector
 * width.  Included only by blocked_variants.cpp, which compiles them for
 * each instruction set; everything here is inlined into those variants so
 * that it is compiled with their instructions.
 */
#ifndef QEMB_DENSE_BLOCKED_BODY_H
#define QEMB_DENSE_BLOCKED_BODY_H

#include <cmath>

#include "blocked.h"

#define QEMB_INLINE inline __attribute__((always_inline))

namespace blocked {

// GCC's vector extension types; unaligned, and allowed to alias doubles.
template <int W>
struct lanes;
template <>
struct lanes<2> {
    typedef double type __attribute__((vector_size(16), aligned(8), may_alias));
};
template <>
struct lanes<4> {
    typedef double type __attribute__((vector_size(32), aligned(8), may_alias));
};
template <>
struct lanes<8> {
    typedef double type __attribute__((vector_size(64), aligned(8), may_alias));
};

// A micro-tile is MR = W * MV rows by NR columns; MC rows share one packing.
template <int W_, int MV_, int NR_>
struct shape {
    static constexpr int W = W_;
    static constexpr int MV = MV_;
    static constexpr int MR = W_ * MV_;
    static constexpr int NR = NR_;
    static constexpr int MC = 64;
};

constexpr int kWork = kPanelWidth * (kPanelWidth + 1) / 2;
static_assert(kWork >= 64 * kPanelWidth, "the packed rows fit the panel buffer");

// Offset of row r in a packed strict upper triangle of order k: row r holds
// the entries of columns r+1 .. k-1.
QEMB_INLINE long triangle_row(int r, int k) { return static_cast<long>(r) * (2 * k - r - 1) / 2; }

/*
 * The register-blocked micro-kernel: for an MR x NR tile whose column jj
 * starts at c[jj], and for r = 0 .. depth-1 in order,
 *     c[jj][t] = c[jj][t] - packed[r * MR + t] * u[jj][r].
 * The accumulators start from the tile's values and take the products one
 * pivot at a time, so every element sees the literal sequence.  With Add
 * the products are added instead.
 */
template <class S, bool Add = false>
QEMB_INLINE void tile_update(int depth, const double *packed, const double *const *u,
                             double *const *c)
{
    typedef typename lanes<S::W>::type V;
    V acc[S::MV][S::NR];
#pragma GCC unroll 16
    for (int jj = 0; jj < S::NR; jj++)
#pragma GCC unroll 4
        for (int v = 0; v < S::MV; v++)
            acc[v][jj] = *reinterpret_cast<const V *>(c[jj] + v * S::W);
    for (int r = 0; r < depth; r++) {
        V a[S::MV];
#pragma GCC unroll 4
        for (int v = 0; v < S::MV; v++)
            a[v] = *reinterpret_cast<const V *>(packed + r * S::MR + v * S::W);
#pragma GCC unroll 16
        for (int jj = 0; jj < S::NR; jj++) {
            double b = u[jj][r];
#pragma GCC unroll 4
            for (int v = 0; v < S::MV; v++) {
                if (Add)
                    acc[v][jj] = acc[v][jj] + a[v] * b;
                else
                    acc[v][jj] = acc[v][jj] - a[v] * b;
            }
        }
    }
#pragma GCC unroll 16
    for (int jj = 0; jj < S::NR; jj++)
#pragma GCC unroll 4
        for (int v = 0; v < S::MV; v++)
            *reinterpret_cast<V *>(c[jj] + v * S::W) = acc[v][jj];
}

/*
 * Trailing update of the upper triangle rows/columns 0 .. count-1 at
 * `offset` by `depth` pivots whose undivided multipliers sit at
 * col[j][source + r]; see subtract_pivot_updates.  The multipliers are not
 * divided here.
 */
template <class S>
QEMB_INLINE void trailing_update(double *const *col, int offset, int first, int last,
                                 int source, int depth, const double *pivot,
                                 const unsigned char *dropped, double *packed)
{
    constexpr int MR = S::MR, NR = S::NR, MC = S::MC;
    static const double zeros[kPanelWidth] = {};
    alignas(64) double tile[NR * MR];
    for (int ib = first; ib < last; ib += MC) {
        int ie = ib + MC < last ? ib + MC : last;
        int chunks = (ie - ib + MR - 1) / MR;
        // Divided multipliers of rows ib .. ie-1, MR rows side by side.
        for (int ch = 0; ch < chunks; ch++) {
            double *out = packed + static_cast<long>(ch) * depth * MR;
            for (int t = 0; t < MR; t++) {
                int i = ib + ch * MR + t;
                if (i < ie) {
                    const double *src = col[i] + source;
                    for (int r = 0; r < depth; r++)
                        out[r * MR + t] = dropped[r] ? 0.0 : src[r] / pivot[r];
                } else {
                    for (int r = 0; r < depth; r++)
                        out[r * MR + t] = 0.0;
                }
            }
        }
        for (int jb = ib; jb < last; jb += NR) {
            const double *u[NR];
            for (int jj = 0; jj < NR; jj++)
                u[jj] = jb + jj < last ? col[jb + jj] + source : zeros;
            for (int ch = 0; ch < chunks; ch++) {
                int i0 = ib + ch * MR;
                if (i0 > jb + NR - 1)
                    break; // this tile and the later ones lie below the diagonal
                const double *lp = packed + static_cast<long>(ch) * depth * MR;
                double *c[NR];
                if (jb >= i0 + MR && jb + NR <= last) {
                    for (int jj = 0; jj < NR; jj++)
                        c[jj] = col[jb + jj] + offset + i0;
                    tile_update<S>(depth, lp, u, c);
                    continue;
                }
                // A tile on the diagonal or the edge: only elements with
                // i < j are written back; the diagonal follows its own rule.
                for (int jj = 0; jj < NR; jj++) {
                    int j = jb + jj;
                    for (int t = 0; t < MR; t++) {
                        int i = i0 + t;
                        tile[jj * MR + t] = (i < j && j < last) ? col[j][offset + i] : 0.0;
                    }
                    c[jj] = tile + jj * MR;
                }
                tile_update<S>(depth, lp, u, c);
                for (int jj = 0; jj < NR; jj++) {
                    int j = jb + jj;
                    if (j >= last)
                        break;
                    for (int t = 0; t < MR; t++) {
                        int i = i0 + t;
                        if (i < j)
                            col[j][offset + i] = tile[jj * MR + t];
                    }
                    if (j >= i0 && j < i0 + MR) {
                        int t = j - i0;
                        double d = col[j][offset + j];
                        for (int r = 0; r < depth; r++) {
                            double l = lp[r * MR + t];
                            d = d - (l * l) * pivot[r];
                        }
                        col[j][offset + j] = d;
                    }
                }
            }
        }
    }
}

// Divides the multipliers col[j][source + r] of the columns first .. last-1.
QEMB_INLINE void divide_multipliers(double *const *col, int first, int last, int source,
                                    int depth, const double *divisor)
{
    for (int j = first; j < last; j++) {
        double *x = col[j] + source;
        for (int r = 0; r < depth; r++)
            x[r] = x[r] / divisor[r];
    }
}

template <class S>
QEMB_INLINE void subtract_updates(double *const *col, int offset, int count, int source,
                                  int depth, const double *pivot,
                                  const unsigned char *dropped)
{
    alignas(64) double packed[kWork];
    double divisor[kPanelWidth];
    double value[kPanelWidth];
    for (int r = 0; r < depth; r++) {
        divisor[r] = dropped[r] ? 1.0 : pivot[r];
        value[r] = dropped[r] ? 0.0 : pivot[r];
    }
    trailing_update<S>(col, offset, 0, count, source, depth, value, dropped, packed);
    divide_multipliers(col, 0, count, source, depth, divisor);
}

template <class S>
QEMB_INLINE int factor(double *const *col, int offset, int n, double eps)
{
    alignas(64) double work[kWork];
    double pivot[kPanelWidth], divisor[kPanelWidth];
    unsigned char dropped[kPanelWidth];
    int rank = 0;
    for (int k0 = 0; k0 < n; k0 += kPanelWidth) {
        int depth = n - k0 < kPanelWidth ? n - k0 : kPanelWidth;
        int k1 = k0 + depth;
        double *lt = work; // divided multipliers of the panel's own triangle

        // The panel's diagonal block, column by column: when column jj is
        // reached, rows r < jj of it have all their earlier updates.
        for (int jj = 0; jj < depth; jj++) {
            double *x = col[k0 + jj] + offset + k0;
            for (int r = 0; r < jj; r++) {
                if (dropped[r]) {
                    x[r] = 0;
                    continue;
                }
                // ltr[i - r - 1] is the divided multiplier of row r, column i.
                double *ltr = lt + triangle_row(r, depth);
                double u = x[r];
                double l = u / pivot[r];
                x[r] = l;
                ltr[jj - r - 1] = l;
                for (int i = r + 1; i < jj; i++)
                    x[i] = x[i] - u * ltr[i - r - 1];
                x[jj] = x[jj] - (l * l) * pivot[r];
            }
            double p = x[jj];
            // A NaN pivot fails this test and is kept.
            if (std::fabs(p) < eps) {
                dropped[jj] = 1;
                x[jj] = 0;
                pivot[jj] = 0;
                divisor[jj] = 1;
            } else {
                dropped[jj] = 0;
                pivot[jj] = p;
                divisor[jj] = p;
                rank++;
            }
        }
        if (k1 == n)
            break;

        // The panel's rows right of its block: undivided until the trailing
        // update has used them.  Two columns at a time, for two
        // independent chains of dependent rows.
        int j = k1;
        for (; j + 2 <= n; j += 2) {
            double *x0 = col[j] + offset + k0, *x1 = col[j + 1] + offset + k0;
            for (int r = 0; r < depth; r++) {
                if (dropped[r]) {
                    x0[r] = 0;
                    x1[r] = 0;
                    continue;
                }
                const double *ltr = lt + triangle_row(r, depth);
                double u0 = x0[r], u1 = x1[r];
                for (int i = r + 1; i < depth; i++) {
                    x0[i] = x0[i] - u0 * ltr[i - r - 1];
                    x1[i] = x1[i] - u1 * ltr[i - r - 1];
                }
            }
        }
        for (; j < n; j++) {
            double *x = col[j] + offset + k0;
            for (int r = 0; r < depth; r++) {
                if (dropped[r]) {
                    x[r] = 0;
                    continue;
                }
                const double *ltr = lt + triangle_row(r, depth);
                double u = x[r];
                for (int i = r + 1; i < depth; i++)
                    x[i] = x[i] - u * ltr[i - r - 1];
            }
        }
        trailing_update<S>(col, offset, k1, n, offset + k0, depth, pivot, dropped, work);
        divide_multipliers(col, k1, n, offset + k0, depth, divisor);
    }
    return rank;
}


// ------------------------------------------------------------ inverse

/*
 * Stage 1, rows 0 .. rows-1 of the columns c0 .. c1-1: each element loses
 * A(p0 + r, j) * X(k, p0 + r) for the pivots r = 0 .. depth-1 in order,
 * X(k, i) being the finished column i.  This is the literal
 * A(k, j) = (-A(i, j)) * A(k, i) + A(k, j) written as a subtraction, which
 * rounds the same.  Pivots that were zero count with X = 0 and a row of
 * zeros, which leaves every element as it was.
 */
template <class S>
QEMB_INLINE void rectangle_subtract(double *const *col, int rows, int c0, int c1, int p0,
                                    int depth, const unsigned char *nonzero, double *packed)
{
    constexpr int MR = S::MR, NR = S::NR, MC = S::MC;
    static const double zeros[kPanelWidth] = {};
    alignas(64) double tile[NR * MR];
    for (int ib = 0; ib < rows; ib += MC) {
        int ie = ib + MC < rows ? ib + MC : rows;
        int chunks = (ie - ib + MR - 1) / MR;
        for (int ch = 0; ch < chunks; ch++) {
            double *out = packed + static_cast<long>(ch) * depth * MR;
            for (int t = 0; t < MR; t++) {
                int k = ib + ch * MR + t;
                for (int r = 0; r < depth; r++)
                    out[r * MR + t] = (k < ie && nonzero[r]) ? col[p0 + r][k] : 0.0;
            }
        }
        for (int jb = c0; jb < c1; jb += NR) {
            const double *u[NR];
            for (int jj = 0; jj < NR; jj++)
                u[jj] = jb + jj < c1 ? col[jb + jj] + p0 : zeros;
            for (int ch = 0; ch < chunks; ch++) {
                int k0 = ib + ch * MR;
                const double *xp = packed + static_cast<long>(ch) * depth * MR;
                double *c[NR];
                if (k0 + MR <= ie && jb + NR <= c1) {
                    for (int jj = 0; jj < NR; jj++)
                        c[jj] = col[jb + jj] + k0;
                    tile_update<S>(depth, xp, u, c);
                    continue;
                }
                for (int jj = 0; jj < NR; jj++) {
                    for (int t = 0; t < MR; t++)
                        tile[jj * MR + t] =
                            (jb + jj < c1 && k0 + t < ie) ? col[jb + jj][k0 + t] : 0.0;
                    c[jj] = tile + jj * MR;
                }
                tile_update<S>(depth, xp, u, c);
                for (int jj = 0; jj < NR && jb + jj < c1; jj++)
                    for (int t = 0; t < MR && k0 + t < ie; t++)
                        col[jb + jj][k0 + t] = tile[jj * MR + t];
            }
        }
    }
}

/*
 * Stage 1, rows p0 .. p0+depth-1 of the columns c0 .. c1-1: row k is
 * negated (a zero pivot's row is already 0), then takes the products of the
 * later pivots of the group, reading their rows before they change.  The
 * finished triangle X(p0 + k, p0 + i) is packed first; four columns run
 * side by side.
 */
QEMB_INLINE void triangle_negate_subtract(double *const *col, int c0, int c1, int p0,
                                          int depth, const unsigned char *nonzero,
                                          double *xt)
{
    for (int k = 0; k < depth; k++)
        for (int i = k + 1; i < depth; i++)
            xt[triangle_row(k, depth) + i - k - 1] = col[p0 + i][p0 + k];
    int j = c0;
    for (; j + 4 <= c1; j += 4) {
        double *x0 = col[j] + p0, *x1 = col[j + 1] + p0, *x2 = col[j + 2] + p0,
               *x3 = col[j + 3] + p0;
        for (int k = 0; k < depth; k++) {
            long base = triangle_row(k, depth) - (k + 1); // xt[base + i]: X(k, i)
            double a0 = x0[k], a1 = x1[k], a2 = x2[k], a3 = x3[k];
            if (nonzero[k]) {
                a0 = -a0;
                a1 = -a1;
                a2 = -a2;
                a3 = -a3;
            }
            for (int i = k + 1; i < depth; i++) {
                if (!nonzero[i])
                    continue;
                double v = xt[base + i];
                a0 = a0 - x0[i] * v;
                a1 = a1 - x1[i] * v;
                a2 = a2 - x2[i] * v;
                a3 = a3 - x3[i] * v;
            }
            x0[k] = a0;
            x1[k] = a1;
            x2[k] = a2;
            x3[k] = a3;
        }
    }
    for (; j < c1; j++) {
        double *x = col[j] + p0;
        for (int k = 0; k < depth; k++) {
            long base = triangle_row(k, depth) - (k + 1);
            double a = nonzero[k] ? -x[k] : x[k];
            for (int i = k + 1; i < depth; i++)
                if (nonzero[i])
                    a = a - x[i] * xt[base + i];
            x[k] = a;
        }
    }
}

/*
 * Stage 1 of the inverse: the strict upper triangle becomes (L^-1)' and the
 * diagonal 1/D (0 stays 0).  Panels of kPanelWidth pivots; within a panel,
 * groups of 16 columns are finished one column at a time by the literal
 * update, and each group's pivots then go to the panel's later columns.
 */
template <class S>
QEMB_INLINE void invert_factor(double *const *col, int n)
{
    constexpr int kGroup = 16;
    alignas(64) double work[kWork];
    unsigned char nonzero[kPanelWidth];
    for (int i0 = 0; i0 < n; i0 += kPanelWidth) {
        int depth = n - i0 < kPanelWidth ? n - i0 : kPanelWidth;
        int i1 = i0 + depth;
        for (int r = 0; r < depth; r++) {
            int i = i0 + r;
            double d = col[i][i];
            nonzero[r] = d != 0;
            if (nonzero[r]) {
                col[i][i] = 1 / d;
            } else {
                for (int j = i + 1; j < n; j++)
                    col[j][i] = 0;
            }
        }
        for (int a = i0; a < i1; a += kGroup) {
            int b = a + kGroup < i1 ? a + kGroup : i1;
            for (int j = a; j < b; j++)
                for (int i = a; i < j; i++) {
                    if (!nonzero[i - i0])
                        continue;
                    double c = -col[j][i];
                    col[j][i] = c;
                    const double *xi = col[i];
                    double *xj = col[j];
                    for (int k = 0; k < i; k++)
                        xj[k] = c * xi[k] + xj[k];
                }
            if (b < i1) {
                rectangle_subtract<S>(col, a, b, i1, a, b - a, nonzero + (a - i0), work);
                triangle_negate_subtract(col, b, i1, a, b - a, nonzero + (a - i0), work);
            }
        }
        if (i1 < n) {
            rectangle_subtract<S>(col, i0, i1, n, i0, depth, nonzero, work);
            triangle_negate_subtract(col, i1, n, i0, depth, nonzero, work);
        }
    }
}

/*
 * Stage 2 of the inverse: the lower triangle and diagonal become G.  For
 * column i, element m >= i starts as X(m, i) * W_m (W_i itself for m = i)
 * and adds X(m, j) * t_j for j = m+1 .. n-1 in order, t_j = X(j, i) * W_j,
 * W being stage 1's diagonal.  Columns are independent; a block of them is
 * done at once, in chunks of j, and rows and columns at zero pivots are
 * cleared at the end of their block.
 */
template <class S>
QEMB_INLINE void generalized_inverse(double *const *col, int n)
{
    constexpr int MR = S::MR, NR = S::NR, MC = S::MC;
    constexpr int kColumns = kPanelWidth, kDepth = kPanelWidth;
    static_assert(kDepth % MR == 0 && MC % MR == 0, "row chunks align with chunks of j");
    alignas(64) double packed[MC * kDepth];
    alignas(64) double tp[NR * kDepth];
    alignas(64) double tile[NR * MR];
    double w[kColumns];
    for (int i0 = 0; i0 < n; i0 += kColumns) {
        int i1 = i0 + kColumns < n ? i0 + kColumns : n;
        for (int i = i0; i < i1; i++)
            w[i - i0] = col[i][i];
        auto pivot_inverse = [&](int j) { return j < i1 ? w[j - i0] : col[j][j]; };
        for (int m = i0 + 1; m < n; m++) {
            double wm = pivot_inverse(m);
            int last = m < i1 ? m : i1;
            for (int i = i0; i < last; i++)
                col[i][m] = col[m][i] * wm;
        }
        for (int j0 = i0; j0 < n; j0 += kDepth) {
            int j1 = j0 + kDepth < n ? j0 + kDepth : n;
            int depth = j1 - j0;
            for (int mb = i0; mb < j1; mb += MC) {
                int me = mb + MC < j1 ? mb + MC : j1;
                int chunks = (me - mb + MR - 1) / MR;
                for (int ch = 0; ch < chunks; ch++) {
                    double *out = packed + static_cast<long>(ch) * depth * MR;
                    for (int t = 0; t < MR; t++) {
                        int m = mb + ch * MR + t;
                        for (int r = 0; r < depth; r++)
                            out[r * MR + t] = (m < me && m < j0 + r) ? col[j0 + r][m] : 0.0;
                    }
                }
                for (int cb = i0; cb < i1 && cb < me; cb += NR) {
                    for (int jj = 0; jj < NR; jj++) {
                        int i = cb + jj;
                        for (int r = 0; r < depth; r++) {
                            int j = j0 + r;
                            tp[jj * kDepth + r] =
                                (i < i1 && i < j) ? col[j][i] * pivot_inverse(j) : 0.0;
                        }
                    }
                    for (int ch = 0; ch < chunks; ch++) {
                        int r0 = mb + ch * MR;
                        if (r0 + MR - 1 < cb)
                            continue; // above the diagonal
                        const double *ap = packed + static_cast<long>(ch) * depth * MR;
                        int start = 0;
                        if (r0 >= j0) {
                            // The chunk's own rows: the j between them first.
                            int top = r0 + MR < j1 ? r0 + MR : j1;
                            for (int jj = 0; jj < NR; jj++) {
                                int i = cb + jj;
                                if (i >= i1)
                                    break;
                                for (int m = r0 > i ? r0 : i; m < top && m < me; m++) {
                                    double acc = col[i][m];
                                    for (int j = m + 1; j < top; j++)
                                        acc = col[j][m] * tp[jj * kDepth + (j - j0)] + acc;
                                    col[i][m] = acc;
                                }
                            }
                            start = top - j0;
                        }
                        if (start >= depth)
                            continue;
                        const double *u[NR];
                        double *c[NR];
                        for (int jj = 0; jj < NR; jj++)
                            u[jj] = tp + jj * kDepth + start;
                        if (r0 >= cb + NR - 1 && cb + NR <= i1 && r0 + MR <= me) {
                            for (int jj = 0; jj < NR; jj++)
                                c[jj] = col[cb + jj] + r0;
                            tile_update<S, true>(depth - start, ap + start * MR, u, c);
                            continue;
                        }
                        for (int jj = 0; jj < NR; jj++) {
                            int i = cb + jj;
                            for (int t = 0; t < MR; t++) {
                                int m = r0 + t;
                                tile[jj * MR + t] = (i < i1 && m >= i && m < me) ? col[i][m] : 0.0;
                            }
                            c[jj] = tile + jj * MR;
                        }
                        tile_update<S, true>(depth - start, ap + start * MR, u, c);
                        for (int jj = 0; jj < NR; jj++) {
                            int i = cb + jj;
                            if (i >= i1)
                                break;
                            for (int t = 0; t < MR; t++) {
                                int m = r0 + t;
                                if (m >= i && m < me)
                                    col[i][m] = tile[jj * MR + t];
                            }
                        }
                    }
                }
            }
        }
        // Zero pivots: their columns from the diagonal down, and their rows
        // left of the diagonal.
        for (int i = i0; i < i1; i++)
            if (w[i - i0] == 0)
                for (int m = i; m < n; m++)
                    col[i][m] = 0;
        for (int m = i0; m < n; m++)
            if (pivot_inverse(m) == 0) {
                int last = m < i1 ? m : i1;
                for (int i = i0; i < last; i++)
                    col[i][m] = 0;
            }
    }
}

// ------------------------------------------------ bdsmatrix border columns

/*
 * Rows 0 .. m-1 of the block columns c0 .. c1-1 of a bdsmatrix border
 * (border[k][c] is element (S + k, c)), with L or X the border square's
 * lower triangle border[k][S + j], j < k.  Strips of columns are kept in
 * the first cache level; every element still takes its terms one at a
 * time, in increasing row order.
 */
constexpr int kStrip = 64;

// Forward substitution through the border's L: row k loses
// L(k, j) * row j for j = 0 .. k-1 in order, row j already final.
QEMB_INLINE void border_solve_columns(double *const *border, int covered, int m, int c0,
                                      int c1)
{
    for (int c = c0; c < c1; c += kStrip) {
        int w = c1 - c < kStrip ? c1 - c : kStrip;
        for (int k = 1; k < m; k++) {
            double *__restrict y = border[k] + c;
            const double *l = border[k] + covered;
            for (int j = 0; j < k; j++) {
                const double *__restrict x = border[j] + c;
                double v = l[j];
                for (int t = 0; t < w; t++)
                    y[t] = y[t] - v * x[t];
            }
        }
    }
}

// Product with the border's X': row k becomes row k plus the sum of
// row j * X(j, k) over j = k+1 .. m-1 in order, reading the rows below it
// before they change.  The last row stays as it is.
QEMB_INLINE void border_product_columns(double *const *border, int covered, int m, int c0,
                                        int c1)
{
    alignas(64) double sum[kStrip];
    for (int c = c0; c < c1; c += kStrip) {
        int w = c1 - c < kStrip ? c1 - c : kStrip;
        for (int k = 0; k < m - 1; k++) {
            double *y = border[k] + c;
            for (int t = 0; t < w; t++)
                sum[t] = y[t];
            for (int j = k + 1; j < m; j++) {
                const double *__restrict x = border[j] + c;
                double v = border[j][covered + k];
                for (int t = 0; t < w; t++)
                    sum[t] = sum[t] + x[t] * v;
            }
            for (int t = 0; t < w; t++)
                y[t] = sum[t];
        }
    }
}


/*
 * The border square's own stage 1 (chinv4): each border column k with a
 * nonzero pivot becomes column k of X = L^-1, element (k3, k) starting from
 * -L(k3, k) and losing L(k3, k2) * X(k2, k) for k2 = k+1 .. k3-1 in order;
 * a column with a zero pivot is left as it is.  Columns go 64 at a time,
 * each border row k3 taking its strip's products together.  The pivots are
 * inverted at the end, since the columns never read them.
 */
QEMB_INLINE void border_square_inverse_factor(double *const *border, int covered, int m)
{
    unsigned char nonzero[kStrip];
    for (int k0 = 0; k0 < m; k0 += kStrip) {
        int width = m - k0 < kStrip ? m - k0 : kStrip;
        for (int t = 0; t < width; t++)
            nonzero[t] = border[k0 + t][covered + k0 + t] != 0;
        for (int k3 = k0 + 1; k3 < m; k3++) {
            double *y = border[k3] + covered + k0;
            int lanes = k3 - k0 < width ? k3 - k0 : width;
            for (int t = 0; t < lanes; t++)
                if (nonzero[t])
                    y[t] = -y[t];
            for (int k2 = k0 + 1; k2 < k3; k2++) {
                int s = k2 - k0; // lanes t < s have k < k2
                double v;
                if (s < width) // L(k3, k2), negated in place if its column is done
                    v = nonzero[s] ? -y[s] : y[s];
                else
                    v = border[k3][covered + k2];
                const double *x = border[k2] + covered + k0;
                int active = s < lanes ? s : lanes;
                for (int t = 0; t < active; t++) {
                    double updated = y[t] - v * x[t];
                    y[t] = nonzero[t] ? updated : y[t];
                }
            }
        }
    }
    for (int k = 0; k < m; k++) {
        double d = border[k][covered + k];
        if (d != 0)
            border[k][covered + k] = 1 / d;
    }
}

/*
 * The border square's own stage 2 (chinv4): column k is scaled by D^- of
 * its rows, giving G(k, k) on the way, and G(k', k) = y(k') + the sum of
 * y(k'') * X(k'', k') over k'' = k'+1 .. m-1 in order.  The sums run in
 * border row k right of its diagonal, where the mirror image goes anyway:
 * lane k'' still holds y(k'') when its turn comes, because it only gains
 * terms later.  Then the column below the diagonal takes the same values.
 */
QEMB_INLINE void border_square_generalized_inverse(double *const *border, int covered, int m)
{
    for (int k = 0; k < m; k++) {
        int column = covered + k;
        double *row = border[k] + covered; // row[k'] is G(k', k) for k' > k
        double w = border[k][column];
        if (w == 0) {
            for (int k2 = k; k2 < m; k2++) {
                border[k2][column] = 0;
                row[k2] = 0;
            }
            continue;
        }
        if (k == m - 1)
            break;
        for (int k2 = k + 1; k2 < m; k2++) {
            double x = border[k2][column];
            double inverse_pivot = border[k2][covered + k2];
            row[k2] = x * inverse_pivot;
            w = w + (x * x) * inverse_pivot;
        }
        border[k][column] = w;
        for (int k3 = k + 2; k3 < m; k3++) {
            double v = row[k3];
            const double *x = border[k3] + covered;
            for (int k2 = k + 1; k2 < k3; k2++)
                row[k2] = row[k2] + v * x[k2];
        }
        for (int k2 = k + 1; k2 < m; k2++)
            border[k2][column] = row[k2];
    }
}

} // namespace blocked

#endif
