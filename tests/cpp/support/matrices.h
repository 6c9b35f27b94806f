/*
 * Small dense-matrix helpers for the unit tests: column-major storage,
 * column views, products, norms and seeded random symmetric matrices.
 */
#ifndef QEMB_TEST_MATRICES_H
#define QEMB_TEST_MATRICES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qemb.h"

namespace testing_support {

// Column-major n x n matrix; at(i, j) is row i, column j.
struct Square {
    int n = 0;
    std::vector<double> values;

    Square() = default;
    explicit Square(int order, double fill = 0) : n(order), values(static_cast<size_t>(order) * order, fill) {}
    Square(int order, std::initializer_list<double> row_major) : Square(order)
    {
        auto it = row_major.begin();
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                at(i, j) = *it++;
    }

    double &at(int i, int j) { return values[i + static_cast<size_t>(j) * n]; }
    double at(int i, int j) const { return values[i + static_cast<size_t>(j) * n]; }
    double *data() { return values.data(); }

    // Pointers to the columns, as make_column_view builds them.
    std::vector<double *> columns()
    {
        std::vector<double *> view(static_cast<size_t>(std::max(n, 0)));
        for (int j = 0; j < n; j++)
            view[j] = data() + static_cast<size_t>(j) * n;
        return view;
    }
};

inline Square multiply(const Square &a, const Square &b)
{
    Square c(a.n);
    for (int j = 0; j < a.n; j++)
        for (int k = 0; k < a.n; k++) {
            double bkj = b.at(k, j);
            for (int i = 0; i < a.n; i++)
                c.at(i, j) += a.at(i, k) * bkj;
        }
    return c;
}

inline std::vector<double> multiply(const Square &a, const std::vector<double> &y)
{
    std::vector<double> out(a.n, 0.0);
    for (int j = 0; j < a.n; j++)
        for (int i = 0; i < a.n; i++)
            out[i] += a.at(i, j) * y[j];
    return out;
}

inline double max_abs(const Square &a)
{
    double m = 0;
    for (double v : a.values)
        m = std::max(m, std::fabs(v));
    return m;
}

inline double max_abs(const std::vector<double> &v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

// Largest elementwise difference relative to the larger magnitude of the two
// (NaN anywhere gives NaN, which fails every "<=" assertion).
inline double relative_difference(const Square &a, const Square &b)
{
    double diff = 0;
    for (size_t k = 0; k < a.values.size(); k++) {
        double d = std::fabs(a.values[k] - b.values[k]);
        if (std::isnan(d))
            return NAN;
        diff = std::max(diff, d);
    }
    double scale = std::max(max_abs(a), max_abs(b));
    return scale > 0 ? diff / scale : diff;
}

inline double relative_difference(const std::vector<double> &a, const std::vector<double> &b)
{
    double diff = 0;
    for (size_t k = 0; k < a.size(); k++) {
        double d = std::fabs(a[k] - b[k]);
        if (std::isnan(d))
            return NAN;
        diff = std::max(diff, d);
    }
    double scale = std::max(max_abs(a), max_abs(b));
    return scale > 0 ? diff / scale : diff;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// X X' for an n x k matrix X of standard normals (column-major), plus shift I.
inline Square gram(const std::vector<double> &x, int n, int k, double shift = 0)
{
    Square a(n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0;
            for (int c = 0; c < k; c++)
                s += x[i + static_cast<size_t>(c) * n] * x[j + static_cast<size_t>(c) * n];
            a.at(i, j) = s + (i == j ? shift : 0);
        }
    return a;
}

inline std::vector<double> normals(std::mt19937_64 &rng, size_t count)
{
    std::normal_distribution<double> z(0, 1);
    std::vector<double> v(count);
    for (double &x : v)
        x = z(rng);
    return v;
}

// Symmetric positive definite, well conditioned: X X' + n I.
inline Square random_positive_definite(std::mt19937_64 &rng, int n)
{
    return gram(normals(rng, static_cast<size_t>(n) * n), n, n, n);
}

// Positive semi-definite of rank `rank`, whose dependent rows sit at the
// positions not listed in `independent` (sorted).  Each dependent row is a
// random combination of the independent rows before it (0 if there are
// none), so in row order exactly those pivots vanish.
inline Square random_semidefinite(std::mt19937_64 &rng, int n, const std::vector<int> &independent)
{
    int k = static_cast<int>(independent.size()) + 5;
    std::vector<double> x(static_cast<size_t>(n) * k, 0.0);
    std::normal_distribution<double> z(0, 1);
    std::vector<int> earlier;
    for (int i = 0; i < n; i++) {
        bool is_independent = std::binary_search(independent.begin(), independent.end(), i);
        if (is_independent) {
            for (int c = 0; c < k; c++)
                x[i + static_cast<size_t>(c) * n] = z(rng);
            earlier.push_back(i);
        } else {
            for (int e : earlier) {
                double w = z(rng);
                for (int c = 0; c < k; c++)
                    x[i + static_cast<size_t>(c) * n] += w * x[e + static_cast<size_t>(c) * n];
            }
        }
    }
    return gram(x, n, k);
}

} // namespace testing_support

#endif
