// cholesky4 and chsolve4 on blocks of size 3 with a border of 10, for
// 10^4, 10^5 and 10^6 blocks.  The work per block is fixed, so the time per
// block (the per_block counter, in seconds) should stay flat.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qemb.h"

namespace {

// Problem spells out the packed length 6 and the diagonal offsets {0, 3, 5} for this size, so a
// change here must be carried into both.
const int kBlockSize = 3;
const int kBorder = 10;

struct Problem {
    int block_count;
    int n;
    std::vector<int> sizes;
    std::vector<double> blocks;
    std::vector<double> border; // kBorder rows of n
    std::vector<double *> rows;

    // For 10^4 blocks n is 30010, blocks holds 60000 doubles and border 300100. n is declared
    // before border, so it is already set when border is sized from it.
    explicit Problem(int blocks_wanted)
        : block_count(blocks_wanted), n(blocks_wanted * kBlockSize + kBorder),
          sizes(blocks_wanted, kBlockSize), blocks(static_cast<size_t>(blocks_wanted) * 6),
          border(static_cast<size_t>(kBorder) * n), rows(kBorder)
    {
        std::mt19937_64 rng(17);
        std::uniform_real_distribution<double> u(-1, 1);
        for (int b = 0; b < block_count; b++) {
            double *block = blocks.data() + static_cast<size_t>(b) * 6;
            // Columns (d, x, x), (d, x), (d): diagonally dominant.
            const int diagonal[] = {0, 3, 5};
            for (int p = 0; p < 6; p++)
                block[p] = 0.5 * u(rng);
            for (int d : diagonal)
                block[d] = 4 + u(rng);
        }
        // Small coupling, and a border diagonal that keeps the border's
        // Schur complement positive.
        for (int k = 0; k < kBorder; k++) {
            double *row = border.data() + static_cast<size_t>(k) * n;
            for (int j = 0; j < n; j++)
                row[j] = 0.01 * u(rng);
            // Replaces the small coupling just written at this position. The coupling adds up over
            // the blocks, so the diagonal grows with them: 20 at 10^4 blocks, 1010 at 10^6.
            row[n - kBorder + k] = 10 + 1e-3 * block_count;
            rows[k] = row;
        }
    }
};

void BM_cholesky4(benchmark::State &state)
{
    Problem original(static_cast<int>(state.range(0)));
    Problem work = original;
    // The copied pointers still lead into original.border. Without this loop cholesky4 would
    // overwrite the master copy, and later iterations would start from a factor.
    for (int k = 0; k < kBorder; k++)
        work.rows[k] = work.border.data() + static_cast<size_t>(k) * work.n;
    for (auto _ : state) {
        state.PauseTiming();
        // cholesky4 works in place, so the matrix is restored with the clock stopped. The sizes
        // match, so the vectors keep their storage and work.rows stays valid.
        work.blocks = original.blocks;
        work.border = original.border;
        state.ResumeTiming();
        int rank = cholesky4(work.rows.data(), work.n, work.block_count, work.sizes.data(),
                             work.blocks.data(), 1e-9);
        benchmark::DoNotOptimize(rank);
        if (rank != work.n)
            state.SkipWithError("pivots were dropped");
    }
    // The rate is blocks times iterations over elapsed time, and kInvert turns it over: 10^4
    // blocks in 2 ms give 2e-7 s per block.
    state.counters["per_block"] = benchmark::Counter(
        static_cast<double>(work.block_count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_chsolve4(benchmark::State &state)
{
    Problem factor(static_cast<int>(state.range(0)));
    cholesky4(factor.rows.data(), factor.n, factor.block_count, factor.sizes.data(),
              factor.blocks.data(), 1e-9);
    std::vector<double> right(factor.n, 1.0), y(factor.n);
    for (auto _ : state) {
        state.PauseTiming();
        // The solve overwrites y, so each iteration needs the right-hand side afresh, while the
        // factor is reused.
        y = right;
        state.ResumeTiming();
        chsolve4(factor.rows.data(), factor.n, factor.block_count, factor.sizes.data(),
                 factor.blocks.data(), y.data(), 0);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["per_block"] = benchmark::Counter(
        static_cast<double>(factor.block_count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_cholesky4)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chsolve4)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
