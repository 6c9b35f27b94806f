// Penalized Cox fit: a whole fit (set-up, iterations, wrap-up) at 10^5
// observations, 5 fixed covariates and one random intercept held as sparse
// blocks of size 1, with 500, 5,000 and 20,000 groups, Efron ties, eager and
// deferred updates; and the time of one coxfit6b call of 5 passes in
// deferred mode at 500 and 20,000 groups, with light and heavy ties, whose
// cost should hardly grow with the number of groups.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/cox_data.h"

namespace {

using testing_support::cox_problem;

const int observations = 100000;
const int covariates = 5;

// Times from a proportional-hazards model with group effects (mean time
// about 1), rounded up to a grid of 10^-digits so that deaths tie: with 3
// digits tied sets near time 0 hold about 100 deaths, with 5 digits about 1.
// About 30% censored.
cox_problem simulated(int groups, int sparse_updates, int digits)
{
    const double grid = std::pow(10.0, digits);
    std::mt19937_64 rng(20240 + groups);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> level(0, groups - 1);
    cox_problem p;
    p.n = observations;
    p.fixed_count = covariates;
    p.factor_count = 1;
    p.block_sizes.assign(groups, 1);
    p.factor_indicator.assign(groups, 1);
    p.efron = 1;
    p.sparse_updates = sparse_updates;
    p.convergence_eps = 1e-9;
    p.chol_tolerance = 1e-12;
    std::vector<double> effect(groups);
    for (double &b : effect)
        b = 0.5 * normal(rng);
    p.covariates.resize(static_cast<size_t>(covariates) * observations);
    for (double &x : p.covariates)
        x = normal(rng);
    for (int i = 0; i < observations; i++) {
        int g = i < groups ? i : level(rng);
        double eta = effect[g];
        for (int t = 0; t < covariates; t++)
            eta += 0.2 * (t + 1) * p.covariate(t, i) / covariates;
        double death = -std::log(unit(rng)) / std::exp(eta);
        double censor = -std::log(unit(rng)) / 0.4;
        double time = std::ceil(std::min(death, censor) * grid) / grid;
        p.stop.push_back(time);
        p.status.push_back(death <= censor ? 1 : 0);
        p.stratum.push_back(0);
        p.weights.push_back(1);
        p.offset.push_back(0);
        p.frailty_index.push_back(g);
    }
    p.penalty_blocks.assign(groups, 1 / 0.5);
    return p;
}

void whole_fit(benchmark::State &state)
{
    const int groups = static_cast<int>(state.range(0));
    cox_problem p = simulated(groups, static_cast<int>(state.range(1)), 5);
    int passes = 0;
    for (auto _ : state) {
        testing_support::call_coxfit6a(p);
        testing_support::iteration_outputs out = testing_support::call_iterations(
            p, std::vector<double>(p.M(), 0.0), 0, 30, 0.0);
        testing_support::wrap_up_outputs wrap = testing_support::call_coxfit6c(p);
        benchmark::DoNotOptimize(wrap.score.data());
        passes = out.iterations[1];
    }
    state.counters["last_pass"] = passes;
}

// One coxfit6b call of exactly 5 passes (no convergence before pass 100)
// on a fit set up once.
void deferred_iteration_call(benchmark::State &state)
{
    const int groups = static_cast<int>(state.range(0));
    cox_problem p = simulated(groups, 1, static_cast<int>(state.range(1)));
    testing_support::call_coxfit6a(p);
    for (auto _ : state) {
        testing_support::iteration_outputs out = testing_support::call_iterations(
            p, std::vector<double>(p.M(), 0.0), 100, 4, 0.0);
        benchmark::DoNotOptimize(out.beta.data());
    }
    testing_support::call_coxfit6c(p);
}

// Registered in this order so that the deferred figures are taken before
// the long eager fits have churned the heap.
BENCHMARK(deferred_iteration_call)
    ->ArgNames({"groups", "digits"})
    ->Args({500, 5})
    ->Args({20000, 5})
    ->Args({500, 3})
    ->Args({20000, 3})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(whole_fit)
    ->ArgNames({"groups", "deferred"})
    ->Args({500, 1})
    ->Args({5000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// An eager fit at 20,000 groups takes over a minute: one run each.
BENCHMARK(whole_fit)
    ->ArgNames({"groups", "deferred"})
    ->Args({500, 0})
    ->Args({5000, 0})
    ->Args({20000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
