/*
 * Test data for the block engine: seeded random models with level blocks
 * (a group's intercept and slopes), set blocks (connected sets of a
 * relationship), border terms and fixed covariates, their arguments as the
 * engine takes them, and a literal oracle over the dense design matrix.
 *
 * Coefficient layout: the block terms' blocks first, then the border terms,
 * then the fixed coefficients.  Times lie on an integer grid, so that tied
 * sets, and start times equal to death times, are common.
 */
#ifndef QEMB_TEST_ENGINE_DATA_H
#define QEMB_TEST_ENGINE_DATA_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "../../../src/engine/engine.h"
#include "cox_data.h"
#include "cox_oracle.h"

namespace testing_support {

// What a random model holds.
struct engine_shape {
    int n = 300;
    bool counting = false;
    int strata = 1;
    bool weighted = false;
    int efron = 1;
    int time_grid = 40;         // distinct times about
    int fixed = 2;
    // block term: level blocks of `width` columns over `groups` levels
    // (with an intercept column when intercept), or set blocks of sizes 1 ..
    // max_set over `groups` levels (width 1, value 1)
    int groups = 12;
    int width = 2;
    bool intercept = true;
    bool sets = false;
    int max_set = 4;
    // set blocks with a sparse penalty (tridiagonal, as the inverse of an
    // AR(1) relationship) and its pattern handed over: sparse blocks
    bool sparse_sets = false;
    bool second_block_term = false;  // an intercept factor in blocks of 1
    int border_levels = 0;      // an intercept factor in the border
    int border_slope_levels = 0;  // a (1 + z) term in the border
    double risk_spread = 0.6;   // size of the random linear predictor
};

struct engine_term {
    std::vector<int> first;     // n
    int width = 1;
    std::vector<double> values; // n x width, empty: every value 1
};

struct engine_problem {
    engine_shape shape;
    int n = 0, p = 0, G = 0, S = 0;
    std::vector<double> response;   // n x 2 or n x 3
    std::vector<double> start, stop, status;
    std::vector<int> stratum;
    std::vector<double> weights, offset, covariates;
    std::vector<engine_term> terms;
    std::vector<int> block_sizes;
    std::vector<int> centring;      // G x F
    int F = 0;
    std::vector<double> penalty_blocks;  // packed
    std::vector<double> penalty_border;  // (G - S) x G, column-major
    std::vector<std::vector<int>> patterns;  // per block: packed positions, or empty
    int M() const { return G + p; }
    int B() const { return M() - S; }
    int V() const
    {
        int v = 0;
        for (int s : block_sizes)
            v += s * (s + 1) / 2;
        return v;
    }
    int strata_count() const { return shape.strata; }

    std::vector<int> sort_order() const
    {
        std::vector<int> order = order_within_strata(stratum, stop);
        if (shape.counting) {
            std::vector<int> s = order_within_strata(stratum, start);
            order.insert(order.end(), s.begin(), s.end());
        }
        return order;
    }
    std::vector<int> strata_ends() const
    {
        std::vector<int> ends(shape.strata, 0);
        for (int s : stratum)
            ends[s]++;
        for (int m = 1; m < shape.strata; m++)
            ends[m] += ends[m - 1];
        return ends;
    }
};

// Arrays the fit input points into; keep it alive while the engine lives.
struct engine_arguments {
    std::vector<engine::term_input> terms;
    std::vector<int> order, ends;
    std::vector<const int *> patterns;
    std::vector<int> pattern_counts;
    std::vector<const double *> covariates;
    engine::fit_input input{};
};

inline engine_arguments make_arguments(const engine_problem &p, int threads = 1,
                                       int deferred = 1)
{
    engine_arguments a;
    for (const engine_term &t : p.terms)
        a.terms.push_back(engine::term_input{t.first.data(), t.width,
                                             t.values.empty() ? nullptr : t.values.data()});
    a.order = p.sort_order();
    a.ends = p.strata_ends();
    engine::fit_input &in = a.input;
    in.obs_count = p.n;
    in.fixed_count = p.p;
    in.random_count = p.G;
    in.response_columns = p.shape.counting ? 3 : 2;
    in.response = p.response.data();
    for (int u = 0; u < p.p; u++)
        a.covariates.push_back(p.covariates.data() + static_cast<size_t>(u) * p.n);
    in.covariates = a.covariates.data();
    in.offset = p.offset.data();
    in.weights = p.weights.data();
    in.strata_count = static_cast<int>(a.ends.size());
    in.strata = a.ends.data();
    in.sort_order = a.order.data();
    in.term_count = static_cast<int>(a.terms.size());
    in.terms = a.terms.data();
    in.block_count = static_cast<int>(p.block_sizes.size());
    in.block_sizes = p.block_sizes.data();
    if (!p.patterns.empty()) {
        for (const std::vector<int> &pattern : p.patterns) {
            a.patterns.push_back(pattern.empty() ? nullptr : pattern.data());
            a.pattern_counts.push_back(static_cast<int>(pattern.size()));
        }
        in.block_patterns = a.patterns.data();
        in.pattern_counts = a.pattern_counts.data();
    }
    in.centring_count = p.F;
    in.centring = p.centring.data();
    in.efron = p.shape.efron;
    in.chol_tolerance = 1e-12;
    in.convergence_eps = 1e-12;
    in.deferred = deferred;
    in.threads = threads;
    return a;
}

// A random symmetric positive definite k x k matrix (row-major).
inline std::vector<double> random_spd(int k, std::mt19937_64 &rng, double scale)
{
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> a(static_cast<size_t>(k) * k), s(static_cast<size_t>(k) * k, 0);
    for (double &v : a)
        v = normal(rng);
    for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) {
            double sum = 0;
            for (int l = 0; l < k; l++)
                sum += a[i * k + l] * a[j * k + l];
            s[i * k + j] = scale * (sum / k + (i == j ? 1.0 : 0.0));
        }
    return s;
}

inline engine_problem random_engine_problem(const engine_shape &shape, std::uint64_t seed)
{
    engine_problem p;
    p.shape = shape;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> normal(0, 1);
    const int n = shape.n;
    p.n = n;
    p.p = shape.fixed;

    // The block term.
    std::vector<int> level_block;  // level -> coefficient
    int coefficient = 0;
    engine_term lead;
    if (shape.sets) {
        lead.width = 1;
        int left = shape.groups;
        while (left > 0) {
            int s = 1 + static_cast<int>(unit(rng) * shape.max_set);
            s = std::min(s, left);
            p.block_sizes.push_back(s);
            left -= s;
        }
        coefficient = shape.groups;
    } else {
        lead.width = shape.width;
        for (int g = 0; g < shape.groups; g++)
            p.block_sizes.push_back(shape.width);
        coefficient = shape.groups * shape.width;
    }
    lead.first.resize(n);
    std::vector<int> level(n);
    for (int i = 0; i < n; i++) {
        // Every level has an observation.
        level[i] = i < shape.groups ? i : static_cast<int>(unit(rng) * shape.groups);
        lead.first[i] = shape.sets ? level[i] : level[i] * shape.width;
    }
    if (!shape.sets && (shape.width > 1 || !shape.intercept)) {
        lead.values.resize(static_cast<size_t>(n) * shape.width);
        for (int a = 0; a < shape.width; a++)
            for (int i = 0; i < n; i++)
                lead.values[static_cast<size_t>(a) * n + i] =
                    a == 0 && shape.intercept ? 1.0 : 0.5 + normal(rng);
    }
    p.terms.push_back(lead);
    if (shape.second_block_term) {
        engine_term t;
        const int levels = 5;
        t.first.resize(n);
        for (int i = 0; i < n; i++)
            t.first[i] = coefficient + (i < levels ? i : static_cast<int>(unit(rng) * levels));
        for (int g = 0; g < levels; g++)
            p.block_sizes.push_back(1);
        coefficient += levels;
        p.terms.push_back(t);
    }
    p.S = coefficient;
    if (shape.border_levels > 0) {
        engine_term t;
        t.first.resize(n);
        for (int i = 0; i < n; i++)
            t.first[i] = coefficient + (i < shape.border_levels
                                            ? i
                                            : static_cast<int>(unit(rng) * shape.border_levels));
        coefficient += shape.border_levels;
        p.terms.push_back(t);
    }
    if (shape.border_slope_levels > 0) {
        engine_term t;
        t.width = 2;
        t.first.resize(n);
        t.values.resize(2L * n);
        for (int i = 0; i < n; i++) {
            const int l = i < shape.border_slope_levels
                              ? i
                              : static_cast<int>(unit(rng) * shape.border_slope_levels);
            t.first[i] = coefficient + 2 * l;
            t.values[i] = 1;
            t.values[n + i] = normal(rng);
        }
        coefficient += 2 * shape.border_slope_levels;
        p.terms.push_back(t);
    }
    p.G = coefficient;

    p.covariates.resize(static_cast<size_t>(n) * p.p);
    for (double &v : p.covariates)
        v = normal(rng) * 2 + 1;
    p.weights.assign(n, 1);
    if (shape.weighted)
        for (double &w : p.weights)
            w = 0.3 + 2 * unit(rng);
    p.offset.resize(n);
    for (double &o : p.offset)
        o = 0.2 * normal(rng);
    p.stratum.resize(n);
    for (int i = 0; i < n; i++)
        p.stratum[i] = static_cast<int>(unit(rng) * shape.strata);
    for (int m = 0; m < shape.strata && m < n; m++)
        p.stratum[m] = m;
    p.start.resize(n);
    p.stop.resize(n);
    p.status.resize(n);
    for (int i = 0; i < n; i++) {
        p.stop[i] = 1 + static_cast<int>(unit(rng) * shape.time_grid);
        p.start[i] = shape.counting ? static_cast<int>(unit(rng) * p.stop[i]) : 0;
        p.status[i] = unit(rng) < 0.7 ? 1 : 0;
    }
    if (shape.counting)
        p.response.insert(p.response.end(), p.start.begin(), p.start.end());
    p.response.insert(p.response.end(), p.stop.begin(), p.stop.end());
    p.response.insert(p.response.end(), p.status.begin(), p.status.end());

    // The centring directions: the intercept columns of the terms.
    std::vector<std::vector<int>> directions;
    for (size_t x = 0; x < p.terms.size(); x++) {
        const engine_term &t = p.terms[x];
        const bool intercept = x > 0 || shape.sets || shape.intercept;
        if (!intercept)
            continue;
        std::vector<int> z(p.G, 0);
        for (int i = 0; i < n; i++)
            z[t.first[i]] = 1;
        directions.push_back(z);
    }
    p.F = static_cast<int>(directions.size());
    for (const auto &z : directions)
        p.centring.insert(p.centring.end(), z.begin(), z.end());

    // The penalty: per block a random positive definite matrix, in the
    // border a diagonal with a coupling pair per slope level.
    for (int s : p.block_sizes) {
        std::vector<double> a = random_spd(s, rng, 1.5);
        std::vector<int> pattern;
        long packed = 0;
        for (int c = 0; c < s; c++)
            for (int r = c; r < s; r++, packed++) {
                if (shape.sparse_sets && shape.sets) {
                    // the inverse of 0.5^|i-j| over theta = 1/2, up to scale
                    const double v = r == c ? (c == 0 || c == s - 1 ? 2.0 : 2.5)
                                     : r == c + 1 ? -1.0 : 0.0;
                    p.penalty_blocks.push_back(v);
                    if (v != 0)
                        pattern.push_back(static_cast<int>(packed));
                    continue;
                }
                p.penalty_blocks.push_back(a[r * s + c]);
            }
        p.patterns.push_back(pattern);
    }
    const int R = p.G - p.S;
    p.penalty_border.assign(static_cast<size_t>(R) * p.G, 0);
    for (int k = 0; k < R; k++)
        p.penalty_border[k + static_cast<size_t>(p.S + k) * R] = 2.0 + unit(rng);
    return p;
}

/* ---- the literal route ------------------------------------------------ */

// Dense row-major design n x M with the fixed covariates standardized as
// the engine does (unweighted mean and mean absolute deviation).
inline std::vector<double> engine_design(const engine_problem &p)
{
    const int n = p.n, M = p.M();
    std::vector<double> X(static_cast<size_t>(n) * M, 0);
    for (const engine_term &t : p.terms)
        for (int i = 0; i < n; i++)
            for (int a = 0; a < t.width; a++)
                X[static_cast<size_t>(i) * M + t.first[i] + a] =
                    t.values.empty() ? 1.0 : t.values[static_cast<size_t>(a) * n + i];
    for (int u = 0; u < p.p; u++) {
        const double *x = p.covariates.data() + static_cast<size_t>(u) * n;
        double mean = 0;
        for (int i = 0; i < n; i++)
            mean += x[i];
        mean /= n;
        double deviation = 0;
        for (int i = 0; i < n; i++)
            deviation += std::fabs(x[i] - mean);
        deviation /= n;
        for (int i = 0; i < n; i++)
            X[static_cast<size_t>(i) * M + p.G + u] = (x[i] - mean) / deviation;
    }
    return X;
}

// The log partial likelihood, its gradient and negative Hessian from the
// definitions (no penalty).
inline oracle_values engine_oracle(const engine_problem &p, const std::vector<double> &beta)
{
    const std::vector<double> X = engine_design(p);
    literal_model m;
    m.n = p.n;
    m.M = p.M();
    m.X = &X;
    m.stratum = &p.stratum;
    m.strata_count = p.strata_count();
    m.start = &p.start;
    m.stop = &p.stop;
    m.status = &p.status;
    m.weights = &p.weights;
    m.offset = &p.offset;
    m.counting = p.shape.counting;
    m.efron = p.shape.efron;
    return literal_cox(m, beta);
}

// A fit of the problem on the block engine; `a` keeps what its input points
// into.
// Coefficients for a pass: normal, of half the shape's random spread.
inline std::vector<double> random_start(const engine_problem &p, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> beta(p.M());
    for (double &b : beta)
        b = p.shape.risk_spread * normal(rng) / 2;
    return beta;
}

inline engine::cox_engine *create_test_engine(const engine_problem &p, engine_arguments &a,
                                              int threads = 1, int deferred = 1)
{
    a = make_arguments(p, threads, deferred);
    std::vector<double> means(p.p), scales(p.p);
    engine::cox_engine *e = nullptr;
    engine::create_engine(a.input, means.data(), scales.data(), e);
    return e;
}

// Packed blocks as the engine holds them compact: a block with a pattern
// (non-empty) as its values at the pattern's positions, the others packed.
inline std::vector<double> compact_blocks(const std::vector<double> &packed,
                                          const std::vector<int> &sizes,
                                          const std::vector<std::vector<int>> &patterns)
{
    std::vector<double> values;
    size_t q = 0;
    for (size_t b = 0; b < sizes.size(); b++) {
        const size_t size = static_cast<size_t>(sizes[b]) * (sizes[b] + 1) / 2;
        if (b < patterns.size() && !patterns[b].empty()) {
            for (int at : patterns[b])
                values.push_back(packed[q + at]);
        } else {
            values.insert(values.end(), packed.begin() + q, packed.begin() + q + size);
        }
        q += size;
    }
    return values;
}

// The penalty's blocks as the engine reads them.
inline std::vector<double> engine_penalty_values(const engine_problem &p)
{
    return compact_blocks(p.penalty_blocks, p.block_sizes, p.patterns);
}

// The penalty as a dense G x G row-major matrix.
inline std::vector<double> dense_engine_penalty(const engine_problem &p)
{
    const int G = p.G, S = p.S, R = G - S;
    std::vector<double> P(static_cast<size_t>(G) * G, 0);
    size_t q = 0;
    int first = 0;
    for (int s : p.block_sizes) {
        for (int c = 0; c < s; c++)
            for (int r = c; r < s; r++) {
                const double v = p.penalty_blocks[q++];
                P[static_cast<size_t>(first + r) * G + first + c] = v;
                P[static_cast<size_t>(first + c) * G + first + r] = v;
            }
        first += s;
    }
    for (int k = 0; k < R; k++)
        for (int j = 0; j < G; j++) {
            const double v = p.penalty_border[k + static_cast<size_t>(j) * R];
            P[static_cast<size_t>(S + k) * G + j] = v;
            P[static_cast<size_t>(j) * G + S + k] = v;
        }
    return P;
}

// Solves A x = b (row-major, order m) by Gaussian elimination with partial
// pivoting.
inline std::vector<double> dense_solve(std::vector<double> A, std::vector<double> b)
{
    const int m = static_cast<int>(b.size());
    for (int k = 0; k < m; k++) {
        int pivot = k;
        for (int i = k + 1; i < m; i++)
            if (std::fabs(A[static_cast<size_t>(i) * m + k]) >
                std::fabs(A[static_cast<size_t>(pivot) * m + k]))
                pivot = i;
        for (int j = 0; j < m; j++)
            std::swap(A[static_cast<size_t>(k) * m + j], A[static_cast<size_t>(pivot) * m + j]);
        std::swap(b[k], b[pivot]);
        for (int i = k + 1; i < m; i++) {
            const double f = A[static_cast<size_t>(i) * m + k] / A[static_cast<size_t>(k) * m + k];
            for (int j = k; j < m; j++)
                A[static_cast<size_t>(i) * m + j] -= f * A[static_cast<size_t>(k) * m + j];
            b[i] -= f * b[k];
        }
    }
    for (int k = m - 1; k >= 0; k--) {
        double sum = b[k];
        for (int j = k + 1; j < m; j++)
            sum -= A[static_cast<size_t>(k) * m + j] * b[j];
        b[k] = sum / A[static_cast<size_t>(k) * m + k];
    }
    return b;
}

} // namespace testing_support

#endif
