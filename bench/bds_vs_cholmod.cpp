// cholesky4 against CHOLMOD's supernodal factorization of the same matrix,
// one thread each: 10^5 diagonal blocks of 3 or 10 with a dense border of 10
// or 100 rows.  CHOLMOD keeps the given (natural) order, which is already
// the order without fill-in; its symbolic analysis is timed on its own and
// not counted in the ratio, which compares numeric factorizations only.
// The full solve with one right-hand side (chsolve4 against cholmod_solve)
// is timed on the factors.
//
// Usage: bds_vs_cholmod [block_count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <cholmod.h>

#include "qemb.h"

extern "C" void openblas_set_num_threads(int);

namespace {

// Holds no row pointers, so it can be copied freely; main builds them for its own working copy.
// With 10^5 blocks of 3 and a border of 10, covered is 300000 and n is 300010.
struct Problem {
    int block_count, block_size, m, covered, n;
    std::vector<int> sizes;
    std::vector<double> blocks, border; // border: m rows of n
};

// Diagonally dominant blocks, small coupling, and a border diagonal that
// keeps the border's Schur complement positive.
Problem make_problem(int block_count, int block_size, int m)
{
    Problem p{block_count, block_size, m, block_count * block_size, 0, {}, {}, {}};
    p.n = p.covered + m;
    p.sizes.assign(block_count, block_size);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1, 1);
    // Only the lower triangle of a block is stored, column by column: 6 values for size 3, 55 for
    // size 10.
    long per_block = static_cast<long>(block_size) * (block_size + 1) / 2;
    p.blocks.resize(static_cast<size_t>(per_block) * block_count);
    for (int b = 0; b < block_count; b++) {
        double *block = p.blocks.data() + static_cast<size_t>(b) * per_block;
        long q = 0;
        for (int a = 0; a < block_size; a++) {
            // q stands at the diagonal of column a, with the entries below it following. For size
            // 3 the columns start at 0, 3 and 5. The diagonal is at least block_size + 1, while
            // the other entries of a row sum to at most (block_size - 1) / 2 in size.
            block[q] = block_size + 2 + u(rng);
            for (int c = 1; c < block_size - a; c++)
                block[q + c] = 0.5 * u(rng);
            q += block_size - a;
        }
    }
    p.border.resize(static_cast<size_t>(m) * p.n);
    for (int k = 0; k < m; k++) {
        double *row = p.border.data() + static_cast<size_t>(k) * p.n;
        // Stops short of the diagonal. Entries to its right keep the zeros from resize, and
        // to_cholmod does not read them.
        for (int j = 0; j < p.covered + k; j++)
            row[j] = 0.01 * u(rng);
        row[p.covered + k] = m + 1e-3 * p.covered;
    }
    return p;
}

// The lower triangle as CHOLMOD's compressed columns.
cholmod_sparse *to_cholmod(const Problem &p, cholmod_common *common)
{
    // Must equal the number of entries the loops below write, since the arrays are allocated to
    // this length. For 10^5 blocks of 3 and a border of 10 it is 600000 + 3000000 + 55 = 3600055.
    long nonzeros = static_cast<long>(p.blocks.size()) + static_cast<long>(p.covered) * p.m +
                    static_cast<long>(p.m) * (p.m + 1) / 2;
    // The flags promise sorted, packed columns, and -1 says that only the lower triangle is
    // stored. The loops therefore have to write row numbers in ascending order within each column.
    // The caller frees the result.
    cholmod_sparse *a =
        cholmod_allocate_sparse(p.n, p.n, nonzeros, 1, 1, -1, CHOLMOD_REAL, common);
    int *column_start = static_cast<int *>(a->p);
    int *row = static_cast<int *>(a->i);
    double *value = static_cast<double *>(a->x);
    long next = 0, q = 0;
    // i and q run on across blocks without a reset: i is the column in the whole matrix, and q
    // follows the packed order in which make_problem filled the blocks.
    int i = 0;
    for (int b = 0; b < p.block_count; b++)
        for (int a2 = 0; a2 < p.block_size; a2++, i++) {
            column_start[i] = static_cast<int>(next);
            for (int c = 0; c < p.block_size - a2; c++) {
                row[next] = i + c;
                value[next++] = p.blocks[q++];
            }
            for (int k = 0; k < p.m; k++) {
                row[next] = p.covered + k;
                // The border is stored by rows, so one column is gathered in steps of n. These
                // rows come after those of the block, which keeps the column sorted.
                value[next++] = p.border[static_cast<size_t>(k) * p.n + i];
            }
        }
    for (int k = 0; k < p.m; k++) {
        column_start[p.covered + k] = static_cast<int>(next);
        for (int k2 = k; k2 < p.m; k2++) {
            row[next] = p.covered + k2;
            value[next++] = p.border[static_cast<size_t>(k2) * p.n + p.covered + k];
        }
    }
    // Column j ends where column j + 1 starts, so the last column needs this extra entry.
    column_start[p.n] = static_cast<int>(next);
    return a;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    openblas_set_num_threads(1);
    int block_count = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::printf("%8s %6s %6s  %12s %12s %7s  %14s  %11s %11s %7s\n", "blocks", "size",
                "border", "cholesky4 s", "CHOLMOD s", "ratio", "CHOLMOD symb s", "chsolve4 s",
                "CHOLMOD s", "ratio");
    for (int block_size : {3, 10})
        for (int m : {10, 100}) {
            Problem p = make_problem(block_count, block_size, m);
            const int repeats = 3;

            double ours = 1e300;
            std::vector<double> blocks, border;
            std::vector<double *> rows(m);
            for (int r = 0; r < repeats; r++) {
                // cholesky4 overwrites its input, so every repeat starts from fresh copies made
                // before the clock starts. The row pointers are set after the copy because the
                // first assignment allocates the border.
                blocks = p.blocks;
                border = p.border;
                for (int k = 0; k < m; k++)
                    rows[k] = border.data() + static_cast<size_t>(k) * p.n;
                auto start = std::chrono::steady_clock::now();
                int rank = cholesky4(rows.data(), p.n, p.block_count, p.sizes.data(),
                                     blocks.data(), 1e-10);
                ours = std::min(ours, seconds_since(start));
                if (rank != p.n)
                    std::printf("cholesky4 rank %d of %d\n", rank, p.n);
            }

            double ours_solve = 1e300;
            // Uses the factor left in blocks and border by the last repeat above, so neither may
            // be touched in between. y is rebuilt each time because the solution replaces it.
            for (int r = 0; r < repeats; r++) {
                std::vector<double> y(p.n, 1.0);
                auto start = std::chrono::steady_clock::now();
                chsolve4(rows.data(), p.n, p.block_count, p.sizes.data(), blocks.data(),
                         y.data(), 0);
                ours_solve = std::min(ours_solve, seconds_since(start));
            }

            cholmod_common common;
            cholmod_start(&common);
            // With one method, set to natural, CHOLMOD tries no other ordering. Postordering is
            // turned off as well, since it could permute the columns again.
            common.nmethods = 1;
            common.method[0].ordering = CHOLMOD_NATURAL;
            common.postorder = 0;
            common.supernodal = CHOLMOD_SUPERNODAL;
            cholmod_sparse *a = to_cholmod(p, &common);
            auto start = std::chrono::steady_clock::now();
            // One analysis serves all repeats: each cholmod_factorize call refills the numeric
            // values of this same factor.
            cholmod_factor *factor = cholmod_analyze(a, &common);
            double symbolic = seconds_since(start);
            double theirs = 1e300;
            for (int r = 0; r < repeats; r++) {
                start = std::chrono::steady_clock::now();
                cholmod_factorize(a, factor, &common);
                theirs = std::min(theirs, seconds_since(start));
            }
            cholmod_dense *b = cholmod_ones(p.n, 1, CHOLMOD_REAL, &common);
            double theirs_solve = 1e300;
            for (int r = 0; r < repeats; r++) {
                start = std::chrono::steady_clock::now();
                // Each call returns a newly allocated solution, so that allocation is part of the
                // measured time, while freeing it is not.
                cholmod_dense *x = cholmod_solve(CHOLMOD_A, factor, b, &common);
                theirs_solve = std::min(theirs_solve, seconds_since(start));
                cholmod_free_dense(&x, &common);
            }
            cholmod_free_dense(&b, &common);
            // minor equals n when every column was factorized, and is smaller when the matrix was
            // found not positive definite. It has to be read before the factor is freed.
            if (common.status != CHOLMOD_OK || factor->minor != static_cast<size_t>(p.n))
                std::printf("CHOLMOD status %d, minor %zu\n", common.status,
                            static_cast<size_t>(factor->minor));
            // The frees need common, so cholmod_finish comes last.
            cholmod_free_factor(&factor, &common);
            cholmod_free_sparse(&a, &common);
            cholmod_finish(&common);

            // Ratios are our time over CHOLMOD's, so 0.5 s against 1 s prints 0.50, and values
            // below 1 mean ours is faster.
            std::printf("%8d %6d %6d  %12.4f %12.4f %7.2f  %14.4f  %11.4f %11.4f %7.2f\n",
                        block_count, block_size, m, ours, theirs, ours / theirs, symbolic,
                        ours_solve, theirs_solve, ours_solve / theirs_solve);
            // Shows each finished row at once even when the output is piped, as later
            // configurations can take long.
            std::fflush(stdout);
        }
    return 0;
}
