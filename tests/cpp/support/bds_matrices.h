/*
 * bdsmatrix values for the unit tests: the host's layout (block sizes,
 * packed blocks, column-major border) with the kernels' row pointers, the
 * dense expansion, and seeded random matrices of several kinds.
 */
#ifndef QEMB_TEST_BDS_MATRICES_H
#define QEMB_TEST_BDS_MATRICES_H

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../../src/bds/layout.h"
#include "matrices.h"

namespace testing_support {

struct Bds {
    std::vector<int> sizes;
    int n = 0;
    std::vector<double> blocks;
    std::vector<double> border; // n x m, column k = border row k

    Bds() = default;
    Bds(std::vector<int> block_sizes, int dimension)
        : sizes(std::move(block_sizes)), n(dimension),
          blocks(static_cast<size_t>(bds_packed_size(q(), sizes.data()))),
          border(static_cast<size_t>(n) * m())
    {
    }
    Bds(std::vector<int> block_sizes, int dimension, std::vector<double> packed,
        std::vector<double> border_rows)
        : sizes(std::move(block_sizes)), n(dimension), blocks(std::move(packed)),
          border(std::move(border_rows))
    {
    }

    int q() const { return static_cast<int>(sizes.size()); }
    int covered() const { return bds_block_rows(q(), sizes.data()); }
    int m() const { return n - covered(); }
    double &at(int k, int j) { return border[static_cast<size_t>(k) * n + j]; }

    // The kernels' border: m row pointers into `border`, null when m = 0.
    std::vector<double *> rows()
    {
        std::vector<double *> view(static_cast<size_t>(m()));
        for (int k = 0; k < m(); k++)
            view[k] = border.data() + static_cast<size_t>(k) * n;
        return view;
    }

    Square dense(double off_block_value = 0) const
    {
        Square a(n);
        bds_expand(q(), sizes.data(), n, blocks.data(), border.data(), off_block_value, a.data());
        return a;
    }

    // The layout of `sizes` filled from the lower triangle of `a`.
    static Bds from_dense(std::vector<int> block_sizes, const Square &a)
    {
        Bds x(std::move(block_sizes), a.n);
        bds_pack(x.q(), x.sizes.data(), x.n, a.values.data(), x.blocks.data(), x.border.data());
        return x;
    }
};

// The kernels' argument form of x: call f(border, n, Q, sizes, blocks).
template <typename F>
auto with_kernel_form(Bds &x, F f)
{
    auto view = x.rows();
    return f(x.m() > 0 ? view.data() : nullptr, x.n, x.q(), x.sizes.data(), x.blocks.data());
}

// The kernels on x in place.
inline int factor(Bds &x, double tolerance)
{
    return with_kernel_form(x, [&](auto... a) { return cholesky4(a..., tolerance); });
}

inline std::vector<double> solve(Bds &x, std::vector<double> y, int flag)
{
    with_kernel_form(x, [&](auto... a) { chsolve4(a..., y.data(), flag); });
    return y;
}

inline void invert(Bds &x, int flag)
{
    with_kernel_form(x, [&](auto... a) { chinv4(a..., flag); });
}

// Row-major values of the full matrix, packed for the given sizes.
inline Bds from_rows(std::vector<int> sizes, int n, const std::vector<double> &row_major)
{
    Square a(n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            a.at(i, j) = row_major[static_cast<size_t>(i) * n + j];
    return Bds::from_dense(std::move(sizes), a);
}

inline Square transpose(const Square &a)
{
    Square t(a.n);
    for (int i = 0; i < a.n; i++)
        for (int j = 0; j < a.n; j++)
            t.at(i, j) = a.at(j, i);
    return t;
}

// A NaN with a payload of its own: a routine that must not touch a
// position leaves exactly these bits there.
inline double sentinel_nan()
{
    double v = std::numeric_limits<double>::quiet_NaN();
    unsigned long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits |= 0x5eedULL;
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}
const double kSentinel = sentinel_nan();

// Border positions right of the diagonal (j > S + k in border row k), which
// only stage 2 of chinv4 and the products of the matrix itself may use.
inline void fill_right_of_diagonal(Bds &x, double value)
{
    for (int k = 0; k < x.m(); k++)
        for (int j = x.covered() + k + 1; j < x.n; j++)
            x.at(k, j) = value;
}

inline std::vector<double> right_of_diagonal(Bds &x)
{
    std::vector<double> values;
    for (int k = 0; k < x.m(); k++)
        for (int j = x.covered() + k + 1; j < x.n; j++)
            values.push_back(x.at(k, j));
    return values;
}

// The lower triangle as the kernels see it: the packed blocks, then border
// row k at positions 0 .. S + k.
inline std::vector<double> lower_values(Bds &x)
{
    std::vector<double> values = x.blocks;
    for (int k = 0; k < x.m(); k++)
        for (int j = 0; j <= x.covered() + k; j++)
            values.push_back(x.at(k, j));
    return values;
}

inline int largest_block(const Bds &x)
{
    int largest = 0;
    for (int s : x.sizes)
        largest = std::max(largest, s);
    return largest;
}

enum class Kind { positive_definite, semidefinite, indefinite };

inline const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::positive_definite: return "positive definite";
    case Kind::semidefinite: return "semi-definite";
    default: return "indefinite";
    }
}

// Block of each row (-1 for border rows) for the given sizes and dimension.
inline std::vector<int> block_of_rows(const std::vector<int> &sizes, int n)
{
    std::vector<int> owner(static_cast<size_t>(n), -1);
    int r = 0;
    for (size_t b = 0; b < sizes.size(); b++)
        for (int j = 0; j < sizes[b]; j++)
            owner[r++] = static_cast<int>(b);
    return owner;
}

struct RandomBds {
    Bds matrix;
    int rank; // by construction, for the semi-definite kind; n otherwise
};

/*
 * A random bdsmatrix with the given sizes and border count.
 * positive definite: X X' + n I, with block rows of X supported on their
 *   block's own columns and border rows on all columns.
 * semi-definite: X X' where about a third of the rows of X are random
 *   combinations of the earlier independent rows they may combine (those of
 *   their own block for block rows, all for border rows), so that exactly
 *   those pivots vanish in row order.
 * indefinite: off-diagonal values in [-1, 1] within the pattern and a
 *   diagonal of random sign whose magnitude exceeds the row's other
 *   magnitudes by at least 1, so that every pivot stays away from 0.
 */
inline RandomBds random_bds(std::mt19937_64 &rng, const std::vector<int> &sizes,
                            int border_count, Kind kind)
{
    int covered = 0;
    for (int s : sizes)
        covered += s;
    int n = covered + border_count;
    std::vector<int> owner = block_of_rows(sizes, n);
    auto same_pattern = [&](int i, int j) {
        return owner[i] < 0 || owner[j] < 0 || owner[i] == owner[j];
    };
    Square a(n);
    int rank = n;
    if (kind == Kind::indefinite) {
        std::uniform_real_distribution<double> u(-1, 1);
        for (int j = 0; j < n; j++)
            for (int i = j + 1; i < n; i++)
                if (same_pattern(i, j))
                    a.at(i, j) = a.at(j, i) = u(rng);
        for (int i = 0; i < n; i++) {
            double others = 0;
            for (int j = 0; j < n; j++)
                if (j != i)
                    others += std::fabs(a.at(i, j));
            double magnitude = others + 1 + std::fabs(u(rng));
            a.at(i, i) = (rng() % 2) ? magnitude : -magnitude;
        }
    } else {
        // Columns of X: one group per block (its own rows only) and
        // border_count + 2 more that only border rows use.
        int k = covered + border_count + 2;
        std::vector<double> x(static_cast<size_t>(n) * k, 0.0);
        std::normal_distribution<double> z(0, 1);
        auto row_may_use = [&](int i, int column) {
            return owner[i] < 0 || (column < covered && owner[column] == owner[i]);
        };
        std::vector<int> independent;
        rank = 0;
        for (int i = 0; i < n; i++) {
            bool dependent = kind == Kind::semidefinite && rng() % 3 == 0;
            if (!dependent) {
                for (int c = 0; c < k; c++)
                    if (row_may_use(i, c))
                        x[i + static_cast<size_t>(c) * n] = z(rng);
                independent.push_back(i);
                rank++;
                continue;
            }
            for (int e : independent)
                if (owner[i] < 0 || owner[e] == owner[i]) {
                    double w = z(rng);
                    for (int c = 0; c < k; c++)
                        x[i + static_cast<size_t>(c) * n] += w * x[e + static_cast<size_t>(c) * n];
                }
        }
        a = gram(x, n, k, kind == Kind::positive_definite ? n : 0);
    }
    return {Bds::from_dense(sizes, a), rank};
}

// Block sizes drawn from {0, 1, 2, 3, 5}, 0 to max_blocks of them.
inline std::vector<int> random_sizes(std::mt19937_64 &rng, int max_blocks)
{
    static const int choices[] = {0, 1, 2, 3, 5};
    std::vector<int> sizes(rng() % (max_blocks + 1));
    for (int &s : sizes)
        s = choices[rng() % 5];
    return sizes;
}

inline std::string describe(const Bds &x)
{
    std::string text = "sizes (";
    for (size_t b = 0; b < x.sizes.size(); b++)
        text += (b ? ", " : "") + std::to_string(x.sizes[b]);
    return text + "), n " + std::to_string(x.n);
}

} // namespace testing_support

#endif
