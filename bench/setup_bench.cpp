// The set-up of a penalized Cox fit (coxfit6a, then the wrap-up coxfit6c
// that releases it) at 10^6 and 10^7 observations: 5 fixed covariates,
// 20,000 groups in blocks of size 1, deferred updates, Efron ties, times on
// a grid of 10^-3; right-censored and (start, stop] data (20,000 subjects,
// intervals of equal number).  The arguments are built once, outside the
// timing, as a host holds them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "simulated_cox.h"
#include "support/cox_data.h"

namespace {

using testing_support::cox_problem;

// Times repeated set-ups of one penalized Cox fit. A benchmark function simulates a problem of the
// requested size, arguments_of turns it into the scalars and arrays that the C interface takes by
// pointer, and time_setups hands those same arrays to coxfit6a in every iteration. The library
// holds a single fit record, so coxfit6c must end each fit before the next set-up begins.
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
    // At least one element, so that data() points at real storage even without fixed covariates.
    a.means.assign(std::max(a.fixed, 1), 0);
    a.scales.assign(std::max(a.fixed, 1), 0);
    return a;
}

void time_setups(benchmark::State &state, const cox_problem &p)
{
    setup_arguments a = arguments_of(p);
    // Sizes for coxfit6c's outputs: the border has B rows of M doubles, B counting the
    // coefficients outside the sparse blocks. The size_t cast keeps B * M out of int arithmetic.
    const int M = p.M(), B = M - p.S(), V = p.V();
    std::vector<double> score(M), factor_blocks(V), factor_border(static_cast<size_t>(B) * M),
        inverse_blocks(V), inverse_border(static_cast<size_t>(B) * M);
    int pivots = 0;
    for (auto _ : state) {
        coxfit6a(&a.n, &a.fixed, &a.columns, a.response.data(), a.covariates.data(),
                 a.offset.data(), a.weights.data(), &a.strata_count, a.strata.data(),
                 a.order.data(), &a.factors, a.frailty.data(), a.indicator.data(), &a.blocks,
                 a.sizes.data(), &a.other, a.means.data(), a.scales.data(), &a.efron,
                 &a.tolerance, &a.eps, &a.sparse);
        benchmark::DoNotOptimize(a.means.data());
        state.PauseTiming();
        coxfit6c(score.data(), factor_blocks.data(), factor_border.data(),
                 inverse_blocks.data(), inverse_border.data(), &pivots, &a.columns);
        state.ResumeTiming();
    }
    // The rate is n * 1e-9 * iterations / seconds, and kInvert turns it into nanoseconds per
    // observation: 3 set-ups of 10^6 observations in 0.3 s give 0.003 / 0.3 = 0.01, reported as
    // 100.
    state.counters["ns_per_observation"] = benchmark::Counter(
        static_cast<double>(p.n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                             benchmark::Counter::kInvert);
}

void right_censored_setup(benchmark::State &state)
{
    time_setups(state, bench_support::simulated(20000, 1, 3, 1, false,
                                                static_cast<int>(state.range(0))));
}

void counting_setup(benchmark::State &state)
{
    // The generator divides by n / 20,000, so the argument must be at least 20,000; 10^6 gives 50
    // intervals per subject, and with 20,000 groups each subject is its own group.
    time_setups(state, bench_support::simulated_counting(20000, 3, 1,
                                                         static_cast<int>(state.range(0))));
}

} // namespace

// A fixed iteration count spares the calibration runs, each of which would simulate the data
// again.
BENCHMARK(right_censored_setup)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(counting_setup)->Arg(1000000)->Arg(5000000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
