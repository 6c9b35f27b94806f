// The block engine's factorization, solve and inverses against the
// bdsmatrix kernels (cholesky4, chsolve4, chinv4) on the same matrix in the
// packed layout: blocks of sizes 1 to 300 (beyond a panel of the blocked
// kernels), a border, and a rank-deficient case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "qemb.h"
#include "support/engine_data.h"
#include "support/fit_fixture.h"

using namespace testing_support;

namespace {

struct bds_case {
    std::vector<int> sizes;
    int border_levels;  // random border coefficients
    int fixed;
    bool singular;      // one block column repeats another
    int sparse = -1;    // a block with few entries (a band and a scatter), handed over as sparse
    int core = 0;       // its last `core` coefficients all coupled: a dense tail of its factor
};

// A diagonally dominant symmetric matrix with the engine's pattern
// (nothing between blocks), dense row-major.
std::vector<double> random_pattern_matrix(const std::vector<int> &sizes, int M,
                                          std::uint64_t seed, int sparse, int core = 0)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::vector<int> block(M, -1);
    int first = 0;
    for (size_t b = 0; b < sizes.size(); b++) {
        for (int c = first; c < first + sizes[b]; c++)
            block[c] = static_cast<int>(b);
        first += sizes[b];
    }
    int core_first = M;
    for (int b = 0, at = 0; b < static_cast<int>(sizes.size()); at += sizes[b], b++)
        if (b == sparse)
            core_first = at + sizes[b] - core;
    std::vector<double> H(static_cast<size_t>(M) * M, 0);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < i; j++) {
            if (block[i] >= 0 && block[j] >= 0 && block[i] != block[j])
                continue;
            // a band of 2 and a scatter of far entries, which fill in
            if (block[i] == sparse && block[j] == sparse && i - j > 2 && (i * j) % 211 != 5 &&
                !(j >= core_first && i >= core_first))
                continue;
            const double v = unit(rng);
            H[static_cast<size_t>(i) * M + j] = v;
            H[static_cast<size_t>(j) * M + i] = v;
        }
    for (int i = 0; i < M; i++) {
        double sum = 0;
        for (int j = 0; j < M; j++)
            sum += std::fabs(H[static_cast<size_t>(i) * M + j]);
        H[static_cast<size_t>(i) * M + i] = sum + 1;
    }
    return H;
}

// The engine of a problem whose blocks have the given sizes, with H in its
// information matrix.
engine::cox_engine *engine_with(const bds_case &c, const std::vector<double> &H,
                                engine_problem &p, engine_arguments &a,
                                std::vector<double> &packed_penalty,
                                std::vector<double> &penalty)
{
    engine_shape s;
    s.sets = true;
    s.groups = 0;
    for (int size : c.sizes)
        s.groups += size;
    s.n = s.groups + 50;
    s.border_levels = c.border_levels;
    s.fixed = c.fixed;
    p = random_engine_problem(s, 3);
    p.block_sizes = c.sizes;
    p.patterns.assign(c.sizes.size(), std::vector<int>());
    const int M = static_cast<int>(std::sqrt(static_cast<double>(H.size())));
    // The blocks' lower triangles, packed, and the penalty a sparse block's
    // factorization reads (the others' come from their squares), with that
    // block compact.
    packed_penalty.clear();
    penalty.clear();
    int first = 0;
    for (size_t b = 0; b < c.sizes.size(); b++) {
        const int size = c.sizes[b];
        const int block_start = static_cast<int>(packed_penalty.size());
        for (int col = first; col < first + size; col++)
            for (int r = col; r < first + size; r++) {
                const double v = H[static_cast<size_t>(r) * M + col];
                const bool compact = static_cast<int>(b) == c.sparse;
                if (compact && v != 0)
                    p.patterns[b].push_back(static_cast<int>(packed_penalty.size()) - block_start);
                if (!compact || v != 0)
                    penalty.push_back(v);
                packed_penalty.push_back(v);
            }
        first += size;
    }
    engine::cox_engine *e = create_test_engine(p, a);
    e->penalty_blocks = penalty.data();
    for (int b = 0; b < e->Q; b++) {
        const int first = e->block_start[b], end = first + e->block_sizes[b];
        const bool sparse = e->kinds[b] == engine::sparse_block;
        EXPECT_EQ(sparse, static_cast<int>(b) == c.sparse);
        for (int r = first; r < end; r++)
            for (int col = sparse ? r : first; col < (sparse ? r + 1 : end); col++)
                e->column[col][r] = H[static_cast<size_t>(r) * M + col];
    }
    for (int k = 0; k < e->B; k++)
        for (int j = 0; j < M; j++)
            e->information[e->S + k][j] = H[static_cast<size_t>(e->S + k) * M + j];
    return e;
}

// H's leading `dimension` rows and columns in the packed bdsmatrix layout.
struct packed_matrix {
    std::vector<double> blocks;
    std::vector<std::vector<double>> rows;
    std::vector<double *> pointers;
};

packed_matrix pack(const std::vector<double> &H, int M, const std::vector<int> &sizes,
                   int dimension)
{
    packed_matrix m;
    int first = 0;
    for (int s : sizes) {
        for (int c = first; c < first + s; c++)
            for (int r = c; r < first + s; r++)
                m.blocks.push_back(H[static_cast<size_t>(r) * M + c]);
        first += s;
    }
    for (int k = first; k < dimension; k++) {
        m.rows.emplace_back(H.begin() + static_cast<long>(k) * M,
                            H.begin() + static_cast<long>(k) * M + dimension);
    }
    for (auto &row : m.rows)
        m.pointers.push_back(row.data());
    return m;
}

double relative_error(const std::vector<double> &a, const std::vector<double> &b)
{
    double scale = 0, error = 0;
    for (size_t i = 0; i < b.size(); i++) {
        scale = std::max(scale, std::fabs(b[i]));
        error = std::max(error, std::fabs(a[i] - b[i]));
    }
    return error / std::max(scale, 1e-300);
}

std::vector<bds_case> cases()
{
    return {
        {{1, 2, 3, 300, 5}, 3, 2, false},
        {{2, 2, 2, 2}, 0, 3, false},
        {{130}, 2, 1, false},
        {{4, 1, 6}, 0, 0, false},
        {{3, 40, 2}, 2, 2, true},
        {{2, 300, 5}, 3, 2, false, 1},
        {{3, 60, 2}, 2, 2, true, 1},
        {{2, 300, 5}, 3, 2, false, 1, 48},
        {{3, 200, 2}, 2, 2, true, 1, 40},
        {{2, 300, 5}, 0, 2, false, 1, 48},
    };
}

} // namespace

class EngineFactor : public FitTest {};

TEST_F(EngineFactor, AgreesWithTheBdsmatrixKernels)
{
    for (const bds_case &c : cases()) {
        SCOPED_TRACE(c.sizes.size());
        engine_problem p;
        engine_arguments a;
        int S = 0;
        for (int s : c.sizes)
            S += s;
        const int G = S + c.border_levels, M = G + c.fixed;
        std::vector<double> H =
            random_pattern_matrix(c.sizes, M, 11 + c.sizes.size(), c.sparse, c.core);
        if (c.singular) {
            // Column 4 (in the second block) a copy of column 3: a zero pivot.
            for (int j = 0; j < M; j++)
                H[static_cast<size_t>(4) * M + j] = H[static_cast<size_t>(3) * M + j];
            for (int i = 0; i < M; i++)
                H[static_cast<size_t>(i) * M + 4] = H[static_cast<size_t>(i) * M + 3];
        }
        std::vector<double> packed_penalty, penalty;
        engine::cox_engine *e = engine_with(c, H, p, a, packed_penalty, penalty);
        ASSERT_EQ(e->M, M);
        if (c.core > 0) {
            // the core ends the minimum-degree order: factored as a dense tail
            const engine::sparse_factor &f = e->sparse[c.sparse];
            EXPECT_LE(f.dense_first, f.size - c.core);
        }
        const int rank = engine::factor_information(*e);

        packed_matrix seed = pack(H, M, c.sizes, M);
        const int seed_rank =
            cholesky4(seed.pointers.data(), M, static_cast<int>(c.sizes.size()),
                      c.sizes.data(), seed.blocks.data(), 1e-12);
        EXPECT_EQ(rank, seed_rank);
        EXPECT_EQ(rank, c.singular ? M - 1 : M);

        std::vector<double> y(M), seed_y;
        std::mt19937_64 rng(5);
        std::normal_distribution<double> normal(0, 1);
        for (double &v : y)
            v = normal(rng);
        seed_y = y;
        std::memcpy(e->score, y.data(), sizeof(double) * M);
        engine::solve_information(*e, y.data());
        chsolve4(seed.pointers.data(), M, static_cast<int>(c.sizes.size()), c.sizes.data(),
                 seed.blocks.data(), seed_y.data(), 0);
        EXPECT_LE(relative_error(y, seed_y), 1e-12);

        const long V = engine::packed_block_size(*e);
        const int B = M - S, R = G - S;
        std::vector<double> factor_blocks(V), factor_border(static_cast<size_t>(B) * M),
            inverse_blocks(V), inverse_border(static_cast<size_t>(B) * M), random_blocks(V),
            random_border(static_cast<size_t>(R) * G + 1), step(M);
        const int positive = engine::engine_results(
            *e, factor_blocks.data(), factor_border.data(), inverse_blocks.data(),
            inverse_border.data(), false, random_blocks.data(), random_border.data(), step.data());
        EXPECT_EQ(positive, rank);
        // The wrap-up's Newton step: the same solve, of the score.
        EXPECT_LE(relative_error(step, seed_y), 1e-12);
        if (c.sparse < 0) {
            EXPECT_LE(relative_error(factor_blocks, seed.blocks), 1e-12);
        }
        EXPECT_EQ(engine::factor_is_packed(*e), c.sparse < 0);

        chinv4(seed.pointers.data(), M, static_cast<int>(c.sizes.size()), c.sizes.data(),
               seed.blocks.data(), 1);
        EXPECT_LE(relative_error(inverse_blocks, seed.blocks), 1e-12);
        std::vector<double> seed_border;
        for (const auto &row : seed.rows)
            seed_border.insert(seed_border.end(), row.begin(), row.end());
        EXPECT_LE(relative_error(inverse_border, seed_border), 1e-12);

        // The random part's own inverse: chinv4 on H's leading G x G part.
        packed_matrix lead = pack(H, M, c.sizes, G);
        cholesky4(lead.pointers.data(), G, static_cast<int>(c.sizes.size()), c.sizes.data(),
                  lead.blocks.data(), 1e-12);
        chinv4(lead.pointers.data(), G, static_cast<int>(c.sizes.size()), c.sizes.data(),
               lead.blocks.data(), 1);
        EXPECT_LE(relative_error(random_blocks, lead.blocks), 1e-12);
        std::vector<double> lead_border;
        for (const auto &row : lead.rows)
            lead_border.insert(lead_border.end(), row.begin(), row.end());
        random_border.resize(static_cast<size_t>(R) * G);
        EXPECT_LE(relative_error(random_border, lead_border), 1e-12);

        // The conditional inverse alone: the sets' diagonals, as blocks of
        // one, and the border rows as in the whole inverse.
        engine::release_engine(e);
        e = engine_with(c, H, p, a, packed_penalty, penalty);
        engine::factor_information(*e);
        ASSERT_EQ(engine::conditional_block_sizes(*e, nullptr), S);
        std::vector<double> conditional_blocks(S), conditional_border(static_cast<size_t>(B) * M);
        engine::engine_results(*e, nullptr, nullptr, conditional_blocks.data(),
                               conditional_border.data(), true, nullptr, nullptr, step.data());
        EXPECT_LE(relative_error(conditional_border, seed_border), 1e-12);
        std::vector<double> seed_diagonal;
        long at = 0;
        for (int s : c.sizes)
            for (int col = 0; col < s; col++)
                for (int r = col; r < s; r++, at++)
                    if (r == col)
                        seed_diagonal.push_back(seed.blocks[at]);
        EXPECT_LE(relative_error(conditional_blocks, seed_diagonal), 1e-12);

        // The conditional inverse beside the factor and the random part's
        // inverse: each in its own layout, the same values.
        engine::release_engine(e);
        e = engine_with(c, H, p, a, packed_penalty, penalty);
        engine::factor_information(*e);
        std::vector<double> both_blocks(S), both_border(static_cast<size_t>(B) * M),
            both_random(V), both_random_border(static_cast<size_t>(R) * G + 1);
        engine::engine_results(*e, factor_blocks.data(), factor_border.data(), both_blocks.data(),
                               both_border.data(), true, both_random.data(),
                               both_random_border.data(), step.data());
        EXPECT_LE(relative_error(both_blocks, seed_diagonal), 1e-12);
        EXPECT_LE(relative_error(both_border, seed_border), 1e-12);
        EXPECT_LE(relative_error(both_random, lead.blocks), 1e-12);
        both_random_border.resize(static_cast<size_t>(R) * G);
        EXPECT_LE(relative_error(both_random_border, lead_border), 1e-12);
        engine::release_engine(e);

        // The conditional inverse with the random inverse, whose sparse
        // block is its selected inverse when no random coefficient lies in
        // the border: H_bb^-1 on the penalty's pattern, compact, the other
        // blocks whole.
        e = engine_with(c, H, p, a, packed_penalty, penalty);
        engine::factor_information(*e);
        std::fill(conditional_blocks.begin(), conditional_blocks.end(), 0);
        const bool selected = engine::selected_inverse_applies(*e, true, true);
        EXPECT_EQ(selected, c.border_levels == 0);
        const long compact_size = engine::random_inverse_size(*e, selected);
        EXPECT_EQ(compact_size < V, selected && c.sparse >= 0);
        std::vector<double> selected_blocks(compact_size, -1);
        engine::engine_results(*e, nullptr, nullptr, conditional_blocks.data(),
                               conditional_border.data(), true, selected_blocks.data(),
                               random_border.data(), step.data(), true);
        EXPECT_LE(relative_error(conditional_blocks, seed_diagonal), 1e-12);
        // the whole inverse where the selected one keeps its entries
        std::vector<std::vector<int>> kept(c.sizes.size());
        if (selected)
            kept = p.patterns;
        const std::vector<double> expected = compact_blocks(lead.blocks, c.sizes, kept);
        EXPECT_LE(relative_error(selected_blocks, expected), 1e-12);
        engine::release_engine(e);
    }
}
