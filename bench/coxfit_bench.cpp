// Penalized Cox fit: a whole fit (set-up, iterations, wrap-up) at 10^5
// observations, 5 fixed covariates and one random intercept held as sparse
// blocks of size 1, with 500, 5,000 and 20,000 groups, Efron ties, eager and
// deferred updates; and the time of one coxfit6b call of 5 passes in
// deferred mode at 500 and 20,000 groups, with light and heavy ties, whose
// cost should hardly grow with the number of groups; and one agfit6b call
// of 5 passes on (start, stop] data, 20,000 subjects' intervals shared out
// among 500 or 20,000 groups; and a whole deferred fit with heavy ties
// (grid 10^-1, 20,000 groups), Efron against Breslow.
#include <benchmark/benchmark.h>

#include <vector>

#include "simulated_cox.h"
#include "support/cox_data.h"

namespace {

using testing_support::cox_problem;

using bench_support::simulated;

// Set-up, iterations from 0 to convergence, wrap-up of p, timed.
void time_whole_fits(benchmark::State &state, const cox_problem &p)
{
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

void whole_fit(benchmark::State &state)
{
    const int groups = static_cast<int>(state.range(0));
    time_whole_fits(state, simulated(groups, static_cast<int>(state.range(1)), 5));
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

// The same for one agfit6b call on (start, stop] data.
void counting_iteration_call(benchmark::State &state)
{
    const int groups = static_cast<int>(state.range(0));
    cox_problem p = bench_support::simulated_counting(groups, static_cast<int>(state.range(1)));
    testing_support::call_coxfit6a(p);
    for (auto _ : state) {
        testing_support::iteration_outputs out = testing_support::call_iterations(
            p, std::vector<double>(p.M(), 0.0), 100, 4, 0.0);
        benchmark::DoNotOptimize(out.beta.data());
    }
    testing_support::call_coxfit6c(p);
}

// A whole deferred fit at 20,000 groups with times on a grid of 10^-1
// (about a thousand deaths at each of the earliest times), Efron (1) or
// Breslow (0) ties.
void heavy_tie_fit(benchmark::State &state)
{
    time_whole_fits(state, simulated(20000, 1, 1, static_cast<int>(state.range(0))));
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

BENCHMARK(counting_iteration_call)
    ->ArgNames({"groups", "digits"})
    ->Args({500, 3})
    ->Args({20000, 3})
    ->Args({500, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(heavy_tie_fit)
    ->ArgName("efron")
    ->Arg(1)
    ->Arg(0)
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
