/*
 * Relationship matrices for the block engine's set blocks: the connected
 * sets of a dense symmetric matrix, and the inverse and log-determinant of
 * one set's part, factored and inverted in place with the blocked dense
 * kernels, without the copies and triplets of a general route.
 */
#include <algorithm>
#include <climits>
#include <cmath>

#include "../dense/blocked.h"
#include "../frame/host.h"
#include "relationship.h"
#include "sparse_block.h"

namespace engine {

namespace {

int root_of(int *parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Joins the sets of i and j; the smaller root becomes the root, so that a
// set's label is its first member.
void join(int *parent, int i, int j)
{
    const int ri = root_of(parent, i);
    const int rj = root_of(parent, j);
    if (ri < rj)
        parent[rj] = ri;
    else if (rj < ri)
        parent[ri] = rj;
}

} // namespace

relationship_scan scan_relationship(const double *K, int q, int *set, int *parent)
{
    relationship_scan out{true, -1, -1};
    for (int i = 0; i < q; i++)
        parent[i] = i;
    // Every entry against its mirror, in column-major order, so that the
    // first asymmetric entry named is the first of K's own order.
    for (long j = 0; j < q; j++) {
        const double *column = K + j * q;
        for (long i = 0; i < q; i++) {
            const double a = column[i];
            const double b = K[i * q + j];
            if (!std::isfinite(a)) {
                out.finite = false;
                return out;
            }
            if (std::fabs(a - b) > 1e-10 * std::fmax(1.0, std::fabs(a))) {
                if (out.asymmetric_row < 0) {
                    out.asymmetric_row = static_cast<int>(i);
                    out.asymmetric_column = static_cast<int>(j);
                }
                continue;
            }
            if (a != 0 && i < j)
                join(parent, static_cast<int>(i), static_cast<int>(j));
        }
    }
    for (int i = 0; i < q; i++)
        set[i] = root_of(parent, i);
    return out;
}

relationship_scan scan_sparse_relationship(const int *column_start, const int *row,
                                           const double *value, int q, int *set,
                                           int *work, double *value_work, bool symmetric)
{
    relationship_scan out{true, -1, -1};
    const int nnz = column_start[q];
    for (int k = 0; k < nnz; k++)
        if (!std::isfinite(value[k])) {
            out.finite = false;
            return out;
        }
    if (symmetric) {
        int *parent = work;
        for (int i = 0; i < q; i++)
            parent[i] = i;
        for (int j = 0; j < q; j++)
            for (int k = column_start[j]; k < column_start[j + 1]; k++) {
                if (value[k] != 0 && row[k] != j)
                    join(parent, row[k], j);
            }
        for (int i = 0; i < q; i++)
            set[i] = root_of(parent, i);
        return out;
    }
    // The transpose by counting: its column j lists row j of K, rows
    // ascending.
    int *t_start = work;
    int *t_next = t_start + q + 1;
    int *parent = t_next + q + 1;
    int *t_row = parent + q + 1;
    double *t_value = value_work;
    for (int j = 0; j <= q; j++)
        t_start[j] = 0;
    for (int k = 0; k < nnz; k++)
        t_start[row[k] + 1]++;
    for (int j = 0; j < q; j++)
        t_start[j + 1] += t_start[j];
    for (int j = 0; j < q; j++)
        t_next[j] = t_start[j];
    for (int j = 0; j < q; j++)
        for (int k = column_start[j]; k < column_start[j + 1]; k++) {
            const int slot = t_next[row[k]]++;
            t_row[slot] = j;
            t_value[slot] = value[k];
        }
    for (int i = 0; i < q; i++)
        parent[i] = i;
    // Column j of K against column j of K': a merge of two ascending lists.
    for (int j = 0; j < q; j++) {
        int a = column_start[j], b = t_start[j];
        const int a_end = column_start[j + 1], b_end = t_start[j + 1];
        while (a < a_end || b < b_end) {
            const int ra = a < a_end ? row[a] : q;
            const int rb = b < b_end ? t_row[b] : q;
            const int i = ra < rb ? ra : rb;
            const double x = ra == i ? value[a] : 0;
            const double y = rb == i ? t_value[b] : 0;
            if (ra == i)
                a++;
            if (rb == i)
                b++;
            if (std::fabs(x - y) > 1e-10 * std::fmax(1.0, std::fabs(x))) {
                if (out.asymmetric_row < 0) {
                    out.asymmetric_row = i;
                    out.asymmetric_column = j;
                }
                continue;
            }
            if (x != 0 && i != j)
                join(parent, i, j);
        }
    }
    for (int i = 0; i < q; i++)
        set[i] = root_of(parent, i);
    return out;
}

long expanded_count(const int *column_start, const int *row, int q, bool upper)
{
    // (the entries expand_symmetric() keeps)
    long count = 0;
    for (int j = 0; j < q; j++)
        for (int k = column_start[j]; k < column_start[j + 1]; k++) {
            const int i = row[k];
            if (i == j)
                count++;
            else if (upper ? i < j : i > j)
                count += 2;
        }
    return count;
}

void expand_symmetric(const int *column_start, const int *row, const double *value, int q,
                      bool upper, int *out_start, int *out_row, double *out_value, int *fill)
{
    auto kept = [upper](int i, int j) { return i == j || (upper ? i < j : i > j); };
    // Each column's count: its stored entries and the mirrors of its row.
    for (int j = 0; j <= q; j++)
        out_start[j] = 0;
    for (int j = 0; j < q; j++)
        for (int k = column_start[j]; k < column_start[j + 1]; k++) {
            const int i = row[k];
            if (!kept(i, j))
                continue;
            out_start[j + 1]++;
            if (i != j)
                out_start[i + 1]++;
        }
    for (int j = 0; j < q; j++) {
        out_start[j + 1] += out_start[j];
        fill[j] = out_start[j];
    }
    // Upper: column j holds its stored rows (up to j), then the mirrors of
    // row j from the later columns, which come in column order.  Lower:
    // the mirrors from the earlier columns, then the stored rows.
    auto stored = [&]() {
        for (int j = 0; j < q; j++)
            for (int k = column_start[j]; k < column_start[j + 1]; k++)
                if (kept(row[k], j)) {
                    out_row[fill[j]] = row[k];
                    out_value[fill[j]++] = value[k];
                }
    };
    auto mirrors = [&]() {
        for (int j = 0; j < q; j++)
            for (int k = column_start[j]; k < column_start[j + 1]; k++) {
                const int i = row[k];
                if (i != j && kept(i, j)) {
                    out_row[fill[i]] = j;
                    out_value[fill[i]++] = value[k];
                }
            }
    };
    if (upper) {
        stored();
        mirrors();
    } else {
        mirrors();
        stored();
    }
}

void sparse_part(const int *column_start, const int *row, const double *value, int q,
                 const int *rows, int s, double *part, int *position, bool mirror)
{
    for (int i = 0; i < q; i++)
        position[i] = -1;
    for (int r = 0; r < s; r++)
        position[rows[r]] = r;
    for (long x = 0; x < static_cast<long>(s) * s; x++)
        part[x] = 0;
    for (int c = 0; c < s; c++) {
        const int j = rows[c];
        for (int k = column_start[j]; k < column_start[j + 1]; k++) {
            const int r = position[row[k]];
            if (r < 0)
                continue;
            part[r + static_cast<long>(c) * s] = value[k];
            if (mirror)
                part[c + static_cast<long>(r) * s] = value[k];
        }
    }
}

void sparse_entries(const int *column_start, const int *row, const double *value,
                    const int *rows, const int *columns, long count, double *out)
{
    for (long k = 0; k < count; k++) {
        const int *first = row + column_start[columns[k]];
        const int *last = row + column_start[columns[k] + 1];
        const int *at = std::lower_bound(first, last, rows[k]);
        out[k] = at != last && *at == rows[k] ? value[at - row] : 0;
    }
}

void dense_part(const double *K, int q, const int *rows, int s, double *part)
{
    for (long c = 0; c < s; c++) {
        const double *source = K + static_cast<long>(rows[c]) * q;
        double *target = part + c * s;
        for (long r = 0; r < s; r++)
            target[r] = source[rows[r]];
    }
}

set_inverse invert_set(const double *K, int q, const int *rows, int s, double *inverse,
                       double **column)
{
    dense_part(K, q, rows, s, inverse);
    return invert_in_place(inverse, s, column);
}

namespace {

// K^-1 = L'^-1 D^-1 L^-1 from the factor of K in column (column[c][a] =
// L(c, a), a < c, pivots on the diagonal, all positive) when L^-1 is
// sparse, as it is for a pedigree's relationship in an order with parents
// before their offspring (a row of L^-1 holds a member and its parents):
// each column of L^-1 by a forward solve that skips the entries below
// 1e-13 of the column's largest (the rounding of exact zeros, or of an
// inverse that decays), given up (false, column untouched) once L^-1 passes
// 64 s entries, or its first j columns 64 j + s / 2 (a dense L^-1 stops
// after its first columns, at a cost of order s^2).  On success the
// inverse fills column's both triangles.
bool sparse_factor_inverse(double **column, int s)
{
    const long budget = 64L * s + 64;
    int *entry_row = persistent_array<int>(budget);
    int *entry_column = persistent_array<int>(budget);
    double *entry_value = persistent_array<double>(budget);
    double *x = persistent_array<double>(s);
    long count = 0;
    bool sparse = true;
    for (int j = 0; j < s && sparse; j++) {
        x[j] = 1;
        double largest = 1;
        for (int k = j; k < s; k++) {
            const double v = x[k];
            x[k] = 0;
            if (std::fabs(v) <= 1e-13 * largest)
                continue;
            if (count == budget) {
                sparse = false;
                for (int i = k + 1; i < s; i++)
                    x[i] = 0;
                break;
            }
            largest = std::fmax(largest, std::fabs(v));
            entry_row[count] = k;
            entry_column[count] = j;
            entry_value[count++] = v;
            for (int i = k + 1; i < s; i++)
                x[i] -= column[i][k] * v;
        }
        if (count > 64L * (j + 1) + s / 2)
            sparse = false;
    }
    if (sparse) {
        // by rows of L^-1: K^-1(a, b) = sum over i of X(i, a) X(i, b) / d_i
        int *row_start = persistent_array<int>(s + 1);
        int *by_row = persistent_array<int>(count + 1);
        for (long t = 0; t < count; t++)
            row_start[entry_row[t] + 1]++;
        for (int i = 0; i < s; i++)
            row_start[i + 1] += row_start[i];
        int *next = persistent_array<int>(s + 1);
        for (int i = 0; i < s; i++)
            next[i] = row_start[i];
        for (long t = 0; t < count; t++)
            by_row[next[entry_row[t]]++] = static_cast<int>(t);
        double *pivot = x;
        for (int i = 0; i < s; i++)
            pivot[i] = column[i][i];
        for (int c = 0; c < s; c++)
            for (int r = 0; r < s; r++)
                column[c][r] = 0;
        for (int i = 0; i < s; i++)
            for (int u = row_start[i]; u < row_start[i + 1]; u++) {
                const long a = by_row[u];
                const double scaled = entry_value[a] / pivot[i];
                for (int w = row_start[i]; w < row_start[i + 1]; w++) {
                    const long b = by_row[w];
                    column[entry_column[b]][entry_column[a]] += scaled * entry_value[b];
                }
            }
        release(row_start);
        release(by_row);
        release(next);
    }
    release(entry_row);
    release(entry_column);
    release(entry_value);
    release(x);
    return sparse;
}

} // namespace

set_inverse invert_in_place(double *square, int s, double **column)
{
    set_inverse out{0, -1, 0};
    for (long c = 0; c < s; c++)
        column[c] = square + c * s;
    if (s == 0)
        return out;
    double largest = 0;
    for (int c = 0; c < s; c++)
        largest = std::fmax(largest, std::fabs(column[c][c]));
    factor_upper(column, 0, s, largest > 0 ? 1e-12 * largest : 1e-12);
    for (int c = 0; c < s; c++) {
        const double d = column[c][c];
        if (!(d > 0)) {
            out.first_bad = c;
            return out;
        }
        out.log_det += std::log(d);
    }
    if (!sparse_factor_inverse(column, s))
        invert_upper(column, s, 0);
    // The inverse is in the lower triangle (column c from its diagonal
    // down); its mirror fills the upper one.  Entries below 1e-12 of the
    // largest are the rounding of zeros (a pedigree's inverse is sparse,
    // its inversion's is not quite): they become 0.
    double largest_entry = 0;
    for (int c = 0; c < s; c++)
        for (int r = c; r < s; r++)
            largest_entry = std::fmax(largest_entry, std::fabs(column[c][r]));
    const double negligible = 1e-12 * largest_entry;
    out.nonzero = 0;
    for (int c = 0; c < s; c++)
        for (int r = c; r < s; r++) {
            double &v = column[c][r];
            if (std::fabs(v) < negligible)
                v = 0;
            if (v != 0)
                out.nonzero += r == c ? 1 : 2;
            column[r][c] = v;
        }
    return out;
}

set_inverse given_inverse_part(const double *square, int s, double *diagonal, double **column)
{
    set_inverse out{0, -1, 0};
    long lower = 0;  // non-zero entries of the lower triangle
    for (long c = 0; c < s; c++)
        for (long r = c; r < s; r++)
            if (square[r + c * s] != 0) {
                lower++;
                out.nonzero += r == c ? 1 : 2;
            }
    if (s == 0)
        return out;
    // (the sparse analysis keeps an s x s graph: large parts go dense)
    if (out.nonzero > static_cast<long>(s) * s / 4 || s > 8192) {
        double *work = transient_array<double>(static_cast<long>(s) * s);
        for (long x = 0; x < static_cast<long>(s) * s; x++)
            work[x] = square[x];
        const set_inverse dense = invert_in_place(work, s, column);
        out.first_bad = dense.first_bad;
        out.log_det = -dense.log_det;
        for (long c = 0; diagonal && dense.first_bad < 0 && c < s; c++)
            diagonal[c] = work[c + c * s];
        return out;
    }
    sparse_lower entries{};
    entries.packed = transient_array<int>(lower + 1);
    entries.row = transient_array<int>(lower + 1);
    entries.column = transient_array<int>(lower + 1);
    entries.value = transient_array<double>(lower + 1);
    dense_lower_entries(square, s, entries);
    return given_inverse_sparse(entries, s, diagonal);
}

long dense_lower_entries(const double *square, int s, sparse_lower &out)
{
    long count = 0, p = 0;
    for (long c = 0; c < s; c++)
        for (long r = c; r < s; r++, p++)
            if (square[r + c * s] != 0) {
                out.packed[count] = static_cast<int>(p);
                out.row[count] = static_cast<int>(r);
                out.column[count] = static_cast<int>(c);
                out.value[count++] = square[r + c * s];
            }
    out.count = count;
    return count;
}

long sparse_lower_part(const int *column_start, const int *row, const double *value, int q,
                       const int *rows, int s, sparse_lower &out, int *position)
{
    for (int i = 0; i < q; i++)
        position[i] = -1;
    for (int r = 0; r < s; r++)
        position[rows[r]] = r;
    long count = 0;
    for (long c = 0; c < s; c++) {
        const long first = count;
        const int j = rows[c];
        for (int k = column_start[j]; k < column_start[j + 1]; k++) {
            const int r = position[row[k]];
            if (r >= c && value[k] != 0) {
                out.row[count] = r;
                out.value[count++] = value[k];
            }
        }
        // K's rows ascend in its own order, not necessarily in the part's:
        // sorted by row through the column array as a permutation
        bool sorted = true;
        for (long a = first + 1; a < count && sorted; a++)
            sorted = out.row[a - 1] < out.row[a];
        if (!sorted) {
            int *perm = out.column + first;
            const long m = count - first;
            for (long a = 0; a < m; a++)
                perm[a] = static_cast<int>(a);
            const int *key = out.row + first;
            std::sort(perm, perm + m, [key](int a, int b) { return key[a] < key[b]; });
            // the sorted rows and values through packed as scratch
            double *sorted_value = persistent_array<double>(m);
            for (long a = 0; a < m; a++) {
                out.packed[first + a] = key[perm[a]];
                sorted_value[a] = out.value[first + perm[a]];
            }
            for (long a = 0; a < m; a++) {
                out.row[first + a] = out.packed[first + a];
                out.value[first + a] = sorted_value[a];
            }
            release(sorted_value);
        }
        const long column_first = c * s - c * (c - 1) / 2;  // packed position of (c, c)
        for (long a = first; a < count; a++) {
            out.column[a] = static_cast<int>(c);
            out.packed[a] = static_cast<int>(column_first + (out.row[a] - c));
        }
    }
    out.count = count;
    return count;
}

set_inverse given_inverse_sparse(const sparse_lower &part, int s, double *diagonal, int *order)
{
    set_inverse out{0, -1, 0};
    for (long t = 0; t < part.count; t++)
        out.nonzero += part.row[t] == part.column[t] ? 1 : 2;
    if (s == 0)
        return out;
    double *own_diagonal = transient_array<double>(s + 1);
    double *pivot = transient_array<double>(s + 1);
    double *zeros = transient_array<double>(s + 1);
    for (int c = 0; c < s; c++)
        own_diagonal[c] = 0;
    double largest = 0;
    for (long t = 0; t < part.count; t++)
        if (part.row[t] == part.column[t]) {
            own_diagonal[part.row[t]] = part.value[t];
            largest = std::fmax(largest, std::fabs(part.value[t]));
        }
    sparse_factor f{};
    analyse_sparse_block(s, part.packed, static_cast<int>(part.count), LONG_MAX, f);
    factor_sparse_block(f, part.value, own_diagonal, pivot,
                        largest > 0 ? 1e-12 * largest : 1e-12, zeros);
    if (order)
        std::copy(f.order, f.order + s, order);
    for (int j = 0; j < s && out.first_bad < 0; j++) {
        if (!(pivot[j] > 0))
            out.first_bad = f.order[j];
        else
            out.log_det -= std::log(pivot[j]);
    }
    if (diagonal && out.first_bad < 0) {
        double *by_position = own_diagonal;
        sparse_inverse_diagonal(f, pivot, by_position);
        for (int j = 0; j < s; j++)
            diagonal[f.order[j]] = by_position[j];
    }
    release_sparse_factor(f);
    return out;
}

namespace {

// Ints (keys) and values side by side, appended; grows by doubling.
template <typename Value>
struct keyed_buffer {
    long count = 0, capacity = 0;
    int *key = nullptr;
    Value *value = nullptr;

    void reserve(long least)
    {
        if (least <= capacity)
            return;
        long grown = capacity > 0 ? capacity : 64;
        while (grown < least)
            grown *= 2;
        int *k = persistent_array<int>(grown);
        Value *v = persistent_array<Value>(grown);
        std::copy(key, key + count, k);
        std::copy(value, value + count, v);
        free();
        key = k;
        value = v;
        capacity = grown;
    }
    void push(int k, Value v)
    {
        reserve(count + 1);
        key[count] = k;
        value[count++] = v;
    }
    void free()
    {
        if (key)
            release(key);
        if (value)
            release(value);
    }
};

// A pseudo-random sign for level i, the probe of the residual check.
inline double probe_sign(int i)
{
    const unsigned long h = (static_cast<unsigned long>(i) + 1) * 0x9e3779b97f4a7c15ul;
    return (h >> 63) ? 1.0 : -1.0;
}

// The route of bordered_sparse_inverse() over a reader of the part's
// columns: read(c, rows, values) lists the entries (r, c), r <= c, of the
// part's column c (local positions, any order; rows and values hold s each)
// and returns their count.
template <typename Reader>
bool bordered_inverse(int s, Reader read, sparse_lower &out, double &log_det)
{
    out = sparse_lower{};
    log_det = 0;
    if (s == 0)
        return true;
    // rows of T, the strict lower part (the diagonal is 1), appended
    keyed_buffer<double> t;  // key: the column
    int *t_start = persistent_array<int>(s + 1);
    double *pivot = persistent_array<double>(s);
    double *inverse_pivot = persistent_array<double>(s);
    double *a = persistent_array<double>(s);  // zero: work of the inverse's assembly
    double *y = persistent_array<double>(s);
    double *beta = persistent_array<double>(s);
    unsigned char *in_y = persistent_array<unsigned char>(2L * s);
    unsigned char *in_beta = in_y + s;
    int *y_list = persistent_array<int>(2L * s);
    int *beta_list = y_list + s;
    // T's columns: each entry's row (key) and the next entry down its
    // column (-1 at the end)
    keyed_buffer<long> links;
    long *column_head = persistent_array<long>(2L * s);
    long *column_tail = column_head + s;
    for (int k = 0; k < s; k++)
        column_head[k] = column_tail[k] = -1;
    int *column_rows = persistent_array<int>(s);
    double *column_values = persistent_array<double>(s);
    double largest_diagonal = 0;
    bool sparse = true;
    const long budget = 64L * s + 64;
    for (int i = 0; i < s && sparse; i++) {
        const int count = read(i, column_rows, column_values);
        double diagonal = 0;
        for (int x = 0; x < count; x++)
            if (column_rows[x] == i)
                diagonal = column_values[x];
        largest_diagonal = std::fmax(largest_diagonal, std::fabs(diagonal));
        // beta = K_<i^-1 a = T' D^-1 T a over the rows of T so far, on the
        // entries that a reaches: y = T a through T's columns (the rows
        // below each entry of a), z = D^-1 y, then beta = T' z through the
        // rows of z's entries
        int y_count = 0, beta_count = 0;
        auto mark = [](unsigned char *in, int *list, int &listed, int r) {
            if (!in[r]) {
                in[r] = 1;
                list[listed++] = r;
            }
        };
        for (int x = 0; x < count; x++) {
            const int k = column_rows[x];
            if (k == i)
                continue;
            const double ak = column_values[x];
            mark(in_y, y_list, y_count, k);
            y[k] += ak;
            for (long e = column_head[k]; e >= 0; e = links.value[e]) {
                const int r = links.key[e];
                mark(in_y, y_list, y_count, r);
                y[r] += t.value[e] * ak;
            }
        }
        for (int u = 0; u < y_count; u++) {
            const int r = y_list[u];
            const double zr = y[r] * inverse_pivot[r];
            y[r] = 0;
            in_y[r] = 0;
            if (zr == 0)
                continue;
            mark(in_beta, beta_list, beta_count, r);
            beta[r] += zr;
            for (long x = t_start[r]; x < t_start[r + 1]; x++) {
                mark(in_beta, beta_list, beta_count, t.key[x]);
                beta[t.key[x]] += t.value[x] * zr;
            }
        }
        double d = diagonal;
        for (int x = 0; x < count; x++)
            if (column_rows[x] != i)
                d -= column_values[x] * beta[column_rows[x]];
        if (!(d > 1e-12 * largest_diagonal)) {
            sparse = false;
            break;
        }
        pivot[i] = d;
        inverse_pivot[i] = 1 / d;
        log_det += std::log(d);
        // row i of T: -beta, without the rounding of exact zeros, linked
        // into T's columns
        double largest = 1;
        for (int u = 0; u < beta_count; u++)
            if (std::fabs(beta[beta_list[u]]) > largest)
                largest = std::fabs(beta[beta_list[u]]);
        const double negligible = 1e-13 * largest;
        for (int u = 0; u < beta_count; u++) {
            const int k = beta_list[u];
            if (std::fabs(beta[k]) > negligible) {
                const long e = t.count;
                t.push(k, -beta[k]);
                links.push(i, -1);
                if (column_tail[k] >= 0)
                    links.value[column_tail[k]] = e;
                else
                    column_head[k] = e;
                column_tail[k] = e;
            }
            beta[k] = 0;
            in_beta[k] = 0;
        }
        t_start[i + 1] = static_cast<int>(t.count);
        if (t.count > budget || t.count > 64L * (i + 1) + s / 2)
            sparse = false;
    }
    // (a pivot is judged against the largest diagonal element of all)
    for (int i = 0; i < s && sparse; i++)
        sparse = pivot[i] > 1e-12 * largest_diagonal;
    keyed_buffer<double> inverse;  // K^-1's lower entries (key: the row), columns by start
    int *inverse_start = persistent_array<int>(s + 1);
    if (sparse) {
        // K^-1 = U' D^-1 U, U = T with its unit diagonal: column c's entries
        // (r, c), r >= c, are sum over i of U(i, r) U(i, c) / d_i, over the
        // rows i of U that hold c (U's columns: T's transpose, then i = c).
        int *u_start = persistent_array<int>(s + 1);
        int *u_row = persistent_array<int>(t.count + 1);
        double *u_value = persistent_array<double>(t.count + 1);
        for (long x = 0; x < t.count; x++)
            u_start[t.key[x] + 1]++;
        for (int c = 0; c < s; c++)
            u_start[c + 1] += u_start[c];
        int *next = column_rows;
        for (int c = 0; c < s; c++)
            next[c] = u_start[c];
        for (int i = 0; i < s; i++)
            for (long x = t_start[i]; x < t_start[i + 1]; x++) {
                const int slot = next[t.key[x]]++;
                u_row[slot] = i;
                u_value[slot] = t.value[x];
            }
        double *sum = a;
        unsigned char *touched = persistent_array<unsigned char>(s);
        int *list = persistent_array<int>(s);
        double largest = 0;
        for (int c = 0; c < s; c++) {
            int listed = 0;
            auto add_row = [&](int i, double u_ic) {
                const double scaled = u_ic / pivot[i];
                auto add = [&](int r, double u_ir) {
                    if (r < c)
                        return;
                    if (!touched[r]) {
                        touched[r] = 1;
                        list[listed++] = r;
                    }
                    sum[r] += scaled * u_ir;
                };
                add(i, 1);
                for (long x = t_start[i]; x < t_start[i + 1]; x++)
                    add(t.key[x], t.value[x]);
            };
            add_row(c, 1);
            for (int x = u_start[c]; x < u_start[c + 1]; x++)
                add_row(u_row[x], u_value[x]);
            std::sort(list, list + listed);
            inverse.reserve(inverse.count + listed);
            for (int k = 0; k < listed; k++) {
                const int r = list[k];
                if (std::fabs(sum[r]) > largest)
                    largest = std::fabs(sum[r]);
                inverse.push(r, sum[r]);
                sum[r] = 0;
                touched[r] = 0;
            }
            inverse_start[c + 1] = static_cast<int>(inverse.count);
        }
        release(list);
        release(touched);
        release(u_start);
        release(u_row);
        release(u_value);
        // entries below 1e-12 of the largest are the rounding of zeros
        const double negligible = 1e-12 * largest;
        long kept = 0;
        out.count = 0;
        for (long x = 0; x < inverse.count; x++)
            kept += std::fabs(inverse.value[x]) >= negligible;
        out.packed = persistent_array<int>(kept + 1);
        out.row = persistent_array<int>(kept + 1);
        out.column = persistent_array<int>(kept + 1);
        out.value = persistent_array<double>(kept + 1);
        for (int c = 0; c < s; c++) {
            const long column_first = static_cast<long>(c) * s - static_cast<long>(c) * (c - 1) / 2;
            for (long x = inverse_start[c]; x < inverse_start[c + 1]; x++) {
                if (std::fabs(inverse.value[x]) < negligible)
                    continue;
                const int r = inverse.key[x];
                out.packed[out.count] = static_cast<int>(column_first + (r - c));
                out.row[out.count] = r;
                out.column[out.count] = c;
                out.value[out.count++] = inverse.value[x];
            }
        }
        // K (K^-1 z) against z for a probe of signs: the rounding of the
        // products through K_<i^-1 stays far below this, unless K is
        // nearly singular
        double *x = beta;
        for (int r = 0; r < s; r++)
            x[r] = 0;
        for (long e = 0; e < out.count; e++) {
            const int r = out.row[e], c = out.column[e];
            x[r] += out.value[e] * probe_sign(c);
            if (r != c)
                x[c] += out.value[e] * probe_sign(r);
        }
        double *y = pivot;
        for (int r = 0; r < s; r++)
            y[r] = 0;
        for (int c = 0; c < s; c++) {
            const int count = read(c, column_rows, column_values);
            for (int e = 0; e < count; e++) {
                const int r = column_rows[e];
                y[r] += column_values[e] * x[c];
                if (r != c)
                    y[c] += column_values[e] * x[r];
            }
        }
        for (int r = 0; r < s && sparse; r++)
            sparse = std::fabs(y[r] - probe_sign(r)) <= 1e-8;
        if (!sparse)
            release_lower(out);
    }
    inverse.free();
    t.free();
    release(inverse_start);
    release(t_start);
    release(pivot);
    release(inverse_pivot);
    release(a);
    release(y);
    release(beta);
    release(in_y);
    release(y_list);
    release(column_head);
    links.free();
    release(column_rows);
    release(column_values);
    return sparse;
}

} // namespace

void release_lower(sparse_lower &part)
{
    if (part.packed)
        release(part.packed);
    if (part.row)
        release(part.row);
    if (part.column)
        release(part.column);
    if (part.value)
        release(part.value);
    part.count = 0;
}

bool bordered_sparse_inverse(const double *K, int q, const int *rows, int s, sparse_lower &out,
                             double &log_det)
{
    return bordered_inverse(s, [&](int c, int *r_out, double *v_out) {
        const double *column = K + static_cast<long>(rows[c]) * q;
        int count = 0;
        for (int r = 0; r <= c; r++) {
            const double v = column[rows[r]];
            if (v != 0) {
                r_out[count] = r;
                v_out[count++] = v;
            }
        }
        return count;
    }, out, log_det);
}

bool bordered_sparse_inverse(const int *column_start, const int *row, const double *value, int q,
                             const int *rows, int s, int *position, sparse_lower &out,
                             double &log_det)
{
    for (int i = 0; i < q; i++)
        position[i] = -1;
    for (int r = 0; r < s; r++)
        position[rows[r]] = r;
    return bordered_inverse(s, [&](int c, int *r_out, double *v_out) {
        const int j = rows[c];
        int count = 0;
        for (int k = column_start[j]; k < column_start[j + 1]; k++) {
            const int r = position[row[k]];
            if (r >= 0 && r <= c && value[k] != 0) {
                r_out[count] = r;
                v_out[count++] = value[k];
            }
        }
        return count;
    }, out, log_det);
}

void pack_lower(const double *matrix, int s, double scale, double *packed)
{
    long p = 0;
    for (long c = 0; c < s; c++) {
        const double *column = matrix + c * s;
        for (long r = c; r < s; r++)
            packed[p++] = column[r] * scale;
    }
}

} // namespace engine
