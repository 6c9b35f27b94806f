// Dense generalized Cholesky: kernels and R-callable routines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../../src/frame/host.h"
#include "support/matrices.h"
#include "testhost/test_host.h"

using testing_support::Square;

namespace {

// Planted in entries a kernel must leave alone, since a single use in arithmetic turns the result
// into NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs cholesky5 on a copy of `a`; the factor is left in `a`.
int factor(Square &a, double tolerance)
{
    // The view holds pointers into the storage of a, so the kernel's writes land in the caller's
    // matrix. Tests that need the input afterwards must copy it first. The return value is the
    // count of pivots kept.
    auto view = a.columns();
    return cholesky5(view.data(), a.n, tolerance);
}

// Solves from a matrix that factor has already processed. The kernel overwrites y in place, and
// taking y by value leaves the caller's right-hand side usable for another flag. Flag 1 gives the
// half solve, the other flags tried here the full one.
std::vector<double> solve(Square &factored, std::vector<double> y, int flag)
{
    auto view = factored.columns();
    chsolve5(view.data(), factored.n, y.data(), flag);
    return y;
}

// The generalized inverse G, read from the lower triangle that chinv5 fills.
Square generalized_inverse(Square factored)
{
    auto view = factored.columns();
    // Taking the factor by value matters here, because chinv5 overwrites its input and callers go
    // on to solve from the same factor. Flag 0 runs both stages, as G needs.
    chinv5(view.data(), factored.n, 0);
    Square g(factored.n);
    // G is built from the lower triangle alone and mirrored, so multiply can use it as a full
    // symmetric matrix.
    for (int i = 0; i < g.n; i++)
        for (int j = 0; j <= i; j++)
            g.at(i, j) = g.at(j, i) = factored.at(i, j);
    return g;
}

// ---------------------------------------------------------------- kernels

struct FactorCase {
    const char *name;
    int n;
    std::vector<double> row_major;
    // A relative bound: a pivot is dropped when its size is below the tolerance times the largest
    // diagonal entry. With diagonal (2, 1) and tolerance 0.5 the bound is 1, so a pivot of 1 stays
    // and one of 0.999 goes.
    double tolerance;
    int rank;
    std::vector<double> upper;  // expected diagonal and upper triangle, row-major
};

class Cholesky5Cases : public ::testing::TestWithParam<FactorCase> {};

TEST_P(Cholesky5Cases, RankAndFactor)
{
    const FactorCase &c = GetParam();
    Square a(c.n);
    for (int i = 0; i < c.n; i++)
        for (int j = 0; j < c.n; j++)
            a.at(i, j) = c.row_major[i * c.n + j];
    // Taken before factoring, to show afterwards that the kernel left the strict lower triangle as
    // it was.
    Square original = a;
    EXPECT_EQ(factor(a, c.tolerance), c.rank);
    // k walks the packed expectation while i and j cover the diagonal and upper triangle by rows.
    // For order 3 the six entries are (0,0), (0,1), (0,2), (1,1), (1,2), (2,2).
    for (int i = 0, k = 0; i < c.n; i++)
        for (int j = i; j < c.n; j++, k++)
            EXPECT_DOUBLE_EQ(a.at(i, j), c.upper[k]) << "A(" << i << "," << j << ")";
    for (int i = 1; i < c.n; i++)
        for (int j = 0; j < i; j++)
            EXPECT_TRUE(testing_support::same_bits(a.at(i, j), original.at(i, j)))
                << "the lower triangle is not the kernel's to write";
}

// In three_by_three the first pivot 4 gives multipliers 2/4 = 0.5 twice. The second pivot is 5 -
// 4*0.25 = 4, its multiplier (3 - 4*0.5*0.5)/4 = 0.5, and the last pivot 6 - 1 - 1 = 4. A negative
// pivot counts towards the rank like a positive one, and a zero pivot survives a zero tolerance
// because the drop test is strict.
INSTANTIATE_TEST_SUITE_P(
    Examples, Cholesky5Cases,
    ::testing::Values(
        FactorCase{"three_by_three", 3, {4, 2, 2, 2, 5, 3, 2, 3, 6}, 1e-9, 3,
                   {4, 0.5, 0.5, 4, 0.5, 4}},
        FactorCase{"ones_drop_second", 2, {1, 1, 1, 1}, 1e-9, 1, {1, 1, 0}},
        // All-zero diagonal: eps is the tolerance itself, rows are never
        // exchanged, so both pivots go and the upper triangle is cleared.
        FactorCase{"zero_diagonal", 2, {0, 1, 1, 0}, 1e-9, 0, {0, 0, 0}},
        FactorCase{"pivot_equal_to_eps_kept", 2, {2, 0, 0, 1}, 0.5, 2, {2, 0, 1}},
        FactorCase{"pivot_below_eps_dropped", 2, {2, 0, 0, 0.999}, 0.5, 1, {2, 0, 0}},
        FactorCase{"indefinite", 2, {2, 1, 1, -3}, 1e-9, 2, {2, 0.5, -3.5}},
        FactorCase{"zero_tolerance_drops_nothing", 2, {1, 1, 1, 1}, 0, 2, {1, 1, 0}},
        FactorCase{"order_one_zero", 1, {0}, 0.5, 0, {0}},
        FactorCase{"order_one_negative", 1, {-2}, 0.5, 1, {-2}}),
    [](const auto &info) { return std::string(info.param.name); });

struct SolveCase {
    const char *name;
    int n;
    std::vector<double> row_major;
    std::vector<double> y;
    // The generalized inverse times y: forward substitution, division by the pivots, then back
    // substitution. An entry whose pivot was dropped comes out as zero.
    std::vector<double> full;
    // Stops after the forward substitution and divides by the square roots of the pivots.
    std::vector<double> half;
};

class Chsolve5Cases : public ::testing::TestWithParam<SolveCase> {};

TEST_P(Chsolve5Cases, FullAndHalf)
{
    const SolveCase &c = GetParam();
    Square a(c.n);
    for (int i = 0; i < c.n; i++)
        for (int j = 0; j < c.n; j++)
            a.at(i, j) = c.row_major[i * c.n + j];
    factor(a, 1e-9);
    Square before = a;
    // Flag 1 alone selects the half solve. The values 2 and -1 pin down that other nonzero flags
    // still mean the full solve.
    for (int flag : {0, 2, -1}) {
        auto full = solve(a, c.y, flag);
        for (int i = 0; i < c.n; i++)
            EXPECT_DOUBLE_EQ(full[i], c.full[i]) << "flag " << flag << " entry " << i;
    }
    auto half = solve(a, c.y, 1);
    for (int i = 0; i < c.n; i++)
        EXPECT_DOUBLE_EQ(half[i], c.half[i]) << "entry " << i;
    EXPECT_TRUE(testing_support::same_bits(a.values, before.values)) << "the factor is read only";
}

// For three_by_three, forward substitution turns (1, 2, 3) into (1, 1.5, 1.75). Dividing by
// sqrt(4) gives the half solve (0.5, 0.75, 0.875). Dividing by 4 gives (0.25, 0.375, 0.4375), and
// back substitution then yields 0.4375, 0.375 - 0.5*0.4375 = 0.15625 and finally -0.046875.
INSTANTIATE_TEST_SUITE_P(
    Examples, Chsolve5Cases,
    ::testing::Values(
        SolveCase{"three_by_three", 3, {4, 2, 2, 2, 5, 3, 2, 3, 6}, {1, 2, 3},
                  {-0.046875, 0.15625, 0.4375}, {0.5, 0.75, 0.875}},
        SolveCase{"ones", 2, {1, 1, 1, 1}, {3, 5}, {3, 0}, {3, 0}},
        // The half solve zeroes a negative pivot's entry; the full solve
        // divides by it and gives A^-1 y = (4/7, -1/7).
        SolveCase{"indefinite", 2, {2, 1, 1, -3}, {1, 1}, {4.0 / 7, -1.0 / 7},
                  {1 / std::sqrt(2.0), 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// The inverted unit factor has first row (1, -0.5, -0.25) and each pivot is 4, so G(0,0) = (1 +
// 0.25 + 0.0625)/4 = 0.328125 and G(1,0) = (-0.5 + 0.125)/4 = -0.09375.
TEST(Chinv5, ThreeByThreeInverse)
{
    Square a(3, {4, 2, 2, 2, 5, 3, 2, 3, 6});
    factor(a, 1e-9);
    Square g = generalized_inverse(a);
    EXPECT_DOUBLE_EQ(g.at(0, 0), 0.328125);
    EXPECT_DOUBLE_EQ(g.at(1, 0), -0.09375);
    EXPECT_DOUBLE_EQ(g.at(2, 2), 0.25);
}

TEST(Chinv5, DroppedPivotGivesZeroRowAndColumn)
{
    Square a(2, {1, 1, 1, 1});
    factor(a, 1e-9);
    Square g = generalized_inverse(a);
    // The second pivot is 1 - 1 = 0 and is dropped, so its row and column of G are exact zeros and
    // the kept pivot contributes 1/1.
    EXPECT_EQ(g.values, (std::vector<double>{1, 0, 0, 0}));
}

TEST(Chinv5, FactorOnlyLeavesLowerTriangle)
{
    Square a(3, {4, 2, 2, 2, 5, 3, 2, 3, 6});
    factor(a, 1e-9);
    // The NaNs are planted after factoring, so they test chinv5 by itself. A read would spoil the
    // values checked above the diagonal, and a write would replace a NaN.
    for (int i = 1; i < 3; i++)
        for (int j = 0; j < i; j++)
            a.at(i, j) = kNaN;
    auto view = a.columns();
    chinv5(view.data(), 3, 1);
    // (L^-1)' above the diagonal, 1/D on it.
    EXPECT_DOUBLE_EQ(a.at(0, 0), 0.25);
    // Entry (0,2) of the inverted factor combines two paths: -0.5 + 0.5*0.5 = -0.25. The pivots do
    // not enter the entries off the diagonal.
    EXPECT_DOUBLE_EQ(a.at(0, 1), -0.5);
    EXPECT_DOUBLE_EQ(a.at(0, 2), -0.25);
    EXPECT_DOUBLE_EQ(a.at(1, 2), -0.5);
    for (int i = 1; i < 3; i++)
        for (int j = 0; j < i; j++)
            EXPECT_TRUE(std::isnan(a.at(i, j)));
}

TEST(DenseKernels, OrderZeroTouchesNothing)
{
    // One double stands in for a whole column, so a stray write at order zero shows up in its
    // value.
    double sentinel = 42;
    double *column = &sentinel;
    double y = 7;
    EXPECT_EQ(cholesky5(&column, 0, 1e-9), 0);
    chsolve5(&column, 0, &y, 0);
    chsolve5(&column, 0, &y, 1);
    chinv5(&column, 0, 0);
    // Null pointers with a negative order require the kernels to test the order before following
    // any pointer.
    EXPECT_EQ(cholesky5(nullptr, -3, 1e-9), 0);
    chsolve5(nullptr, -3, nullptr, 0);
    chinv5(nullptr, -3, 0);
    EXPECT_EQ(sentinel, 42);
    EXPECT_EQ(y, 7);
}

TEST(DenseKernels, NaNPivotIsKeptAndPropagates)
{
    Square a(2, {kNaN, 1, 1, 1});
    // Rank 2 means the NaN pivot is counted as kept: a less-than comparison with NaN is false, so
    // it cannot fall below the bound.
    EXPECT_EQ(factor(a, 1e-9), 2);
    auto half = solve(a, {1, 1}, 1);
    EXPECT_TRUE(std::isnan(half[0])) << "a NaN pivot reaches the square root";
    auto full = solve(a, {1, 1}, 0);
    EXPECT_TRUE(std::isnan(full[0]));
}

TEST(DenseKernels, AllocateNothing)
{
    std::mt19937_64 rng(11);
    Square a = testing_support::random_positive_definite(rng, 8);
    auto view = a.columns();
    std::vector<double> y(8, 1.0);
    // The watch starts after the matrix, its column view and y exist, so their own allocations are
    // not counted against the kernels.
    testhost::AllocationWatch watch;
    cholesky5(view.data(), 8, 1e-9);
    chsolve5(view.data(), 8, y.data(), 0);
    chsolve5(view.data(), 8, y.data(), 1);
    chinv5(view.data(), 8, 0);
    EXPECT_EQ(watch.persistent(), 0);
    EXPECT_EQ(watch.transient(), 0);
}

// ------------------------------------------------------ random properties

// Rebuilds U' D U from the factor's diagonal and upper triangle.
Square rebuild(const Square &f)
{
    int n = f.n;
    Square a(n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0;
            // The sum stops at min(i, j) because U is upper triangular. Its unit diagonal is not
            // stored, since the factor keeps D there, hence the 1 for k == i or k == j. In the 3x3
            // example entry (1,2) is 0.5*4*0.5 + 1*4*0.5 = 3.
            for (int k = 0; k <= std::min(i, j); k++) {
                double uki = (k == i) ? 1 : f.at(k, i);
                double ukj = (k == j) ? 1 : f.at(k, j);
                s += uki * f.at(k, k) * ukj;
            }
            a.at(i, j) = s;
        }
    return a;
}

TEST(DenseProperties, PositiveDefiniteRebuildsAndSolves)
{
    for (int n = 1; n <= 60; n++) {
        std::mt19937_64 rng(1000 + n);
        // Seeding by order and naming both in the trace lets one failing order be rerun alone.
        SCOPED_TRACE("order " + std::to_string(n) + ", seed " + std::to_string(1000 + n));
        Square a = testing_support::random_positive_definite(rng, n);
        Square f = a;
        ASSERT_EQ(factor(f, 1e-9), n);
        EXPECT_LE(testing_support::relative_difference(rebuild(f), a), 1e-12);

        Square g = generalized_inverse(f);
        Square identity(n);
        for (int i = 0; i < n; i++)
            identity.at(i, i) = 1;
        EXPECT_LE(testing_support::relative_difference(testing_support::multiply(a, g), identity),
                  1e-10);

        auto y = testing_support::normals(rng, n);
        auto half = solve(f, y, 1);
        double squared = 0, quadratic = 0;
        for (int i = 0; i < n; i++)
            squared += half[i] * half[i];
        // Despite its name, ay holds G y. With all pivots positive the squared length of the half
        // solve equals y' G y. For the 3x3 example with y = (1, 2, 3) both are 1.578125. A
        // negative pivot would break this identity, because the half solve zeroes its entry.
        auto ay = testing_support::multiply(g, y);
        for (int i = 0; i < n; i++)
            quadratic += y[i] * ay[i];
        EXPECT_NEAR(squared, quadratic, 1e-10 * std::fabs(quadratic));
    }
}

TEST(DenseProperties, SemidefiniteRankAndGeneralizedInverse)
{
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 60; trial++) {
        int n = 1 + static_cast<int>(rng() % 40);
        // Indices are appended in ascending order, which the binary search below relies on. The
        // list can be empty, in which case the expected rank is 0.
        std::vector<int> independent;
        for (int i = 0; i < n; i++)
            if (rng() % 3 != 0)
                independent.push_back(i);
        SCOPED_TRACE("trial " + std::to_string(trial) + " order " + std::to_string(n) +
                     " rank " + std::to_string(independent.size()));
        Square a = testing_support::random_semidefinite(rng, n, independent);
        Square f = a;
        ASSERT_EQ(factor(f, 1e-9), static_cast<int>(independent.size()));
        for (int i = 0; i < n; i++) {
            bool kept = std::binary_search(independent.begin(), independent.end(), i);
            // Dropped pivots are stored as exact zeros, so comparing with zero tells which rows
            // were kept. This checks the positions of the dropped pivots, which the rank alone
            // would not.
            EXPECT_EQ(f.at(i, i) != 0, kept) << "pivot " << i;
        }
        Square g = generalized_inverse(f);
        using testing_support::multiply;
        // A G A = A and G A G = G hold for a reflexive generalized inverse even when A has no
        // inverse. The solve below must then agree with multiplying by the same G.
        EXPECT_LE(testing_support::relative_difference(multiply(multiply(a, g), a), a), 1e-10);
        EXPECT_LE(testing_support::relative_difference(multiply(multiply(g, a), g), g), 1e-10);

        auto y = testing_support::normals(rng, n);
        EXPECT_LE(testing_support::relative_difference(solve(f, y, 0), multiply(g, y)), 1e-10);
    }
}

// Whatever lies below the diagonal of the input, every kernel gives the same
// bits.  Three fillings: zeros, large random values, NaN.
TEST(DenseProperties, LowerTriangleOfInputIsNeverRead)
{
    std::mt19937_64 rng(5);
    for (int n : {1, 2, 5, 17}) {
        std::vector<int> independent;
        // Leaves out rows 2, 6, 10 and 14 where the order reaches them, so orders 5 and 17 also
        // exercise dropped pivots.
        for (int i = 0; i < n; i++)
            if (i % 4 != 2)
                independent.push_back(i);
        Square base = testing_support::random_semidefinite(rng, n, independent);
        auto y = testing_support::normals(rng, n);

        struct Outcome {
            int rank;
            Square factor_upper, inverse_factor_upper, inverse;
            std::vector<double> full, half;
        };
        auto run = [&](double fill) {
            Square a = base;
            // The same seed on each run makes the fillings differ by their scale alone.
            std::mt19937_64 garbage(99);
            for (int i = 1; i < n; i++)
                for (int j = 0; j < i; j++)
                    a.at(i, j) = std::isnan(fill) ? fill : fill * static_cast<double>(garbage() % 1000);
            Outcome out;
            out.rank = factor(a, 1e-9);
            out.full = solve(a, y, 0);
            out.half = solve(a, y, 1);
            out.factor_upper = a;
            // chinv5 overwrites the factor, so each flag starts from its own copy.
            Square stage_one = a;
            auto v1 = stage_one.columns();
            chinv5(v1.data(), n, 1);
            out.inverse_factor_upper = stage_one;
            Square both = a;
            auto v2 = both.columns();
            chinv5(v2.data(), n, 0);
            // Kept whole, unlike the other two matrices: with flag 0 the lower triangle is output,
            // so the planted values must be gone from it too.
            out.inverse = both;
            // Keep only what the kernels define: the factor and stage 1 in
            // the diagonal and upper triangle.
            for (int i = 1; i < n; i++)
                for (int j = 0; j < i; j++)
                    out.factor_upper.at(i, j) = out.inverse_factor_upper.at(i, j) = 0;
            return out;
        };
        Outcome zero = run(0);
        for (double fill : {1e6, kNaN}) {
            Outcome other = run(fill);
            EXPECT_EQ(other.rank, zero.rank);
            EXPECT_TRUE(testing_support::same_bits(other.factor_upper.values, zero.factor_upper.values));
            EXPECT_TRUE(testing_support::same_bits(other.full, zero.full));
            EXPECT_TRUE(testing_support::same_bits(other.half, zero.half));
            EXPECT_TRUE(testing_support::same_bits(other.inverse_factor_upper.values,
                                                   zero.inverse_factor_upper.values));
            EXPECT_TRUE(testing_support::same_bits(other.inverse.values, zero.inverse.values));
        }
    }
}

// ---------------------------------------------------------- entry points

struct EntryResult {
    std::vector<double> matrix;
    // A double because gchol hands the rank back through its tolerance argument.
    double rank;
};

EntryResult call_gchol(int n, std::vector<double> column_major, double tolerance)
{
    // Opens a host call around the routine, which takes its column view from the host's transient
    // memory.
    testhost::HostCall call;
    gchol(&n, column_major.data(), &tolerance);
    // By now gchol has overwritten tolerance with the rank, and column_major with the factor.
    return {column_major, tolerance};
}

std::vector<double> call_gchol_inv(int n, std::vector<double> factor, int flag)
{
    testhost::HostCall call;
    gchol_inv(&n, factor.data(), &flag);
    return factor;
}

std::vector<double> call_gchol_solve(int n, std::vector<double> factor, std::vector<double> y, int flag)
{
    testhost::HostCall call;
    gchol_solve(&n, factor.data(), y.data(), &flag);
    return y;
}

void expect_values(const std::vector<double> &actual, const std::vector<double> &expected)
{
    // A fatal assertion leaves this helper before the loop can index past the shorter vector. It
    // needs a void return type, which is why results are not returned from here.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < actual.size(); k++)
        EXPECT_DOUBLE_EQ(actual[k], expected[k]) << "position " << k;
}

TEST(GcholEntry, OrderOne)
{
    auto zero = call_gchol(1, {0}, 0.5);
    EXPECT_EQ(zero.rank, 0);
    EXPECT_EQ(zero.matrix[0], 0);
    auto negative = call_gchol(1, {-2}, 0.5);
    EXPECT_EQ(negative.rank, 1);
    EXPECT_EQ(negative.matrix[0], -2);
}

TEST(GcholEntry, MatrixOfOnes)
{
    auto f = call_gchol(2, {1, 1, 1, 1}, 1e-9);
    EXPECT_EQ(f.rank, 1);
    // Column-major, so the multiplier 1 at (0,1) sits in position 2, while position 1, below the
    // diagonal, has been cleared.
    expect_values(f.matrix, {1, 0, 1, 0});
    expect_values(call_gchol_inv(2, f.matrix, 0), {1, 0, 0, 0});
    // Flag 1 returns the inverted factor with a unit diagonal, even where the pivot was dropped.
    expect_values(call_gchol_inv(2, f.matrix, 1), {1, 0, -1, 1});
    // Both flags agree because the kept pivot is 1, as is its square root, and the dropped one
    // gives zero.
    for (int flag : {0, 1})
        expect_values(call_gchol_solve(2, f.matrix, {3, 5}, flag), {3, 0});
}

TEST(GcholEntry, ThreeByThree)
{
    auto f = call_gchol(3, {4, 2, 2, 2, 5, 3, 2, 3, 6}, 1e-9);
    EXPECT_EQ(f.rank, 3);
    expect_values(f.matrix, {4, 0, 0, 0.5, 4, 0, 0.5, 0.5, 4});
    // The diagonal is 1 here, whereas the kernel chinv5 with flag 1 leaves 1/D = 0.25 there.
    expect_values(call_gchol_inv(3, f.matrix, 1), {1, 0, 0, -0.5, 1, 0, -0.25, -0.5, 1});
    auto g = call_gchol_inv(3, f.matrix, 0);
    expect_values({g[0], g[1], g[2]}, {0.328125, -0.09375, -0.0625});
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(g[i + 3 * j], g[j + 3 * i]) << "symmetric";
    expect_values(call_gchol_solve(3, f.matrix, {1, 2, 3}, 0), {-0.046875, 0.15625, 0.4375});
    expect_values(call_gchol_solve(3, f.matrix, {1, 2, 3}, 1), {0.5, 0.75, 0.875});
}

TEST(GcholEntry, LowerTriangleIgnoredAndCleared)
{
    auto clean = call_gchol(3, {4, 2, 2, 2, 5, 3, 2, 3, 6}, 1e-9);
    // Positions 1, 2 and 5 lie below the diagonal in column-major order. Matching bits show that
    // they neither reach the factor nor survive in the output.
    auto dirty = call_gchol(3, {4, -7, kNaN, 2, 5, 1e300, 2, 3, 6}, 1e-9);
    EXPECT_EQ(dirty.rank, clean.rank);
    EXPECT_TRUE(testing_support::same_bits(dirty.matrix, clean.matrix));
}

TEST(GcholEntry, OrderZeroWritesOnlyTheRank)
{
    std::vector<double> matrix{42, 43};
    std::vector<double> y{5};
    int n = 0, flag = 0;
    double tolerance = 1e-9;
    testhost::HostCall call;
    gchol(&n, matrix.data(), &tolerance);
    EXPECT_EQ(tolerance, 0);
    for (int f : {0, 1}) {
        flag = f;
        gchol_solve(&n, matrix.data(), y.data(), &flag);
        gchol_inv(&n, matrix.data(), &flag);
    }
    n = -2;
    // Set again because the previous gchol replaced it with the rank 0, which would make the next
    // check pass without a write.
    tolerance = 1e-9;
    gchol(&n, matrix.data(), &tolerance);
    EXPECT_EQ(tolerance, 0);
    gchol_inv(&n, matrix.data(), &flag);
    EXPECT_EQ(matrix, (std::vector<double>{42, 43}));
    EXPECT_EQ(y, std::vector<double>{5});
    EXPECT_EQ(testhost::books().bad_requests, 0) << "a negative order asks the host for nothing odd";
}

TEST(GcholEntry, TransientMemoryOnly)
{
    std::vector<double> matrix{4, 2, 2, 5};
    std::vector<double> y{1, 1};
    int n = 2, flag = 0;
    double tolerance = 1e-9;
    testhost::AllocationWatch watch;
    {
        testhost::HostCall call;
        gchol(&n, matrix.data(), &tolerance);
        gchol_solve(&n, matrix.data(), y.data(), &flag);
        gchol_inv(&n, matrix.data(), &flag);
    }
    EXPECT_EQ(watch.persistent(), 0);
    EXPECT_EQ(watch.transient(), 3) << "one column view per call";
    EXPECT_EQ(testhost::books().transient_live, 0);
}

TEST(ColumnView, PointsAtColumns)
{
    testhost::HostCall call;
    std::vector<double> storage(12);
    // Four rows and three columns, so the last pointer is storage plus 8. The stride is the row
    // count.
    column_view view = make_column_view(storage.data(), 4, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(view[i], storage.data() + 4 * i);
    EXPECT_EQ(make_column_view(storage.data(), 4, 0), nullptr) << "an empty view is not to be read";
}

} // namespace
