// Whole fits of the block engine against a dense Newton-Raphson on the
// literal route: the block-limited Newton steps, with the recentring along
// the intercept columns, reach the exact maximum of the penalized partial
// likelihood.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/engine_data.h"
#include "support/fit_fixture.h"

using namespace testing_support;

namespace {

// The maximum of the penalized partial likelihood by dense Newton steps.
std::vector<double> dense_maximum(const engine_problem &p)
{
    const int M = p.M(), G = p.G;
    const std::vector<double> P = dense_engine_penalty(p);
    // Starts at 0, as the engine's fit does in the test below, so both climb from the same point.
    std::vector<double> beta(M, 0);
    for (int step = 0; step < 40; step++) {
        oracle_values d = engine_oracle(p, beta);
        // Adds the penalty's part: the score loses P beta and the information gains P. Only the
        // first G coefficients are penalized, so P is G wide while the information is M wide: with
        // G = 2 and M = 3, entry (1, 0) is at 2 in P but at 3 in the information. beta must stay
        // unchanged until both loops are done.
        for (int a = 0; a < G; a++)
            for (int b = 0; b < G; b++) {
                d.score[a] -= P[static_cast<size_t>(a) * G + b] * beta[b];
                d.information[static_cast<size_t>(a) * M + b] += P[static_cast<size_t>(a) * G + b];
            }
        std::vector<double> s = dense_solve(d.information, d.score);
        double largest = 0;
        for (int c = 0; c < M; c++) {
            beta[c] += s[c];
            largest = std::max(largest, std::fabs(s[c]));
        }
        // Tested after the update, so the last small step is already in beta; the bound is
        // absolute, on the largest change of one coefficient.
        if (largest < 1e-14)
            break;
    }
    return beta;
}

struct fit_case {
    const char *name;
    engine_shape shape;
};

std::vector<fit_case> fit_cases()
{
    std::vector<fit_case> cases;
    // The size and time grid are set before change runs, so a case can override them.
    auto add = [&](const char *name, auto change) {
        engine_shape s;
        s.n = 250;
        s.time_grid = 60;
        change(s);
        cases.push_back({name, s});
    };
    add("intercept and slope", [](engine_shape &) {});
    add("slope alone, strata", [](engine_shape &s) {
        s.width = 1;
        s.intercept = false;
        s.strata = 2;
    });
    add("sparse sets with a border term", [](engine_shape &s) {
        s.sets = true;
        s.sparse_sets = true;
        s.groups = 60;
        s.max_set = 30;
        s.border_levels = 3;
    });
    add("sets with border terms, weights", [](engine_shape &s) {
        s.sets = true;
        s.groups = 40;
        s.max_set = 12;
        s.border_levels = 3;
        s.border_slope_levels = 2;
        s.weighted = true;
    });
    return cases;
}

// The parameter is the shape's counting flag.
class EngineFit : public FitTest, public ::testing::WithParamInterface<bool> {};

} // namespace

// Both fits from 0, the engine's with 60 steps at least: the coefficients
// agree within 1e-8 of the largest.
TEST_P(EngineFit, ReachesTheExactMaximum)
{
    for (fit_case c : fit_cases()) {
        c.shape.counting = GetParam();
        SCOPED_TRACE(c.name);
        engine_problem p = random_engine_problem(c.shape, 31);
        std::vector<double> exact = dense_maximum(p);
        engine_arguments a;
        engine::cox_engine *e = create_test_engine(p, a);
        std::vector<double> beta(p.M(), 0);
        const std::vector<double> penalty = engine_penalty_values(p);
        engine::iteration_result r = engine::iterate(*e, 60, 200, beta.data(), 0, penalty.data(),
                                                     p.penalty_border.data());
        // EXPECT rather than ASSERT, so a failed check still reaches the release of the engine
        // below.
        EXPECT_FALSE(r.stopped);
        // Stopping short of the limit of 200 shows that the iteration ended by itself.
        EXPECT_LT(r.iterations, 200);
        // One scale serves all coefficients: if the largest is 2, each may be off by 2e-8, however
        // small it is itself. A scale of 0 would give infinity or NaN, which fails the check.
        double scale = 0, error = 0;
        for (int j = 0; j < p.M(); j++) {
            scale = std::max(scale, std::fabs(exact[j]));
            error = std::max(error, std::fabs(beta[j] - exact[j]));
        }
        EXPECT_LE(error / scale, 1e-8);
        engine::release_engine(e);
        testhost::end_host_call();
    }
}

// Runs the whole list of cases twice, with counting off and on.
INSTANTIATE_TEST_SUITE_P(DataKinds, EngineFit, ::testing::Values(false, true), data_kind_name);
