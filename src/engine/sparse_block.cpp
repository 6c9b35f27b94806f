/*
 * Sparse set blocks: minimum-degree order, symbolic and numeric LDL'
 * factorization, triangular solves (sparse_block.h).
 *
 * The order comes from the elimination graph kept as an s x s byte matrix
 * (the blocks that are worth this route have at most a few thousand
 * coefficients): the node of least degree is eliminated next and its
 * remaining neighbours joined into a clique, which is also its column of
 * L.  The numeric factorization is left-looking: column j gathers its
 * entries into dense work, takes the update of every earlier column k with
 * L(j, k) != 0 (found through L's row lists), then is divided by its
 * pivot.
 */
#include <algorithm>
#include <cmath>

#include "../frame/host.h"
#include "sparse_block.h"

namespace engine {

namespace {

// Eliminates `v` from the graph: its live neighbours into list (count
// returned), joined pairwise; degrees kept.
int eliminate(unsigned char *adjacent, int s, int v, unsigned char *gone, int *degree, int *list)
{
    int count = 0;
    const unsigned char *near = adjacent + static_cast<long>(v) * s;
    for (int u = 0; u < s; u++)
        if (near[u] && !gone[u])
            list[count++] = u;
    gone[v] = 1;
    for (int a = 0; a < count; a++) {
        const int x = list[a];
        degree[x]--;
        unsigned char *row = adjacent + static_cast<long>(x) * s;
        for (int b = 0; b < count; b++) {
            const int y = list[b];
            if (y != x && !row[y]) {
                row[y] = 1;
                degree[x]++;
            }
        }
    }
    return count;
}

} // namespace

long analyse_sparse_block(int s, const int *pattern, int count, long limit,
                          sparse_factor &factor)
{
    const long n = s;
    unsigned char *adjacent = transient_array<unsigned char>(n * n + 1);
    unsigned char *gone = transient_array<unsigned char>(n + 1);
    int *degree = transient_array<int>(n + 1);
    int *list = transient_array<int>(n + 1);
    int *order = transient_array<int>(n + 1);
    int *step_start = transient_array<int>(n + 1);
    // The pattern's packed positions to (r, c), walking the columns.
    int *entry_row = transient_array<int>(count + 1);
    int *entry_column = transient_array<int>(count + 1);
    {
        long c = 0, column_end = n;  // packed positions of column c end before column_end
        long column_first = 0;
        for (int t = 0; t < count; t++) {
            const long p = pattern[t];
            while (p >= column_end) {
                c++;
                column_first = column_end;
                column_end += n - c;
            }
            entry_column[t] = static_cast<int>(c);
            entry_row[t] = static_cast<int>(c + (p - column_first));
        }
    }
    for (int t = 0; t < count; t++) {
        const int r = entry_row[t], c = entry_column[t];
        if (r == c || adjacent[static_cast<long>(r) * n + c])
            continue;
        adjacent[static_cast<long>(r) * n + c] = adjacent[static_cast<long>(c) * n + r] = 1;
        degree[r]++;
        degree[c]++;
    }

    // The order, the factor's size and its columns' members (each step's
    // remaining neighbours, kept as they come in a buffer that grows),
    // stopping once the work passes the limit.
    long capacity = 4 * n + 16, entries = 0, operations = 0;
    int *members = persistent_array<int>(capacity);
    for (int step = 0; step < s; step++) {
        int v = -1;
        for (int u = 0; u < s; u++)
            if (!gone[u] && (v < 0 || degree[u] < degree[v]))
                v = u;
        order[step] = v;
        const int k = eliminate(adjacent, s, v, gone, degree, list);
        operations += static_cast<long>(k + 1) * (k + 1);
        if (operations > limit) {
            release(members);
            return operations;
        }
        if (entries + k > capacity) {
            while (entries + k > capacity)
                capacity *= 2;
            int *grown = persistent_array<int>(capacity);
            std::copy(members, members + entries, grown);
            release(members);
            members = grown;
        }
        step_start[step] = static_cast<int>(entries);
        std::copy(list, list + k, members + entries);
        entries += k;
    }

    factor.size = s;
    const long ints = 2 * n + 2 * (n + 1) + 3 * entries + 2L * count;
    factor.storage = persistent_array<int>(ints + 1);
    factor.value = persistent_array<double>(entries + 1);
    factor.order = factor.storage;
    factor.position = factor.order + n;
    factor.column_start = factor.position + n;
    factor.row = factor.column_start + n + 1;
    factor.row_start = factor.row + entries;
    factor.row_column = factor.row_start + n + 1;
    factor.row_index = factor.row_column + entries;
    factor.penalty_slot = factor.row_index + entries;
    factor.penalty_packed = factor.penalty_slot + count;
    factor.penalty_count = count;
    for (int step = 0; step < s; step++) {
        factor.order[step] = order[step];
        factor.position[order[step]] = step;
    }
    for (int step = 0; step < s; step++) {
        const long first = step_start[step];
        const long end = step + 1 < s ? step_start[step + 1] : entries;
        factor.column_start[step] = static_cast<int>(first);
        for (long a = first; a < end; a++)
            factor.row[a] = factor.position[members[a]];
        std::sort(factor.row + first, factor.row + end);
    }
    factor.column_start[s] = static_cast<int>(entries);
    release(members);
    // Row lists: the transpose of the pattern, columns ascending in each.
    for (int j = 0; j <= s; j++)
        factor.row_start[j] = 0;
    for (long x = 0; x < entries; x++)
        factor.row_start[factor.row[x] + 1]++;
    for (int j = 0; j < s; j++)
        factor.row_start[j + 1] += factor.row_start[j];
    int *next = list;
    for (int j = 0; j < s; j++)
        next[j] = factor.row_start[j];
    for (int j = 0; j < s; j++)
        for (int x = factor.column_start[j]; x < factor.column_start[j + 1]; x++) {
            const int slot = next[factor.row[x]]++;
            factor.row_column[slot] = j;
            factor.row_index[slot] = x;
        }
    // Where each penalty entry goes.
    for (int t = 0; t < count; t++) {
        factor.penalty_packed[t] = pattern[t];
        const int r = entry_row[t], c = entry_column[t];
        if (r == c) {
            factor.penalty_slot[t] = -1;
            continue;
        }
        const int pr = factor.position[r], pc = factor.position[c];
        const int column = pr < pc ? pr : pc, row = pr < pc ? pc : pr;
        const int *first = factor.row + factor.column_start[column];
        const int *last = factor.row + factor.column_start[column + 1];
        factor.penalty_slot[t] = static_cast<int>(std::lower_bound(first, last, row) - factor.row);
    }
    return operations;
}

void release_sparse_factor(sparse_factor &factor)
{
    if (factor.storage)
        release(factor.storage);
    if (factor.value)
        release(factor.value);
}

int factor_sparse_block(sparse_factor &f, const double *penalty, const double *diagonal,
                        double *pivot, double eps, double *work)
{
    const int s = f.size;
    const long entries = f.column_start[s];
    for (long x = 0; x < entries; x++)
        f.value[x] = 0;
    for (int t = 0; t < f.penalty_count; t++)
        if (f.penalty_slot[t] >= 0)
            f.value[f.penalty_slot[t]] += penalty[f.penalty_packed[t]];
    // The pivots in position order; pivot may alias diagonal, so gather
    // through work first.
    for (int c = 0; c < s; c++)
        work[f.position[c]] = diagonal[c];
    for (int j = 0; j < s; j++) {
        pivot[j] = work[j];
        work[j] = 0;
    }
    int rank = 0;
    for (int j = 0; j < s; j++) {
        const int begin = f.column_start[j], end = f.column_start[j + 1];
        for (int x = begin; x < end; x++)
            work[f.row[x]] = f.value[x];
        double d = pivot[j];
        for (int y = f.row_start[j]; y < f.row_start[j + 1]; y++) {
            const int k = f.row_column[y];
            const int at = f.row_index[y];
            const double l = f.value[at];
            const double t = l * pivot[k];
            d -= l * t;
            for (int x = at + 1; x < f.column_start[k + 1]; x++)
                work[f.row[x]] -= f.value[x] * t;
        }
        if (std::fabs(d) < eps) {
            pivot[j] = 0;
            for (int x = begin; x < end; x++) {
                f.value[x] = 0;
                work[f.row[x]] = 0;
            }
            continue;
        }
        rank++;
        pivot[j] = d;
        for (int x = begin; x < end; x++) {
            f.value[x] = work[f.row[x]] / d;
            work[f.row[x]] = 0;
        }
    }
    return rank;
}

void sparse_inverse_diagonal(const sparse_factor &f, const double *pivot, double *diagonal)
{
    const int s = f.size;
    const long entries = f.column_start[s];
    double *inverse = transient_array<double>(entries + 1);  // Z on L's pattern
    int *local = transient_array<int>(s + 1);  // position -> index in column j, or -1
    for (int i = 0; i < s; i++)
        local[i] = -1;
    for (int j = s - 1; j >= 0; j--) {
        const int begin = f.column_start[j], end = f.column_start[j + 1];
        double *z = inverse + begin;
        for (int x = begin; x < end; x++) {
            local[f.row[x]] = x - begin;
            z[x - begin] = 0;
        }
        // Every pair of rows i > k of column j: Z(i, k) sits in column k's
        // pattern, and adds to Z(i, j) through L(k, j) and to Z(k, j)
        // through L(i, j).
        for (int a = 0; a < end - begin; a++) {
            const int k = f.row[begin + a];
            const double l = f.value[begin + a];
            z[a] -= diagonal[k] * l;
            for (int y = f.column_start[k]; y < f.column_start[k + 1]; y++) {
                const int b = local[f.row[y]];
                if (b < 0)
                    continue;
                z[b] -= inverse[y] * l;
                z[a] -= inverse[y] * f.value[begin + b];
            }
        }
        double d = pivot[j] != 0 ? 1 / pivot[j] : 0;
        for (int a = 0; a < end - begin; a++) {
            d -= f.value[begin + a] * z[a];
            local[f.row[begin + a]] = -1;
        }
        diagonal[j] = d;
    }
}

void sparse_forward(const sparse_factor &f, double *y)
{
    for (int j = 0; j < f.size; j++) {
        const double v = y[j];
        if (v == 0)
            continue;
        for (int x = f.column_start[j]; x < f.column_start[j + 1]; x++)
            y[f.row[x]] -= f.value[x] * v;
    }
}

void sparse_backward(const sparse_factor &f, double *y)
{
    for (int j = f.size - 1; j >= 0; j--) {
        double sum = 0;
        for (int x = f.column_start[j]; x < f.column_start[j + 1]; x++)
            sum += f.value[x] * y[f.row[x]];
        y[j] -= sum;
    }
}

} // namespace engine
