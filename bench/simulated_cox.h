// The benchmarks' Cox model: 10^5 observations (or n), 5 fixed covariates and one
// random intercept held as sparse blocks of size 1 (penalty 1 / 0.5), with
// times from a proportional-hazards model with group effects (mean time
// about 1), rounded up to a grid of 10^-digits so that deaths tie: with 3
// digits tied sets near time 0 hold about 100 deaths, with 5 digits about 1.
// About 30% censored.  Varied adds three strata, case weights and offsets.
#ifndef QEMB_BENCH_SIMULATED_COX_H
#define QEMB_BENCH_SIMULATED_COX_H

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/cox_data.h"

namespace bench_support {

const int observations = 100000;
const int covariates = 5;

// The parts that every benchmark model shares; draws the group effects and
// then the covariates from rng, in that order.
inline testing_support::cox_problem one_intercept_model(int groups, int efron, int sparse_updates,
                                                        std::mt19937_64 &rng,
                                                        std::normal_distribution<double> &normal,
                                                        std::vector<double> &effect,
                                                        int n = observations)
{
    testing_support::cox_problem p;
    p.n = n;
    p.fixed_count = covariates;
    p.factor_count = 1;
    p.block_sizes.assign(groups, 1);
    p.factor_indicator.assign(groups, 1);
    p.efron = efron;
    p.sparse_updates = sparse_updates;
    p.convergence_eps = 1e-9;
    p.chol_tolerance = 1e-12;
    effect.assign(groups, 0.0);
    for (double &b : effect)
        b = 0.5 * normal(rng);
    p.covariates.resize(static_cast<size_t>(covariates) * n);
    for (double &x : p.covariates)
        x = normal(rng);
    p.penalty_blocks.assign(groups, 1 / 0.5);
    return p;
}

inline testing_support::cox_problem simulated(int groups, int sparse_updates, int digits,
                                              int efron = 1, bool varied = false,
                                              int n = observations)
{
    const double grid = std::pow(10.0, digits);
    std::mt19937_64 rng(20240 + groups);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> level(0, groups - 1);
    std::vector<double> effect;
    testing_support::cox_problem p = one_intercept_model(groups, efron, sparse_updates, rng,
                                                         normal, effect, n);
    for (int i = 0; i < n; i++) {
        int g = i < groups ? i : level(rng);
        double eta = effect[g];
        for (int t = 0; t < covariates; t++)
            eta += 0.2 * (t + 1) * p.covariate(t, i) / covariates;
        double death = -std::log(unit(rng)) / std::exp(eta);
        double censor = -std::log(unit(rng)) / 0.4;
        double time = std::ceil(std::min(death, censor) * grid) / grid;
        p.stop.push_back(time);
        p.status.push_back(death <= censor ? 1 : 0);
        p.stratum.push_back(varied && i % 3 == 0 ? 1 : 0);
        p.weights.push_back(varied ? 0.5 + unit(rng) : 1);
        p.offset.push_back(varied ? 0.1 * normal(rng) : 0);
        p.frailty_index.push_back(g);
    }
    return p;
}

// The counting-process counterpart: 20,000 subjects with 5 (n / 20,000) consecutive
// intervals each (lengths exponential with mean 1), covariates varying from
// interval to interval, subject s in group s mod `groups`; an event at the
// end of an interval with probability 1 - exp(-0.3 * length * exp(eta));
// interval ends on a grid of 10^-digits.  The same intervals for every
// number of groups, up to the effects' part in the events.
inline testing_support::cox_problem simulated_counting(int groups, int digits, int efron = 1,
                                                       int n = observations)
{
    const int subjects = 20000;
    const int per_subject = n / subjects;
    const double grid = std::pow(10.0, digits);
    std::mt19937_64 rng(40480);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> effect;
    testing_support::cox_problem p = one_intercept_model(groups, efron, 1, rng, normal, effect, n);
    p.counting = true;
    double start = 0;
    for (int i = 0; i < n; i++) {
        const int g = (i / per_subject) % groups;
        if (i % per_subject == 0)
            start = 0;
        double eta = effect[g];
        for (int t = 0; t < covariates; t++)
            eta += 0.2 * (t + 1) * p.covariate(t, i) / covariates;
        const double length = -std::log(unit(rng));
        const double stop = start + std::ceil(length * grid) / grid;
        p.start.push_back(start);
        p.stop.push_back(stop);
        p.status.push_back(unit(rng) < 1 - std::exp(-0.3 * length * std::exp(eta)) ? 1 : 0);
        p.stratum.push_back(0);
        p.weights.push_back(1);
        p.offset.push_back(0);
        p.frailty_index.push_back(g);
        start = stop;
    }
    return p;
}

} // namespace bench_support

#endif
