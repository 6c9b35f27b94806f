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
 * pivot at a time, so every element sees the literal sequence.
 */
template <class S>
QEMB_INLINE void tile_subtract(int depth, const double *packed, const double *const *u,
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
            for (int v = 0; v < S::MV; v++)
                acc[v][jj] = acc[v][jj] - a[v] * b;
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
                    tile_subtract<S>(depth, lp, u, c);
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
                tile_subtract<S>(depth, lp, u, c);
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
        // update has used them.
        for (int j = k1; j < n; j++) {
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

} // namespace blocked

#endif
