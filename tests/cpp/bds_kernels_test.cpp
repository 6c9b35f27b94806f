// bdsmatrix layout and the kernels cholesky4, chsolve4 and chinv4.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/bds_matrices.h"
#include "testhost/test_host.h"

using testing_support::Bds;
using testing_support::Kind;
using testing_support::Square;
using testing_support::from_rows;
using testing_support::kSentinel;
using testing_support::same_bits;
using testing_support::fill_right_of_diagonal;
using testing_support::right_of_diagonal;
using testing_support::transpose;
using testing_support::factor;
using testing_support::lower_values;
using testing_support::invert;
using testing_support::solve;

namespace {

// Checks the block-diagonal kernels against hand-worked examples and then against the dense
// routines cholesky5, chsolve5 and chinv5. A matrix is written out or drawn at random, packed into
// a Bds and factored in place; that factor is what solve and invert expect, so factor has to run
// before either of them. The parameterised suites share one pattern: a case struct carries the
// input and the expected numbers, and one test body runs them. Where the border right of the
// diagonal matters, it is first filled with a sentinel, so that a stray read or write shows up in
// the results.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares within gtest's few-ulp tolerance, except that an expected NaN demands a NaN.
// EXPECT_DOUBLE_EQ alone would fail there, since a NaN compares unequal even to itself.
void expect_near_values(const std::vector<double> &actual, const std::vector<double> &expected,
                        const char *what)
{
    // A size mismatch returns from this helper before the loop can index past the end of expected.
    // The calling test still carries on with its next line.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t k = 0; k < actual.size(); k++) {
        if (std::isnan(expected[k]))
            EXPECT_TRUE(std::isnan(actual[k])) << what << " position " << k;
        else
            EXPECT_DOUBLE_EQ(actual[k], expected[k]) << what << " position " << k;
    }
}

// ---------------------------------------------------------------- layout

TEST(BdsLayout, PackedPositionsOfTheExample)
{
    // Block sizes (2, 3) with n = 7, and an empty block between them that
    // must change nothing.
    for (auto sizes : {std::vector<int>{2, 3}, std::vector<int>{2, 0, 3}}) {
        // Both size lists cover rows 0 to 4, so the remaining two of the seven rows form the
        // border. The blocks take 3 + 6 = 9 packed values.
        Bds x(sizes, 7);
        ASSERT_EQ(x.blocks.size(), 9u);
        ASSERT_EQ(x.m(), 2);
        // Each packed value is its own position plus one, so a wrong element below reveals which
        // position was read.
        for (size_t p = 0; p < x.blocks.size(); p++)
            x.blocks[p] = 1 + static_cast<double>(p);
        // The hundreds digit names the border row and the rest the column, including positions
        // right of the diagonal that dense() has to ignore.
        for (int k = 0; k < 2; k++)
            for (int j = 0; j < 7; j++)
                x.at(k, j) = 100 * (k + 1) + j;
        Square a = x.dense(-1);
        // Each block packs its lower triangle column by column, diagonal first. The block of 2
        // uses positions 0 to 2 and the block of 3 starts at 3, with columns of 3, 2 and 1 values,
        // hence diagonals at 3, 6 and 8.
        const int diagonal_position[] = {0, 2, 3, 6, 8};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(a.at(i, i), 1 + diagonal_position[i]) << "diagonal " << i;
        EXPECT_EQ(a.at(1, 0), 2);
        EXPECT_EQ(a.at(0, 1), 2);
        // Row 4, column 2 is the last entry of the second block's first column: position 3 + 2 =
        // 5, value 6.
        EXPECT_EQ(a.at(4, 2), 6);
        EXPECT_EQ(a.at(4, 3), 8);
        EXPECT_EQ(a.at(2, 1), -1) << "between blocks: the off-block value";
        EXPECT_EQ(a.at(5, 5), 105) << "border row 0 is row 5, diagonal at position 5";
        EXPECT_EQ(a.at(6, 6), 206);
        EXPECT_EQ(a.at(6, 5), 205);
        EXPECT_EQ(a.at(5, 6), 205) << "mirrored from the lower triangle";
        EXPECT_EQ(a.at(3, 6), 203);

        // The round trip restores the blocks exactly but not the whole border: x holds 106 at (0,
        // 6), while back gets 205 from the mirrored entry of the lower triangle.
        Bds back = Bds::from_dense(sizes, a);
        EXPECT_EQ(back.blocks, x.blocks);
        EXPECT_EQ(back.at(0, 6), 205) << "packing mirrors the lower triangle";
        EXPECT_EQ(back.at(1, 3), 203);
    }
}

TEST(BdsLayout, AllBorderAndNoBorder)
{
    // Without blocks every row is a border row, so m equals n.
    Bds all_border({}, 3);
    EXPECT_EQ(all_border.m(), 3);
    EXPECT_TRUE(all_border.blocks.empty());
    Bds no_border({1, 2}, 3);
    EXPECT_EQ(no_border.m(), 0);
    EXPECT_TRUE(no_border.border.empty());
    // A block of size s packs s(s+1)/2 values, here 1 + 3.
    EXPECT_EQ(no_border.blocks.size(), 4u) << "a block of size 1 holds one value";
}

// ------------------------------------------------------------- cholesky4

struct FactorCase {
    const char *name;
    std::vector<int> sizes;
    int n;
    std::vector<double> row_major;
    // Relative tolerance: the pivot threshold eps is this times the largest diagonal element, or
    // the tolerance itself when no diagonal element is positive.
    double tolerance;
    // Number of pivots kept. Negative and NaN pivots count as kept, so this is not a test of
    // definiteness.
    int rank;
    // The packed factor: pivots D in the diagonal positions and the multipliers of the unit lower
    // triangle L below them.
    std::vector<double> blocks;
    std::vector<double> border_lower; // border row k at 0 .. S + k, rows in order
};

class Cholesky4Cases : public ::testing::TestWithParam<FactorCase> {};

// Factors one example and checks the return value, the stored factor and that the border right of
// the diagonal keeps its bits.
TEST_P(Cholesky4Cases, RankFactorAndUntouchedUpperBorder)
{
    const FactorCase &c = GetParam();
    Bds x = from_rows(c.sizes, c.n, c.row_major);
    fill_right_of_diagonal(x, kSentinel);
    // Taken before factoring and compared bit for bit afterwards, so even a rewrite with a
    // numerically equal value of different bits would fail.
    auto upper = right_of_diagonal(x);
    EXPECT_EQ(factor(x, c.tolerance), c.rank);
    expect_near_values(x.blocks, c.blocks, "blocks");
    auto lower = lower_values(x);
    // lower_values puts the block values first, so the border part starts right after
    // blocks.size() entries.
    expect_near_values(std::vector<double>(lower.begin() + x.blocks.size(), lower.end()),
                       c.border_lower, "border");
    EXPECT_TRUE(same_bits(right_of_diagonal(x), upper));
}

// The first case by hand: pivot 4, multipliers 2/4 = 0.5 and 1/4 = 0.25; second pivot 5 - 0.5 *
// 0.5 * 4 = 4; then (2 - 0.25 * 4 * 0.5) / 4 = 0.375; last pivot 6 - 0.25 - 0.5625 = 5.1875. A
// pivot is dropped when its magnitude is strictly below eps. So no_border_drop loses 0.5 - 0.25 =
// 0.25 against eps 0.4, no_border_keep retains it against 0.2, a pivot equal to eps stays, and -4
// stays as well.
INSTANTIATE_TEST_SUITE_P(
    Examples, Cholesky4Cases,
    ::testing::Values(
        FactorCase{"block_and_border", {2}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, 1e-9, 3,
                   {4, 0.5, 4}, {0.25, 0.375, 5.1875}},
        FactorCase{"scale_drops_small_pivots", {1, 1}, 3, {1000, 0, 0, 0, 0.5, 0, 0, 0, 1}, 0.1, 1,
                   {1000, 0}, {0, 0, 0}},
        // dmax = 0.5 < 1 still scales: eps = 0.05 keeps 0.07.
        FactorCase{"scale_below_one", {1}, 2, {0.5, 0, 0, 0.07}, 0.1, 2, {0.5}, {0, 0.07}},
        FactorCase{"no_border_drop", {2}, 2, {4, 1, 1, 0.5}, 0.1, 1, {4, 0.25, 0}, {}},
        FactorCase{"no_border_keep", {2}, 2, {4, 1, 1, 0.5}, 0.05, 2, {4, 0.25, 0.25}, {}},
        FactorCase{"pivot_equal_to_eps_kept", {1}, 2, {0.25, 0, 0, 1}, 0.25, 2, {0.25}, {0, 1}},
        FactorCase{"ones_block_drops_second", {2}, 3, {1, 1, 0, 1, 1, 0, 0, 0, 2}, 1e-9, 2,
                   {1, 1, 0}, {0, 0, 2}},
        // eps is the tolerance itself; rows are never exchanged, so both
        // pivots go and the coupling is cleared.
        FactorCase{"zero_diagonal", {1}, 2, {0, 1, 1, 0}, 1e-9, 0, {0}, {0, 0}},
        FactorCase{"indefinite", {2}, 3, {-4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, -2}, 1e-9, 3,
                   {-4, -0.25, 3.25}, {-0.125, 0.1, -1.97}},
        FactorCase{"zero_tolerance_keeps_zero_pivot", {2}, 2, {1, 1, 1, 1}, 0, 2, {1, 1, 0}, {}},
        // The NaN stays out of the scale (eps = 4e-9) and is kept.
        FactorCase{"nan_pivot_kept_out_of_scale", {1, 1, 1}, 3, {kNaN, 0, 0, 0, 4, 0, 0, 0, 1e-10},
                   1e-9, 2, {kNaN, 4, 0}, {}},
        FactorCase{"all_border", {}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, 1e-9, 3, {},
                   {4, 0.5, 4, 0.25, 0.375, 5.1875}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Cholesky4, NonFinitePivotStaysInItsBlock)
{
    // The dense elimination of the expansion would divide the zeros between
    // blocks by the NaN and spread it; here the other block is untouched by
    // it.  Only the border, which couples everything, receives the NaN.
    Bds x({1, 2}, 3, {kNaN, 4, 1, 5}, {});
    // The largest diagonal that is a number is 5, so eps is 5e-9. The NaN pivot is not below it
    // and adds to the rank.
    EXPECT_EQ(factor(x, 1e-9), 3);
    EXPECT_TRUE(std::isnan(x.blocks[0]));
    EXPECT_EQ(x.blocks[1], 4);
    EXPECT_EQ(x.blocks[2], 0.25);
    // 5 - 0.25 * 0.25 * 4 = 4.75, the same as if the second block had been factored alone.
    EXPECT_EQ(x.blocks[3], 4.75);
}

// With n = 0 the null pointers must not be followed, whether there are no blocks or a single empty
// one. The 42 shows that nothing is written through the block pointer either.
TEST(Cholesky4, OrderZeroTouchesNothing)
{
    double value = 42;
    int size = 0;
    EXPECT_EQ(cholesky4(nullptr, 0, 0, nullptr, &value, 1e-9), 0);
    EXPECT_EQ(cholesky4(nullptr, 0, 1, &size, &value, 1e-9), 0);
    EXPECT_EQ(value, 42);
}

// -------------------------------------------------------------- chsolve4

struct SolveCase {
    const char *name;
    std::vector<int> sizes;
    int n;
    std::vector<double> row_major;
    std::vector<double> y;
    // Expected solution of A x = y, where the entry of a dropped pivot is 0.
    std::vector<double> full;
    // Expected D^(-1/2) L^-1 y, where an entry whose pivot is not positive is 0.
    std::vector<double> half;
};

class Chsolve4Cases : public ::testing::TestWithParam<SolveCase> {};

// Runs several solves on one factor, which works only because chsolve4 leaves the factor
// unchanged; the copy in before proves that at the end.
TEST_P(Chsolve4Cases, FullAndHalf)
{
    const SolveCase &c = GetParam();
    Bds x = from_rows(c.sizes, c.n, c.row_major);
    fill_right_of_diagonal(x, kSentinel);
    factor(x, 1e-9);
    Bds before = x;
    // The half solve belongs to flag 1 alone. Other nonzero values behave like 0 and give the full
    // solve.
    for (int flag : {0, 2, -1})
        expect_near_values(solve(x, c.y, flag), c.full, "full solve");
    expect_near_values(solve(x, c.y, 1), c.half, "half solve");
    EXPECT_TRUE(same_bits(x.blocks, before.blocks)) << "the factor is read only";
    EXPECT_TRUE(same_bits(x.border, before.border));
}

// Determinant of the 3 x 3 example, the product of its pivots 4 * 4 * 5.1875, so the exact
// solutions and inverses are whole numbers over 83.
const double k83 = 83;

// The first case by hand: forward substitution turns (1, 2, 3) into (1, 1.5, 2.1875), and dividing
// by the square roots of the pivots gives the half solve. The full solve divides by the pivots
// instead, 2.1875 / 5.1875 = 35/83, and substitutes back: 0.375 - 0.375 * 35/83 = 18/83. In
// dropped_pivot the middle entry, 5 - 3 = 2, is replaced by 0 because its pivot was dropped.
INSTANTIATE_TEST_SUITE_P(
    Examples, Chsolve4Cases,
    ::testing::Values(
        SolveCase{"block_and_border", {2}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, {1, 2, 3},
                  {3 / k83, 18 / k83, 35 / k83}, {0.5, 0.75, 2.1875 / std::sqrt(5.1875)}},
        SolveCase{"dropped_pivot", {2}, 3, {1, 1, 0, 1, 1, 0, 0, 0, 2}, {3, 5, 4}, {3, 0, 2},
                  {3, 0, 4 / std::sqrt(2.0)}},
        // The half solve zeroes a negative pivot's entry; the full solve
        // divides by it and gives A^-1 y = (4/7, -1/7).
        SolveCase{"negative_border_pivot", {1}, 2, {2, 1, 1, -3}, {1, 1}, {4.0 / 7, -1.0 / 7},
                  {1 / std::sqrt(2.0), 0}},
        SolveCase{"negative_block_pivot", {2}, 2, {2, 1, 1, -3}, {1, 1}, {4.0 / 7, -1.0 / 7},
                  {1 / std::sqrt(2.0), 0}},
        SolveCase{"all_border", {}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, {1, 2, 3},
                  {3 / k83, 18 / k83, 35 / k83}, {0.5, 0.75, 2.1875 / std::sqrt(5.1875)}},
        SolveCase{"blocks_only", {2, 1}, 3, {4, 2, 0, 2, 5, 0, 0, 0, 4}, {1, 2, 3},
                  {0.0625, 0.375, 0.75}, {0.5, 0.75, 1.5}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Chsolve4, NaNPivotHalfSolveGivesZero)
{
    // Unlike the dense half solve, which passes a NaN pivot to the square
    // root, the bdsmatrix half solve treats it as not positive.
    Bds x({1}, 1, {kNaN}, {});
    // The only diagonal element is NaN, so no scale can be taken from it, and the pivot is still
    // counted.
    EXPECT_EQ(factor(x, 1e-9), 1);
    EXPECT_EQ(solve(x, {1}, 1), std::vector<double>{0});
    EXPECT_TRUE(std::isnan(solve(x, {1}, 0)[0])) << "the full solve divides by it";
}

// ---------------------------------------------------------------- chinv4

struct InverseCase {
    const char *name;
    std::vector<int> sizes;
    int n;
    std::vector<double> row_major;
    // 0 stops at the inverted factor, with L^-1 below the diagonal and 1/D on it. The nonzero
    // values tried here, 1, 2 and -1, go on to the generalized inverse.
    int flag;
    std::vector<double> blocks;
    std::vector<double> border; // all n positions of each border row
};

class Chinv4Cases : public ::testing::TestWithParam<InverseCase> {};

// Compares the complete border, right of the diagonal included, unlike the factor test. No
// sentinel is planted here: a full inverse fills both triangles, and the factor-only cases have at
// most one border row, with nothing right of its diagonal.
TEST_P(Chinv4Cases, Result)
{
    const InverseCase &c = GetParam();
    Bds x = from_rows(c.sizes, c.n, c.row_major);
    factor(x, 1e-9);
    invert(x, c.flag);
    expect_near_values(x.blocks, c.blocks, "blocks");
    expect_near_values(x.border, c.border, "border");
}

// The first case by hand: L^-1 has -0.5, then -0.25 + 0.5 * 0.375 = -0.0625, then -0.375, and the
// last pivot inverts to 1 / 5.1875 = 16/83. A dropped pivot stays 0 instead of being inverted, and
// its row and column of the generalized inverse are zero.
INSTANTIATE_TEST_SUITE_P(
    Examples, Chinv4Cases,
    ::testing::Values(
        InverseCase{"factor_only", {2}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, 0, {0.25, -0.5, 0.25},
                    {-0.0625, -0.375, 16 / k83}},
        InverseCase{"inverse", {2}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, 1,
                    {26 / k83, -10 / k83, 23 / k83}, {-1 / k83, -6 / k83, 16 / k83}},
        InverseCase{"inverse_flag_2", {2}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, 2,
                    {26 / k83, -10 / k83, 23 / k83}, {-1 / k83, -6 / k83, 16 / k83}},
        InverseCase{"inverse_flag_minus_1", {2}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, -1,
                    {26 / k83, -10 / k83, 23 / k83}, {-1 / k83, -6 / k83, 16 / k83}},
        InverseCase{"all_border_both_triangles", {}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}, 1, {},
                    {26 / k83, -10 / k83, -1 / k83, -10 / k83, 23 / k83, -6 / k83, -1 / k83,
                     -6 / k83, 16 / k83}},
        InverseCase{"dropped_pivot_factor_only", {2}, 3, {1, 1, 0, 1, 1, 0, 0, 0, 2}, 0,
                    {1, -1, 0}, {0, 0, 0.5}},
        InverseCase{"dropped_pivot_inverse", {2}, 3, {1, 1, 0, 1, 1, 0, 0, 0, 2}, 1, {1, 0, 0},
                    {0, 0, 0.5}},
        InverseCase{"dropped_pivot_then_block_factor_only", {2, 1}, 3, {1, 1, 0, 1, 1, 0, 0, 0, 4},
                    0, {1, -1, 0, 0.25}, {}},
        InverseCase{"dropped_pivot_then_block_inverse", {2, 1}, 3, {1, 1, 0, 1, 1, 0, 0, 0, 4}, 1,
                    {1, -0.0, 0, 0.25}, {}},
        InverseCase{"negative_border_pivot", {1}, 2, {2, 1, 1, -1}, 1, {1.0 / 3},
                    {1.0 / 3, -2.0 / 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// The table above expects -0.0 as well, but a floating-point comparison takes it as equal to 0, so
// the sign needs signbit.
TEST(Chinv4, DroppedPivotLeavesANegativeZero)
{
    Bds x = from_rows({2, 1}, 3, {1, 1, 0, 1, 1, 0, 0, 0, 4});
    factor(x, 1e-9);
    invert(x, 1);
    EXPECT_TRUE(std::signbit(x.blocks[1])) << "x (= -1) times the dropped 0: -0";
    EXPECT_FALSE(std::signbit(x.blocks[2]));
}

TEST(Chinv4, FactorOnlyLeavesUpperBorder)
{
    // Two rows are in the block and two in the border, so the single position right of the
    // diagonal is border row 0, column 3.
    Bds x = from_rows({2}, 4, {4, 2, 1, 0.5, 2, 5, 2, 1, 1, 2, 6, 1, 0.5, 1, 1, 3});
    fill_right_of_diagonal(x, kSentinel);
    factor(x, 1e-9);
    invert(x, 0);
    ASSERT_EQ(right_of_diagonal(x).size(), 1u);
    EXPECT_TRUE(same_bits(right_of_diagonal(x)[0], kSentinel));
    // This runs on the values the first call left, so the numbers are no inverse of the original
    // matrix. Only the symmetry is checked: (0, 3) and (1, 2) are the two images of one
    // off-diagonal pair.
    invert(x, 1);
    EXPECT_EQ(x.at(0, 3), x.at(1, 2)) << "stage 2 writes the mirror";
}

// The blocks cover all three rows, so there is no border and a null pointer is a valid argument.
// The calls run in the order factor, solve, invert, on the same packed values.
TEST(BdsKernels, NoBorderPointerIsNeverRead)
{
    Bds x = from_rows({2, 1}, 3, {4, 2, 0, 2, 5, 0, 0, 0, 4});
    int sizes[] = {2, 1};
    EXPECT_EQ(cholesky4(nullptr, 3, 2, sizes, x.blocks.data(), 1e-9), 3);
    double y[] = {1, 2, 3};
    chsolve4(nullptr, 3, 2, sizes, x.blocks.data(), y, 0);
    chsolve4(nullptr, 3, 2, sizes, x.blocks.data(), y, 1);
    chinv4(nullptr, 3, 2, sizes, x.blocks.data(), 1);
    // The block of size 1 holds 4, whose inverse is 0.25. It sits at position 3, after the three
    // values of the first block.
    EXPECT_DOUBLE_EQ(x.blocks[3], 0.25);
}

// ------------------------------------------------------ dense cross-check

// The bdsmatrix kernels against the dense ones on the dense expansion.  The
// dense factor holds L(r, i) at A(i, r); its transpose packed in the layout
// gives cholesky4's factor element for element, because both eliminations
// perform the same operations in the same order on every stored element.
// The dense elimination also runs over the zeros between blocks, where it
// subtracts only (+-0) terms.
TEST(BdsDenseCrossCheck, FactorSolveAndInverse)
{
    const Kind kinds[] = {Kind::positive_definite, Kind::semidefinite, Kind::indefinite};
    int semidefinite_drops = 0, cases = 0;
    for (int trial = 0; trial < 400; trial++) {
        // Each trial has its own generator, so a failing one can be repeated from the seed in the
        // trace alone.
        unsigned seed = 9000 + trial;
        std::mt19937_64 rng(seed);
        Kind kind = kinds[trial % 3];
        auto sizes = testing_support::random_sizes(rng, 8);
        int border_count = static_cast<int>(rng() % 6);
        auto generated = testing_support::random_bds(rng, sizes, border_count, kind);
        Bds x = generated.matrix;
        int n = x.n;
        if (n == 0)
            continue;
        // Counted after the skip of empty matrices, so the minimum checked at the end refers to
        // matrices really compared.
        cases++;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + testing_support::kind_name(kind) +
                     ", " + testing_support::describe(x));
        // The expansion is taken before the sentinel goes in and before factor overwrites x, so
        // both routines start from the same matrix.
        Square dense = x.dense();
        fill_right_of_diagonal(x, kSentinel);
        auto sentinel = right_of_diagonal(x);

        // These columns give cholesky5 access to dense itself: from here on dense holds the dense
        // factor, not the matrix.
        auto columns = dense.columns();
        int dense_rank = cholesky5(columns.data(), n, 1e-9);
        int rank = factor(x, 1e-9);
        ASSERT_EQ(rank, dense_rank);
        if (kind == Kind::semidefinite) {
            EXPECT_EQ(rank, generated.rank);
            semidefinite_drops += n - rank;
        }
        Bds expected = Bds::from_dense(x.sizes, transpose(dense));
        auto mine = lower_values(x), theirs = lower_values(expected);
        // Exact equality, not closeness, but with == so that 0 and -0 agree; their signs may
        // differ because of the zero terms in the dense elimination.
        for (size_t k = 0; k < mine.size(); k++)
            ASSERT_TRUE(mine[k] == theirs[k]) << "stored element " << k << ": " << mine[k]
                                              << " vs " << theirs[k];
        auto owner = testing_support::block_of_rows(x.sizes, n);
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) {
                // A negative owner marks a border row. Two rows of different blocks have no
                // storage in the layout, so a nonzero multiplier between them would be lost.
                if (owner[i] >= 0 && owner[j] >= 0 && owner[i] != owner[j]) {
                    ASSERT_EQ(dense.at(i, j), 0) << "no fill-in between blocks";
                }
            }
        EXPECT_TRUE(same_bits(right_of_diagonal(x), sentinel));

        auto y = testing_support::normals(rng, n);
        for (int flag : {0, 1}) {
            auto bds_solution = solve(x, y, flag);
            auto dense_solution = y;
            chsolve5(columns.data(), n, dense_solution.data(), flag);
            for (int i = 0; i < n; i++)
                ASSERT_TRUE(bds_solution[i] == dense_solution[i])
                    << "flag " << flag << " entry " << i;
        }

        // Inverse of the factor: dense stage 1 leaves (L^-1)' above the
        // diagonal and 1/D on it.
        Bds stage_one = x;
        // Inversion works in place, so a copy is taken and x stays a factor for the second
        // inversion below.
        invert(stage_one, 0);
        EXPECT_TRUE(same_bits(right_of_diagonal(stage_one), sentinel));
        Square dense_stage_one = dense;
        auto c1 = dense_stage_one.columns();
        // The flags run opposite ways: chinv5 stops at the inverted factor for 1 and chinv4 for 0.
        // The full inverse below needs 0 here and 1 there.
        chinv5(c1.data(), n, 1);
        Bds expected_stage_one = Bds::from_dense(x.sizes, transpose(dense_stage_one));
        auto want = lower_values(expected_stage_one);
        auto got = lower_values(stage_one);
        // The bound is relative to the largest element, because the two routines need not round
        // alike here, and small elements may carry errors in proportion to the large ones.
        double scale = testing_support::max_abs(want);
        for (size_t k = 0; k < got.size(); k++)
            ASSERT_LE(std::fabs(got[k] - want[k]), 1e-10 * scale) << "inverse factor element " << k;

        // Generalized inverse: the dense one sits in the lower triangle.
        Bds inverse = x;
        invert(inverse, 1);
        Square dense_inverse = dense;
        auto c2 = dense_inverse.columns();
        chinv5(c2.data(), n, 0);
        // No transpose this time: from_dense reads the lower triangle, where the inverse sits, and
        // mirrors it into the border, so g can be compared in both triangles.
        Bds g = Bds::from_dense(x.sizes, dense_inverse);
        scale = testing_support::max_abs(g.blocks);
        scale = std::max(scale, testing_support::max_abs(g.border));
        for (size_t k = 0; k < g.blocks.size(); k++)
            ASSERT_LE(std::fabs(inverse.blocks[k] - g.blocks[k]), 1e-10 * scale) << "block " << k;
        for (size_t k = 0; k < g.border.size(); k++)
            ASSERT_LE(std::fabs(inverse.border[k] - g.border[k]), 1e-10 * scale)
                << "border position " << k << " (both triangles)";
    }
    EXPECT_GT(cases, 300);
    // Keeps the rank comparison from passing without a single dropped pivot being exercised.
    EXPECT_GT(semidefinite_drops, 50) << "the semi-definite cases must drop pivots";
}

TEST(BdsKernels, AllocateNothing)
{
    std::mt19937_64 rng(3);
    Bds x = testing_support::random_bds(rng, {3, 2, 5}, 4, Kind::positive_definite).matrix;
    std::vector<double> y(x.n, 1.0);
    // Starts after the inputs exist, so their storage is not counted. The results of the calls are
    // ignored, and the second inversion runs on already inverted values.
    testhost::AllocationWatch watch;
    factor(x, 1e-9);
    solve(x, y, 0);
    solve(x, y, 1);
    invert(x, 0);
    invert(x, 1);
    EXPECT_EQ(watch.persistent(), 0);
    EXPECT_EQ(watch.transient(), 0);
}

} // namespace
