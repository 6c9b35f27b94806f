// The block engine's data pass on several threads: 2 x 10^6 observations in
// 8 strata, 5 fixed covariates, a random intercept over 20,000 groups (and,
// to show what the levels' working set costs, over 2,000 and 200) in set
// blocks of one, Efron ties on a grid of about 1,000 times per stratum,
// deferred updates; one pass at 1, 2, 4 and 8 threads (the strata shared
// out among them).  Reports wall time, which is what the threads shorten,
// and the process's CPU time: near threads x wall when every worker has a
// core and works as long as one thread's share, more when they slow each
// other down.
// Each worker keeps a score, border moments, information border rows and
// marks per level: with 20,000 groups some 4 MB of them, which eight
// workers read at random and which then no longer fit in the shared cache.
// registry_pass_threads times the same pass at registry scale: 10^7
// observations, 20,000 groups, about 2,000 distinct times (hundreds of
// deaths at each in every stratum), as bench/fit_threads.R fits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <vector>

#include "support/engine_data.h"
#include "testhost/test_host.h"

namespace {

using namespace testing_support;

// n observations in 8 strata, 5 fixed covariates, a random intercept over
// `groups` levels in set blocks of one, about time_grid distinct times.
engine_problem stratified_intercepts(int n, int groups, int time_grid)
{
    engine_shape s;
    s.n = n;
    s.strata = 8;
    s.fixed = 5;
    s.sets = true;
    s.max_set = 1;
    s.groups = groups;
    s.time_grid = time_grid;
    return random_engine_problem(s, 1);
}

const engine_problem &stratified_problem(int groups)
{
    static std::map<int, engine_problem> problems;
    auto found = problems.find(groups);
    if (found != problems.end())
        return found->second;
    return problems.emplace(groups, stratified_intercepts(2000000, groups, 1000)).first->second;
}

// The registry's shape: 10^7 observations, 20,000 groups, whole units of
// time (about 2,000, with hundreds of deaths at each in every stratum).
const engine_problem &registry_problem()
{
    static const engine_problem problem = stratified_intercepts(10000000, 20000, 2000);
    return problem;
}

void time_pass(benchmark::State &state, const engine_problem &p)
{
    engine_arguments a;
    engine::cox_engine *e = create_test_engine(p, a, static_cast<int>(state.range(0)), 1);
    std::vector<double> beta(p.M(), 0.01);
    for (auto _ : state) {
        double loglik = 0;
        std::memset(e->score, 0, sizeof(double) * e->M);
        benchmark::DoNotOptimize(engine::data_pass(*e, beta.data(), &loglik));
        benchmark::DoNotOptimize(loglik);
    }
    state.counters["threads"] = e->threads;
    state.counters["share0"] = e->workers[0].end_stratum - e->workers[0].first_stratum;
    state.counters["T"] = e->T;
    engine::release_engine(e);
    testhost::end_host_call();
}

void engine_pass_threads(benchmark::State &state)
{
    time_pass(state, stratified_problem(static_cast<int>(state.range(1))));
}

void registry_pass_threads(benchmark::State &state) { time_pass(state, registry_problem()); }

} // namespace

BENCHMARK(engine_pass_threads)
    ->ArgNames({"threads", "groups"})
    ->ArgsProduct({{1, 2, 4, 8}, {20000, 2000, 200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2);
BENCHMARK(registry_pass_threads)
    ->ArgNames({"threads"})
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3);
BENCHMARK_MAIN();
