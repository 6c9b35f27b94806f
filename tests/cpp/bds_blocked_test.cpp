// cholesky4's blocked border (the square's updates by many block columns at
// once and its own blocked factorization) against the column-by-column
// loop, bit for bit, for each instruction set here and the portable one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../../src/bds/layout.h"
#include "support/bds_matrices.h"
#include "support/instruction_sets.h"
#include "testhost/test_host.h"

using testing_support::Bds;
using testing_support::ForcedLevel;
using testing_support::levels_here;

namespace {

enum class Kind { definite, semidefinite, indefinite };

/*
 * A bdsmatrix filled directly in its layout, in O(stored values):
 *   definite      small off-diagonal values, dominant positive diagonal;
 *   semidefinite  as definite, but local column 1 of every block of two or
 *                 more repeats column 0, and every third border row from
 *                 row 1 on repeats the row before it, so those pivots
 *                 vanish up to rounding and are dropped;
 *   indefinite    as definite with diagonal signs at random.
 * Positions right of the border's diagonal hold a NaN sentinel.
 */
Bds make_bds(const std::vector<int> &sizes, int m, Kind kind, unsigned seed)
{
    int covered = 0;
    for (int s : sizes)
        covered += s;
    Bds x(sizes, covered + m);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    auto sign = [&] { return (kind == Kind::indefinite && u(rng) < 0) ? -1.0 : 1.0; };
    long q = 0;
    int start = 0;
    for (int s : sizes) {
        long p = q;
        for (int a = 0; a < s; a++) {
            x.blocks[p] = sign() * (2 + s + m + u(rng));
            for (int c = 1; c < s - a; c++)
                x.blocks[p + c] = 0.3 * u(rng);
            p += s - a;
        }
        for (int k = 0; k < m; k++)
            for (int a = 0; a < s; a++)
                x.at(k, start + a) = 0.1 * u(rng);
        if (kind == Kind::semidefinite && s >= 2) {
            // Column 1 := column 0: positions q .. q+s-1 hold column 0,
            // q+s .. q+2s-2 column 1 (its diagonal first).
            x.blocks[q + s] = x.blocks[q];
            for (int c = 1; c < s - 1; c++)
                x.blocks[q + s + c] = x.blocks[q + 1 + c];
            x.blocks[q + 1] = x.blocks[q];
            for (int k = 0; k < m; k++)
                x.at(k, start + 1) = x.at(k, start);
        }
        q = p;
        start += s;
    }
    for (int k = 0; k < m; k++) {
        for (int j = covered; j < covered + k; j++)
            x.at(k, j) = 0.1 * u(rng);
        x.at(k, covered + k) = sign() * (1 + 0.02 * covered + m + u(rng));
    }
    if (kind == Kind::semidefinite)
        for (int k = 1; k < m; k += 3) {
            for (int j = 0; j < covered + k - 1; j++)
                x.at(k, j) = x.at(k - 1, j);
            x.at(k, covered + k - 1) = x.at(k - 1, covered + k - 1);
            x.at(k, covered + k) = x.at(k - 1, covered + k - 1);
        }
    testing_support::fill_right_of_diagonal(x, testing_support::kSentinel);
    return x;
}

int factor_literal(Bds &x, double tolerance)
{
    return testing_support::with_kernel_form(
        x, [&](auto... a) { return cholesky4_literal(a..., tolerance); });
}

struct Shape {
    std::vector<int> sizes;
    int m;
};

std::string describe(const Shape &shape, Kind kind, instruction_set level)
{
    std::string text = "blocks " + std::to_string(shape.sizes.size()) + " m " +
                       std::to_string(shape.m) + " kind " +
                       std::to_string(static_cast<int>(kind)) + " level " +
                       std::to_string(static_cast<int>(level));
    return text;
}

std::vector<Shape> shapes()
{
    std::vector<Shape> list;
    // Blocks of 3 cross the 128-column chunks at every phase.
    for (int m : {0, 1, 2, 5, 10, 17, 64, 100, 129})
        list.push_back({std::vector<int>(100, 3), m});
    std::mt19937_64 rng(9);
    const int choices[] = {0, 1, 2, 3, 5, 10};
    for (int m : {3, 33}) {
        std::vector<int> sizes(70);
        for (int &s : sizes)
            s = choices[rng() % 6];
        list.push_back({sizes, m});
    }
    list.push_back({{200}, 20});         // one block wider than a chunk
    list.push_back({{4, 130, 1}, 9});    // and one between small ones
    list.push_back({{}, 300});           // all border
    list.push_back({{2, 0, 3}, 260});    // border past two panels
    return list;
}

TEST(BlockedCholesky4, MatchesTheColumnLoopBitForBit)
{
    unsigned seed = 1;
    for (const Shape &shape : shapes())
        for (Kind kind : {Kind::definite, Kind::semidefinite, Kind::indefinite}) {
            Bds original = make_bds(shape.sizes, shape.m, kind, seed++);
            Bds literal = original;
            int literal_rank = factor_literal(literal, 1e-9);
            if (kind == Kind::semidefinite && shape.m > 4) {
                EXPECT_LT(literal_rank, literal.n) << "repeated rows must drop pivots";
            }
            for (instruction_set level : levels_here()) {
                ForcedLevel forced(level);
                Bds x = original;
                testhost::AllocationWatch watch;
                int rank = testing_support::factor(x, 1e-9);
                EXPECT_EQ(watch.persistent() + watch.transient(), 0);
                EXPECT_EQ(rank, literal_rank) << describe(shape, kind, level);
                EXPECT_TRUE(testing_support::same_bits(x.blocks, literal.blocks))
                    << describe(shape, kind, level);
                EXPECT_TRUE(testing_support::same_bits(x.border, literal.border))
                    << describe(shape, kind, level);
            }
        }
}

// chinv4's border steps, deferred over runs of block columns, against the
// column loops, on factors of every kind (dropped pivots break the runs).
TEST(BlockedChinv4, MatchesTheColumnLoopsBitForBit)
{
    unsigned seed = 100;
    for (const Shape &shape : shapes())
        for (Kind kind : {Kind::definite, Kind::semidefinite, Kind::indefinite}) {
            Bds factored = make_bds(shape.sizes, shape.m, kind, seed++);
            factor_literal(factored, 1e-9);
            for (int flag : {0, 1}) {
                Bds literal = factored;
                testing_support::with_kernel_form(
                    literal, [&](auto... a) { chinv4_literal(a..., flag); });
                for (instruction_set level : levels_here()) {
                    ForcedLevel forced(level);
                    Bds x = factored;
                    testhost::AllocationWatch watch;
                    testing_support::invert(x, flag);
                    EXPECT_EQ(watch.persistent() + watch.transient(), 0);
                    EXPECT_TRUE(testing_support::same_bits(x.blocks, literal.blocks))
                        << describe(shape, kind, level) << " flag " << flag;
                    EXPECT_TRUE(testing_support::same_bits(x.border, literal.border))
                        << describe(shape, kind, level) << " flag " << flag;
                }
            }
        }
}

// chsolve4 runs four blocks of one size side by side in its back
// substitution; dropped pivots send a group back to one column at a time.
TEST(BlockedChsolve4, MatchesTheColumnLoopsBitForBit)
{
    unsigned seed = 300;
    std::vector<Shape> list = shapes();
    list.push_back({{3, 3, 3, 3, 3, 2, 2, 0, 2, 5, 5, 5, 5, 5, 5}, 7});
    for (const Shape &shape : list)
        for (Kind kind : {Kind::definite, Kind::semidefinite, Kind::indefinite}) {
            Bds factored = make_bds(shape.sizes, shape.m, kind, seed++);
            factor_literal(factored, 1e-9);
            std::mt19937_64 rng(seed);
            std::vector<double> y = testing_support::normals(rng, factored.n);
            for (int flag : {0, 1}) {
                std::vector<double> literal = y;
                testing_support::with_kernel_form(factored, [&](auto... a) {
                    chsolve4_literal(a..., literal.data(), flag);
                });
                std::vector<double> fast = testing_support::solve(factored, y, flag);
                EXPECT_TRUE(testing_support::same_bits(fast, literal))
                    << describe(shape, kind, instruction_set::portable) << " flag " << flag;
            }
        }
}

// Unfactored input: zero pivots in the border square with nonzero values
// below them, which stage 1 must leave alone and stage 2 must clear.
TEST(BlockedChinv4, ZeroBorderPivotsOverValuesFollowTheColumnLoops)
{
    Bds original = make_bds(std::vector<int>(20, 3), 150, Kind::definite, 21);
    for (int k : {0, 3, 63, 64, 65, 149})
        original.at(k, original.covered() + k) = 0;
    for (int flag : {0, 1}) {
        Bds literal = original;
        testing_support::with_kernel_form(literal,
                                          [&](auto... a) { chinv4_literal(a..., flag); });
        for (instruction_set level : levels_here()) {
            ForcedLevel forced(level);
            Bds x = original;
            testing_support::invert(x, flag);
            EXPECT_TRUE(testing_support::same_bits(x.blocks, literal.blocks)) << flag;
            EXPECT_TRUE(testing_support::same_bits(x.border, literal.border)) << flag;
        }
    }
}

// With tolerance 0 exact zero pivots are kept and their multipliers become
// infinite or NaN; both forms must still agree.
TEST(BlockedCholesky4, ZeroPivotsFollowTheColumnLoop)
{
    Bds original = make_bds(std::vector<int>(60, 3), 12, Kind::definite, 3);
    original.blocks[6] = 0;                // first diagonal of block 1
    original.at(2, original.covered() + 2) = 0;
    for (double tolerance : {0.0, 1e-9}) {
        Bds literal = original;
        int literal_rank = factor_literal(literal, tolerance);
        for (instruction_set level : levels_here()) {
            ForcedLevel forced(level);
            Bds x = original;
            EXPECT_EQ(testing_support::factor(x, tolerance), literal_rank);
            EXPECT_TRUE(testing_support::same_bits(x.blocks, literal.blocks));
            EXPECT_TRUE(testing_support::same_bits(x.border, literal.border));
        }
    }
}

} // namespace
