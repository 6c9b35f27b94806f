// Risk-set passes and deferred sparse updates: the pass against the oracle,
// eager against deferred updates, counting-process against right-censored
// data, and the edge cases of removals and catch-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../src/coxfit/indicator_design.h"
#include "support/cox_data.h"
#include "support/cox_oracle.h"
#include "support/cox_stored.h"
#include "support/fit_fixture.h"
#include "support/matrices.h"

using testing_support::cox_problem;
using testing_support::data_kind_name;
using testing_support::FitTest;
using testing_support::problem_shape;
using testing_support::random_beta;
using testing_support::relative_error;
using testing_support::shape_case;
using testing_support::same_bits;
using testing_support::stored_matrix;

namespace {

struct pass_output {
    double loglik = 0;
    std::vector<double> score;
    stored_matrix information;
};

// Sets p up, runs one observation pass at beta on zero penalty terms, reads
// the results and releases the fit.  Pass is any callable with the passes'
// signature.
template <typename Pass>
pass_output run_pass(const cox_problem &p, const std::vector<double> &beta, Pass pass)
{
    testing_support::call_coxfit6a(p);
    deferred_state state{p.M(), 0, 0, 0, 0};
    pass_output out;
    pass(state, beta.data(), &out.loglik);
    out.score.assign(c6.score, c6.score + p.M());
    out.information = testing_support::read_information(p);
    release_fit_storage();
    return out;
}

pass_output run_pass(const cox_problem &p, const std::vector<double> &beta)
{
    return run_pass(p, beta, p.counting ? counting_process_pass : right_censored_pass);
}

// Largest relative error over loglik, score and every stored information
// element; floors are the largest magnitudes of the score and information.
double largest_error(const cox_problem &p, const pass_output &a, const pass_output &b)
{
    double score_floor = testing_support::max_abs(b.score);
    double info_floor = std::max(testing_support::max_abs(b.information.blocks),
                                 testing_support::max_abs(b.information.border));
    double worst = relative_error(a.loglik, b.loglik, 1);
    for (int c = 0; c < p.M(); c++)
        worst = std::max(worst, relative_error(a.score[c], b.score[c], score_floor * 1e-3));
    std::vector<double> values_a, values_b;
    testing_support::for_each_stored(p, a.information,
                                     [&](int, int, double v) { values_a.push_back(v); });
    testing_support::for_each_stored(p, b.information,
                                     [&](int, int, double v) { values_b.push_back(v); });
    for (size_t t = 0; t < values_a.size(); t++)
        worst = std::max(worst, relative_error(values_a[t], values_b[t], info_floor * 1e-3));
    return worst;
}

std::vector<shape_case> shapes(bool counting)
{
    std::vector<shape_case> cases;
    auto add = [&](const char *name, auto edit) {
        problem_shape s;
        s.counting = counting;
        edit(s);
        cases.push_back({name, s});
    };
    add("fixed_only_breslow", [](problem_shape &s) { s.efron = 0; s.strata = 3; });
    add("sparse_blocks_efron", [](problem_shape &s) { s.levels0 = 17; });
    add("sparse_blocks_breslow", [](problem_shape &s) { s.levels0 = 17; s.efron = 0; });
    add("two_factors_slope_efron", [](problem_shape &s) {
        s.levels0 = 21; s.levels1 = 4; s.slopes = 1; s.strata = 3;
    });
    add("two_factors_slope_breslow", [](problem_shape &s) {
        s.levels0 = 21; s.levels1 = 4; s.slopes = 2; s.efron = 0;
    });
    add("many_small_groups_one_stratum", [](problem_shape &s) {
        s.levels0 = 60; s.strata = 1; s.max_deaths = 5; s.n = 150;
    });
    add("blocks_of_one", [](problem_shape &s) { s.levels0 = 25; s.max_block = 1; s.levels1 = 3; });
    add("factor_in_border", [](problem_shape &s) { s.levels0 = 8; s.sparse0 = false; });
    add("all_sparse", [](problem_shape &s) { s.levels0 = 12; s.fixed = 0; });
    add("unit_weights_no_offset", [](problem_shape &s) {
        s.levels0 = 10; s.levels1 = 2; s.case_weights = false; s.offsets = false;
    });
    // Tied sets of up to 25 deaths: the deferred Efron updates of the
    // deaths' own coefficients go over the list in several runs.
    add("many_deaths_per_time", [](problem_shape &s) {
        s.n = 400; s.levels0 = 40; s.levels1 = 3; s.slopes = 1; s.max_deaths = 25;
    });
    return cases;
}

// Runs check(p, beta) on `seeds` random problems of each shape, with the
// shape and seed in the trace of any failure.
template <typename Check>
void for_random_problems(bool counting, int seeds, Check check)
{
    for (const shape_case &c : shapes(counting)) {
        for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(seeds); seed++) {
            std::ostringstream trace;
            trace << c.name << " seed " << seed;
            SCOPED_TRACE(trace.str());
            cox_problem p = testing_support::random_problem(c.shape, seed);
            check(p, random_beta(p, seed + 100));
        }
    }
}

// ------------------------------------------------------------- oracle

class PassAgainstOracle : public FitTest, public ::testing::WithParamInterface<bool> {};

// One pass of each mode against the definitions, on zero penalty.  The
// oracle sums in another order, so agreement is to rounding: 1e-10
// relative (floors as in largest_error; the worst case seen is 3e-12).
TEST_P(PassAgainstOracle, LoglikScoreAndStoredInformation)
{
    for_random_problems(GetParam(), 3, [](cox_problem &p, const std::vector<double> &beta) {
        cox_problem unpenalized = p;
        std::fill(unpenalized.penalty_blocks.begin(), unpenalized.penalty_blocks.end(), 0);
        std::fill(unpenalized.penalty_border.begin(), unpenalized.penalty_border.end(), 0);
        testing_support::oracle_values truth = testing_support::cox_oracle(unpenalized, beta);
        pass_output expected;
        expected.loglik = truth.loglik;
        expected.score = truth.score;
        expected.information =
            testing_support::stored_from(p, [&](int i, int j) { return truth.info(i, j); });
        for (int mode : {0, 1}) {
            SCOPED_TRACE(mode ? "deferred" : "eager");
            p.sparse_updates = mode;
            EXPECT_LE(largest_error(p, run_pass(p, beta), expected), 1e-10);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(DataKinds, PassAgainstOracle, ::testing::Values(false, true),
                         data_kind_name);

// ------------------------------------------------------------- eager/deferred

class EagerAgainstDeferred : public FitTest, public ::testing::WithParamInterface<bool> {};

// The deferred updates regroup the same terms (a coefficient's steps summed
// through the running totals), so they agree with the eager pass to
// rounding: 1e-10 relative, floors as in largest_error.
TEST_P(EagerAgainstDeferred, SamePass)
{
    for_random_problems(GetParam(), 6, [](cox_problem &p, const std::vector<double> &beta) {
        p.sparse_updates = 0;
        pass_output eager = run_pass(p, beta);
        p.sparse_updates = 1;
        EXPECT_LE(largest_error(p, run_pass(p, beta), eager), 1e-10);
    });
}

INSTANTIATE_TEST_SUITE_P(DataKinds, EagerAgainstDeferred, ::testing::Values(false, true),
                         data_kind_name);

// Emptying only the death sums a tied set wrote leaves the same state as
// emptying all of them, so the two passes agree to the bit.
TEST_F(FitTest, DeathSumsClearedByColumnAsIfClearedWhole)
{
    using risk_set::death_sums_clearing;
    using risk_set::observation_pass;
    for (bool counting : {false, true})
        for (const shape_case &c : shapes(counting)) {
            SCOPED_TRACE(std::string(c.name) + (counting ? " counting" : ""));
            cox_problem p = testing_support::random_problem(c.shape, 9);
            std::vector<double> beta = random_beta(p, 19);
            for (int mode : {0, 1}) {
                p.sparse_updates = mode;
                pass_output by_column = run_pass(p, beta);
                pass_output whole;
                if (counting && mode)
                    whole = run_pass(p, beta, observation_pass<data_kind::counting_process, true,
                                                               death_sums_clearing::every_entry>);
                else if (counting)
                    whole = run_pass(p, beta, observation_pass<data_kind::counting_process, false,
                                                               death_sums_clearing::every_entry>);
                else if (mode)
                    whole = run_pass(p, beta, observation_pass<data_kind::right_censored, true,
                                                               death_sums_clearing::every_entry>);
                else
                    whole = run_pass(p, beta, observation_pass<data_kind::right_censored, false,
                                                               death_sums_clearing::every_entry>);
                EXPECT_TRUE(same_bits(by_column.loglik, whole.loglik));
                EXPECT_TRUE(same_bits(by_column.score, whole.score));
                EXPECT_TRUE(same_bits(by_column.information.blocks, whole.information.blocks));
                EXPECT_TRUE(same_bits(by_column.information.border, whole.information.border));
            }
        }
}

// Deferred Efron sets over a range of border sizes (0 to 9 fixed
// covariates, a border factor at 4), sets of up to 40 deaths among 150
// groups in blocks of size 1 or up to 3, so that a set's list mixes lone
// coefficients with pairs in one block: within 1e-10 of the eager pass,
// floors as in largest_error.
TEST_F(FitTest, DeferredEfronSetsOverBorderSizes)
{
    for (bool counting : {false, true})
        for (int fixed = 0; fixed <= 9; fixed++) {
            SCOPED_TRACE(std::to_string(fixed) + " fixed" + (counting ? " counting" : ""));
            problem_shape s;
            s.counting = counting;
            s.n = 500;
            s.levels0 = 150;
            s.max_block = fixed % 2 ? 1 : 3;
            s.levels1 = fixed == 4 ? 3 : 0;
            s.fixed = fixed;
            s.max_deaths = 40;
            s.strata = 2;
            cox_problem p = testing_support::random_problem(s, 30 + fixed);
            std::vector<double> beta = random_beta(p, 31 + fixed);
            p.sparse_updates = 0;
            pass_output eager = run_pass(p, beta);
            p.sparse_updates = 1;
            EXPECT_LE(largest_error(p, run_pass(p, beta), eager), 1e-10);
        }
}

// ------------------------------------------------------------- heavy ties

/*
 * Data built to strain the deferred Efron sets: per stratum one tied set of
 * big_deaths deaths at big_time (5, or 11 to come after every other
 * observation), their groups drawn from the first big_groups levels of
 * factor 0, and `others` observations at integer times 1 .. 10, half of
 * them deaths (more sets of about others / 20 deaths): one in each of
 * groups 1 .. levels0-1, then a share group0_share of the rest in group 0
 * and the others in groups 1 .. levels0-1.  With group0_share 0 and
 * big_groups 1, group 0's risk at the big set is all deaths.  Coefficient
 * 0 is set to group0_effect, so that with a large share group 0 holds most
 * of the risk set.
 */
struct heavy_case {
    const char *name;
    int big_deaths;
    int big_groups;
    double group0_share;
    double group0_effect;
    int levels0 = 300;
    int max_block = 1;
    int levels1 = 0;
    int fixed = 2;
    int strata = 1;
    bool case_weights = false;
    int others = 400;
    int big_time = 5;
};

std::vector<heavy_case> heavy_cases()
{
    std::vector<heavy_case> cases;
    auto add = [&](heavy_case h, auto edit) {
        edit(h);
        cases.push_back(h);
    };
    auto keep = [](heavy_case &) {};
    add({"thousand_deaths_one_group_all_deaths", 1000, 1, 0.0, 0.0}, keep);
    // Group 0 is the whole risk set of the big set and then, never dying
    // again, most of every later one, whose steps reach it only through the
    // catch-up, after totals that the big set has made large: a weakly
    // identified coefficient whose diagonal is a difference of terms
    // several times its value.
    add({"thousand_deaths_one_group_whole_risk_set", 1000, 1, 0.0, 0.0},
        [](heavy_case &h) { h.big_time = 11; });
    add({"thousand_deaths_two_groups_whole_risk_set", 1000, 2, 0.0, 0.0},
        [](heavy_case &h) { h.big_time = 11; });
    add({"thousand_deaths_one_group_most_of_risk_set", 1000, 1, 0.9, 2.0},
        [](heavy_case &h) { h.levels0 = 60; });
    add({"one_group_most_of_risk_set_no_border", 600, 1, 0.95, 3.0},
        [](heavy_case &h) { h.levels0 = 40; h.fixed = 0; });
    add({"many_groups_blocks_border_factor", 800, 250, 0.3, 1.0}, [](heavy_case &h) {
        h.max_block = 3; h.levels1 = 4; h.fixed = 3;
    });
    add({"few_groups_in_blocks_strata_weights", 500, 8, 0.5, 1.5}, [](heavy_case &h) {
        h.levels0 = 50; h.max_block = 4; h.strata = 2; h.case_weights = true;
    });
    add({"many_groups_six_border_rows_weights", 700, 300, 0.1, -1.0}, [](heavy_case &h) {
        h.fixed = 6; h.case_weights = true; h.strata = 2; h.others = 300;
    });
    return cases;
}

cox_problem heavy_tie_problem(const heavy_case &h, bool counting, std::uint64_t seed)
{
    problem_shape s;
    s.counting = counting;
    s.n = h.strata * (h.big_deaths + h.others);
    s.strata = h.strata;
    s.levels0 = h.levels0;
    s.max_block = h.max_block;
    s.levels1 = h.levels1;
    s.fixed = h.fixed;
    s.case_weights = h.case_weights;
    cox_problem p = testing_support::random_problem(s, seed);
    std::mt19937_64 rng(seed + 1000);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> big_group(0, h.big_groups - 1);
    std::uniform_int_distribution<int> other_group(1, h.levels0 - 1);
    std::uniform_int_distribution<int> time(1, 10);
    p.stop.clear();
    p.status.clear();
    p.stratum.clear();
    p.start.clear();
    for (int m = 0; m < h.strata; m++)
        for (int j = 0; j < h.big_deaths + h.others; j++) {
            const bool big = j < h.big_deaths;
            p.stop.push_back(big ? h.big_time : time(rng));
            p.status.push_back(big || unit(rng) < 0.5 ? 1 : 0);
            p.stratum.push_back(m);
            // Every level appears: the big set's first death is in group 0,
            // the first levels0 - 1 others in groups 1 .. levels0-1.
            const int other = j - h.big_deaths;
            int g = big ? (j == 0 ? 0 : big_group(rng))
                        : other < h.levels0 - 1 ? other + 1
                                                : unit(rng) < h.group0_share ? 0 : other_group(rng);
            p.frailty_index[p.stop.size() - 1] = g;
        }
    if (counting)
        for (int i = 0; i < p.n; i++) {
            // Starts at 0, at an earlier death time, or just below the stop.
            const double u = unit(rng);
            p.start.push_back(u < 0.4 ? 0 : u < 0.8 ? std::floor(unit(rng) * p.stop[i])
                                                    : p.stop[i] - 0.5);
        }
    return p;
}

std::vector<double> heavy_beta(const cox_problem &p, const heavy_case &h, std::uint64_t seed)
{
    std::vector<double> beta = random_beta(p, seed);
    beta[0] = h.group0_effect;
    return beta;
}

// ------------------------------------------------------------- layouts

// Everything of c6 that a deferred pass writes, as bits: the log-likelihood,
// score, information, the sums and death sums, the moment rows and the
// marks with their low parts.
std::vector<double> deferred_pass_state(const cox_problem &p, double loglik)
{
    const int M = p.M(), S = p.S(), B = M - S;
    std::vector<double> v{loglik};
    auto add = [&v](const double *x, long count) { v.insert(v.end(), x, x + count); };
    add(c6.score, M);
    add(c6.risk_xsum, M);
    add(c6.death_xsum, M);
    add(c6.sparse_mark, M);
    add(c6.information[0], p.V() + static_cast<long>(B) * M);
    add(c6.information_mark[0], p.V() + static_cast<long>(B) * M);
    add(mark_low.dense_mark, B + static_cast<long>(S) * (B + 1) + p.V());
    if (B > 0) {
        add(c6.moment_rows[0], static_cast<long>(B) * M);
        add(c6.death_moment_rows[0], static_cast<long>(B) * M);
    }
    return v;
}

// Two deferred passes on one set-up, from score and information loaded
// with the values a penalty would leave, with the sparse coefficients'
// state kept in Store; c6's state after each pass.
template <class Store>
std::vector<double> two_deferred_passes(const cox_problem &p, const std::vector<double> &beta)
{
    using risk_set::death_sums_clearing;
    using risk_set::observation_pass;
    testing_support::call_coxfit6a(p);
    deferred_state state{p.M(), 0, 0, 0, 0};
    std::vector<double> bits;
    for (int pass = 0; pass < 2; pass++) {
        for (int c = 0; c < p.M(); c++)
            c6.score[c] = 0.5 - 0.125 * ((c + pass) % 5);
        for (long x = 0; x < p.V() + static_cast<long>(p.M() - p.S()) * p.M(); x++)
            c6.information[0][x] = 0.25 * ((x + pass) % 3);
        double loglik = -1.5;
        if (p.counting)
            observation_pass<data_kind::counting_process, true,
                             death_sums_clearing::written_columns, Store>(state, beta.data(),
                                                                          &loglik);
        else
            observation_pass<data_kind::right_censored, true,
                             death_sums_clearing::written_columns, Store>(state, beta.data(),
                                                                          &loglik);
        std::vector<double> after = deferred_pass_state(p, loglik);
        bits.insert(bits.end(), after.begin(), after.end());
    }
    release_fit_storage();
    return bits;
}

// The deferred pass with the sparse coefficients' state in their records
// leaves c6 exactly as the pass over c6's own arrays does: the same bits of
// everything the pass writes, over every shape (strata, Breslow and Efron
// ties, weights, offsets, blocks of sizes 1 to 4, two factors, slopes) and
// the heavy ties, in both data kinds, for two passes in a row.
TEST_F(FitTest, SparseRecordsLeaveTheBitsOfTheColumnPass)
{
    using risk_set::column_store;
    using risk_set::record_store;
    for (bool counting : {false, true}) {
        for (const shape_case &c : shapes(counting))
            for (std::uint64_t seed = 1; seed <= 3; seed++) {
                SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) +
                             (counting ? " counting" : ""));
                cox_problem p = testing_support::random_problem(c.shape, seed);
                p.sparse_updates = 1;
                std::vector<double> beta = random_beta(p, seed + 40);
                EXPECT_TRUE(same_bits(two_deferred_passes<record_store>(p, beta),
                                      two_deferred_passes<column_store>(p, beta)));
            }
        for (const heavy_case &h : heavy_cases()) {
            SCOPED_TRACE(std::string(h.name) + (counting ? " counting" : ""));
            cox_problem p = heavy_tie_problem(h, counting, 71);
            p.sparse_updates = 1;
            std::vector<double> beta = heavy_beta(p, h, 72);
            EXPECT_TRUE(same_bits(two_deferred_passes<record_store>(p, beta),
                                  two_deferred_passes<column_store>(p, beta)));
        }
    }
}

// A fit whose records would exceed their budget goes without them, and its
// deferred pass over c6's arrays leaves the bits of the pass in the records.
TEST_F(FitTest, RecordsOverTheirBudgetAreNotTakenAndThePassIsTheSame)
{
    const record_limits usual = record_budget;
    int cases = 0;
    for (bool counting : {false, true})
        for (const shape_case &c : shapes(counting)) {
            if (c.shape.levels0 == 0 || !c.shape.sparse0)
                continue;
            cases++;
            SCOPED_TRACE(std::string(c.name) + (counting ? " counting" : ""));
            cox_problem p = testing_support::random_problem(c.shape, 5);
            p.sparse_updates = 1;
            std::vector<double> beta = random_beta(p, 45);
            auto pass = counting ? counting_process_pass : right_censored_pass;
            std::vector<std::vector<double>> bits;
            for (long always : {usual.always, 0L}) {
                record_budget = {0, always};
                testing_support::call_coxfit6a(p);
                EXPECT_EQ(level_records.storage != nullptr, always > 0);
                deferred_state state{p.M(), 0, 0, 0, 0};
                double loglik = -1.5;
                pass(state, beta.data(), &loglik);
                bits.push_back(deferred_pass_state(p, loglik));
                release_fit_storage();
            }
            record_budget = usual;
            EXPECT_TRUE(same_bits(bits[0], bits[1]));
        }
    EXPECT_GT(cases, 4);
}

class HeavyTies : public FitTest, public ::testing::WithParamInterface<bool> {};

// One pass, deferred against eager, within 1e-10 relative (floors as in
// largest_error; the largest difference seen is 2e-13).
TEST_P(HeavyTies, DeferredPassAgainstEager)
{
    for (const heavy_case &h : heavy_cases()) {
        SCOPED_TRACE(h.name);
        cox_problem p = heavy_tie_problem(h, GetParam(), 51);
        std::vector<double> beta = heavy_beta(p, h, 52);
        p.sparse_updates = 0;
        pass_output eager = run_pass(p, beta);
        p.sparse_updates = 1;
        EXPECT_LE(largest_error(p, run_pass(p, beta), eager), 1e-10);
    }
}

// Largest relative difference between two vectors, with the floor 1e-3 of
// the largest magnitude of the second.
double vector_error(const std::vector<double> &a, const std::vector<double> &b)
{
    const double floor = 1e-3 * testing_support::max_abs(b);
    double worst = 0;
    for (size_t t = 0; t < a.size(); t++)
        worst = std::max(worst, relative_error(a[t], b[t], floor));
    return worst;
}

struct fit_output {
    testing_support::iteration_outputs iterations;
    testing_support::wrap_up_outputs wrap;
};

// Eight Newton steps from the heavy-tie start values (no convergence test
// before pass 100), then the wrap-up.
fit_output heavy_fit(const cox_problem &p, const std::vector<double> &start)
{
    fit_output out;
    testing_support::call_coxfit6a(p);
    out.iterations = testing_support::call_iterations(p, start, 100, 8, 0.0);
    out.wrap = testing_support::call_coxfit6c(p);
    return out;
}

// Whole fits of the same passes, deferred against eager: coefficients,
// both log-likelihoods, the log pivot sum, the factored information and
// its inverse within 1e-10 relative (floors 1e-3 of the largest magnitude
// of each output; the largest difference seen is 7e-12).  The final score
// is left out: at convergence it is rounding noise in both modes.
TEST_P(HeavyTies, DeferredFitAgainstEager)
{
    for (const heavy_case &h : heavy_cases()) {
        SCOPED_TRACE(h.name);
        cox_problem p = heavy_tie_problem(h, GetParam(), 61);
        std::vector<double> start = heavy_beta(p, h, 62);
        p.sparse_updates = 0;
        fit_output eager = heavy_fit(p, start);
        p.sparse_updates = 1;
        fit_output deferred = heavy_fit(p, start);
        EXPECT_EQ(deferred.iterations.iterations[1], eager.iterations.iterations[1]);
        const testing_support::iteration_outputs &a = deferred.iterations, &b = eager.iterations;
        const testing_support::wrap_up_outputs &u = deferred.wrap, &v = eager.wrap;
        const double tolerance = 1e-10;
        EXPECT_LE(vector_error(a.beta, b.beta), tolerance);
        for (int k : {0, 1})
            EXPECT_LE(relative_error(a.loglik[k], b.loglik[k], 1), tolerance);
        EXPECT_LE(relative_error(a.log_diagonal_sum, b.log_diagonal_sum, 1), tolerance);
        EXPECT_LE(vector_error(u.factor_blocks, v.factor_blocks), tolerance);
        EXPECT_LE(vector_error(u.factor_border, v.factor_border), tolerance);
        EXPECT_LE(vector_error(u.inverse_blocks, v.inverse_blocks), tolerance);
        EXPECT_LE(vector_error(u.inverse_border, v.inverse_border), tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(DataKinds, HeavyTies, ::testing::Values(false, true), data_kind_name);

// ------------------------------------------------------------- counting process

// With every start below every death time of its stratum nobody leaves the
// risk set, and the counting-process pass is the right-censored pass on
// the observations in stop order, operation for operation.  The data are
// handed over in stop order, so that both set-ups standardize the
// covariates summing in the same order.
TEST_F(FitTest, CountingProcessWithoutLateStartsIsTheRightCensoredPass)
{
    for (const shape_case &c : shapes(false)) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (mode ? " deferred" : " eager"));
            cox_problem shuffled = testing_support::random_problem(c.shape, 4);
            cox_problem right = shuffled.reordered(shuffled.sort_order());
            right.sparse_updates = mode;
            cox_problem counting = right;
            counting.counting = true;
            counting.start.assign(right.n, 0);
            for (int i = 0; i < right.n; i++)
                counting.start[i] = -1.0 - (i % 7);  // distinct start order
            std::vector<double> beta = random_beta(right, 5);
            pass_output a = run_pass(right, beta);
            pass_output b = run_pass(counting, beta);
            EXPECT_TRUE(same_bits(a.loglik, b.loglik));
            EXPECT_TRUE(same_bits(a.score, b.score));
            EXPECT_TRUE(same_bits(a.information.blocks, b.information.blocks));
            EXPECT_TRUE(same_bits(a.information.border, b.information.border));
        }
    }
}

// Three intervals, one covariate, beta 0, unit weights: A (0, 2] dies at 2,
// B (2, 5] is censored, C (0, 5] dies at 5.  B starts at A's death time,
// so the risk set at 2 is {A, C}, not {A, B, C}: loglik = -log 2 - log 2.
TEST_F(FitTest, StartAtADeathTimeLeavesBeforeThatTiedSet)
{
    cox_problem p;
    p.n = 3;
    p.counting = true;
    p.start = {0, 2, 0};
    p.stop = {2, 5, 5};
    p.status = {1, 0, 1};
    p.stratum = {0, 0, 0};
    p.weights = {1, 1, 1};
    p.offset = {0, 0, 0};
    p.fixed_count = 1;
    p.covariates = {1, 2, 6};
    for (int mode : {0, 1}) {
        p.sparse_updates = mode;
        pass_output out = run_pass(p, {0.0});
        EXPECT_DOUBLE_EQ(out.loglik, -2 * std::log(2.0));
        // Standardized covariate (-1, -0.5, 1.5): score = x_A - (x_A + x_C)/2
        // + x_C - (x_B + x_C)/2.
        const double xa = -1, xb = -0.5, xc = 1.5;
        EXPECT_NEAR(out.score[0], xa - (xa + xc) / 2 + xc - (xb + xc) / 2, 1e-14);
    }
}

// ------------------------------------------------------------- deferred operations

// A deferred set-up of a few observations in one stratum whose sparse
// coefficient 1 is in a block of size 2 (coefficients 0, 1) with one fixed
// covariate in the border; the totals and marks are set by hand.
class DeferredOperations : public FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        cox_problem p;
        p.n = 4;
        p.stop = {4, 3, 2, 1};
        p.status = {1, 1, 1, 1};
        p.stratum = {0, 0, 0, 0};
        p.weights = {1, 1, 1, 1};
        p.offset = {0, 0, 0, 0};
        p.factor_count = 1;
        p.frailty_index = {0, 1, 2, 1};
        p.factor_indicator = {1, 1, 1};
        p.block_sizes = {2, 1};
        p.fixed_count = 1;
        p.covariates = {1, 2, 3, 5};
        p.sparse_updates = 1;
        problem = p;
        testing_support::call_coxfit6a(p);
        state = deferred_state{p.M(), 0, 0, 0, 0};
        reset_deferred_state(state);
        state.hazard_sum = 0.75;
        state.hazard_square_sum = 0.25;
        c6.dense_mark[0] = 0.5;
        c6.risk_xsum[0] = 2;
        c6.risk_xsum[1] = 3;
        c6.moment_rows[0][1] = 1.5;
    }
    void TearDown() override
    {
        release_fit_storage();
        FitTest::TearDown();
    }
    std::vector<double> snapshot() const
    {
        std::vector<double> v(c6.score, c6.score + problem.M());
        testing_support::stored_matrix a = testing_support::read_information(problem);
        v.insert(v.end(), a.blocks.begin(), a.blocks.end());
        v.insert(v.end(), a.border.begin(), a.border.end());
        return v;
    }
    cox_problem problem;
    deferred_state state{};
};

TEST_F(DeferredOperations, SingleCatchUpSettlesBothSidesAndStamps)
{
    catch_up_sparse_column(state, 1, single_mode);
    // d = 0.75, x = 3, block entries owed 0.25 x(r) x(c), border entry
    // d m - dense_mark x.
    EXPECT_EQ(c6.score[1], -0.75 * 3);
    EXPECT_EQ(c6.information[1][1], 0.75 * 3 - 3 * 3 * 0.25);
    EXPECT_EQ(c6.information[0][1], -3 * 2 * 0.25);
    EXPECT_EQ(c6.information[3][1], 0.75 * 1.5 - 0.5 * 3);
    EXPECT_EQ(c6.information[0][0], 0);  // coefficient 0 is not settled
    EXPECT_EQ(c6.sparse_mark[1], 0.75);
    EXPECT_EQ(c6.information_mark[0][1], 0.25);
    EXPECT_EQ(c6.information_mark[1][1], 0.25);
    EXPECT_EQ(c6.information_mark[3][1], 0.5);
    EXPECT_EQ(c6.information_mark[0][0], 0);
}

TEST_F(DeferredOperations, SecondCatchUpWithoutATiedSetReturnsAtOnce)
{
    catch_up_sparse_column(state, 1, single_mode);
    std::vector<double> settled = snapshot();
    // Only sparse_mark decides: a stale block mark must not be read.
    c6.information_mark[1][1] = -100;
    catch_up_sparse_column(state, 1, single_mode);
    EXPECT_TRUE(same_bits(snapshot(), settled));
    EXPECT_EQ(c6.information_mark[1][1], -100);
}

TEST_F(DeferredOperations, NothingAtRiskIsOnlyStamped)
{
    for (double residue : {0.0, -1e-17}) {
        SCOPED_TRACE(residue);
        reset_deferred_state(state);
        state.hazard_sum = 0.75;
        state.hazard_square_sum = 0.25;
        c6.dense_mark[0] = 0.5;
        c6.risk_xsum[2] = residue;
        std::vector<double> before = snapshot();
        catch_up_sparse_column(state, 2, single_mode);
        EXPECT_TRUE(same_bits(snapshot(), before));
        EXPECT_EQ(c6.sparse_mark[2], 0.75);
        EXPECT_EQ(c6.information_mark[2][2], 0.25);
        EXPECT_EQ(c6.information_mark[3][2], 0.5);
    }
}

// A coefficient stamped after the totals have grown large is owed their
// growth since, to the rounding of that growth alone: 1,000 small terms
// added after a total of 1e6 would each round at 1e-10 in a plain sum
// (about 1e-9 of their sum of 0.7 after the 1,000), but the catch-up
// must see them to 1e-14.
TEST_F(DeferredOperations, GrowthAfterALargeTotalKeepsItsOwnPrecision)
{
    reset_deferred_state(state);
    add_to_total(state.hazard_sum, state.hazard_sum_low, 1e6 / 3);
    add_to_total(state.hazard_square_sum, state.hazard_square_sum_low, 1e6 / 7);
    add_to_total(c6.dense_mark[0], mark_low.dense_mark[0], 1e6 / 9);
    catch_up_sparse_column(state, 1, single_mode);
    // Only what the catch-up below adds is compared.
    c6.score[1] = 0;
    c6.information[0][1] = c6.information[1][1] = c6.information[3][1] = 0;
    double hazard = 0, square = 0, dense = 0;
    for (int k = 0; k < 1000; k++) {
        const double t = 1 / (1000.0 + 7 * k);
        hazard += t;
        square += t * t;
        dense += 0.2 * t;
        add_to_total(state.hazard_sum, state.hazard_sum_low, t);
        add_to_total(state.hazard_square_sum, state.hazard_square_sum_low, t * t);
        add_to_total(c6.dense_mark[0], mark_low.dense_mark[0], 0.2 * t);
    }
    catch_up_sparse_column(state, 1, single_mode);
    // x = 3, x(0) = 2, m(0, 1) = 1.5 (fixture).
    EXPECT_LE(relative_error(c6.score[1], -hazard * 3, 0), 1e-14);
    EXPECT_LE(relative_error(c6.information[1][1], hazard * 3 - square * 9, 0), 1e-14);
    EXPECT_LE(relative_error(c6.information[0][1], -square * 6, 0), 1e-14);
    EXPECT_LE(relative_error(c6.information[3][1], hazard * 1.5 - dense * 3, 0), 1e-14);
}

TEST_F(DeferredOperations, FlushSettlesRightwardsWithoutStamping)
{
    flush_sparse_columns(state);
    // Entry (0, 1) is settled once, from coefficient 0.
    EXPECT_EQ(c6.information[0][1], -2 * 3 * 0.25);
    EXPECT_EQ(c6.information[0][0], 0.75 * 2 - 2 * 2 * 0.25);
    EXPECT_EQ(c6.information[1][1], 0.75 * 3 - 3 * 3 * 0.25);
    EXPECT_EQ(c6.sparse_mark[0], 0);
    EXPECT_EQ(c6.sparse_mark[1], 0);
    EXPECT_EQ(c6.information_mark[0][1], 0);
}

TEST_F(DeferredOperations, ResetZeroesTotalsAndEveryMark)
{
    for (int c = 0; c < 3; c++)
        catch_up_sparse_column(state, c, single_mode);
    c6.information_mark[3][3] = 7;  // the border's own diagonal mark
    reset_deferred_state(state);
    EXPECT_EQ(state.hazard_sum, 0);
    EXPECT_EQ(state.hazard_square_sum, 0);
    EXPECT_EQ(c6.dense_mark[0], 0);
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(c6.sparse_mark[c], 0);
    for (int t = 0; t < problem.V(); t++)
        EXPECT_EQ(c6.information_mark[0][t], 0);
    for (int c = 0; c <= 3; c++)
        EXPECT_EQ(c6.information_mark[3][c], 0);
}

} // namespace
