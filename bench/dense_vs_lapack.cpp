// cholesky5 and chinv5 against the system LAPACK's dpotrf and dpotri, one
// thread each, at n = 500, 1000, 2000 and 4000.  Prints the best of a few
// runs of each, the ratio of times and GFLOP/s, counting n^3/3 flops for a
// factorization and 2n^3/3 for the inverse from the factor (both stages of
// chinv5; dpotri's triangular inverse and product), as LAPACK's own
// operation counts do.  A full solve with one right-hand side (chsolve5
// against dpotrs) counts 2n^2.
//
// Usage: dense_vs_lapack [portable|avx2] [n ...]; a level caps our kernels'
// instruction set below what the processor has.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../src/frame/instruction_set.h"
#include "qemb.h"

extern "C" {
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info);
void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda,
             double *b, const int *ldb, int *info);
void openblas_set_num_threads(int);
}

namespace {

std::vector<double> positive_definite(int n)
{
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> a(static_cast<size_t>(n) * n);
    for (int j = 0; j < n; j++)
        for (int i = 0; i <= j; i++) {
            double v = (i == j) ? n + u(rng) : u(rng);
            a[i + static_cast<size_t>(j) * n] = v;
            a[j + static_cast<size_t>(i) * n] = v;
        }
    return a;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Prepare, class Run>
double best_of(int repeats, Prepare prepare, Run run)
{
    double best = 1e300;
    for (int k = 0; k < repeats; k++) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    openblas_set_num_threads(1);
    std::vector<int> orders;
    for (int k = 1; k < argc; k++) {
        std::string word = argv[k];
        if (word == "portable")
            force_instruction_set(instruction_set::portable);
        else if (word == "avx2")
            force_instruction_set(instruction_set::avx2);
        else
            orders.push_back(std::atoi(argv[k]));
    }
    if (orders.empty())
        orders = {500, 1000, 2000, 4000};

    std::printf("%6s  %-22s %10s %10s %7s %8s %8s\n", "n", "routine", "ours s", "LAPACK s",
                "ratio", "ours GF", "LAPACK GF");
    for (int n : orders) {
        int repeats = n <= 1000 ? 7 : 3;
        std::vector<double> original = positive_definite(n), a, factored;
        std::vector<double *> view(n);
        auto make_view = [&] {
            for (int j = 0; j < n; j++)
                view[j] = a.data() + static_cast<size_t>(j) * n;
        };
        int info = 0;
        const char upper = 'U';

        double ours_factor = best_of(
            repeats, [&] { a = original; make_view(); },
            [&] { cholesky5(view.data(), n, 1e-10); });
        factored = a;
        double lapack_factor = best_of(
            repeats, [&] { a = original; }, [&] { dpotrf_(&upper, &n, a.data(), &n, &info); });
        std::vector<double> lapack_factored = a;

        double ours_inverse = best_of(
            repeats, [&] { a = factored; make_view(); }, [&] { chinv5(view.data(), n, 0); });
        double lapack_inverse = best_of(
            repeats, [&] { a = lapack_factored; },
            [&] { dpotri_(&upper, &n, a.data(), &n, &info); });

        std::vector<double> rhs(n, 1.0), y;
        const int one = 1;
        a = factored;
        make_view();
        double ours_solve = best_of(
            repeats, [&] { y = rhs; }, [&] { chsolve5(view.data(), n, y.data(), 0); });
        double lapack_solve = best_of(
            repeats, [&] { y = rhs; },
            [&] { dpotrs_(&upper, &n, &one, lapack_factored.data(), &n, y.data(), &n, &info); });

        double cube = static_cast<double>(n) * n * n;
        auto row = [&](const char *name, double ours, double lapack, double flops) {
            std::printf("%6d  %-22s %10.4f %10.4f %7.2f %8.2f %8.2f\n", n, name, ours, lapack,
                        ours / lapack, flops / ours * 1e-9, flops / lapack * 1e-9);
        };
        row("cholesky5 / dpotrf", ours_factor, lapack_factor, cube / 3);
        row("chinv5 / dpotri", ours_inverse, lapack_inverse, 2 * cube / 3);
        row("chsolve5 / dpotrs", ours_solve, lapack_solve, 2.0 * n * n);
        std::fflush(stdout);
    }
    return 0;
}
