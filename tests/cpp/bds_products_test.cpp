// Products with a bdsmatrix: bdsmatrix_prod, bdsmatrix_prod2, bdsmatrix_prod3.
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
using testing_support::same_bits;

namespace {

// Checks the three product routines through thin wrappers that supply dimensions and work arrays,
// first on small examples with known results and then against products of the dense expansion. The
// plain products take a matrix, whereas bdsmatrix_prod3 takes a factor as cholesky4 leaves it and
// multiplies by L D^(1/2). Result and real work arrays in the wrappers start as NaN, so an element
// used before it is written spoils the answer. Calling prod with a nonzero off-block value changes
// the matrix's blocks, so a test that needs the matrix afterwards passes a copy.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Blocks (2, 1) with rows (2, 1), (1, 3) and (4), one border row (1, 2, 3, 5).
Bds product_example() { return Bds({2, 1}, 4, {2, 1, 3, 4}, {1, 2, 3, 5}); }

// work_index gets exactly the largest block size, so that the sanitizers
// catch a routine that needs more.
std::vector<int> work_index_for(const Bds &x)
{
    // The negative filler is no valid index, so an entry read before it is set does not pass for a
    // usable one.
    return std::vector<int>(static_cast<size_t>(testing_support::largest_block(x)), -7);
}

// Passes an explicit null for an empty border, because data() of an empty vector need not be null.
double *border_or_null(Bds &x) { return x.m() > 0 ? x.border.data() : nullptr; }

// Takes y by value because the routine overwrites it with the product, and x by reference because
// its blocks may be reduced.
std::vector<double> prod(Bds &x, std::vector<double> y, double off_block_value)
{
    int q = x.q();
    // y holds its columns one after another, so their number follows from its length. The test on
    // n avoids a division by zero.
    int dims[] = {x.n, x.n > 0 ? static_cast<int>(y.size()) / x.n : 0};
    std::vector<double> work(x.n, kNaN);
    auto work_index = work_index_for(x);
    bdsmatrix_prod(&q, x.sizes.data(), dims, x.blocks.data(), border_or_null(x),
                   &off_block_value, work.data(), work_index.data(), y.data());
    return y;
}

// Handles a single vector and writes to a separate result, so y stays as it was.
std::vector<double> prod2(Bds &x, const std::vector<double> &y)
{
    std::vector<double> result(x.n, kNaN);
    auto work_index = work_index_for(x);
    bdsmatrix_prod2(x.q(), x.sizes.data(), x.n, x.blocks.data(), border_or_null(x), y.data(),
                    result.data(), work_index.data());
    return result;
}

// Multiplies L D^(1/2) by the columns of y in place. work_out, if given, receives the work array
// as the routine left it.
std::vector<double> prod3(Bds &factor, std::vector<double> y, std::vector<double> *work_out = nullptr)
{
    int q = factor.q();
    int dims[] = {factor.n, factor.n > 0 ? static_cast<int>(y.size()) / factor.n : 0};
    std::vector<double> work(factor.n, kNaN);
    bdsmatrix_prod3(&q, factor.sizes.data(), dims, factor.blocks.data(), border_or_null(factor),
                    work.data(), y.data());
    if (work_out)
        *work_out = work;
    return y;
}

// The dense product of a with the columns of the n x c matrix y.
std::vector<double> dense_product(const Square &a, const std::vector<double> &y)
{
    std::vector<double> out;
    // Expects y to hold whole columns and a.n to be positive: with a.n = 0 and a non-empty y the
    // condition would stay true forever.
    for (size_t c = 0; c * a.n < y.size(); c++) {
        std::vector<double> column(y.begin() + c * a.n, y.begin() + (c + 1) * a.n);
        auto p = testing_support::multiply(a, column);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// F = L D^(1/2) from a factor as cholesky4 leaves it.
Square square_root_factor(const Bds &factor)
{
    Square lower = factor.dense();
    // Only the diagonal and what lies below it are assigned, so this relies on a new Square
    // starting out as zeros.
    Square f(lower.n);
    for (int j = 0; j < f.n; j++) {
        // A dropped pivot is 0 and makes its whole column 0. A negative pivot would give NaN, so
        // the caller uses only positive definite and semidefinite matrices.
        double root = std::sqrt(lower.at(j, j));
        f.at(j, j) = root;
        for (int i = j + 1; i < f.n; i++)
            f.at(i, j) = lower.at(i, j) * root;
    }
    return f;
}

// ---------------------------------------------------------- bdsmatrix_prod

TEST(BdsmatrixProd, ExampleWithAnOffBlockValue)
{
    Bds x = product_example();
    // Row 0 of the expansion is (2, 1, 0.5, 1), which sums to 4.5; the second column of y picks
    // out column 0. The routine gets there by subtracting 0.5 from the blocks and adding 0.5 times
    // the sum of y over the block rows: 1.5 + 0.5 + 0.5 * 3 + 1 = 4.5.
    auto y = prod(x, {1, 1, 1, 1, 1, 0, 0, 0}, 0.5);
    EXPECT_EQ(y, (std::vector<double>{4.5, 6.5, 8, 11, 2, 1, 0.5, 1}));
    EXPECT_EQ(x.blocks, (std::vector<double>{1.5, 0.5, 2.5, 3.5})) << "the reduced blocks stay";
}

TEST(BdsmatrixProd, ZeroOffBlockValueLeavesTheBlocks)
{
    Bds x = product_example();
    Bds before = x;
    // With nothing to subtract, the blocks must keep their bits, and row 0 sums to 2 + 1 + 1 = 4.
    auto y = prod(x, {1, 1, 1, 1}, 0);
    EXPECT_EQ(y, (std::vector<double>{4, 6, 7, 11}));
    EXPECT_TRUE(same_bits(x.blocks, before.blocks));
}

TEST(BdsmatrixProd, NoColumnsStillReducesTheBlocks)
{
    Bds x = product_example();
    std::vector<double> y{kNaN};
    // Zero columns: the reduction of the blocks takes place even so, while the NaN in y has to
    // survive untouched.
    int q = 2, dims[] = {4, 0};
    double off = 0.5;
    double work[4];
    int work_index[2];
    bdsmatrix_prod(&q, x.sizes.data(), dims, x.blocks.data(), x.border.data(), &off, work,
                   work_index, y.data());
    EXPECT_EQ(x.blocks, (std::vector<double>{1.5, 0.5, 2.5, 3.5}));
    EXPECT_TRUE(std::isnan(y[0]));
}

// A NaN compares unequal to 0, so the subtraction is carried out and turns every stored block
// value into NaN.
TEST(BdsmatrixProd, NaNOffBlockValueCountsAsNonzero)
{
    Bds x = product_example();
    auto y = prod(x, {1, 1, 1, 1}, kNaN);
    for (double v : x.blocks)
        EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::isnan(y[0]));
}

// ---------------------------------------------------------- bdsmatrix_prod2

TEST(BdsmatrixProd2, OffBlockElementsCountAsZero)
{
    Bds x = product_example();
    std::vector<double> y{1, 1, 1, 1};
    EXPECT_EQ(prod2(x, y), (std::vector<double>{4, 6, 7, 11}));
    EXPECT_EQ(y, (std::vector<double>{1, 1, 1, 1}));
}

// ---------------------------------------------------------- bdsmatrix_prod3

Bds factor_example() { return Bds({2, 1}, 4, {4, 0.5, 1, 9}, {1, 2, 3, 16}); }

// The pivots 4, 1, 9 and 16 have roots 2, 1, 3 and 4. The last row of L is (1, 2, 3, 1), so its
// product with ones is 1 * 2 + 2 * 1 + 3 * 3 + 4 = 17.
TEST(BdsmatrixProd3, ExampleAndLastColumnInWork)
{
    Bds f = factor_example();
    std::vector<double> work;
    EXPECT_EQ(prod3(f, {1, 1, 1, 1}, &work), (std::vector<double>{2, 2, 3, 17}));
    EXPECT_EQ(work, (std::vector<double>{2, 2, 3, 17}));
}

TEST(BdsmatrixProd3, ReadsNoBorderRightOfTheDiagonal)
{
    Bds f({2}, 4, {4, 0.5, 1}, {1, 2, 9, 0, 3, 4, 5, 16});
    auto clean = prod3(f, {1, -1, 2, 0.5});
    // Border row 0 is matrix row 2, with its diagonal at position 2, so position 3 lies right of
    // it. Changing that value must not alter a bit of the result.
    f.at(0, 3) = testing_support::kSentinel;
    EXPECT_TRUE(same_bits(prod3(f, {1, -1, 2, 0.5}), clean));
}

// The square root of -1 is NaN and is passed on, unlike in the half solve of chsolve4, which sets
// such an entry to 0.
TEST(BdsmatrixProd3, NegativePivotGivesNaN)
{
    Bds f({1}, 1, {-1}, {});
    EXPECT_TRUE(std::isnan(prod3(f, {1})[0]));
}

// ------------------------------------------------ dense cross-checks

struct Shape {
    std::vector<int> sizes;
    int border_count;
    // Seeds the generator again inside the test, so that the matrix and vectors can be reproduced
    // from the trace.
    unsigned seed;
};

std::vector<Shape> random_shapes(int count)
{
    std::vector<Shape> shapes;
    for (int trial = 0; trial < count; trial++) {
        unsigned seed = 500 + trial;
        std::mt19937_64 rng(seed);
        auto sizes = testing_support::random_sizes(rng, 8);
        shapes.push_back({sizes, static_cast<int>(rng() % 6), seed});
    }
    // The two ends: no blocks at all, and no border.
    shapes.push_back({{}, 4, 1});
    shapes.push_back({{3, 5, 1}, 0, 2});
    return shapes;
}

TEST(BdsmatrixProducts, MatrixProductsAgreeWithTheDenseExpansion)
{
    for (const Shape &shape : random_shapes(200)) {
        std::mt19937_64 rng(shape.seed);
        // Indefinite matrices will do here, since plain products take no square roots.
        Bds x = testing_support::random_bds(rng, shape.sizes, shape.border_count, Kind::indefinite)
                    .matrix;
        if (x.n == 0)
            continue;
        SCOPED_TRACE("seed " + std::to_string(shape.seed) + ", " + testing_support::describe(x));
        int columns = 1 + static_cast<int>(rng() % 3);
        auto y = testing_support::normals(rng, static_cast<size_t>(x.n) * columns);
        double off = std::normal_distribution<double>(0, 1)(rng);

        // prod reduces the blocks of what it is given. Working on a copy keeps x intact for the
        // dense expansion in the same call, whatever order the arguments are evaluated in, and for
        // prod2 below.
        Bds copy = x;
        EXPECT_LE(testing_support::relative_difference(prod(copy, y, off),
                                                       dense_product(x.dense(off), y)),
                  1e-13);
        // prod2 takes one vector, so only the first column of y is used.
        std::vector<double> first(y.begin(), y.begin() + x.n);
        EXPECT_LE(testing_support::relative_difference(prod2(x, first),
                                                       testing_support::multiply(x.dense(), first)),
                  1e-13);
    }
}

TEST(BdsmatrixProducts, SquareRootFactorReproducesTheMatrix)
{
    for (const Shape &shape : random_shapes(150)) {
        std::mt19937_64 rng(shape.seed);
        // The kind follows the parity of the seed: the shape without blocks, seed 1, is positive
        // definite, and the one without a border, seed 2, is semidefinite.
        Kind kind = shape.seed % 2 ? Kind::positive_definite : Kind::semidefinite;
        Bds a = testing_support::random_bds(rng, shape.sizes, shape.border_count, kind).matrix;
        int n = a.n;
        if (n == 0)
            continue;
        SCOPED_TRACE("seed " + std::to_string(shape.seed) + ", " + testing_support::kind_name(kind) +
                     ", " + testing_support::describe(a));
        // Factoring overwrites its argument, and the original a is needed again for the last
        // comparison.
        Bds f = a;
        testing_support::factor(f, 1e-9);
        // Whatever the factor's border holds right of the diagonal is not read.
        testing_support::fill_right_of_diagonal(f, testing_support::kSentinel);
        // dense() mirrors the lower triangle, so the sentinels do not reach the expected factor.
        Square expected_f = square_root_factor(f);

        auto y = testing_support::normals(rng, static_cast<size_t>(n) * 2);
        EXPECT_LE(testing_support::relative_difference(prod3(f, y), dense_product(expected_f, y)),
                  1e-13);

        // Multiplying the identity returns the factor F itself, one column for each column of the
        // identity.
        Square identity(n);
        for (int i = 0; i < n; i++)
            identity.at(i, i) = 1;
        Square from_identity(n);
        from_identity.values = prod3(f, identity.values);
        EXPECT_LE(testing_support::relative_difference(from_identity, expected_f), 1e-13);
        Square f_transpose = testing_support::transpose(from_identity);
        // F F' = L D L', which is the matrix that was factored. For a semidefinite matrix the zero
        // columns of dropped pivots add nothing. The bound is looser than above because the errors
        // of factoring come in too.
        EXPECT_LE(testing_support::relative_difference(
                      testing_support::multiply(from_identity, f_transpose), a.dense()),
                  1e-12)
            << "F F' = A";
    }
}

TEST(BdsmatrixProducts, AllocateNothing)
{
    std::mt19937_64 rng(8);
    Bds x = testing_support::random_bds(rng, {3, 2, 5}, 4, Kind::positive_definite).matrix;
    std::vector<double> y(x.n, 1.0);
    // The wrappers build vectors while the watch is running, so a count of zero presumes that it
    // does not register ordinary vector storage.
    testhost::AllocationWatch watch;
    // This reduces the blocks of x for the two calls after it, and x is not a factor for prod3
    // either; the numbers are ignored here.
    prod(x, y, 0.25);
    prod2(x, y);
    prod3(x, y);
    EXPECT_EQ(watch.persistent(), 0);
    EXPECT_EQ(watch.transient(), 0);
}

} // namespace
