/*
 * The blocked dense routines compiled once per instruction set, and the
 * dispatch between them.  All variants give identical results.
 */
#include "blocked.h"

#include "../frame/instruction_set.h"
#include "blocked_body.h"

namespace {

// Register tiles: accumulators MV vectors of W lanes by NR columns, chosen
// so that accumulators, operands and products fit the register file.
using portable_shape = blocked::shape<2, 2, 4>;
using avx2_shape = blocked::shape<4, 2, 4>;
using avx512_shape = blocked::shape<8, 2, 8>;

// The portable variant has no target attribute, so it uses only what the build's own flags allow.
// Its tile is 2 vectors of 2 lanes by 4 columns: 4 rows by 4 columns held in 8 accumulators.
int factor_portable(double *const *col, int offset, int n, double eps)
{
    return blocked::factor<portable_shape>(col, offset, n, eps);
}

// As factor_information calls it, col holds the border rows, offset is S, count is B, and source
// is the first coordinate of the panel. pivot and dropped hold one entry per coordinate, width in
// all; the last panel may be narrower than kPanelWidth.
void subtract_portable(double *const *col, int offset, int count, int source, int width,
                       const double *pivot, const unsigned char *dropped)
{
    blocked::subtract_updates<portable_shape>(col, offset, count, source, width, pivot,
                                              dropped);
}

void invert_portable(double *const *col, int n, int flag)
{
    blocked::invert_factor<portable_shape>(col, n);
    // Stage 2 builds on the inverse factor and the 1/D_i left by stage 1, so the order is fixed.
    // Any flag but 1 asks for it, the same test as in chinv5_literal.
    if (flag != 1)
        blocked::generalized_inverse<portable_shape>(col, n);
}

void solve_portable(double *const *border, int covered, int m, int c0, int c1)
{
    // The blocked:: qualifier matters: the bare name is also that of the dispatcher below, which
    // would call straight back into this function.
    blocked::border_solve_columns(border, covered, m, c0, c1);
}

void product_portable(double *const *border, int covered, int m, int c0, int c1)
{
    blocked::border_product_columns(border, covered, m, c0, c1);
}

void square_inverse_portable(double *const *border, int covered, int m)
{
    blocked::border_square_inverse_factor(border, covered, m);
}

void square_generalized_portable(double *const *border, int covered, int m)
{
    blocked::border_square_generalized_inverse(border, covered, m);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Defined only where the target attribute and the x86 variants exist. The dispatchers test it, so
// other builds drop the switch and call the portable code directly.
#define QEMB_VECTOR_VARIANTS 1

// The attribute covers this function alone; code from blocked_body.h gets AVX2 through it only
// where it is inlined here. The target names avx2 without fma: a fused multiply-add rounds once
// where the literal loops round twice, which would break the bit-for-bit match.
[[gnu::target("avx2")]] int factor_avx2(double *const *col, int offset, int n, double eps)
{
    return blocked::factor<avx2_shape>(col, offset, n, eps);
}

[[gnu::target("avx2")]] void subtract_avx2(double *const *col, int offset, int count,
                                           int source, int width, const double *pivot,
                                           const unsigned char *dropped)
{
    blocked::subtract_updates<avx2_shape>(col, offset, count, source, width, pivot, dropped);
}

// AVX-512F brings its own fused multiply-add, so identical results depend on the compiler not
// contracting products and subtractions here. With 32 vector registers the tile can be 16 rows by
// 8 columns, using 16 of them as accumulators.
[[gnu::target("avx512f")]] int factor_avx512(double *const *col, int offset, int n,
                                             double eps)
{
    return blocked::factor<avx512_shape>(col, offset, n, eps);
}

[[gnu::target("avx512f")]] void subtract_avx512(double *const *col, int offset, int count,
                                                int source, int width, const double *pivot,
                                                const unsigned char *dropped)
{
    blocked::subtract_updates<avx512_shape>(col, offset, count, source, width, pivot,
                                            dropped);
}
[[gnu::target("avx2")]] void invert_avx2(double *const *col, int n, int flag)
{
    blocked::invert_factor<avx2_shape>(col, n);
    if (flag != 1)
        blocked::generalized_inverse<avx2_shape>(col, n);
}

[[gnu::target("avx512f")]] void invert_avx512(double *const *col, int n, int flag)
{
    blocked::invert_factor<avx512_shape>(col, n);
    if (flag != 1)
        blocked::generalized_inverse<avx512_shape>(col, n);
}

// No shape is passed, so this body matches the portable and AVX-512 ones; the variants differ only
// in the instructions the compiler may use.
[[gnu::target("avx2")]] void solve_avx2(double *const *border, int covered, int m, int c0,
                                        int c1)
{
    blocked::border_solve_columns(border, covered, m, c0, c1);
}

[[gnu::target("avx2")]] void product_avx2(double *const *border, int covered, int m, int c0,
                                          int c1)
{
    blocked::border_product_columns(border, covered, m, c0, c1);
}

[[gnu::target("avx512f")]] void solve_avx512(double *const *border, int covered, int m,
                                             int c0, int c1)
{
    blocked::border_solve_columns(border, covered, m, c0, c1);
}

[[gnu::target("avx512f")]] void product_avx512(double *const *border, int covered, int m,
                                               int c0, int c1)
{
    blocked::border_product_columns(border, covered, m, c0, c1);
}

[[gnu::target("avx2")]] void square_inverse_avx2(double *const *border, int covered, int m)
{
    blocked::border_square_inverse_factor(border, covered, m);
}

[[gnu::target("avx2")]] void square_generalized_avx2(double *const *border, int covered,
                                                     int m)
{
    blocked::border_square_generalized_inverse(border, covered, m);
}

[[gnu::target("avx512f")]] void square_inverse_avx512(double *const *border, int covered,
                                                      int m)
{
    blocked::border_square_inverse_factor(border, covered, m);
}

[[gnu::target("avx512f")]] void square_generalized_avx512(double *const *border,
                                                          int covered, int m)
{
    blocked::border_square_generalized_inverse(border, covered, m);
}
#endif

} // namespace

// The diagonal of column j is col[j][offset + j]: for a block starting at coordinate 5 the engine
// passes column + 5 and offset 5, so its second pivot is col[1][6]. eps is an absolute threshold
// that callers have already scaled: tolerance 1e-9 with largest diagonal 4 gives 4e-9. Returns the
// number of pivots kept.
int factor_upper(double *const *col, int offset, int n, double eps)
{
#ifdef QEMB_VECTOR_VARIANTS
    // There is no default case, so an enumerator added later would fall out of the switch to the
    // portable call.
    switch (active_instruction_set()) {
    // A vector variant may run only on a processor that has its instructions; elsewhere it would
    // stop with an illegal instruction.
    case instruction_set::avx512:
        return factor_avx512(col, offset, n, eps);
    case instruction_set::avx2:
        return factor_avx2(col, offset, n, eps);
    case instruction_set::portable:
        break;
    }
#endif
    return factor_portable(col, offset, n, eps);
}

// The couplings arrive solved with the block's L but not yet divided by the pivots, which is why
// the pivots are passed along. factor_information does no division itself, while solve_information
// reads the same rows as multipliers of L. Every panel must be subtracted before the border square
// is factored.
void subtract_pivot_updates(double *const *col, int offset, int count, int source,
                            int width, const double *pivot, const unsigned char *dropped)
{
#ifdef QEMB_VECTOR_VARIANTS
    switch (active_instruction_set()) {
    case instruction_set::avx512:
        subtract_avx512(col, offset, count, source, width, pivot, dropped);
        return;
    case instruction_set::avx2:
        subtract_avx2(col, offset, count, source, width, pivot, dropped);
        return;
    case instruction_set::portable:
        break;
    }
#endif
    subtract_portable(col, offset, count, source, width, pivot, dropped);
}

// Worked case: A = [4 2; 2 3] has D = (4, 2) and multiplier 0.5. Stage 1 leaves -0.5 above the
// diagonal and 0.25, 0.5 on it. Stage 2 sets the off-diagonal to -0.5 * 0.5 = -0.25 and the first
// diagonal to 0.25 + 0.5 * 0.25 = 0.375, which is 3/8 as expected.
void invert_upper(double *const *col, int n, int flag)
{
#ifdef QEMB_VECTOR_VARIANTS
    switch (active_instruction_set()) {
    case instruction_set::avx512:
        invert_avx512(col, n, flag);
        return;
    case instruction_set::avx2:
        invert_avx2(col, n, flag);
        return;
    case instruction_set::portable:
        break;
    }
#endif
    invert_portable(col, n, flag);
}

void border_solve_columns(double *const *border, int covered, int m, int c0, int c1)
{
#ifdef QEMB_VECTOR_VARIANTS
    switch (active_instruction_set()) {
    case instruction_set::avx512:
        solve_avx512(border, covered, m, c0, c1);
        return;
    case instruction_set::avx2:
        solve_avx2(border, covered, m, c0, c1);
        return;
    case instruction_set::portable:
        break;
    }
#endif
    solve_portable(border, covered, m, c0, c1);
}

void border_product_columns(double *const *border, int covered, int m, int c0, int c1)
{
#ifdef QEMB_VECTOR_VARIANTS
    switch (active_instruction_set()) {
    case instruction_set::avx512:
        product_avx512(border, covered, m, c0, c1);
        return;
    case instruction_set::avx2:
        product_avx2(border, covered, m, c0, c1);
        return;
    case instruction_set::portable:
        break;
    }
#endif
    product_portable(border, covered, m, c0, c1);
}

// Works in place on the factored border square, where the pivot of row k is border[k][covered +
// k]. The engine passes covered = S for its full rows and 0 for the compact copy of the leading
// part, which it must take before this call overwrites the factor.
void border_square_inverse_factor(double *const *border, int covered, int m)
{
#ifdef QEMB_VECTOR_VARIANTS
    switch (active_instruction_set()) {
    case instruction_set::avx512:
        square_inverse_avx512(border, covered, m);
        return;
    case instruction_set::avx2:
        square_inverse_avx2(border, covered, m);
        return;
    case instruction_set::portable:
        break;
    }
#endif
    square_inverse_portable(border, covered, m);
}

// Runs after border_square_inverse_factor on the same rows. The engine then reads the result at
// every (k, k2) of the square, so both triangles must be filled, not just the lower one.
void border_square_generalized_inverse(double *const *border, int covered, int m)
{
#ifdef QEMB_VECTOR_VARIANTS
    switch (active_instruction_set()) {
    case instruction_set::avx512:
        square_generalized_avx512(border, covered, m);
        return;
    case instruction_set::avx2:
        square_generalized_avx2(border, covered, m);
        return;
    case instruction_set::portable:
        break;
    }
#endif
    square_generalized_portable(border, covered, m);
}
