// The blocked dense kernels against their literal twins, bit for bit, at
// orders around every panel, packing and register-tile edge, for each
// instruction set this processor has and the portable one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../../src/dense/blocked.h"
#include "support/matrices.h"
#include "support/instruction_sets.h"
#include "testhost/test_host.h"

using testing_support::ForcedLevel;
using testing_support::level_name;
using testing_support::levels_here;
using testing_support::Square;

namespace {

enum class Kind { definite, semidefinite, indefinite };

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::definite:
        return "definite";
    case Kind::semidefinite:
        return "semidefinite";
    case Kind::indefinite:
        return "indefinite";
    }
    return "?";
}

/*
 * Symmetric test matrices built in O(n^2):
 *   definite      diagonally dominant, all pivots positive;
 *   semidefinite  every seventh row (from row 3 on) repeats an earlier row,
 *                 so its pivot vanishes up to rounding and is dropped;
 *   indefinite    dominant diagonal of random sign.
 * The strict lower triangle holds values of its own, which no kernel may
 * read or change.
 */
Square make_matrix(Kind kind, int n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0, 1);
    Square a(n);
    for (int j = 0; j < n; j++)
        for (int i = 0; i < j; i++)
            a.at(i, j) = z(rng);
    for (int i = 0; i < n; i++) {
        double d = 2.0 * std::sqrt(static_cast<double>(n)) + std::fabs(z(rng));
        if (kind == Kind::indefinite && z(rng) < 0)
            d = -d;
        a.at(i, i) = d;
    }
    if (kind == Kind::semidefinite)
        for (int d = 3; d < n; d += 7) {
            int e = d / 2;
            // Row and column d become copies of row and column e.
            for (int k = 0; k < n; k++) {
                if (k == d)
                    continue;
                double v = (k == e) ? a.at(e, e) : a.at(std::min(e, k), std::max(e, k));
                a.at(std::min(d, k), std::max(d, k)) = v;
            }
            a.at(d, d) = a.at(e, e);
        }
    for (int j = 0; j < n; j++)
        for (int i = j + 1; i < n; i++)
            a.at(i, j) = 1000.0 + i - 0.5 * j;
    return a;
}

std::string label(Kind kind, int n, instruction_set level)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s n=%d %s", kind_name(kind), n, level_name(level));
    return text;
}

// Orders at and beside the panel width (128), the packing height (64) and
// the register tiles (4, 8 and 16 rows; 4 and 8 columns), up to 1031.
const std::vector<int> kOrders = {1,   2,   3,   4,   5,   7,   8,   9,   15,  16,  17,
                                  23,  31,  32,  33,  63,  64,  65,  97,  127, 128, 129,
                                  130, 143, 191, 192, 255, 256, 257, 321, 383, 385, 513};

TEST(BlockedCholesky5, MatchesTheLiteralLoopBitForBit)
{
    for (int n : kOrders)
        for (Kind kind : {Kind::definite, Kind::semidefinite, Kind::indefinite}) {
            Square a = make_matrix(kind, n, 1000u + n);
            Square literal = a;
            auto literal_view = literal.columns();
            int literal_rank = cholesky5_literal(literal_view.data(), n, 1e-9);
            if (kind == Kind::semidefinite && n > 3) {
                EXPECT_LT(literal_rank, n) << "the repeated rows must drop pivots";
            }
            for (instruction_set level : levels_here()) {
                ForcedLevel forced(level);
                Square b = a;
                auto view = b.columns();
                testhost::AllocationWatch watch;
                int rank = cholesky5(view.data(), n, 1e-9);
                EXPECT_EQ(watch.persistent() + watch.transient(), 0);
                EXPECT_EQ(rank, literal_rank) << label(kind, n, level);
                EXPECT_TRUE(testing_support::same_bits(b.values, literal.values))
                    << label(kind, n, level);
            }
        }
}

// Orders past 1024, where every panel has its full width and later panels
// see hundreds of earlier pivots.
TEST(BlockedCholesky5, LargeOrdersMatchTheLiteralLoop)
{
    for (auto [kind, n] : {std::pair{Kind::semidefinite, 1031}, std::pair{Kind::indefinite, 1024}}) {
        Square a = make_matrix(kind, n, 77u + n);
        Square literal = a;
        auto literal_view = literal.columns();
        int literal_rank = cholesky5_literal(literal_view.data(), n, 1e-9);
        for (instruction_set level : levels_here()) {
            ForcedLevel forced(level);
            Square b = a;
            auto view = b.columns();
            EXPECT_EQ(cholesky5(view.data(), n, 1e-9), literal_rank) << label(kind, n, level);
            EXPECT_TRUE(testing_support::same_bits(b.values, literal.values))
                << label(kind, n, level);
        }
    }
}

// Zero tolerance keeps exact zero pivots, whose multipliers become
// infinite or NaN; exact zeros on the diagonal with a positive tolerance
// are dropped before any update reaches them.
TEST(BlockedCholesky5, ZeroPivotsFollowTheLiteralLoop)
{
    for (int n : {130, 200}) {
        Square a = make_matrix(Kind::definite, n, 5u);
        for (int d : {0, 1, 64, 127, 128, 129})
            for (int k = 0; k < n; k++)
                a.at(std::min(d, k), std::max(d, k)) = 0;
        for (double tolerance : {0.0, 1e-9}) {
            Square literal = a;
            auto literal_view = literal.columns();
            int literal_rank = cholesky5_literal(literal_view.data(), n, tolerance);
            for (instruction_set level : levels_here()) {
                ForcedLevel forced(level);
                Square b = a;
                auto view = b.columns();
                EXPECT_EQ(cholesky5(view.data(), n, tolerance), literal_rank);
                EXPECT_TRUE(testing_support::same_bits(b.values, literal.values))
                    << label(Kind::definite, n, level) << " tolerance " << tolerance;
            }
        }
    }
}

// chinv5 on factors of every kind (dropped pivots give zero rows of the
// factor and zero pivots), both stages and the first alone.
TEST(BlockedChinv5, MatchesTheLiteralLoopsBitForBit)
{
    const std::vector<int> orders = {1,  2,   3,   5,   8,   15,  16,  17,  31,  33, 63,
                                     64, 65,  127, 128, 129, 130, 145, 191, 255, 257, 385};
    for (int n : orders)
        for (Kind kind : {Kind::definite, Kind::semidefinite, Kind::indefinite}) {
            Square factored = make_matrix(kind, n, 3000u + n);
            auto factored_view = factored.columns();
            cholesky5_literal(factored_view.data(), n, 1e-9);
            for (int flag : {0, 1}) {
                Square literal = factored;
                auto literal_view = literal.columns();
                chinv5_literal(literal_view.data(), n, flag);
                for (instruction_set level : levels_here()) {
                    ForcedLevel forced(level);
                    Square b = factored;
                    auto view = b.columns();
                    testhost::AllocationWatch watch;
                    chinv5(view.data(), n, flag);
                    EXPECT_EQ(watch.persistent() + watch.transient(), 0);
                    EXPECT_TRUE(testing_support::same_bits(b.values, literal.values))
                        << label(kind, n, level) << " flag " << flag;
                }
            }
        }
}

// Past 1024, and on a matrix that was never factored: exact zeros on the
// diagonal with nonzero rows beside them, which stage 1 must clear.
TEST(BlockedChinv5, LargeAndUnfactoredInputsMatchTheLiteralLoops)
{
    Square large = make_matrix(Kind::semidefinite, 1030, 11u);
    auto large_view = large.columns();
    cholesky5_literal(large_view.data(), large.n, 1e-9);
    Square raw = make_matrix(Kind::indefinite, 300, 12u);
    for (int d : {0, 5, 127, 128, 200, 299})
        raw.at(d, d) = 0;
    for (Square *input : {&large, &raw}) {
        Square literal = *input;
        auto literal_view = literal.columns();
        chinv5_literal(literal_view.data(), literal.n, 0);
        for (instruction_set level : levels_here()) {
            ForcedLevel forced(level);
            Square b = *input;
            auto view = b.columns();
            chinv5(view.data(), b.n, 0);
            EXPECT_TRUE(testing_support::same_bits(b.values, literal.values))
                << "n " << b.n << " " << level_name(level);
        }
    }
}

// The forward substitution runs eight rows side by side.
TEST(Chsolve5Rows, MatchesTheLiteralLoopsBitForBit)
{
    for (int n : {1, 7, 8, 9, 16, 17, 63, 100, 257})
        for (Kind kind : {Kind::semidefinite, Kind::indefinite}) {
            Square factored = make_matrix(kind, n, 500u + n);
            auto view = factored.columns();
            cholesky5(view.data(), n, 1e-9);
            std::mt19937_64 rng(n);
            std::vector<double> y = testing_support::normals(rng, n);
            for (int flag : {0, 1}) {
                std::vector<double> literal = y, fast = y;
                chsolve5_literal(view.data(), n, literal.data(), flag);
                chsolve5(view.data(), n, fast.data(), flag);
                EXPECT_TRUE(testing_support::same_bits(fast, literal))
                    << kind_name(kind) << " n " << n << " flag " << flag;
            }
        }
}

TEST(InstructionSet, ForcingCapsTheActiveLevel)
{
    instruction_set detected = detected_instruction_set();
    {
        ForcedLevel forced(instruction_set::portable);
        EXPECT_EQ(active_instruction_set(), instruction_set::portable);
    }
    EXPECT_EQ(active_instruction_set(), detected);
    {
        // A cap above the processor's level leaves the detected level.
        ForcedLevel forced(instruction_set::avx512);
        EXPECT_EQ(active_instruction_set(), detected);
    }
    EXPECT_TRUE(instruction_set_available(instruction_set::portable));
}

} // namespace
