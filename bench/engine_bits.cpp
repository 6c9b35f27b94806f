// Writes the bits of the block engine's passes and short fits on seeded
// problems to a file (the first argument), so that two builds can be
// compared byte for byte, as pass_bits does for the library.  Cases: eager
// and deferred updates, right-censored and counting-process data, Breslow
// and Efron ties, level blocks of 1 to 3 columns with values, set blocks of
// 1 to 45 levels, sparse sets, second block terms, border terms, weights,
// heavy ties, 1 to 3 threads; each pass twice in a row on the same engine.
//
//   build-a/bench/engine_bits a.bits && build-b/bench/engine_bits b.bits && cmp a.bits b.bits
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/engine_data.h"
#include "testhost/test_host.h"

using namespace testing_support;

namespace {

FILE *out;
void put(const void *p, size_t bytes) { std::fwrite(p, 1, bytes, out); }
void putv(const double *p, long count) { put(p, sizeof(double) * count); }

// Everything a pass leaves in the engine's targets.
void put_targets(const engine::cox_engine &e, double loglik)
{
    put(&loglik, sizeof loglik);
    putv(e.score, e.M);
    putv(e.blocks, e.block_storage);
    for (int k = 0; k < e.B; k++)
        putv(e.information[e.S + k], e.S + k + 1);
}

void pass_case(const engine_problem &p, int threads, int deferred)
{
    const std::vector<double> beta = random_start(p, 5);
    engine_arguments a;
    engine::cox_engine *e = create_test_engine(p, a, threads, deferred);
    for (int pass = 0; pass < 2; pass++) {
        std::memset(e->blocks, 0, sizeof(double) * e->block_storage);
        for (int k = 0; k < e->B; k++)
            std::memset(e->information[e->S + k], 0, sizeof(double) * e->M);
        std::memset(e->score, 0, sizeof(double) * e->M);
        double loglik = 0.25;
        const bool done = engine::data_pass(*e, beta.data(), &loglik);
        put(&done, sizeof done);
        put_targets(*e, loglik);
    }
    engine::release_engine(e);
    testhost::end_host_call();
}

void fit_case(const engine_problem &p, int threads)
{
    engine_arguments a;
    engine::cox_engine *e = create_test_engine(p, a, threads, 1);
    std::vector<double> beta(p.M(), 0);
    engine::iteration_result r = engine::iterate(*e, 4, 4, beta.data(), 0,
                                                 p.penalty_blocks.data(),
                                                 p.penalty_border.data());
    put(&r.iterations, sizeof r.iterations);
    put(r.loglik, sizeof r.loglik);
    put(&r.log_diagonal_sum, sizeof r.log_diagonal_sum);
    putv(beta.data(), p.M());
    engine::release_engine(e);
    testhost::end_host_call();
}

struct shape_change {
    void (*apply)(engine_shape &);
};

const shape_change changes[] = {
    {[](engine_shape &) {}},
    {[](engine_shape &s) { s.width = 1; s.intercept = false; }},
    {[](engine_shape &s) { s.width = 3; s.weighted = true; s.strata = 3; }},
    {[](engine_shape &s) { s.sets = true; s.groups = 40; s.max_set = 6; }},
    {[](engine_shape &s) { s.sets = true; s.groups = 60; s.max_set = 45; }},
    {[](engine_shape &s) { s.sets = true; s.max_set = 1; s.groups = 50; s.strata = 4; }},
    {[](engine_shape &s) {
        s.sets = true;
        s.groups = 30;
        s.border_levels = 4;
        s.border_slope_levels = 3;
        s.fixed = 3;
    }},
    {[](engine_shape &s) {
        s.second_block_term = true;
        s.border_levels = 3;
        s.border_slope_levels = 2;
    }},
    {[](engine_shape &s) { s.fixed = 0; }},
    {[](engine_shape &s) { s.time_grid = 4; s.groups = 8; s.weighted = true; }},
    {[](engine_shape &s) { s.time_grid = 3; s.sets = true; s.groups = 50; s.max_set = 20; }},
    {[](engine_shape &s) {
        s.time_grid = 3;
        s.sets = true;
        s.max_set = 1;
        s.groups = 200;
        s.n = 2000;
        s.strata = 3;
    }},
    {[](engine_shape &s) {
        s.time_grid = 5;
        s.sets = true;
        s.sparse_sets = true;
        s.groups = 80;
        s.max_set = 40;
        s.border_levels = 3;
        s.weighted = true;
    }},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || !(out = std::fopen(argv[1], "wb"))) {
        std::fprintf(stderr, "usage: engine_bits OUTPUT_FILE\n");
        return 2;
    }
    long cases = 0;
    for (const shape_change &change : changes)
        for (int counting = 0; counting < 2; counting++)
            for (int efron : {1, 0})
                for (std::uint64_t seed = 1; seed <= 2; seed++) {
                    engine_shape s;
                    change.apply(s);
                    s.counting = counting;
                    s.efron = efron;
                    engine_problem p = random_engine_problem(s, 17 + seed);
                    for (int deferred : {1, 0})
                        for (int threads : {1, 3}) {
                            pass_case(p, threads, deferred);
                            cases++;
                        }
                    fit_case(p, 1);
                    cases++;
                }
    std::fclose(out);
    std::printf("%ld cases\n", cases);
}
