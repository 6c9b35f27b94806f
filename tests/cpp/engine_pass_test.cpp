// The block engine's observation pass against the literal route (the log
// partial likelihood, gradient and information from the definitions over
// the dense design), its deferred updates against its eager ones, and its
// threads against one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/engine_data.h"
#include "support/fit_fixture.h"

using namespace testing_support;

namespace {

// What one pass adds, in the engine's stored positions: block entries
// (r, c), r <= c, block by block (a sparse block's diagonal alone), and the
// border rows' lower triangles; `sparse` flags the sparse blocks.
struct pass_values {
    double loglik = 0;
    std::vector<double> score, blocks, border;
    std::vector<bool> sparse;
};

// What a pass adds, after `passes - 1` passes on the same engine; with
// `records` false the deferred pass keeps its state in the workers' arrays.
pass_values engine_pass(const engine_problem &p, const std::vector<double> &beta, int threads,
                        int deferred, bool records = true, int passes = 1)
{
    engine_arguments a;
    engine::cox_engine *e = create_test_engine(p, a, threads, deferred);
    if (!records)
        e->records = false;
    pass_values out;
    for (int pass = 0; pass < passes; pass++) {
        std::memset(e->blocks, 0, sizeof(double) * e->block_storage);
        for (int k = 0; k < e->B; k++)
            std::memset(e->information[e->S + k], 0, sizeof(double) * e->M);
        std::memset(e->score, 0, sizeof(double) * e->M);
        out.loglik = 0;
        EXPECT_TRUE(engine::data_pass(*e, beta.data(), &out.loglik));
    }
    out.score.assign(e->score, e->score + e->M);
    for (int b = 0; b < e->Q; b++) {
        const int first = e->block_start[b], end = first + e->block_sizes[b];
        const bool sparse = e->kinds[b] == engine::sparse_block;
        out.sparse.push_back(sparse);
        for (int c = first; c < end; c++)
            for (int r = sparse ? c : first; r <= c; r++)
                out.blocks.push_back(e->column[c][r]);
    }
    for (int k = 0; k < e->B; k++)
        for (int j = 0; j <= e->S + k; j++)
            out.border.push_back(e->information[e->S + k][j]);
    engine::release_engine(e);
    testhost::end_host_call();
    return out;
}

// The literal route's values in the positions that `stored` holds.
pass_values oracle_pass(const engine_problem &p, const std::vector<double> &beta,
                        const pass_values &stored)
{
    oracle_values d = engine_oracle(p, beta);
    pass_values out;
    out.loglik = d.loglik;
    out.score = d.score;
    int first = 0;
    for (size_t b = 0; b < p.block_sizes.size(); b++) {
        const int s = p.block_sizes[b];
        for (int c = first; c < first + s; c++)
            for (int r = stored.sparse[b] ? c : first; r <= c; r++)
                out.blocks.push_back(d.info(r, c));
        first += s;
    }
    for (int k = 0; k < p.B(); k++)
        for (int j = 0; j <= p.S + k; j++)
            out.border.push_back(d.info(p.S + k, j));
    return out;
}

// Largest difference relative to the largest magnitude of the reference
// (at least 1), per part.
double relative_error(const std::vector<double> &a, const std::vector<double> &b)
{
    double scale = 1, error = 0;
    for (size_t i = 0; i < b.size(); i++) {
        scale = std::max(scale, std::fabs(b[i]));
        error = std::max(error, std::fabs(a[i] - b[i]));
    }
    return error / scale;
}

double largest_error(const pass_values &a, const pass_values &b)
{
    EXPECT_EQ(a.score.size(), b.score.size());
    EXPECT_EQ(a.blocks.size(), b.blocks.size());
    EXPECT_EQ(a.border.size(), b.border.size());
    double e = std::fabs(a.loglik - b.loglik) / std::max(1.0, std::fabs(b.loglik));
    e = std::max(e, relative_error(a.score, b.score));
    e = std::max(e, relative_error(a.blocks, b.blocks));
    return std::max(e, relative_error(a.border, b.border));
}

bool same_bits(const pass_values &a, const pass_values &b)
{
    auto same = [](const std::vector<double> &x, const std::vector<double> &y) {
        return x.size() == y.size() &&
               (x.empty() || std::memcmp(x.data(), y.data(), sizeof(double) * x.size()) == 0);
    };
    return std::memcmp(&a.loglik, &b.loglik, sizeof(double)) == 0 && same(a.score, b.score) &&
           same(a.blocks, b.blocks) && same(a.border, b.border);
}

struct engine_case {
    const char *name;
    engine_shape shape;
};

std::vector<engine_case> shapes()
{
    std::vector<engine_case> cases;
    auto add = [&](const char *name, auto change) {
        engine_shape s;
        change(s);
        cases.push_back({name, s});
    };
    add("intercept and slope", [](engine_shape &) {});
    add("slope alone", [](engine_shape &s) { s.width = 1; s.intercept = false; });
    add("intercept and two slopes, weights, strata", [](engine_shape &s) {
        s.width = 3;
        s.weighted = true;
        s.strata = 3;
    });
    add("sets", [](engine_shape &s) { s.sets = true; s.groups = 40; s.max_set = 6; });
    add("one large set among small ones", [](engine_shape &s) {
        s.sets = true;
        s.groups = 60;
        s.max_set = 45;
    });
    add("sets with border terms", [](engine_shape &s) {
        s.sets = true;
        s.groups = 30;
        s.border_levels = 4;
        s.border_slope_levels = 3;
        s.fixed = 3;
    });
    add("slopes with a second block term and border terms", [](engine_shape &s) {
        s.second_block_term = true;
        s.border_levels = 3;
        s.border_slope_levels = 2;
    });
    add("no fixed covariates", [](engine_shape &s) { s.fixed = 0; });
    add("heavy ties", [](engine_shape &s) {
        s.time_grid = 4;
        s.groups = 8;
        s.weighted = true;
    });
    add("heavy ties in sets", [](engine_shape &s) {
        s.time_grid = 3;
        s.sets = true;
        s.groups = 50;
        s.max_set = 20;
    });
    add("sparse sets with border terms, heavy ties", [](engine_shape &s) {
        s.time_grid = 5;
        s.sets = true;
        s.sparse_sets = true;
        s.groups = 80;
        s.max_set = 40;
        s.border_levels = 3;
        s.weighted = true;
    });
    return cases;
}

class EnginePass : public FitTest, public ::testing::WithParamInterface<bool> {};

} // namespace

// Deferred and eager passes against the literal route, Efron and Breslow:
// within 1e-12 of the largest magnitude of each part (they agree to a few
// 1e-15).
TEST_P(EnginePass, MatchesTheLiteralRoute)
{
    for (engine_case c : shapes())
        for (int efron : {1, 0}) {
            c.shape.counting = GetParam();
            c.shape.efron = efron;
            SCOPED_TRACE(std::string(c.name) + (efron ? " efron" : " breslow"));
            engine_problem p = random_engine_problem(c.shape, 17);
            std::vector<double> beta = random_start(p, 5);
            pass_values deferred = engine_pass(p, beta, 1, 1);
            pass_values literal = oracle_pass(p, beta, deferred);
            EXPECT_EQ(std::count(deferred.sparse.begin(), deferred.sparse.end(), true) > 0,
                      c.shape.sparse_sets);
            EXPECT_LE(largest_error(deferred, literal), 1e-12);
            EXPECT_LE(largest_error(engine_pass(p, beta, 1, 0), literal), 1e-12);
        }
}

// Strata on several threads: a thread count repeats its bits, and agrees
// with one thread within rounding.
TEST_P(EnginePass, ThreadsRepeatAndAgreeWithOneThread)
{
    engine_shape s;
    s.counting = GetParam();
    s.strata = 7;
    s.n = 600;
    s.sets = true;
    s.groups = 60;
    s.border_levels = 3;
    engine_problem p = random_engine_problem(s, 23);
    std::vector<double> beta = random_start(p, 9);
    pass_values one = engine_pass(p, beta, 1, 1);
    for (int threads : {2, 3, 7}) {
        SCOPED_TRACE(threads);
        pass_values first = engine_pass(p, beta, threads, 1);
        EXPECT_TRUE(same_bits(first, engine_pass(p, beta, threads, 1)));
        EXPECT_LE(largest_error(first, one), 1e-13);
    }
}

// The deferred pass with the block coefficients' state in records, with
// their marks in the records or as stamps into the history of the totals,
// gives the bits of the pass over the workers' arrays, on every shape (the
// second of two passes on one engine: nothing may carry over), on one and
// on three threads; a set block larger than the records take keeps the
// arrays (a sparse block settles no pairs and takes records at any size),
// and so do records beyond their budget.  Stamps are taken where the
// history is short against the block coefficients (sets of one with heavy
// ties), the tests' share forces them elsewhere.
TEST_P(EnginePass, RecordsGiveTheArraysBits)
{
    std::vector<engine_case> cases = shapes();
    engine_shape single;
    single.sets = true;
    single.max_set = 1;
    single.groups = 150;
    single.n = 1500;
    single.time_grid = 6;
    single.strata = 3;
    cases.push_back({"sets of one, heavy ties", single});
    for (engine_case c : cases)
        for (int efron : {1, 0}) {
            c.shape.counting = GetParam();
            c.shape.efron = efron;
            SCOPED_TRACE(std::string(c.name) + (efron ? " efron" : " breslow"));
            engine_problem p = random_engine_problem(c.shape, 41);
            std::vector<double> beta = random_start(p, 3);
            {
                engine_arguments a;
                engine::cox_engine *e = create_test_engine(p, a);
                bool large_set = false;
                for (int b = 0; b < e->Q; b++)
                    large_set |= e->kinds[b] == engine::set_block && e->block_sizes[b] > 16;
                EXPECT_EQ(e->records, !large_set);
                if (c.shape.max_set == 1 && c.shape.groups == 150) {
                    EXPECT_TRUE(e->stamps);
                }
                engine::release_engine(e);
                // stamps wherever records are taken, or nowhere
                const double share = engine::stamp_history_share;
                engine::stamp_history_share = 1e9;
                e = create_test_engine(p, a);
                EXPECT_EQ(e->stamps, e->records);
                engine::release_engine(e);
                engine::stamp_history_share = 0;
                e = create_test_engine(p, a);
                EXPECT_FALSE(e->stamps);
                EXPECT_EQ(e->records, !large_set);
                engine::release_engine(e);
                engine::stamp_history_share = share;
                // records beyond the budget are not taken
                const record_limits usual = record_budget;
                record_budget = {0, 0};
                e = create_test_engine(p, a);
                EXPECT_FALSE(e->records);
                EXPECT_FALSE(e->stamps);
                engine::release_engine(e);
                record_budget = usual;
                testhost::end_host_call();
            }
            const double share = engine::stamp_history_share;
            for (int threads : {1, 3}) {
                const pass_values arrays = engine_pass(p, beta, threads, 1, false, 2);
                engine::stamp_history_share = 0;
                EXPECT_TRUE(same_bits(engine_pass(p, beta, threads, 1, true, 2), arrays));
                engine::stamp_history_share = 1e9;
                EXPECT_TRUE(same_bits(engine_pass(p, beta, threads, 1, true, 2), arrays));
                engine::stamp_history_share = share;
            }
        }
}

// The set-up shares its work out over the threads from 10^5 observations
// on: the same standardized columns and tied sets, to the bit, as alone.
TEST_P(EnginePass, SetUpOnThreadsEqualsOneThread)
{
    engine_shape s;
    s.counting = GetParam();
    s.n = 120000;
    s.strata = 5;
    s.time_grid = 300;
    s.fixed = 3;
    s.sets = true;
    s.max_set = 1;
    s.groups = 50;
    engine_problem p = random_engine_problem(s, 29);
    engine_arguments a1, a4;
    engine::cox_engine *one = create_test_engine(p, a1, 1);
    engine::cox_engine *four = create_test_engine(p, a4, 4);
    const long n = p.n;
    auto same = [n](const void *x, const void *y, size_t size) {
        return std::memcmp(x, y, n * size) == 0;
    };
    EXPECT_EQ(one->largest_tie, four->largest_tie);
    EXPECT_GT(one->largest_tie, 1);
    EXPECT_EQ(std::memcmp(one->means, four->means, sizeof(double) * p.p), 0);
    EXPECT_EQ(std::memcmp(one->scales, four->scales, sizeof(double) * p.p), 0);
    EXPECT_TRUE(same(one->visits.tie_count, four->visits.tie_count, sizeof(int)));
    EXPECT_TRUE(same(one->visits.death_weight_mean, four->visits.death_weight_mean,
                     sizeof(double)));
    for (int u = 0; u < p.p; u++)
        EXPECT_TRUE(same(one->visits.covar[u], four->visits.covar[u], sizeof(double)));
    engine::release_engine(one);
    engine::release_engine(four);
    testhost::end_host_call();
}

INSTANTIATE_TEST_SUITE_P(DataKinds, EnginePass, ::testing::Values(false, true),
                         data_kind_name);
