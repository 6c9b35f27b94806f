// A penalized Cox fit at registry scale, 10^6 and 10^7 observations (5 x
// 10^6 intervals): 5 fixed covariates, 20,000 groups in blocks of size 1,
// deferred updates, Efron ties, times on a grid of 10^-3; right-censored
// and (start, stop] data (20,000 subjects, intervals of equal number).
// `*_setup` times the set-up (coxfit6a; the wrap-up coxfit6c that releases
// it is not timed), `*_passes` one iteration call of 3 passes on a fit set
// up once, also with 500 groups, whose sums and marks stay in the caches.  The arguments are built once, outside the timing, as a host
// holds them; `ns_per_observation` is per observation (and per pass).
// `*_layouts` times one deferred pass with the sparse coefficients' state
// in c6's arrays (columns) and in their records (records), alternately, 3
// times each on one set-up, and reports the fastest of each per
// observation and their ratio: on a shared machine only such ratios from
// one run compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "../src/coxfit/indicator_design.h"
#include "simulated_cox.h"
#include "support/cox_data.h"

namespace {

using testing_support::cox_problem;

struct setup_arguments {
    int n, fixed, columns, strata_count, factors, blocks, other, efron, sparse;
    double tolerance, eps;
    std::vector<double> response, covariates, offset, weights, means, scales;
    std::vector<int> strata, order, frailty, indicator, sizes;
};

setup_arguments arguments_of(const cox_problem &p)
{
    setup_arguments a;
    a.n = p.n;
    a.fixed = p.fixed_count;
    a.columns = p.counting ? 3 : 2;
    a.response = p.response();
    a.covariates = p.covariates;
    a.offset = p.offset;
    a.weights = p.weights;
    a.strata = p.strata_ends();
    a.order = p.sort_order();
    a.strata_count = static_cast<int>(a.strata.size());
    a.factors = p.factor_count;
    a.frailty = p.frailty_index;
    a.indicator = p.factor_indicator;
    a.sizes = p.block_sizes;
    a.blocks = static_cast<int>(a.sizes.size());
    a.other = p.other_random_count;
    a.efron = p.efron;
    a.sparse = p.sparse_updates;
    a.tolerance = p.chol_tolerance;
    a.eps = p.convergence_eps;
    a.means.assign(std::max(a.fixed, 1), 0);
    a.scales.assign(std::max(a.fixed, 1), 0);
    return a;
}

void set_up(setup_arguments &a)
{
    coxfit6a(&a.n, &a.fixed, &a.columns, a.response.data(), a.covariates.data(),
             a.offset.data(), a.weights.data(), &a.strata_count, a.strata.data(),
             a.order.data(), &a.factors, a.frailty.data(), a.indicator.data(), &a.blocks,
             a.sizes.data(), &a.other, a.means.data(), a.scales.data(), &a.efron,
             &a.tolerance, &a.eps, &a.sparse);
}

void wrap_up(const cox_problem &p, setup_arguments &a)
{
    const int M = p.M(), B = M - p.S(), V = p.V();
    std::vector<double> score(M), factor_blocks(V), factor_border(static_cast<size_t>(B) * M),
        inverse_blocks(V), inverse_border(static_cast<size_t>(B) * M);
    int pivots = 0;
    coxfit6c(score.data(), factor_blocks.data(), factor_border.data(), inverse_blocks.data(),
             inverse_border.data(), &pivots, &a.columns);
}

void per_observation(benchmark::State &state, long count)
{
    state.counters["ns_per_observation"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}

void time_setups(benchmark::State &state, const cox_problem &p)
{
    setup_arguments a = arguments_of(p);
    for (auto _ : state) {
        set_up(a);
        benchmark::DoNotOptimize(a.means.data());
        state.PauseTiming();
        wrap_up(p, a);
        state.ResumeTiming();
    }
    per_observation(state, p.n);
}

// One call of 3 passes (no convergence before pass 100).
void time_passes(benchmark::State &state, const cox_problem &p)
{
    setup_arguments a = arguments_of(p);
    set_up(a);
    for (auto _ : state) {
        testing_support::iteration_outputs out = testing_support::call_iterations(
            p, std::vector<double>(p.M(), 0.0), 100, 2, 0.0);
        benchmark::DoNotOptimize(out.beta.data());
    }
    wrap_up(p, a);
    per_observation(state, 3L * p.n);
}

template <data_kind Kind, class Store>
double seconds_of_pass(const cox_problem &p, const std::vector<double> &beta, double &loglik)
{
    deferred_state state{p.M(), 0, 0, 0, 0};
    loglik = 0;
    const auto start = std::chrono::steady_clock::now();
    risk_set::observation_pass<Kind, true, risk_set::death_sums_clearing::written_columns, Store>(
        state, beta.data(), &loglik);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <data_kind Kind>
void time_layouts(benchmark::State &state, const cox_problem &p)
{
    setup_arguments a = arguments_of(p);
    set_up(a);
    std::vector<double> beta(p.M(), 0.0);
    for (int c = 0; c < p.M(); c++)
        beta[c] = 0.01 * ((c * 7) % 11 - 5);
    double columns = 1e300, records = 1e300;
    bool same = true;
    for (auto _ : state)
        for (int round = 0; round < 3; round++) {
            double a_loglik, b_loglik;
            columns = std::min(columns,
                               seconds_of_pass<Kind, risk_set::column_store>(p, beta, a_loglik));
            records = std::min(records,
                               seconds_of_pass<Kind, risk_set::record_store>(p, beta, b_loglik));
            same = same && std::memcmp(&a_loglik, &b_loglik, sizeof a_loglik) == 0;
        }
    wrap_up(p, a);
    state.counters["ns_columns"] = columns / p.n * 1e9;
    state.counters["ns_records"] = records / p.n * 1e9;
    state.counters["records_over_columns"] = records / columns;
    if (!same)
        state.SkipWithError("the two layouts gave different log-likelihoods");
}

// range(0) observations, range(1) groups.
int groups_of(const benchmark::State &state) { return static_cast<int>(state.range(1)); }

cox_problem right_censored(benchmark::State &state)
{
    return bench_support::simulated(groups_of(state), 1, 3, 1, false,
                                    static_cast<int>(state.range(0)));
}

cox_problem counting(benchmark::State &state)
{
    return bench_support::simulated_counting(groups_of(state), 3, 1,
                                             static_cast<int>(state.range(0)));
}

void right_censored_setup(benchmark::State &state) { time_setups(state, right_censored(state)); }
void counting_setup(benchmark::State &state) { time_setups(state, counting(state)); }
void right_censored_passes(benchmark::State &state) { time_passes(state, right_censored(state)); }
void counting_passes(benchmark::State &state) { time_passes(state, counting(state)); }
void right_censored_layouts(benchmark::State &state)
{
    time_layouts<data_kind::right_censored>(state, right_censored(state));
}
void counting_layouts(benchmark::State &state)
{
    time_layouts<data_kind::counting_process>(state, counting(state));
}

} // namespace

BENCHMARK(right_censored_setup)->ArgNames({"n", "groups"})
    ->Args({1000000, 20000})->Args({10000000, 20000})
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(counting_setup)->ArgNames({"n", "groups"})
    ->Args({1000000, 20000})->Args({5000000, 20000})
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(right_censored_passes)->ArgNames({"n", "groups"})
    ->Args({1000000, 20000})->Args({10000000, 20000})->Args({10000000, 500})
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(counting_passes)->ArgNames({"n", "groups"})
    ->Args({1000000, 20000})->Args({5000000, 20000})->Args({5000000, 500})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(right_censored_layouts)->ArgNames({"n", "groups"})
    ->Args({10000000, 20000})->Args({10000000, 500})
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(counting_layouts)->ArgNames({"n", "groups"})
    ->Args({5000000, 20000})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
