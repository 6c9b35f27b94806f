/*
 * Cox fit test data: a model's arguments as the host hands them to
 * coxfit6a/coxfit6b (caller's order, column-major), a seeded random builder
 * of such models, and thin callers of the three fit routines.
 *
 * Coefficient layout of the built models: factor 0's levels first (as
 * sparse blocks of sizes 1 to 4, or in the border), then factor 1's levels,
 * then the random slopes (penalized coefficients with a design column), then
 * the fixed coefficients.  Times lie on an integer grid, so that tied sets,
 * and start times equal to death times, are common.
 */
#ifndef QEMB_TEST_COX_DATA_H
#define QEMB_TEST_COX_DATA_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "qemb.h"

namespace testing_support {

// Observations of each stratum, by decreasing key (stable).
inline std::vector<int> order_within_strata(const std::vector<int> &stratum,
                                            const std::vector<double> &key)
{
    std::vector<int> order(key.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (stratum[a] != stratum[b])
            return stratum[a] < stratum[b];
        return key[a] > key[b];
    });
    return order;
}

struct cox_problem {
    int n = 0;
    bool counting = false;  // (start, stop] data
    std::vector<double> start, stop, status;  // caller's order; start if counting
    std::vector<int> stratum;                 // caller's order, 0 .. T-1
    std::vector<double> weights, offset;
    int factor_count = 0;
    std::vector<int> frailty_index;           // n x F
    std::vector<int> factor_indicator;        // G x F
    std::vector<int> block_sizes;             // Q
    int other_random_count = 0;
    int fixed_count = 0;
    std::vector<double> covariates;           // n x K: slopes, then fixed
    int efron = 1;
    int sparse_updates = 0;
    double chol_tolerance = 1e-12;
    double convergence_eps = 1e-12;
    std::vector<double> penalty_blocks;       // V, packed
    std::vector<double> penalty_border;       // (G - S) x G

    int S() const { return std::accumulate(block_sizes.begin(), block_sizes.end(), 0); }
    int G() const { return S() + other_random_count; }
    int M() const { return G() + fixed_count; }
    int I() const
    {
        int largest = -1;
        for (int v : frailty_index)
            largest = std::max(largest, v);
        return factor_count > 0 ? std::max(largest, 0) + 1 : 0;
    }
    int K() const { return M() - I(); }
    int V() const
    {
        int v = 0;
        for (int s : block_sizes)
            v += s * (s + 1) / 2;
        return v;
    }
    int strata_count() const
    {
        return stratum.empty() ? 1 : *std::max_element(stratum.begin(), stratum.end()) + 1;
    }
    double covariate(int t, int i) const { return covariates[static_cast<size_t>(t) * n + i]; }

    // response as coxfit6a reads it: n x 2 (time, status) or n x 3.
    std::vector<double> response() const
    {
        std::vector<double> r;
        if (counting)
            r.insert(r.end(), start.begin(), start.end());
        r.insert(r.end(), stop.begin(), stop.end());
        r.insert(r.end(), status.begin(), status.end());
        return r;
    }

    std::vector<int> order_by(const std::vector<double> &key) const
    {
        return order_within_strata(stratum, key);
    }

    // sort_order: the stored order, or the stop order then the start order.
    std::vector<int> sort_order() const
    {
        std::vector<int> order = order_by(stop);
        if (counting) {
            std::vector<int> by_start = order_by(start);
            order.insert(order.end(), by_start.begin(), by_start.end());
        }
        return order;
    }

    // The same model with observation j of the result = observation
    // order[j] of this one.
    cox_problem reordered(const std::vector<int> &order) const
    {
        cox_problem r = *this;
        auto by_observation = [&](const auto &from, auto &to) {
            const size_t columns = n > 0 ? from.size() / n : 0;
            for (size_t col = 0; col < columns; col++)
                for (int j = 0; j < n; j++)
                    to[col * n + j] = from[col * n + order[j]];
        };
        by_observation(start, r.start);
        by_observation(stop, r.stop);
        by_observation(status, r.status);
        by_observation(stratum, r.stratum);
        by_observation(weights, r.weights);
        by_observation(offset, r.offset);
        by_observation(frailty_index, r.frailty_index);
        by_observation(covariates, r.covariates);
        return r;
    }

    std::vector<int> strata_ends() const
    {
        std::vector<int> ends(strata_count(), 0);
        for (int s : stratum)
            ends[s]++;
        std::partial_sum(ends.begin(), ends.end(), ends.begin());
        return ends;
    }
};

// ---------------------------------------------------------------- builder

struct problem_shape {
    int n = 120;
    bool counting = false;
    int strata = 2;
    int efron = 1;
    int max_deaths = 5;       // deaths per tied set, at most
    int levels0 = 0;          // levels of grouping factor 0 (0: no factor)
    bool sparse0 = true;      // factor 0 in diagonal blocks, else in the border
    int max_block = 4;        // block sizes 1 .. max_block
    int levels1 = 0;          // levels of grouping factor 1 (border)
    int slopes = 0;           // random slopes on covariate columns
    int fixed = 2;            // fixed covariates
    bool case_weights = true;
    bool offsets = true;
    double theta = 0.7;       // penalty I / theta, with positive couplings
};

// Event times for n observations of one stratum: a descending integer grid,
// each time with 0 .. max_deaths deaths and 0 .. 2 censored observations.
inline void grid_times(std::mt19937_64 &rng, int count, int max_deaths,
                       std::vector<double> &times, std::vector<double> &status)
{
    std::uniform_int_distribution<int> deaths(0, max_deaths), censored(0, 2);
    int t = 1;
    while (static_cast<int>(times.size()) < count) {
        int d = deaths(rng), c = censored(rng);
        for (int j = 0; j < d + c && static_cast<int>(times.size()) < count; j++) {
            times.push_back(t);
            status.push_back(j < d ? 1 : 0);
        }
        t++;
    }
}

inline cox_problem random_problem(const problem_shape &shape, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> normal(0, 1);
    cox_problem p;
    const int n = shape.n;
    p.n = n;
    p.counting = shape.counting;
    p.efron = shape.efron;

    for (int s = 0; s < shape.strata; s++) {
        int count = n / shape.strata + (s < n % shape.strata ? 1 : 0);
        std::vector<double> times, status;
        grid_times(rng, count, shape.max_deaths, times, status);
        for (int j = 0; j < count; j++) {
            p.stop.push_back(times[j]);
            p.status.push_back(status[j]);
            p.stratum.push_back(s);
        }
    }
    // Shuffle the caller's order, so that the sort orders matter.
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    auto permuted = [&](const auto &v) {
        auto out = v;
        for (int i = 0; i < n; i++)
            out[i] = v[perm[i]];
        return out;
    };
    p.stop = permuted(p.stop);
    p.status = permuted(p.status);
    p.stratum = permuted(p.stratum);
    if (shape.counting) {
        // Mostly on the grid (often a death time), some at 0 or between.
        for (int i = 0; i < n; i++) {
            double u = unit(rng);
            double start = u < 0.3 ? 0 : std::floor(unit(rng) * p.stop[i]);
            if (u > 0.85)
                start = p.stop[i] - 0.5;
            p.start.push_back(std::min(start, p.stop[i] - 0.5));
        }
    }
    for (int i = 0; i < n; i++) {
        p.weights.push_back(shape.case_weights ? 0.5 + 1.5 * unit(rng) : 1.0);
        p.offset.push_back(shape.offsets ? 0.3 * normal(rng) : 0.0);
    }

    // Grouping factors; each level appears at least once.
    int levels0 = shape.levels0, levels1 = shape.levels1;
    p.factor_count = (levels0 > 0) + (levels1 > 0);
    auto levels_of = [&](int levels, int first) {
        std::vector<int> v(n);
        std::uniform_int_distribution<int> pick(0, levels - 1);
        for (int i = 0; i < n; i++)
            v[i] = first + (i < levels ? i : pick(rng));
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    };
    if (levels0 > 0) {
        auto v = levels_of(levels0, 0);
        p.frailty_index.insert(p.frailty_index.end(), v.begin(), v.end());
    }
    if (levels1 > 0) {
        auto v = levels_of(levels1, levels0);
        p.frailty_index.insert(p.frailty_index.end(), v.begin(), v.end());
    }
    if (levels0 > 0 && shape.sparse0) {
        std::uniform_int_distribution<int> size(1, shape.max_block);
        for (int left = levels0; left > 0;) {
            int s = std::min(size(rng), left);
            p.block_sizes.push_back(s);
            left -= s;
        }
        p.other_random_count = levels1 + shape.slopes;
    } else {
        p.other_random_count = levels0 + levels1 + shape.slopes;
    }
    p.fixed_count = shape.fixed;

    const int G = p.G(), S = p.S();
    p.factor_indicator.assign(static_cast<size_t>(G) * p.factor_count, 0);
    for (int j = 0; j < levels0; j++)
        p.factor_indicator[j] = 1;
    for (int j = 0; j < levels1; j++)
        p.factor_indicator[static_cast<size_t>(p.factor_count - 1) * G + levels0 + j] = 1;

    for (int t = 0; t < shape.slopes + shape.fixed; t++)
        for (int i = 0; i < n; i++)
            p.covariates.push_back(t % 3 == 2 ? (unit(rng) < 0.4 ? 1.0 : 0.0) : normal(rng));

    // Penalty: (I + 0.2 within blocks, 0.05 between border and blocks) / theta.
    const double diagonal = 1 / shape.theta;
    for (int s : p.block_sizes)
        for (int j = 0; j < s; j++)
            for (int i = j; i < s; i++)
                p.penalty_blocks.push_back(i == j ? diagonal : 0.2 * diagonal);
    p.penalty_border.assign(static_cast<size_t>(G - S) * G, 0);
    for (int k = 0; k < G - S; k++) {
        double *row = &p.penalty_border[static_cast<size_t>(k) * G];
        row[S + k] = diagonal;
        if (S > 0)
            row[(k * 7) % S] = 0.05 * diagonal;
    }
    return p;
}

// The penalty as a dense G x G matrix, row-major.
inline std::vector<double> dense_penalty(const cox_problem &p)
{
    const int G = p.G(), S = p.S();
    std::vector<double> P(static_cast<size_t>(G) * G, 0);
    int first = 0;
    size_t q = 0;
    for (int s : p.block_sizes) {
        for (int j = 0; j < s; j++)
            for (int i = j; i < s; i++) {
                P[(first + i) * G + first + j] = P[(first + j) * G + first + i] =
                    p.penalty_blocks[q++];
            }
        first += s;
    }
    for (int k = 0; k < G - S; k++)
        for (int j = 0; j < G; j++) {
            double v = p.penalty_border[static_cast<size_t>(k) * G + j];
            P[static_cast<size_t>(S + k) * G + j] = v;
            P[static_cast<size_t>(j) * G + S + k] = v;
        }
    return P;
}

// Coefficients drawn from N(0, 0.4^2), seeded.
inline std::vector<double> random_beta(const cox_problem &p, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0, 0.4);
    std::vector<double> beta(p.M());
    for (double &b : beta)
        b = z(rng);
    return beta;
}

// A named shape of random models, for tables of cases.
struct shape_case {
    const char *name;
    problem_shape shape;
};

// |a - b| relative to the larger magnitude, with an absolute floor: values
// that cancel to near 0 are judged against the magnitude of the quantity
// they belong to (the floor).
inline double relative_error(double a, double b, double floor)
{
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), floor});
}

// ---------------------------------------------------------------- callers

struct setup_outputs {
    std::vector<double> means, scales;
};

inline setup_outputs call_coxfit6a(const cox_problem &p)
{
    int n = p.n, fixed = p.fixed_count, columns = p.counting ? 3 : 2;
    std::vector<double> response = p.response(), covariates = p.covariates;
    std::vector<double> offset = p.offset, weights = p.weights;
    std::vector<int> strata = p.strata_ends(), order = p.sort_order();
    int T = static_cast<int>(strata.size()), F = p.factor_count;
    std::vector<int> frailty = p.frailty_index, indicator = p.factor_indicator;
    std::vector<int> sizes = p.block_sizes;
    int Q = static_cast<int>(sizes.size()), other = p.other_random_count;
    int efron = p.efron, sparse = p.sparse_updates;
    double tolerance = p.chol_tolerance, eps = p.convergence_eps;
    setup_outputs out;
    out.means.assign(std::max(fixed, 1), 0);
    out.scales.assign(std::max(fixed, 1), 0);
    coxfit6a(&n, &fixed, &columns, response.data(), covariates.data(), offset.data(),
             weights.data(), &T, strata.data(), order.data(), &F, frailty.data(),
             indicator.data(), &Q, sizes.data(), &other, out.means.data(), out.scales.data(),
             &efron, &tolerance, &eps, &sparse);
    out.means.resize(fixed);
    out.scales.resize(fixed);
    return out;
}

struct iteration_outputs {
    int iterations[2];
    std::vector<double> beta;
    double loglik[2];
    double log_diagonal_sum;
};

// coxfit6b or agfit6b, as the problem's data kind asks.
inline iteration_outputs call_iterations(const cox_problem &p, std::vector<double> beta,
                                         int first_convergence, int limit,
                                         double reference_loglik = 0)
{
    iteration_outputs out;
    out.iterations[0] = first_convergence;
    out.iterations[1] = limit;
    out.loglik[0] = 0;
    out.loglik[1] = reference_loglik;
    out.log_diagonal_sum = 0;
    std::vector<double> blocks = p.penalty_blocks, border = p.penalty_border;
    blocks.push_back(0);  // never empty, so .data() is a valid pointer
    border.push_back(0);
    (p.counting ? agfit6b : coxfit6b)(out.iterations, beta.data(), out.loglik, blocks.data(),
                                      border.data(), &out.log_diagonal_sum);
    out.beta = beta;
    return out;
}

struct wrap_up_outputs {
    std::vector<double> score, factor_blocks, factor_border, inverse_blocks, inverse_border;
    int positive_pivots = -1;
};

inline wrap_up_outputs call_coxfit6c(const cox_problem &p)
{
    const int M = p.M(), V = p.V(), B = M - p.S();
    wrap_up_outputs out;
    out.score.assign(M, 0);
    out.factor_blocks.assign(V + 1, 0);
    out.inverse_blocks.assign(V + 1, 0);
    out.factor_border.assign(static_cast<size_t>(B) * M + 1, 0);
    out.inverse_border.assign(static_cast<size_t>(B) * M + 1, 0);
    int columns = p.counting ? 3 : 2;
    coxfit6c(out.score.data(), out.factor_blocks.data(), out.factor_border.data(),
             out.inverse_blocks.data(), out.inverse_border.data(), &out.positive_pivots,
             &columns);
    for (auto *v : {&out.factor_blocks, &out.inverse_blocks, &out.factor_border,
                    &out.inverse_border})
        v->pop_back();
    return out;
}

} // namespace testing_support

#endif
