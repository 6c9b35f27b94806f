// R-callable bdsmatrix routines gchol_bds, gchol_bdssolve and gchol_bdsinv.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/bds_matrices.h"
#include "testhost/test_host.h"

using testing_support::Bds;
using testing_support::Kind;
using testing_support::from_rows;
using testing_support::kSentinel;
using testing_support::same_bits;

namespace {

// The determinant of the example matrix: 4 * 26 - 2 * 10 - 1 = 83, so its inverse has whole
// numbers over 83. It is a double because 3 / 83 in integers would be 0.
const double k83 = 83;

// The example of blocks (2) with one border row: rows (4, 2, 1), (2, 5, 2),
// (1, 2, 6).
Bds example() { return from_rows({2}, 3, {4, 2, 1, 2, 5, 2, 1, 2, 6}); }

// Every entry point takes (block_count, block_sizes, dimension, blocks,
// border) by pointer; these run one host call each.
double call_gchol_bds(Bds &x, double tolerance)
{
    testhost::HostCall call;
    int q = x.q(), n = x.n;
    gchol_bds(&q, x.sizes.data(), &n, x.blocks.data(), x.border.data(), &tolerance);
    // The routine has overwritten this local copy of the tolerance with the rank, so the rank is
    // what comes back.
    return tolerance;
}

// Takes y by value and returns the copy that was solved in place; tolerance is a pointer so that
// the caller can check its cell afterwards.
std::vector<double> call_solve(Bds &x, std::vector<double> y, int flag, double *tolerance)
{
    testhost::HostCall call;
    int q = x.q(), n = x.n;
    gchol_bdssolve(&q, x.sizes.data(), &n, x.blocks.data(), x.border.data(), tolerance,
                   y.data(), &flag);
    return y;
}

double call_inverse(Bds &x, int flag, double tolerance)
{
    testhost::HostCall call;
    int q = x.q(), n = x.n;
    gchol_bdsinv(&q, x.sizes.data(), &n, x.blocks.data(), x.border.data(), &tolerance, &flag);
    return tolerance;
}

void expect_values(const std::vector<double> &actual, const std::vector<double> &expected,
                   const char *what)
{
    // Fatal, because the loop below indexes both vectors by the length of actual. It leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t k = 0; k < actual.size(); k++)
        EXPECT_DOUBLE_EQ(actual[k], expected[k]) << what << " position " << k;
}

TEST(GcholBds, FactorsTheExampleAndReturnsTheRank)
{
    Bds x = example();
    EXPECT_EQ(call_gchol_bds(x, 1e-9), 3.0);
    // By hand: the multiplier is 2 / 4 = 0.5 and the second pivot 5 - 0.5 * 2 = 4. The border row
    // gives 1 / 4 = 0.25, (2 - 0.25 * 2) / 4 = 0.375 and the last pivot 6 - 0.25 - 0.5625 =
    // 5.1875. Pivots take the place of the diagonal.
    EXPECT_EQ(x.blocks, (std::vector<double>{4, 0.5, 4}));
    EXPECT_EQ(x.border, (std::vector<double>{0.25, 0.375, 5.1875}));
}

TEST(GcholBds, LeavesUpperBorderAndAgreesWithTheKernel)
{
    for (int trial = 0; trial < 40; trial++) {
        std::mt19937_64 rng(600 + trial);
        SCOPED_TRACE("seed " + std::to_string(600 + trial));
        auto sizes = testing_support::random_sizes(rng, 6);
        Bds x = testing_support::random_bds(rng, sizes, static_cast<int>(rng() % 5),
                                            Kind::semidefinite).matrix;
        testing_support::fill_right_of_diagonal(x, kSentinel);
        // Copied after the sentinel is in place, so both runs start from the same bits and the
        // comparison also covers the positions right of the border's diagonal.
        Bds kernel = x;
        int rank = testing_support::factor(kernel, 1e-9);
        EXPECT_EQ(call_gchol_bds(x, 1e-9), rank);
        EXPECT_TRUE(same_bits(x.blocks, kernel.blocks));
        EXPECT_TRUE(same_bits(x.border, kernel.border)) << "the sentinel stays too";
    }
}

// What each flag value does: whether the routine factors first, and the
// mode of the second kernel.
struct FlagCase {
    int flag;
    bool factors;
    bool half_or_factor_only;
};

// The last two rows pin down values outside 0 to 3: 7 acts like 3 and -1 acts like 1, and neither
// factors.
const FlagCase kFlagCases[] = {{0, true, false}, {1, false, false}, {2, true, true},
                               {3, false, true}, {7, false, true},  {-1, false, false}};

TEST(GcholBdssolve, FlagsChooseFactoringAndMode)
{
    Bds factored = example();
    call_gchol_bds(factored, 1e-9);
    const std::vector<double> full{3 / k83, 18 / k83, 35 / k83};
    // Forward substitution gives 1, 2 - 0.5 = 1.5 and 3 - 0.25 - 0.5625 = 2.1875. Each is then
    // divided by the square root of its pivot: 1 / 2 = 0.5 and 1.5 / 2 = 0.75.
    const std::vector<double> half{0.5, 0.75, 2.1875 / std::sqrt(5.1875)};
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag));
        // Factoring flags start from the plain matrix and the others from the finished factor, so
        // both kinds must end with the same factor in x.
        Bds x = c.factors ? example() : factored;
        double tolerance = 1e-9;
        auto y = call_solve(x, {1, 2, 3}, c.flag, &tolerance);
        expect_values(y, c.half_or_factor_only ? half : full, "solution");
        EXPECT_EQ(tolerance, 1e-9) << "the tolerance cell is never written";
        EXPECT_TRUE(same_bits(x.blocks, factored.blocks)) << "the factor stays";
        EXPECT_TRUE(same_bits(x.border, factored.border));
    }
}

TEST(GcholBdssolve, SecondCallReusesTheFactor)
{
    Bds x = example();
    double tolerance = 1e-9;
    call_solve(x, {1, 2, 3}, 0, &tolerance);
    auto y = call_solve(x, {83, 0, 0}, 1, &tolerance);
    expect_values(y, {26, -10, -1}, "first column of 83 A^-1");
}

TEST(GcholBdsinv, FlagsChooseFactoringAndMode)
{
    Bds factored = example();
    call_gchol_bds(factored, 1e-9);
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag));
        Bds x = c.factors ? example() : factored;
        double tolerance = call_inverse(x, c.flag, 1e-9);
        EXPECT_EQ(tolerance, c.factors ? 3.0 : 1e-9) << "the rank replaces it exactly when factoring";
        if (c.half_or_factor_only) {
            // This mode leaves the reciprocal pivots on the diagonal and the inverse of the unit
            // triangle below it: -0.5 in the block, then 0.375 * 0.5 - 0.25 = -0.0625 and -0.375
            // in the border.
            expect_values(x.blocks, {0.25, -0.5, 0.25}, "blocks");
            expect_values(x.border, {-0.0625, -0.375, 16 / k83}, "border");
        } else {
            expect_values(x.blocks, {26 / k83, -10 / k83, 23 / k83}, "blocks");
            expect_values(x.border, {-1 / k83, -6 / k83, 16 / k83}, "border");
        }
    }
}

TEST(GcholBdsEntries, NoBorderBuildsNoViewAndReadsNoBorder)
{
    std::vector<int> sizes{2, 1};
    std::vector<double> blocks{4, 2, 5, 4};
    int q = 2, n = 3, flag = 0;
    double tolerance = 1e-9;
    std::vector<double> y{1, 2, 3};
    testhost::AllocationWatch watch;
    {
        testhost::HostCall call;
        gchol_bds(&q, sizes.data(), &n, blocks.data(), nullptr, &tolerance);
        EXPECT_EQ(tolerance, 3);
        // The tolerance cell still holds the rank 3 from the call above; with flag 1 neither
        // routine factors, so it is not used as a tolerance.
        flag = 1;
        gchol_bdssolve(&q, sizes.data(), &n, blocks.data(), nullptr, &tolerance, y.data(), &flag);
        gchol_bdsinv(&q, sizes.data(), &n, blocks.data(), nullptr, &tolerance, &flag);
    }
    expect_values(y, {0.0625, 0.375, 0.75}, "solution");
    EXPECT_DOUBLE_EQ(blocks[3], 0.25);
    EXPECT_EQ(watch.transient(), 3) << "only the copies of the block sizes";
    EXPECT_EQ(watch.persistent(), 0);
    // Read after the inner scope has closed the host call, when its transient memory must be gone.
    EXPECT_EQ(testhost::books().transient_live, 0);
}

TEST(GcholBdsEntries, AllBorderReadsNoBlocks)
{
    std::vector<double> border{4, 2, 1, 2, 5, 2, 1, 2, 6};
    int q = 0, n = 3, flag = 0;
    double tolerance = 1e-9;
    std::vector<double> y{1, 2, 3};
    testhost::AllocationWatch watch;
    {
        testhost::HostCall call;
        gchol_bdssolve(&q, nullptr, &n, nullptr, border.data(), &tolerance, y.data(), &flag);
    }
    expect_values(y, {3 / k83, 18 / k83, 35 / k83}, "solution");
    EXPECT_EQ(watch.transient(), 2) << "the (empty) size copy and the view of three rows";
    EXPECT_EQ(testhost::books().bad_requests, 0);
}

TEST(GcholBdsEntries, TransientMemoryOnly)
{
    Bds x = example();
    testhost::AllocationWatch watch;
    call_gchol_bds(x, 1e-9);
    double tolerance = 1e-9;
    call_solve(x, {1, 1, 1}, 1, &tolerance);
    call_inverse(x, 1, 1e-9);
    EXPECT_EQ(watch.persistent(), 0);
    EXPECT_EQ(watch.transient(), 6) << "a size copy and a border view per call";
    EXPECT_EQ(testhost::books().transient_live, 0);
}

TEST(GcholBdsEntries, BlockSizesAreReadOnly)
{
    Bds x = example();
    auto sizes = x.sizes;
    call_gchol_bds(x, 1e-9);
    call_inverse(x, 1, 1e-9);
    EXPECT_EQ(x.sizes, sizes);
}

} // namespace
