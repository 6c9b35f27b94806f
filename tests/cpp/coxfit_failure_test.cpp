// A fit under host failures: allocation requests that fail (as R's do, by
// not returning) at each allocation of the set-up in turn, and during the
// iterations and the wrap-up; user interrupts at each poll of the
// iterations.  After each, the wrap-up must release exactly what was taken
// and the next fit must give the same bits.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../../src/frame/host.h"
#include "support/cox_data.h"
#include "support/fit_fixture.h"
#include "support/matrices.h"

using testing_support::cox_problem;
using testing_support::FitTest;
using testing_support::problem_shape;
using testing_support::same_bits;

namespace {

/*
 * The arguments of one fit's three host calls, made before any call, so
 * that the calls' bodies below hold nothing with a destructor: a failure
 * leaves them by longjmp.
 */
struct fit_calls {
    explicit fit_calls(const cox_problem &problem)
        : p(problem), n(p.n), fixed(p.fixed_count), columns(p.counting ? 3 : 2),
          response(p.response()), covariates(p.covariates), offset(p.offset),
          weights(p.weights), strata(p.strata_ends()), order(p.sort_order()),
          T(static_cast<int>(strata.size())), F(p.factor_count), frailty(p.frailty_index),
          indicator(p.factor_indicator), sizes(p.block_sizes),
          Q(static_cast<int>(sizes.size())), other(p.other_random_count), efron(p.efron),
          sparse(p.sparse_updates), tolerance(p.chol_tolerance), eps(p.convergence_eps),
          means(fixed + 1), scales(fixed + 1), blocks(p.penalty_blocks),
          border(p.penalty_border)
    {
        // Never empty, so that .data() is a valid pointer.
        covariates.push_back(0);
        frailty.push_back(0);
        indicator.push_back(0);
        sizes.push_back(0);
        blocks.push_back(0);
        border.push_back(0);
        clear_outputs();
    }

    void clear_outputs()
    {
        const int M = p.M(), V = p.V(), B = M - p.S();
        beta.assign(M, 0);
        iterations[0] = 0;
        iterations[1] = 20;
        loglik[0] = loglik[1] = 0;
        log_diagonal_sum = 0;
        score.assign(M, 0);
        factor_blocks.assign(V + 1, 0);
        inverse_blocks.assign(V + 1, 0);
        factor_border.assign(static_cast<size_t>(B) * M + 1, 0);
        inverse_border.assign(static_cast<size_t>(B) * M + 1, 0);
        positive_pivots = -1;
    }

    void set_up()
    {
        coxfit6a(&n, &fixed, &columns, response.data(), covariates.data(), offset.data(),
                 weights.data(), &T, strata.data(), order.data(), &F, frailty.data(),
                 indicator.data(), &Q, sizes.data(), &other, means.data(), scales.data(),
                 &efron, &tolerance, &eps, &sparse);
    }
    void iterate()
    {
        (p.counting ? agfit6b : coxfit6b)(iterations, beta.data(), loglik, blocks.data(),
                                          border.data(), &log_diagonal_sum);
    }
    void wrap_up()
    {
        coxfit6c(score.data(), factor_blocks.data(), factor_border.data(),
                 inverse_blocks.data(), inverse_border.data(), &positive_pivots, &columns);
    }

    // Everything the calls wrote.
    std::vector<double> results() const
    {
        std::vector<double> r = beta;
        for (const auto *v : {&means, &scales, &score, &factor_blocks, &factor_border,
                              &inverse_blocks, &inverse_border})
            r.insert(r.end(), v->begin(), v->end());
        r.insert(r.end(), {loglik[0], loglik[1], log_diagonal_sum,
                           static_cast<double>(iterations[1]),
                           static_cast<double>(positive_pivots)});
        return r;
    }

    cox_problem p;
    int n, fixed, columns;
    std::vector<double> response, covariates, offset, weights;
    std::vector<int> strata, order;
    int T, F;
    std::vector<int> frailty, indicator, sizes;
    int Q, other, efron, sparse;
    double tolerance, eps;
    std::vector<double> means, scales, blocks, border;
    std::vector<double> beta;
    int iterations[2];
    double loglik[2];
    double log_diagonal_sum;
    std::vector<double> score, factor_blocks, factor_border, inverse_blocks, inverse_border;
    int positive_pivots;
};

template <void (fit_calls::*Call)()>
bool guarded(fit_calls &calls)
{
    auto body = [&calls] { (calls.*Call)(); };
    return testhost::host_call(body);
}

long requests()
{
    const testhost::Books b = testhost::books();
    return b.persistent_requests + b.transient_requests;
}

struct failure_case {
    const char *name;
    bool counting;
    int sparse_updates;
    problem_shape shape;
};

std::vector<failure_case> failure_cases()
{
    std::vector<failure_case> cases;
    auto add = [&](const char *name, bool counting, int mode, auto edit) {
        problem_shape s;
        s.n = 90;
        s.counting = counting;
        edit(s);
        cases.push_back({name, counting, mode, s});
    };
    auto blocks_border_fixed = [](problem_shape &s) {
        s.levels0 = 12; s.levels1 = 3; s.slopes = 1;
    };
    add("right_censored_eager", false, 0, blocks_border_fixed);
    add("right_censored_deferred_efron", false, 1, blocks_border_fixed);
    add("right_censored_deferred_breslow", false, 1,
        [&](problem_shape &s) { blocks_border_fixed(s); s.efron = 0; });
    add("counting_eager", true, 0, blocks_border_fixed);
    add("counting_deferred_efron", true, 1, blocks_border_fixed);
    add("fixed_only", false, 0, [](problem_shape &s) { s.fixed = 3; });
    add("all_sparse_deferred", true, 1, [](problem_shape &s) { s.levels0 = 10; s.fixed = 0; });
    add("factor_in_border", false, 1, [](problem_shape &s) { s.levels0 = 6; s.sparse0 = false; });
    return cases;
}

class AllocationFailure : public FitTest,
                          public ::testing::WithParamInterface<failure_case> {};

// The reference fit counts the set-up's allocation requests; then each of
// them fails in turn.  After every failure the record holds a partial
// set-up, the wrap-up releases it without writing an output, and the books
// show no live block and no bad release.  A whole fit afterwards, with a
// failure armed through its iterations and wrap-up, which must allocate
// nothing persistent and release only, gives the reference's bits.
TEST_P(AllocationFailure, AtEachSetUpRequestTheWrapUpReleasesExactlyWhatWasTaken)
{
    const failure_case &c = GetParam();
    cox_problem p = testing_support::random_problem(c.shape, 301);
    p.sparse_updates = c.sparse_updates;

    fit_calls reference(p);
    const long before = requests();
    ASSERT_TRUE(guarded<&fit_calls::set_up>(reference));
    const long setup_requests = requests() - before;
    ASSERT_TRUE(guarded<&fit_calls::iterate>(reference));
    const long after_setup = requests();
    ASSERT_TRUE(guarded<&fit_calls::wrap_up>(reference));
    const long later_requests = requests() - after_setup;
    ASSERT_EQ(live_blocks(), 0);
    ASSERT_GE(setup_requests, 5);
    ASSERT_GT(reference.positive_pivots, 0);
    testhost::end_host_call();

    for (long k = 1; k <= setup_requests; k++) {
        SCOPED_TRACE("failing request " + std::to_string(k));
        fit_calls calls(p);
        const long bad_before = testhost::books().bad_releases;
        testhost::fail_allocation(k);
        EXPECT_FALSE(guarded<&fit_calls::set_up>(calls));
        testhost::fail_allocation(0);
        EXPECT_TRUE(fit_in_progress());
        EXPECT_TRUE(guarded<&fit_calls::wrap_up>(calls));
        EXPECT_FALSE(fit_in_progress());
        EXPECT_EQ(live_blocks(), 0);
        EXPECT_EQ(testhost::books().bad_releases, bad_before);
        EXPECT_EQ(calls.positive_pivots, -1);
        for (double v : calls.score)
            EXPECT_EQ(v, 0);
        testhost::end_host_call();
    }

    // The iterations and the wrap-up of a whole fit: every request they
    // make fails in turn (none is expected: they may take transient memory
    // only, and the driver takes none).
    EXPECT_EQ(later_requests, 0);
    for (long k = 1; k <= later_requests + 1; k++) {
        fit_calls calls(p);
        ASSERT_TRUE(guarded<&fit_calls::set_up>(calls));
        testhost::fail_allocation(k);
        const bool iterated = guarded<&fit_calls::iterate>(calls);
        const bool wrapped = guarded<&fit_calls::wrap_up>(calls);
        if (!wrapped) {
            EXPECT_TRUE(guarded<&fit_calls::wrap_up>(calls));
        }
        testhost::fail_allocation(0);
        EXPECT_FALSE(fit_in_progress());
        EXPECT_EQ(live_blocks(), 0);
        if (iterated && wrapped) {
            EXPECT_TRUE(same_bits(calls.results(), reference.results()));
        }
        testhost::end_host_call();
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, AllocationFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A set-up cut short replaces a whole fit that was never wrapped up: the
// old fit is released first, and the wrap-up then releases the partial one.
TEST_F(FitTest, FailedSetUpAfterAnUnwrappedFitLeavesNothing)
{
    problem_shape s;
    s.levels0 = 8;
    s.levels1 = 2;
    cox_problem p = testing_support::random_problem(s, 303);
    p.sparse_updates = 1;
    fit_calls first(p), second(p);
    ASSERT_TRUE(guarded<&fit_calls::set_up>(first));
    ASSERT_TRUE(guarded<&fit_calls::iterate>(first));
    testhost::fail_allocation(3);
    EXPECT_FALSE(guarded<&fit_calls::set_up>(second));
    testhost::fail_allocation(0);
    EXPECT_TRUE(guarded<&fit_calls::wrap_up>(second));
    EXPECT_EQ(live_blocks(), 0);
    EXPECT_EQ(second.positive_pivots, -1);
}

// ------------------------------------------------------------- interrupts

// Polls the host about every `work` units, for the scope of a test.
class PollEvery {
public:
    explicit PollEvery(long work) : saved_(interrupt_poll_work) { interrupt_poll_work = work; }
    ~PollEvery()
    {
        interrupt_poll_work = saved_;
        testhost::interrupt_at_poll(0);
    }

private:
    long saved_;
};

class Interrupt : public FitTest, public ::testing::WithParamInterface<failure_case> {};

// The reference fit counts the host polls of its iteration call; then the
// user interrupts at each of them in turn.  The call must return (no jump
// crosses it) at once, with no further poll, and report the stop: pass
// count limit + 1, NaN log-likelihood and log pivot sum.  The wrap-up then
// writes nothing and releases everything.  An iteration call on the
// stopped record, and a whole new fit, give the reference's bits.
TEST_P(Interrupt, AtEachPollTheCallStopsAndTheRecordStaysSound)
{
    const failure_case &c = GetParam();
    cox_problem p = testing_support::random_problem(c.shape, 401);
    p.sparse_updates = c.sparse_updates;
    PollEvery often(40);

    fit_calls reference(p);
    ASSERT_TRUE(guarded<&fit_calls::set_up>(reference));
    const long before = testhost::interrupt_polls();
    ASSERT_TRUE(guarded<&fit_calls::iterate>(reference));
    const long polls = testhost::interrupt_polls() - before;
    ASSERT_TRUE(guarded<&fit_calls::wrap_up>(reference));
    ASSERT_LT(reference.iterations[1], 20);
    ASSERT_GE(polls, 20);

    for (long k = 1; k <= polls; k++) {
        SCOPED_TRACE("interrupt at poll " + std::to_string(k));
        fit_calls calls(p);
        ASSERT_TRUE(guarded<&fit_calls::set_up>(calls));
        const long start = testhost::interrupt_polls();
        testhost::interrupt_at_poll(k);
        EXPECT_TRUE(guarded<&fit_calls::iterate>(calls));
        EXPECT_EQ(testhost::interrupt_polls() - start, k);
        EXPECT_EQ(calls.iterations[1], 21);
        EXPECT_TRUE(std::isnan(calls.loglik[1]));
        EXPECT_TRUE(std::isnan(calls.log_diagonal_sum));
        EXPECT_TRUE(fit_in_progress());
        if (k % 7 == 1) {
            // The stopped record carries nothing over into the next call.
            fit_calls again(p);
            again.means = calls.means;
            again.scales = calls.scales;
            EXPECT_TRUE(guarded<&fit_calls::iterate>(again));
            EXPECT_TRUE(guarded<&fit_calls::wrap_up>(again));
            EXPECT_TRUE(same_bits(again.results(), reference.results()));
        } else {
            EXPECT_TRUE(guarded<&fit_calls::wrap_up>(calls));
            EXPECT_EQ(calls.positive_pivots, -1);
            for (double v : calls.score)
                EXPECT_EQ(v, 0);
        }
        EXPECT_FALSE(fit_in_progress());
        EXPECT_EQ(live_blocks(), 0);
    }

    fit_calls after(p);
    ASSERT_TRUE(guarded<&fit_calls::set_up>(after));
    ASSERT_TRUE(guarded<&fit_calls::iterate>(after));
    ASSERT_TRUE(guarded<&fit_calls::wrap_up>(after));
    EXPECT_TRUE(same_bits(after.results(), reference.results()));
}

INSTANTIATE_TEST_SUITE_P(Fits, Interrupt, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Polls are spread over the passes by work: a bigger model is polled more
// often per pass, eager mode (whose steps cost O(M)) more than deferred.
TEST_F(FitTest, PollsFollowTheWorkOfThePass)
{
    PollEvery often(5000);
    auto polls_of = [](int levels, int mode) {
        problem_shape s;
        s.n = 400;
        s.levels0 = levels;
        s.levels1 = 2;
        cox_problem p = testing_support::random_problem(s, 402);
        p.sparse_updates = mode;
        fit_calls calls(p);
        calls.iterations[1] = 0;  // one pass, no step
        EXPECT_TRUE(guarded<&fit_calls::set_up>(calls));
        const long before = testhost::interrupt_polls();
        EXPECT_TRUE(guarded<&fit_calls::iterate>(calls));
        const long polls = testhost::interrupt_polls() - before;
        EXPECT_TRUE(guarded<&fit_calls::wrap_up>(calls));
        return polls;
    };
    const long eager_small = polls_of(20, 0), eager_big = polls_of(200, 0);
    const long deferred_big = polls_of(200, 1);
    EXPECT_GE(eager_small, 1);
    EXPECT_GT(eager_big, 3 * eager_small);
    EXPECT_GT(eager_big, 3 * deferred_big);
}

// Without a complete set-up an iteration call touches nothing but its
// outputs, which report a stop.
TEST_F(FitTest, IterationWithoutACompleteSetUpReportsAStop)
{
    problem_shape s;
    s.levels0 = 5;
    cox_problem p = testing_support::random_problem(s, 403);
    fit_calls none(p);
    EXPECT_TRUE(guarded<&fit_calls::iterate>(none));
    EXPECT_EQ(none.iterations[1], 21);
    EXPECT_TRUE(std::isnan(none.loglik[1]));

    fit_calls partial(p);
    testhost::fail_allocation(4);
    EXPECT_FALSE(guarded<&fit_calls::set_up>(partial));
    testhost::fail_allocation(0);
    testhost::AllocationWatch watch;
    partial.iterations[1] = INT_MAX;
    EXPECT_TRUE(guarded<&fit_calls::iterate>(partial));
    EXPECT_EQ(partial.iterations[1], INT_MAX);
    EXPECT_TRUE(std::isnan(partial.log_diagonal_sum));
    for (double b : partial.beta)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(watch.persistent() + watch.transient(), 0);
    EXPECT_TRUE(guarded<&fit_calls::wrap_up>(partial));
    EXPECT_EQ(live_blocks(), 0);
}

} // namespace
