// Newton-Raphson driver and wrap-up: one pass against the oracle through the
// host calls, whole fits eager against deferred, the driver's step-halving
// and convergence rules, and the outputs and releases of the wrap-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/cox_data.h"
#include "support/cox_oracle.h"
#include "support/cox_stored.h"
#include "support/fit_fixture.h"
#include "support/matrices.h"

using testing_support::call_coxfit6a;
using testing_support::call_coxfit6c;
using testing_support::call_iterations;
using testing_support::cox_problem;
using testing_support::data_kind_name;
using testing_support::FitTest;
using testing_support::iteration_outputs;
using testing_support::problem_shape;
using testing_support::random_beta;
using testing_support::relative_error;
using testing_support::shape_case;
using testing_support::same_bits;
using testing_support::stored_matrix;

namespace {

// Each case starts from a fresh shape carrying the requested data kind and 160 observations, then
// applies its own edits, so no setting leaks from one case into the next. Whatever an edit leaves
// alone keeps the default of problem_shape. Both suites that loop over whole models draw on this
// list, so a shape added here is compared with the oracle and also fitted in both update modes.
std::vector<shape_case> fit_shapes(bool counting)
{
    std::vector<shape_case> cases;
    auto add = [&](const char *name, auto edit) {
        problem_shape s;
        s.counting = counting;
        s.n = 160;
        edit(s);
        cases.push_back({name, s});
    };
    add("fixed_only_breslow", [](problem_shape &s) { s.efron = 0; s.fixed = 3; });
    add("sparse_blocks_efron", [](problem_shape &s) { s.levels0 = 15; });
    add("two_factors_slope_efron", [](problem_shape &s) {
        s.levels0 = 20; s.levels1 = 3; s.slopes = 1; s.strata = 3;
    });
    add("two_factors_breslow", [](problem_shape &s) {
        s.levels0 = 20; s.levels1 = 4; s.efron = 0;
    });
    // Clearing sparse0 keeps the factor out of the sparse blocks, so its coefficients are stored
    // in the dense border rows together with the fixed ones.
    add("factor_in_border", [](problem_shape &s) { s.levels0 = 8; s.sparse0 = false; });
    add("all_sparse", [](problem_shape &s) { s.levels0 = 12; s.fixed = 0; });
    return cases;
}

// ------------------------------------------------------------- one pass

class OnePassAgainstOracle : public FitTest, public ::testing::WithParamInterface<bool> {};

// iterations = (0, 0): one pass at the start values, factored, no step.
// The oracle computes the penalized log-likelihood, score and information
// from the definitions; the library's information is rebuilt as L D L'
// from the factor that the wrap-up returns, and its inverse compared with
// the dense inverse of the stored pattern.  All within 1e-10 relative
// (rounding of differently ordered sums and of the factorization; the
// worst case seen is below 1e-11).
TEST_P(OnePassAgainstOracle, PenalizedLoglikScoreInformationAndInverse)
{
    for (const shape_case &c : fit_shapes(GetParam())) {
        // Both update modes must reach the same oracle values, so the data and coefficients are
        // rebuilt from the same seeds for each mode.
        for (int mode : {0, 1}) {
            std::ostringstream trace;
            trace << c.name << (mode ? " deferred" : " eager");
            SCOPED_TRACE(trace.str());
            cox_problem p = testing_support::random_problem(c.shape, 21);
            p.sparse_updates = mode;
            const int M = p.M(), G = p.G();
            std::vector<double> beta = random_beta(p, 22);
            testing_support::oracle_values truth = testing_support::cox_oracle(p, beta);

            call_coxfit6a(p);
            // The watch starts after the set-up, whose allocations are expected, so the two counts
            // below cover the iteration call alone, and that call must take no host memory.
            testhost::AllocationWatch watch;
            iteration_outputs out = call_iterations(p, beta, 0, 0, 0.0);
            EXPECT_EQ(watch.persistent(), 0);
            EXPECT_EQ(watch.transient(), 0);
            EXPECT_EQ(out.iterations[1], 0);
            EXPECT_TRUE(same_bits(out.beta, beta));
            // With a single pass, the first and the last log-likelihood come from the same
            // evaluation, so they must match in every bit and not just closely.
            EXPECT_TRUE(same_bits(out.loglik[0], out.loglik[1]));
            EXPECT_LE(relative_error(out.loglik[0], truth.loglik, 1), 1e-10);
            testing_support::wrap_up_outputs wrap = call_coxfit6c(p);
            EXPECT_EQ(live_blocks(), 0);

            // The floor keeps a component near zero from failing on rounding alone. With a largest
            // score of 50 the floor is 0.05, so smaller components are allowed an absolute error
            // of about 5e-12.
            double score_floor = 1e-3 * testing_support::max_abs(truth.score);
            for (int j = 0; j < M; j++)
                EXPECT_LE(relative_error(wrap.score[j], truth.score[j], score_floor), 1e-10)
                    << "score " << j;

            stored_matrix factor{wrap.factor_blocks, wrap.factor_border};
            std::vector<double> rebuilt = testing_support::product_of_factor(p, factor);
            // The oracle's information is dense, but the library keeps only the blocks and the
            // border. Restricting the oracle to the stored positions gives the matrix that was
            // really factored.
            stored_matrix expected =
                testing_support::stored_from(p, [&](int i, int j) { return truth.info(i, j); });
            std::vector<double> pattern = testing_support::dense_from_stored(p, expected);
            double info_floor = 1e-3 * testing_support::max_abs(pattern);
            testing_support::for_each_stored(p, expected, [&](int i, int j, double v) {
                EXPECT_LE(relative_error(rebuilt[static_cast<size_t>(i) * M + j], v, info_floor),
                          1e-10)
                    << "information " << i << "," << j;
            });

            // The dense inverse is taken of the restricted matrix, with zeros at the unstored
            // positions. Inverting the oracle's full information would give different numbers even
            // at the stored positions, because each entry of an inverse depends on the whole
            // matrix.
            std::vector<double> inverse = testing_support::dense_inverse(pattern, M);
            stored_matrix got_inverse{wrap.inverse_blocks, wrap.inverse_border};
            double inverse_floor = 1e-3 * testing_support::max_abs(inverse);
            testing_support::for_each_stored(p, got_inverse, [&](int i, int j, double v) {
                EXPECT_LE(relative_error(v, inverse[static_cast<size_t>(i) * M + j], inverse_floor),
                          1e-10)
                    << "inverse " << i << "," << j;
            });
            // The border rows come back whole: the mirror of the lower part.
            for (int k = 0; k < M - p.S(); k++)
                for (int j = p.S() + k + 1; j < M; j++)
                    EXPECT_EQ(wrap.inverse_border[static_cast<size_t>(k) * M + j],
                              wrap.inverse_border[static_cast<size_t>(j - p.S()) * M + p.S() + k]);

            EXPECT_EQ(wrap.positive_pivots, M);
            // Only the first G pivots, those of the random coefficients, enter the sum; the fixed
            // coefficients follow from index G on and are left out. With G = 15 and M = 17, the
            // pivots at 15 and 16 do not count. The diagonal of the stored factor holds D, so its
            // logarithms are added directly.
            double log_sum = 0;
            testing_support::for_each_stored(p, factor, [&](int i, int j, double v) {
                if (i == j && i < G)
                    log_sum += std::log(v);
            });
            EXPECT_NEAR(out.log_diagonal_sum, log_sum, 1e-12 * std::max(1.0, std::fabs(log_sum)));
        }
    }
}

// The parameter is the counting flag: false gives right-censored data, true gives counting-process
// data with start times.
INSTANTIATE_TEST_SUITE_P(DataKinds, OnePassAgainstOracle, ::testing::Values(false, true),
                         data_kind_name);

// ------------------------------------------------------------- whole fits

iteration_outputs whole_fit(const cox_problem &p, testing_support::wrap_up_outputs *wrap = nullptr)
{
    // The three calls must run in this order: the set-up fills the shared record, the iterations
    // work on it, and the wrap-up copies the results out and releases it. The wrap-up therefore
    // runs even when the caller passes no place for its outputs, so that the next fit finds
    // nothing left over.
    call_coxfit6a(p);
    // The start is all zeros and convergence is allowed from pass 0, with at most 40 steps. The
    // reference of 0 cannot stop pass 0 by itself: the relative change |1 - 0/L| is 1, far above
    // the thresholds used with this helper.
    iteration_outputs out = call_iterations(p, std::vector<double>(p.M(), 0.0), 0, 40, 0.0);
    testing_support::wrap_up_outputs w = call_coxfit6c(p);
    if (wrap)
        *wrap = w;
    return out;
}

class WholeFits : public FitTest, public ::testing::WithParamInterface<bool> {};

// Converged fits (relative loglik change 1e-13) with eager and deferred
// updates: the same coefficients within 1e-9 relative (floor 1).
TEST_P(WholeFits, EagerAndDeferredGiveTheSameCoefficients)
{
    for (const shape_case &c : fit_shapes(GetParam())) {
        for (std::uint64_t seed : {31, 32}) {
            std::ostringstream trace;
            trace << c.name << " seed " << seed;
            SCOPED_TRACE(trace.str());
            cox_problem p = testing_support::random_problem(c.shape, seed);
            p.convergence_eps = 1e-13;
            p.sparse_updates = 0;
            // Only sparse_updates differs between the two fits, so a difference in the results can
            // come only from the way the updates are applied.
            iteration_outputs eager = whole_fit(p);
            p.sparse_updates = 1;
            iteration_outputs deferred = whole_fit(p);
            // The pass count equals the limit when the loop runs out, so a count strictly below 40
            // is taken as proof of convergence.
            EXPECT_LT(eager.iterations[1], 40) << "did not converge";
            EXPECT_LT(deferred.iterations[1], 40) << "did not converge";
            for (int j = 0; j < p.M(); j++)
                EXPECT_LE(relative_error(eager.beta[j], deferred.beta[j], 1), 1e-9) << j;
            // This bound is tighter than the one on the coefficients because the log-likelihood is
            // flat at its maximum: a coefficient difference d changes it only by the order of d
            // squared, which leaves mainly rounding.
            EXPECT_LE(relative_error(eager.loglik[1], deferred.loglik[1], 1), 1e-12);
        }
    }
}

// After every Newton step each grouping factor's random coefficients are
// shifted so that 1' P (beta o z_f) = 0.
TEST_P(WholeFits, RecentringLeavesEveryFactorCentred)
{
    problem_shape s;
    s.counting = GetParam();
    s.levels0 = 14;
    s.levels1 = 5;
    s.slopes = 1;
    cox_problem p = testing_support::random_problem(s, 41);
    // A zero threshold, together with a first converging pass of 100 below, keeps the loop from
    // ending early, so the fits stop exactly at their limits of 1 and 3.
    p.convergence_eps = 0;
    const int G = p.G();
    const std::vector<double> P = testing_support::dense_penalty(p);
    for (int limit : {1, 3}) {
        call_coxfit6a(p);
        iteration_outputs out = call_iterations(p, std::vector<double>(p.M(), 0.0), 100, limit);
        // The coefficients are already in out, so the storage is released directly and no wrap-up
        // outputs are needed.
        release_fit_storage();
        for (int f = 0; f < p.factor_count; f++) {
            // The centred sum is zero only through cancellation, so it is judged against the sum
            // of the absolute terms. If those add up to 50, a remainder of 5e-12 still passes.
            double centred = 0, scale = 0;
            for (int i = 0; i < G; i++)
                for (int j = 0; j < G; j++) {
                    double z = p.factor_indicator[static_cast<size_t>(f) * G + j];
                    centred += P[static_cast<size_t>(i) * G + j] * out.beta[j] * z;
                    scale += std::fabs(P[static_cast<size_t>(i) * G + j] * out.beta[j] * z);
                }
            EXPECT_LE(std::fabs(centred), 1e-13 * scale) << "factor " << f << " limit " << limit;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DataKinds, WholeFits, ::testing::Values(false, true), data_kind_name);

// ------------------------------------------------------------- driver rules

// A fixed-only model whose Newton step from (1, -1) overshoots: pass 1 has
// a lower log-likelihood (about -287 against -246 at the start).
cox_problem overshooting_problem(double eps)
{
    // The seed and the sizes are tied to the start values below, since the overshoot was observed
    // for this data. Changing either may give a step that climbs, and the two tests built on it
    // would then no longer see a rejected pass. Only the threshold varies between callers.
    problem_shape s;
    s.fixed = 2;
    s.strata = 1;
    s.n = 60;
    cox_problem p = testing_support::random_problem(s, 1);
    p.convergence_eps = eps;
    return p;
}
const std::vector<double> overshooting_start = {1.0, -1.0};

// Runs a fit and drops its storage without a wrap-up. The record is gone on return, so a test that
// needs the score or the information from it has to make the calls itself and copy them before the
// release.
iteration_outputs run_once(const cox_problem &p, const std::vector<double> &beta, int first,
                           int limit, double reference = 0)
{
    call_coxfit6a(p);
    iteration_outputs out = call_iterations(p, beta, first, limit, reference);
    release_fit_storage();
    return out;
}

TEST_F(FitTest, RejectedPassHalvesTheStepAndTheNextPassStartsThere)
{
    cox_problem p = overshooting_problem(1e-9);
    // A limit of 0 evaluates the start without stepping, which gives the log-likelihood that the
    // later passes are compared with.
    iteration_outputs start = run_once(p, overshooting_start, 100, 0);

    // The last allowed pass is rejected: halved beta, L and score of the
    // rejected pass, the information left unfactored.
    call_coxfit6a(p);
    iteration_outputs rejected = call_iterations(p, overshooting_start, 100, 1);
    // These copies must precede the release, because c6.score and the information live in the
    // fit's own storage.
    std::vector<double> score(c6.score, c6.score + 2);
    stored_matrix unfactored = testing_support::read_information(p);
    release_fit_storage();
    EXPECT_EQ(rejected.iterations[1], 1);
    EXPECT_TRUE(same_bits(rejected.loglik[0], start.loglik[0]));
    EXPECT_LT(rejected.loglik[1], start.loglik[0]);

    // The full step, taken by a call that accepts any fall (threshold 1).
    cox_problem tolerant = overshooting_problem(1.0);
    // From about -246 to -287 the relative change is |1 - 246/287|, roughly 0.14. That is below a
    // threshold of 1, so the fall is accepted and the full step comes back unhalved; 1e-9 rejects
    // the same fall.
    call_coxfit6a(tolerant);
    iteration_outputs stepped = call_iterations(tolerant, overshooting_start, 100, 1);
    release_fit_storage();
    // The returned beta is the midpoint between the last accepted coefficients and the rejected
    // ones. A step from 1 to 3 would come back as 2.
    for (int j = 0; j < 2; j++)
        EXPECT_TRUE(same_bits(rejected.beta[j], 0.5 * (overshooting_start[j] + stepped.beta[j])));
    EXPECT_TRUE(same_bits(rejected.loglik[1], stepped.loglik[1]));

    // The returned log-likelihood, score and information belong to the rejected full step, not to
    // the halved beta returned beside them. They are therefore checked at stepped.beta, here by a
    // fresh evaluation and next by the oracle.
    iteration_outputs at_step = run_once(p, stepped.beta, 100, 0);
    EXPECT_TRUE(same_bits(rejected.loglik[1], at_step.loglik[0]));
    testing_support::oracle_values truth = testing_support::cox_oracle(p, stepped.beta);
    for (int j = 0; j < 2; j++)
        EXPECT_NEAR(score[j], truth.score[j], 1e-10 * testing_support::max_abs(truth.score));
    testing_support::for_each_stored(p, unfactored, [&](int i, int j, double v) {
        EXPECT_NEAR(v, truth.info(i, j), 1e-10 * std::fabs(truth.info(0, 0))) << i << "," << j;
    });

    // With one more pass allowed, pass 2 runs at the halved beta.
    iteration_outputs resumed = run_once(p, overshooting_start, 100, 2);
    // Evaluating the halved beta in a fit of its own shows that pass 2 used exactly those
    // coefficients, and that halving recovered a value above the start.
    iteration_outputs at_half = run_once(p, rejected.beta, 100, 0);
    EXPECT_TRUE(same_bits(resumed.loglik[1], at_half.loglik[0]));
    EXPECT_GT(resumed.loglik[1], start.loglik[0]);
}

TEST_F(FitTest, FallWithinThresholdIsAcceptedAndConverges)
{
    cox_problem p = overshooting_problem(1e-9);
    iteration_outputs start = run_once(p, overshooting_start, 100, 0);
    iteration_outputs fallen = run_once(overshooting_problem(1.0), overshooting_start, 100, 1);
    // This is the driver's own measure of change, so a threshold of twice its value is sure to
    // accept the fall. For a fall of 0.14 that is 0.28, still below the change of 1 that pass 0
    // shows against a reference of 0.
    double fall = std::fabs(1 - start.loglik[0] / fallen.loglik[1]);
    ASSERT_GT(fall, 0.01);

    // Threshold above the fall: pass 1 is kept and, being at or after the
    // first pass allowed to converge, ends the loop.
    iteration_outputs converged = run_once(overshooting_problem(2 * fall), overshooting_start, 1, 10);
    // Ten passes were allowed, so a count of 1 means that the loop ended by convergence and not by
    // its limit.
    EXPECT_EQ(converged.iterations[1], 1);
    EXPECT_TRUE(same_bits(converged.beta, fallen.beta));
    EXPECT_TRUE(same_bits(converged.loglik[1], fallen.loglik[1]));
}

TEST_F(FitTest, ConvergesOnTheFirstPassWhoseChangeIsWithinThreshold)
{
    problem_shape s;
    s.levels0 = 12;
    s.levels1 = 3;
    cox_problem p = testing_support::random_problem(s, 51);
    p.convergence_eps = 0;
    std::vector<double> start = random_beta(p, 52);
    std::vector<iteration_outputs> runs;
    // Each run is a separate fit from the same start, so runs[k] holds the state after exactly k
    // steps and serves as a record of the path that the converging fit below must follow.
    for (int limit = 0; limit <= 4; limit++)
        runs.push_back(run_once(p, start, 100, limit));
    auto change = [&](int k) { return std::fabs(1 - runs[k - 1].loglik[1] / runs[k].loglik[1]); };
    // The changes must shrink from pass to pass, otherwise no single threshold could separate pass
    // 3 from the two before it.
    ASSERT_LT(change(3), change(2));
    ASSERT_LT(change(2), change(1));

    // The geometric mean lies between the two changes even when they differ by orders of
    // magnitude. With changes of 1e-5 at pass 2 and 1e-9 at pass 3 it is 1e-7, which pass 2 misses
    // and pass 3 meets.
    p.convergence_eps = std::sqrt(change(3) * change(2));
    iteration_outputs out = run_once(p, start, 0, 10);
    EXPECT_EQ(out.iterations[1], 3);
    EXPECT_TRUE(same_bits(out.beta, runs[3].beta));
    EXPECT_TRUE(same_bits(out.loglik[1], runs[3].loglik[1]));
    EXPECT_TRUE(same_bits(out.loglik[0], runs[0].loglik[0]));

    // Converging on pass 0: the reference is within threshold of pass 0's L.
    iteration_outputs at_once = run_once(p, start, 0, 10, runs[0].loglik[0]);
    // The reference equals the log-likelihood of pass 0, so the change is exactly 0 and the loop
    // ends before any step is taken.
    EXPECT_EQ(at_once.iterations[1], 0);
    EXPECT_TRUE(same_bits(at_once.beta, start));
}

TEST_F(FitTest, NegativeStepLimitRunsNoPass)
{
    problem_shape s;
    s.levels0 = 6;
    cox_problem p = testing_support::random_problem(s, 61);
    call_coxfit6a(p);
    std::vector<double> start = random_beta(p, 62);
    iteration_outputs out;
    out.iterations[0] = 0;
    out.iterations[1] = -1;
    // The two marks tell the slots apart: the first must keep its 123, while the second must be
    // overwritten with 0. The direct call lets these values reach the driver unchanged.
    out.loglik[0] = 123;
    out.loglik[1] = 456;
    // The driver takes pointers it may write through, so it gets copies, and start stays intact
    // for the comparison afterwards.
    std::vector<double> beta = start, blocks = p.penalty_blocks, border = p.penalty_border;
    coxfit6b(out.iterations, beta.data(), out.loglik, blocks.data(), border.data(),
             &out.log_diagonal_sum);
    EXPECT_EQ(out.iterations[1], -1);
    EXPECT_EQ(out.loglik[0], 123);
    EXPECT_EQ(out.loglik[1], 0);
    // The beta array must come back bit for bit, since without a pass there is neither a step nor
    // a recentring to change it.
    EXPECT_TRUE(same_bits(beta, start));
    // The information matrix of a fresh set-up is zero.
    EXPECT_EQ(out.log_diagonal_sum, -std::numeric_limits<double>::infinity());
    for (int j = 0; j < p.M(); j++)
        EXPECT_EQ(c6.score[j], 0);
    release_fit_storage();
}

// Case weights of 0.01 make every risk-set total small, so the log partial
// likelihood is positive.
TEST_F(FitTest, CountingProcessRejectsAPositiveLoglikOnEveryPass)
{
    problem_shape s;
    s.counting = true;
    s.fixed = 2;
    s.strata = 1;
    s.n = 40;
    cox_problem p = testing_support::random_problem(s, 71);
    // A risk set of 40 with linear predictors near 0 has a weighted total of 0.4. Its event then
    // contributes about 0.01 times -log(0.4), or +0.009, so the sum turns positive.
    for (double &w : p.weights)
        w = 0.01;
    std::vector<double> start = {0.2, -0.1};
    // The rest depends on a positive value at the start, so the oracle confirms it before the
    // driver runs.
    ASSERT_GT(testing_support::cox_oracle(p, start).loglik, 0);

    call_coxfit6a(p);
    iteration_outputs out = call_iterations(p, start, 0, 5, 0.0);
    stored_matrix unfactored = testing_support::read_information(p);
    release_fit_storage();
    EXPECT_GT(out.loglik[0], 0);
    EXPECT_TRUE(same_bits(out.loglik[0], out.loglik[1]));
    // No pass is accepted, so the loop uses up its limit of 5 with the coefficients unmoved. The
    // first and the last log-likelihood are therefore evaluations at the same point.
    EXPECT_EQ(out.iterations[1], 5);
    EXPECT_TRUE(same_bits(out.beta, start));
    testing_support::oracle_values truth = testing_support::cox_oracle(p, start);
    testing_support::for_each_stored(p, unfactored, [&](int i, int j, double v) {
        EXPECT_NEAR(v, truth.info(i, j), 1e-10 * std::fabs(truth.info(0, 0))) << i << "," << j;
    });

    // The right-censored iterations have no such test.
    cox_problem right = p;
    right.counting = false;
    // The start times are dropped along with the flag, so the problem describes right-censored
    // data consistently.
    right.start.clear();
    call_coxfit6a(right);
    iteration_outputs stepped = call_iterations(right, start, 0, 5, 0.0);
    release_fit_storage();
    EXPECT_GT(stepped.loglik[0], 0);
    EXPECT_FALSE(same_bits(stepped.beta, start));
}

// ------------------------------------------------------------- wrap-up

TEST_F(FitTest, WrapUpCopiesBeforeAndAfterInversionAndReleasesEverything)
{
    problem_shape s;
    s.levels0 = 10;
    s.levels1 = 2;
    cox_problem p = testing_support::random_problem(s, 81);
    p.sparse_updates = 1;
    call_coxfit6a(p);
    call_iterations(p, random_beta(p, 82), 0, 2);
    // Score and factor are copied from the record first, because the wrap-up frees them. The
    // comparison below then shows that the factor was handed out before the inversion changed it.
    std::vector<double> score(c6.score, c6.score + p.M());
    stored_matrix factored = testing_support::read_information(p);
    testhost::AllocationWatch watch;
    testing_support::wrap_up_outputs out = call_coxfit6c(p);
    EXPECT_EQ(watch.persistent(), 0);
    EXPECT_EQ(live_blocks(), 0);
    EXPECT_TRUE(same_bits(out.score, score));
    EXPECT_TRUE(same_bits(out.factor_blocks, factored.blocks));
    EXPECT_TRUE(same_bits(out.factor_border, factored.border));
    // The pointers must be null and not merely freed: a later wrap-up or set-up would otherwise
    // take the old addresses for live storage.
    EXPECT_EQ(c6.block_sizes, nullptr);
    EXPECT_EQ(c6.information, nullptr);
    EXPECT_EQ(c6.status, nullptr);
    EXPECT_EQ(c6.risk_xsum, nullptr);
    EXPECT_EQ(c6.information_mark, nullptr);

    // A second wrap-up finds no fit and touches nothing.
    testhost::AllocationWatch second;
    testing_support::wrap_up_outputs again = call_coxfit6c(p);
    // A count of -1 and a zero score are the values that the outputs hold before the call, so
    // seeing them afterwards means nothing was written.
    EXPECT_EQ(second.releases(), 0);
    EXPECT_EQ(again.positive_pivots, -1);
    for (double v : again.score)
        EXPECT_EQ(v, 0);
}

TEST_F(FitTest, WrapUpBeforeAnySetUpDoesNothing)
{
    // The check needs an empty record, so a fit left behind by an earlier test stops it here
    // instead of giving a misleading count of releases.
    ASSERT_FALSE(fit_in_progress());
    cox_problem p;
    // One fixed coefficient is enough to give the outputs a size; no data is needed, because no
    // fit is run.
    p.fixed_count = 1;
    testhost::AllocationWatch watch;
    testing_support::wrap_up_outputs out = call_coxfit6c(p);
    EXPECT_EQ(watch.releases(), 0);
    EXPECT_EQ(out.positive_pivots, -1);
}

// The record, not the caller's response_columns, says which arrays exist.
TEST_F(FitTest, WrapUpReleasesCountingProcessArraysWhateverItIsTold)
{
    problem_shape s;
    s.counting = true;
    s.levels0 = 5;
    cox_problem p = testing_support::random_problem(s, 91);
    for (bool told_counting : {false, true}) {
        cox_problem told = p;
        call_coxfit6a(p);
        call_iterations(p, std::vector<double>(p.M(), 0.0), 0, 1);
        // Only the copy passed to the wrap-up is altered, so the set-up and the iterations still
        // see counting-process data while the wrap-up is told either kind.
        told.counting = told_counting;
        call_coxfit6c(told);
        EXPECT_EQ(live_blocks(), 0);
        EXPECT_EQ(c6.start_time, nullptr);
        EXPECT_EQ(c6.sort_stop, nullptr);
    }
    // And a right-censored fit told 3 releases what it has, nothing more.
    p.counting = false;
    p.start.clear();
    call_coxfit6a(p);
    call_iterations(p, std::vector<double>(p.M(), 0.0), 0, 1);
    cox_problem told = p;
    told.counting = true;
    call_coxfit6c(told);
    EXPECT_EQ(live_blocks(), 0);
}

// The level and fixed counts together with sparse0 decide how the coefficients divide between
// blocks and border rows; the name becomes the suffix of the generated test.
struct ShapeOutputCase {
    const char *name;
    int levels0, fixed;
    bool sparse0;
};

class WrapUpShapes : public FitTest, public ::testing::WithParamInterface<ShapeOutputCase> {};

// With no border rows (every coefficient sparse) only blocks are written;
// with no blocks only border rows.  The outputs are the bdsmatrix of the
// fit's structure: factored, then inverted.
TEST_P(WrapUpShapes, OutputsMatchTheStructure)
{
    const ShapeOutputCase &c = GetParam();
    problem_shape s;
    s.levels0 = c.levels0;
    s.fixed = c.fixed;
    s.sparse0 = c.sparse0;
    cox_problem p = testing_support::random_problem(s, 101);
    // B is the number of border rows and V the number of values in the blocks. Either can be 0,
    // and the matching output then consists of the guard slot alone. With M = 8 and nothing
    // sparse, the border holds 64 values and index 64 is the guard.
    const int M = p.M(), B = M - p.S(), V = p.V();
    call_coxfit6a(p);
    call_iterations(p, std::vector<double>(M, 0.0), 0, 3);
    // Outputs with one slot of room beyond their size, to see it untouched.
    std::vector<double> score(M), fb(V + 1, -7), fr(static_cast<size_t>(B) * M + 1, -7),
        ib(V + 1, -7), ir(static_cast<size_t>(B) * M + 1, -7);
    int pivots = -1, columns = 2;
    // The raw entry point is called here because the guard slots need arrays one element longer
    // than the structure requires.
    coxfit6c(score.data(), fb.data(), fr.data(), ib.data(), ir.data(), &pivots, &columns);
    EXPECT_EQ(fb[V], -7);
    EXPECT_EQ(ib[V], -7);
    EXPECT_EQ(fr[static_cast<size_t>(B) * M], -7);
    EXPECT_EQ(ir[static_cast<size_t>(B) * M], -7);
    EXPECT_EQ(pivots, M);
    // The inverse times the rebuilt matrix is I, where all of G is stored.
    stored_matrix factor{std::vector<double>(fb.begin(), fb.end() - 1),
                         std::vector<double>(fr.begin(), fr.end() - 1)};
    // The expected inverse comes from the returned factor itself, so the two outputs are checked
    // against each other without the oracle. The guard slots have been cut off first, as they are
    // not part of the matrix.
    std::vector<double> A = testing_support::product_of_factor(p, factor);
    std::vector<double> expected = testing_support::dense_inverse(A, M);
    stored_matrix inverse{std::vector<double>(ib.begin(), ib.end() - 1),
                          std::vector<double>(ir.begin(), ir.end() - 1)};
    double floor = 1e-3 * testing_support::max_abs(expected);
    testing_support::for_each_stored(p, inverse, [&](int i, int j, double v) {
        EXPECT_LE(relative_error(v, expected[static_cast<size_t>(i) * M + j], floor), 1e-10)
            << i << "," << j;
    });
}

INSTANTIATE_TEST_SUITE_P(Structures, WrapUpShapes,
                         ::testing::Values(ShapeOutputCase{"all_sparse", 9, 0, true},
                                           ShapeOutputCase{"no_blocks", 6, 2, false},
                                           ShapeOutputCase{"blocks_and_border", 9, 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two identical fixed covariates: the second pivot is dropped.
TEST_F(FitTest, RankDeficientInformationCountsFewerPositivePivots)
{
    problem_shape s;
    s.fixed = 2;
    cox_problem p = testing_support::random_problem(s, 111);
    // Covariates are stored column by column, n values each, so this copies the first column over
    // the second and makes the information singular.
    std::copy(p.covariates.begin(), p.covariates.begin() + p.n, p.covariates.begin() + p.n);
    p.chol_tolerance = 1e-9;
    call_coxfit6a(p);
    call_iterations(p, {0.0, 0.0}, 0, 0);
    testing_support::wrap_up_outputs out = call_coxfit6c(p);
    EXPECT_EQ(out.positive_pivots, 1);
    // With no sparse coefficients the border is the whole 2 by 2 matrix, and index 3 is row 1,
    // column 1. The dropped pivot leaves 0 in the factor and in the inverse, while the first
    // coefficient keeps a positive variance.
    EXPECT_EQ(out.factor_border[3], 0);
    EXPECT_EQ(out.inverse_border[3], 0);
    EXPECT_GT(out.inverse_border[0], 0);
}

// A set-up after a wrap-up starts from a clean record: the same fit twice
// gives the same bits.
TEST_F(FitTest, RepeatedFitsAgreeToTheBit)
{
    problem_shape s;
    s.levels0 = 10;
    s.counting = true;
    cox_problem p = testing_support::random_problem(s, 121);
    p.sparse_updates = 1;
    testing_support::wrap_up_outputs first_wrap, second_wrap;
    // Each call ends with a wrap-up, so the second fit begins on a released record. Any mark or
    // sum surviving from the first would show up as a differing bit.
    iteration_outputs first = whole_fit(p, &first_wrap);
    iteration_outputs second = whole_fit(p, &second_wrap);
    EXPECT_TRUE(same_bits(first.beta, second.beta));
    EXPECT_TRUE(same_bits(first_wrap.inverse_blocks, second_wrap.inverse_blocks));
    EXPECT_TRUE(same_bits(first_wrap.inverse_border, second_wrap.inverse_border));
}

} // namespace
