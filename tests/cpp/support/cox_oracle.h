/*
 * Independent oracle for the penalized Cox fit: the penalized log partial
 * likelihood, its gradient and its negative Hessian at a given beta, written
 * straight from the definitions over the caller's unsorted data.  For each
 * stratum and each distinct death time t, the risk set is every observation
 * of the stratum with time >= t (right-censored) or start < t <= stop
 * (counting process); Breslow treats the J deaths at t as one term with
 * weight sum w, Efron as J terms of weight w / J, the l-th (l = 0 .. J-1)
 * with l / J of each death's risk taken out.  The fixed covariates are
 * standardized here as the set-up does (mean, then mean absolute deviation),
 * so beta is on the library's scale.  Plain loops, no cleverness.
 */
#ifndef QEMB_TEST_COX_ORACLE_H
#define QEMB_TEST_COX_ORACLE_H

#include <cmath>
#include <set>
#include <vector>

#include "cox_data.h"

namespace testing_support {

struct oracle_values {
    double loglik = 0;
    std::vector<double> score;        // M
    std::vector<double> information;  // M x M, row-major, dense
    int M = 0;
    double info(int i, int j) const { return information[static_cast<size_t>(i) * M + j]; }
};

// Design matrix, n x M row-major, with standardized fixed covariates.
inline std::vector<double> oracle_design(const cox_problem &p)
{
    const int n = p.n, M = p.M(), I = p.I(), K = p.K();
    std::vector<double> X(static_cast<size_t>(n) * M, 0);
    for (int f = 0; f < p.factor_count; f++)
        for (int i = 0; i < n; i++)
            X[static_cast<size_t>(i) * M + p.frailty_index[static_cast<size_t>(f) * n + i]] = 1;
    for (int t = 0; t < K; t++) {
        std::vector<double> x(n);
        for (int i = 0; i < n; i++)
            x[i] = p.covariate(t, i);
        if (t >= K - p.fixed_count) {
            double mean = 0;
            for (double v : x)
                mean += v;
            mean /= n;
            double deviation = 0;
            for (double v : x)
                deviation += std::fabs(v - mean);
            deviation /= n;
            for (double &v : x)
                v = (v - mean) / deviation;
        }
        for (int i = 0; i < n; i++)
            X[static_cast<size_t>(i) * M + I + t] = x[i];
    }
    return X;
}

/*
 * The observations of a model as the literal route reads them: a dense
 * row-major design X (n x M, fixed covariates as the fit standardizes
 * them), the caller's order of everything else.
 */
struct literal_model {
    int n = 0;
    int M = 0;
    const std::vector<double> *X = nullptr;
    const std::vector<int> *stratum = nullptr;
    int strata_count = 1;
    const std::vector<double> *start = nullptr;  // counting process only
    const std::vector<double> *stop = nullptr;
    const std::vector<double> *status = nullptr;
    const std::vector<double> *weights = nullptr;
    const std::vector<double> *offset = nullptr;
    bool counting = false;
    int efron = 1;
};

// The log partial likelihood, its gradient and negative Hessian at beta,
// without a penalty.  Sums run over each observation's non-zero design
// values only.
inline oracle_values literal_cox(const literal_model &m, const std::vector<double> &beta)
{
    const int n = m.n, M = m.M;
    const std::vector<double> &X = *m.X;
    auto x = [&](int i, int c) { return X[static_cast<size_t>(i) * M + c]; };
    auto is_death = [&](int i) { return static_cast<int>((*m.status)[i]) == 1; };
    std::vector<std::vector<int>> nonzero(n);
    for (int i = 0; i < n; i++)
        for (int c = 0; c < M; c++)
            if (x(i, c) != 0)
                nonzero[i].push_back(c);

    oracle_values out;
    out.M = M;
    out.score.assign(M, 0);
    out.information.assign(static_cast<size_t>(M) * M, 0);

    std::vector<double> eta(n), risk(n);
    for (int i = 0; i < n; i++) {
        eta[i] = (*m.offset)[i];
        for (int c : nonzero[i])
            eta[i] += x(i, c) * beta[c];
        risk[i] = (*m.weights)[i] * std::exp(eta[i]);
    }
    const std::vector<double> &stop = *m.stop;
    std::vector<double> first(M), second(static_cast<size_t>(M) * M);
    for (int s = 0; s < m.strata_count; s++) {
        std::set<double> death_times;
        for (int i = 0; i < n; i++)
            if ((*m.stratum)[i] == s && is_death(i))
                death_times.insert(stop[i]);
        for (double t : death_times) {
            std::vector<int> deaths, at_risk;
            for (int i = 0; i < n; i++) {
                if ((*m.stratum)[i] != s)
                    continue;
                bool in = m.counting ? ((*m.start)[i] < t && t <= stop[i]) : (stop[i] >= t);
                if (in)
                    at_risk.push_back(i);
                if (is_death(i) && stop[i] == t)
                    deaths.push_back(i);
            }
            const int J = static_cast<int>(deaths.size());
            double death_weight = 0;
            for (int i : deaths) {
                death_weight += (*m.weights)[i];
                out.loglik += (*m.weights)[i] * eta[i];
                for (int c : nonzero[i])
                    out.score[c] += (*m.weights)[i] * x(i, c);
            }
            const bool efron = m.efron == 1 && J > 1;
            const int terms = efron ? J : 1;
            const double term_weight = efron ? death_weight / J : death_weight;
            for (int l = 0; l < terms; l++) {
                const double fraction = efron ? static_cast<double>(l) / J : 0;
                // Risk of each observation in this term: full, or reduced by
                // the fraction for the deaths.
                double denominator = 0;
                std::fill(first.begin(), first.end(), 0);
                std::fill(second.begin(), second.end(), 0);
                for (int i : at_risk) {
                    bool dies = std::find(deaths.begin(), deaths.end(), i) != deaths.end();
                    double r = risk[i] * (dies ? 1 - fraction : 1);
                    denominator += r;
                    for (int a : nonzero[i]) {
                        first[a] += r * x(i, a);
                        for (int b : nonzero[i])
                            second[static_cast<size_t>(a) * M + b] += r * x(i, a) * x(i, b);
                    }
                }
                out.loglik -= term_weight * std::log(denominator);
                for (int a = 0; a < M; a++) {
                    double mean_a = first[a] / denominator;
                    out.score[a] -= term_weight * mean_a;
                    for (int b = 0; b < M; b++) {
                        double mean_b = first[b] / denominator;
                        out.information[static_cast<size_t>(a) * M + b] +=
                            term_weight * (second[static_cast<size_t>(a) * M + b] / denominator -
                                           mean_a * mean_b);
                    }
                }
            }
        }
    }
    return out;
}

inline oracle_values cox_oracle(const cox_problem &p, const std::vector<double> &beta)
{
    const int M = p.M(), G = p.G();
    const std::vector<double> X = oracle_design(p);
    literal_model m;
    m.n = p.n;
    m.M = M;
    m.X = &X;
    m.stratum = &p.stratum;
    m.strata_count = p.strata_count();
    m.start = &p.start;
    m.stop = &p.stop;
    m.status = &p.status;
    m.weights = &p.weights;
    m.offset = &p.offset;
    m.counting = p.counting;
    m.efron = p.efron;
    oracle_values out = literal_cox(m, beta);

    const std::vector<double> P = dense_penalty(p);
    for (int a = 0; a < G; a++) {
        double product = 0;
        for (int b = 0; b < G; b++) {
            product += P[static_cast<size_t>(a) * G + b] * beta[b];
            out.information[static_cast<size_t>(a) * M + b] += P[static_cast<size_t>(a) * G + b];
        }
        out.score[a] -= product;
        out.loglik -= 0.5 * beta[a] * product;
    }
    return out;
}

} // namespace testing_support

#endif
