/*
 * Sparse set blocks: minimum-degree order, symbolic and numeric LDL'
 * factorization, triangular solves (sparse_block.h).
 *
 * The order comes from the elimination graph kept as an s x s bit matrix
 * (the blocks that are worth this route have at most a few thousand
 * coefficients): the node of least degree is eliminated next and its
 * remaining neighbours joined into a clique, which is also its column of
 * L.  The numeric factorization is left-looking: column j gathers its
 * entries into dense work, takes the update of every earlier column k with
 * L(j, k) != 0 (found through L's row lists), then is divided by its
 * pivot.
 */
#include <algorithm>
#include <climits>
#include <cmath>

#include "../dense/blocked.h"
#include "../frame/host.h"
#include "sparse_block.h"

namespace engine {

namespace {

// The least dense tail worth the blocked kernels.
constexpr int dense_tail_least = 32;

using word = unsigned long long;
constexpr int word_bits = 64;

// Set bits of a word, without the library call that the portable
// instruction set makes of the builtin.
inline int bit_count(word m)
{
    m = m - ((m >> 1) & 0x5555555555555555ull);
    m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
    m = (m + (m >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((m * 0x0101010101010101ull) >> 56);
}

inline bool has_bit(const word *bits, int i)
{
    return (bits[i / word_bits] >> (i % word_bits)) & 1u;
}

inline void set_bit(word *bits, int i)
{
    bits[i / word_bits] |= word{1} << (i % word_bits);
}

inline void clear_bit(word *bits, int i)
{
    bits[i / word_bits] &= ~(word{1} << (i % word_bits));
}

// The live nodes by degree: row d of `words` words holds the bits of the
// nodes of degree d, with its count, so that the node of least degree, the
// first such in index order, is found without a scan of all the nodes.
struct degree_buckets {
    long words;
    word *bits;  // s rows
    int *count;  // s
    int lowest;  // no live node has a smaller degree

    void insert(int x, int d)
    {
        set_bit(bits + d * words, x);
        count[d]++;
        if (d < lowest)
            lowest = d;
    }
    void remove(int x, int d)
    {
        clear_bit(bits + d * words, x);
        count[d]--;
    }
    int first()
    {
        while (count[lowest] == 0)
            lowest++;
        const word *row = bits + lowest * words;
        long w = 0;
        while (!row[w])
            w++;
        return static_cast<int>(w * word_bits + __builtin_ctzll(row[w]));
    }
};

// Eliminates `v` from the graph (rows of `words` words, alive the nodes
// not yet eliminated): its live neighbours into list, ascending (count
// returned), joined into a clique; with buckets each one's degree becomes
// its live neighbours' count after the join.  Only the words in which the
// clique has members are read: a live neighbour x of v loses v and gains
// the members of the clique it did not have (x itself among them, which
// its row never holds), so its degree moves by their count less 2.
int eliminate(word *adjacent, long words, int v, word *alive, int *degree, int *list,
              word *clique, int *clique_words, degree_buckets *buckets)
{
    clear_bit(alive, v);
    if (buckets)
        buckets->remove(v, degree[v]);
    const word *near = adjacent + v * words;
    int count = 0, occupied = 0;
    for (long w = 0; w < words; w++) {
        word m = near[w] & alive[w];
        if (!m)
            continue;
        clique[occupied] = m;
        clique_words[occupied++] = static_cast<int>(w);
        while (m) {
            list[count++] = static_cast<int>(w * word_bits + __builtin_ctzll(m));
            m &= m - 1;
        }
    }
    for (int a = 0; a < count; a++) {
        const int x = list[a];
        word *row = adjacent + x * words;
        if (!buckets) {
            for (int u = 0; u < occupied; u++)
                row[clique_words[u]] |= clique[u];
            clear_bit(row, x);
            continue;
        }
        int gained = 0;
        for (int u = 0; u < occupied; u++) {
            word &target = row[clique_words[u]];
            gained += bit_count(clique[u] & ~target);
            target |= clique[u];
        }
        clear_bit(row, x);
        if (gained != 2) {
            buckets->remove(x, degree[x]);
            degree[x] += gained - 2;
            buckets->insert(x, degree[x]);
        }
    }
    return count;
}

} // namespace

long analyse_sparse_block(int s, const int *pattern, int count, long limit,
                          sparse_factor &factor, const int *given_order)
{
    const long n = s;
    const long words = (n + word_bits - 1) / word_bits;
    // (the bit matrices are released before the return: a search of many
    // sets would otherwise leave the host's collector their megabytes)
    word *adjacent = persistent_array<word>(n * words + 1);
    word *alive = transient_array<word>(words + 1);
    word *clique = transient_array<word>(words + 1);
    int *clique_words = transient_array<int>(words + 1);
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
    for (int i = 0; i < s; i++)
        set_bit(alive, i);
    for (int t = 0; t < count; t++) {
        const int r = entry_row[t], c = entry_column[t];
        if (r == c || has_bit(adjacent + r * words, c))
            continue;
        set_bit(adjacent + r * words, c);
        set_bit(adjacent + c * words, r);
        degree[r]++;
        degree[c]++;
    }

    // The order, the factor's size and its columns' members (each step's
    // remaining neighbours, kept as they come in a buffer that grows),
    // stopping once the work passes the limit.
    long capacity = 4 * n + 16, entries = 0, operations = 0;
    int *members = persistent_array<int>(capacity);
    degree_buckets buckets{words, nullptr, nullptr, 0};
    if (!given_order) {
        buckets.bits = persistent_array<word>(n * words + 1);
        buckets.count = transient_array<int>(n + 1);
        buckets.lowest = s;
        for (int i = 0; i < s; i++)
            buckets.insert(i, degree[i]);
    }
    // Once the live nodes are all neighbours of the one eliminated, the
    // join has made them a clique: every later step has them all (less
    // itself) for its column, all their degrees are equal, and the search
    // takes them in index order, without further joins.
    bool complete = false;
    int live = s;
    for (int step = 0; step < s; step++) {
        int v = 0, k = 0;
        if (complete) {
            if (given_order) {
                v = given_order[step];
            } else {
                long w = 0;
                while (!alive[w])
                    w++;
                v = static_cast<int>(w * word_bits + __builtin_ctzll(alive[w]));
            }
            clear_bit(alive, v);
            for (long w = 0; w < words; w++)
                for (word m = alive[w]; m; m &= m - 1)
                    list[k++] = static_cast<int>(w * word_bits + __builtin_ctzll(m));
        } else {
            v = given_order ? given_order[step] : buckets.first();
            k = eliminate(adjacent, words, v, alive, degree, list, clique, clique_words,
                          given_order ? nullptr : &buckets);
            complete = k == live - 1;
        }
        live--;
        order[step] = v;
        operations += static_cast<long>(k + 1) * (k + 1);
        if (operations > limit) {
            release(members);
            release(adjacent);
            if (buckets.bits)
                release(buckets.bits);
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
    release(adjacent);
    if (buckets.bits)
        release(buckets.bits);
    // The dense tail: the trailing columns whose counts are s - 1 - j.
    int tail_first = s;
    while (tail_first > 0 &&
           factor.column_start[tail_first] - factor.column_start[tail_first - 1] == s - tail_first)
        tail_first--;
    factor.dense_first = s - tail_first >= dense_tail_least ? tail_first : s;
    factor.dense_tail = nullptr;
    factor.dense_column = nullptr;
    if (factor.dense_first < s) {
        const long d = s - factor.dense_first;
        factor.dense_tail = persistent_array<double>(d * d);
        factor.dense_column = persistent_array<double *>(d);
        for (long c = 0; c < d; c++)
            factor.dense_column[c] = factor.dense_tail + c * d;
    }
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
    if (factor.dense_tail)
        release(factor.dense_tail);
    if (factor.dense_column)
        release(factor.dense_column);
}

namespace {

// The dense tail's square from L's values and the pivots, in the blocked
// kernels' upper form: element (a, c), a < c, at column[c][a] is
// L(first + c, first + a); the diagonal holds the pivots.
void gather_tail(const sparse_factor &f, const double *pivot)
{
    const int first = f.dense_first, d = f.size - first;
    for (int c = 0; c < d; c++) {
        double *column = f.dense_column[c];
        for (int a = 0; a < c; a++)
            column[a] = f.value[f.column_start[first + a] + (c - a - 1)];
        column[c] = pivot[first + c];
    }
}

} // namespace

int factor_sparse_block(sparse_factor &f, const double *penalty, const double *diagonal,
                        double *pivot, double eps, double *work)
{
    const int s = f.size;
    const long entries = f.column_start[s];
    for (long x = 0; x < entries; x++)
        f.value[x] = 0;
    for (int t = 0; t < f.penalty_count; t++)
        if (f.penalty_slot[t] >= 0)
            f.value[f.penalty_slot[t]] += penalty[t];
    // The pivots in position order; pivot may alias diagonal, so gather
    // through work first.
    for (int c = 0; c < s; c++)
        work[f.position[c]] = diagonal[c];
    for (int j = 0; j < s; j++) {
        pivot[j] = work[j];
        work[j] = 0;
    }
    int rank = 0;
    const int tail = f.dense_first;
    for (int j = 0; j < tail; j++) {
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
    if (tail == s)
        return rank;
    // The tail's square: the penalty's entries and the diagonal, less each
    // earlier column's update in column order, as the left-looking columns
    // would take them; then factored densely and put back.
    gather_tail(f, pivot);
    double *const *square = f.dense_column;
    for (int k = 0; k < tail; k++) {
        const int end = f.column_start[k + 1];
        int x0 = end;
        while (x0 > f.column_start[k] && f.row[x0 - 1] >= tail)
            x0--;
        for (int a = x0; a < end; a++) {
            const double t = f.value[a] * pivot[k];
            double *column = square[f.row[a] - tail];
            for (int b = x0; b <= a; b++)
                column[f.row[b] - tail] -= f.value[b] * t;
        }
    }
    const int d = s - tail;
    rank += factor_upper(square, 0, d, eps);
    for (int c = 0; c < d; c++) {
        const double *column = square[c];
        for (int a = 0; a < c; a++)
            f.value[f.column_start[tail + a] + (c - a - 1)] = column[a];
        pivot[tail + c] = column[c];
    }
    return rank;
}

void sparse_inverse_diagonal(const sparse_factor &f, const double *pivot, double *diagonal,
                             double *pattern_inverse)
{
    const int s = f.size;
    const long entries = f.column_start[s];
    double *own_inverse = pattern_inverse ? nullptr : persistent_array<double>(entries + 1);
    double *inverse = pattern_inverse ? pattern_inverse : own_inverse;  // Z on L's pattern
    int *local = transient_array<int>(s + 1);  // position -> index in column j, or -1
    for (int i = 0; i < s; i++)
        local[i] = -1;
    const int tail = f.dense_first;
    if (tail < s) {
        // the dense tail's whole inverse, by the blocked kernels: the
        // inverse below the diagonal at column[c][a], a >= c
        gather_tail(f, pivot);
        double *const *square = f.dense_column;
        const int d = s - tail;
        invert_upper(square, d, 0);
        for (int c = 0; c < d; c++) {
            diagonal[tail + c] = square[c][c];
            for (int a = c + 1; a < d; a++)
                inverse[f.column_start[tail + c] + (a - c - 1)] = square[c][a];
        }
    }
    for (int j = tail - 1; j >= 0; j--) {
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
    if (own_inverse)
        release(own_inverse);
}

// A column j of the dense tail holds the rows j + 1 .. size - 1 in order,
// which the solves read without L's row positions (the same operations in
// the same order).
void sparse_forward(const sparse_factor &f, double *y)
{
    for (int j = 0; j < f.size; j++) {
        const double v = y[j];
        if (v == 0)
            continue;
        const int begin = f.column_start[j], end = f.column_start[j + 1];
        if (j >= f.dense_first) {
            double *below = y + j + 1;
            const double *l = f.value + begin;
            for (int x = 0; x < end - begin; x++)
                below[x] -= l[x] * v;
            continue;
        }
        for (int x = begin; x < end; x++)
            y[f.row[x]] -= f.value[x] * v;
    }
}

void sparse_backward(const sparse_factor &f, double *y)
{
    for (int j = f.size - 1; j >= 0; j--) {
        const int begin = f.column_start[j], end = f.column_start[j + 1];
        double sum = 0;
        if (j >= f.dense_first) {
            const double *below = y + j + 1;
            const double *l = f.value + begin;
            for (int x = 0; x < end - begin; x++)
                sum += l[x] * below[x];
        } else {
            for (int x = begin; x < end; x++)
                sum += f.value[x] * y[f.row[x]];
        }
        y[j] -= sum;
    }
}

} // namespace engine
