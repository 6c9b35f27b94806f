// Writes the bits of observation passes and short fits on seeded problems
// to a file (the first argument), so that two builds can be compared byte
// for byte: a change meant to keep every floating-point result must leave
// the file unchanged.  Cases: eager and deferred updates, right-censored and
// counting-process data, Breslow and Efron ties, blocks of sizes 1 to 4, one
// or two factors, slopes and fixed covariates, tied sets of up to 30
// deaths and of up to 120 deaths with 0 to 9 border coefficients,
// and the benchmark's data at 500 and 20,000 groups.
//
//   build-a/bench/pass_bits a.bits && build-b/bench/pass_bits b.bits && cmp a.bits b.bits
#include <cstdio>
#include <cstdint>
#include <vector>
#include "support/cox_data.h"
#include "support/cox_stored.h"
#include "../src/coxfit/fit_internal.h"
#include "simulated_cox.h"
#include "testhost/test_host.h"

using namespace testing_support;
static FILE *out;
static void put(const void *p, size_t bytes) { std::fwrite(p, 1, bytes, out); }
static void putv(const std::vector<double> &v) { put(v.data(), v.size() * sizeof(double)); }

static void pass_case(const cox_problem &p, const std::vector<double> &beta)
{
    call_coxfit6a(p);
    deferred_state state{p.M(), 0, 0, 0, 0};
    double loglik = 0.25;
    (p.counting ? counting_process_pass : right_censored_pass)(state, beta.data(), &loglik);
    put(&loglik, sizeof loglik);
    put(c6.score, sizeof(double) * p.M());
    stored_matrix a = read_information(p);
    putv(a.blocks); putv(a.border);
    // A second pass on the same record: nothing may carry over between passes.
    loglik = 0;
    (p.counting ? counting_process_pass : right_censored_pass)(state, beta.data(), &loglik);
    put(&loglik, sizeof loglik);
    put(c6.score, sizeof(double) * p.M());
    a = read_information(p);
    putv(a.blocks); putv(a.border);
    release_fit_storage();
    testhost::end_host_call();
}

static void fit_case(const cox_problem &p, int limit)
{
    call_coxfit6a(p);
    iteration_outputs it = call_iterations(p, std::vector<double>(p.M(), 0.0), 0, limit, 0.0);
    put(it.iterations, sizeof it.iterations);
    putv(it.beta);
    put(it.loglik, sizeof it.loglik);
    put(&it.log_diagonal_sum, sizeof(double));
    wrap_up_outputs w = call_coxfit6c(p);
    putv(w.score); putv(w.factor_blocks); putv(w.factor_border);
    putv(w.inverse_blocks); putv(w.inverse_border);
    testhost::end_host_call();
}

// A random problem of the given shape in both update modes: a pass at
// random coefficients and a short fit from 0.
static long both_modes(const problem_shape &shape, std::uint64_t seed)
{
    cox_problem p = random_problem(shape, seed);
    std::vector<double> beta = random_beta(p, seed + 100);
    for (int mode : {0, 1}) {
        p.sparse_updates = mode;
        pass_case(p, beta);
        fit_case(p, 6);
    }
    return 2;
}

int main(int argc, char **argv)
{
    if (argc != 2 || !(out = std::fopen(argv[1], "wb"))) {
        std::fprintf(stderr, "usage: pass_bits OUTPUT_FILE\n");
        return 2;
    }
    long cases = 0;
    for (int counting = 0; counting < 2; counting++)
        for (int efron = 0; efron < 2; efron++) {
            for (int levels0 : {0, 3, 17, 60, 120})
                for (int max_block : {1, 4})
                    for (int levels1 : {0, 4})
                        for (int slopes : {0, 2})
                            for (int fixed : {0, 3}) {
                                if (levels0 + levels1 + slopes + fixed == 0)
                                    continue;
                                for (std::uint64_t seed = 1; seed <= 3; seed++) {
                                    problem_shape s;
                                    s.n = 150 + 40 * static_cast<int>(seed);
                                    s.counting = counting;
                                    s.efron = efron;
                                    s.strata = 1 + static_cast<int>(seed % 3);
                                    s.levels0 = levels0;
                                    s.max_block = max_block;
                                    s.levels1 = levels1;
                                    s.slopes = slopes;
                                    s.fixed = fixed;
                                    cases += both_modes(s, seed);
                                }
                            }
            // Tied sets of up to 30 deaths over blocks of sizes 1 to 4.
            for (std::uint64_t seed = 1; seed <= 4; seed++) {
                problem_shape s;
                s.n = 700;
                s.counting = counting;
                s.efron = efron;
                s.max_deaths = 30;
                s.levels0 = 90;
                s.levels1 = seed % 2 ? 3 : 0;
                s.slopes = 1;
                cases += both_modes(s, seed);
            }
            // Tied sets of up to 120 deaths with 0 to 9 border coefficients.
            for (int fixed = 0; fixed <= 9; fixed++) {
                problem_shape s;
                s.n = 900;
                s.counting = counting;
                s.efron = efron;
                s.max_deaths = 120;
                s.levels0 = 400;
                s.max_block = fixed % 3 == 0 ? 3 : 1;
                s.fixed = fixed;
                cases += both_modes(s, 50 + static_cast<std::uint64_t>(fixed));
            }
        }
    for (int digits : {3, 5})
        for (int groups : {500, 20000})
            for (int efron : {0, 1}) {
                cox_problem p = bench_support::simulated(groups, 1, digits, efron, true);
                pass_case(p, random_beta(p, 7));
                fit_case(p, 4);
                cases++;
                if (groups == 500) {
                    p.sparse_updates = 0;
                    pass_case(p, random_beta(p, 7));
                    cases++;
                }
            }
    std::fclose(out);
    std::printf("%ld cases\n", cases);
}
