// Fit state record and set-up: allocators, storage groups, tied sets,
// standardizing, and the release of a fit that was never wrapped up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#include "../../src/frame/host.h"
#include "support/cox_data.h"
#include "support/fit_fixture.h"
#include "support/matrices.h"

using testing_support::cox_problem;
using testing_support::FitTest;

namespace {

// One fixed covariate (1, 2, ..., n) and nothing else, in one stratum
// unless strata are given.
cox_problem plain_problem(std::vector<double> time, std::vector<double> status,
                          std::vector<double> weights, std::vector<int> stratum = {})
{
    cox_problem p;
    p.n = static_cast<int>(time.size());
    p.stop = time;
    p.status = status;
    p.weights = weights;
    p.offset.assign(p.n, 0);
    p.stratum = stratum.empty() ? std::vector<int>(p.n, 0) : stratum;
    p.fixed_count = 1;
    for (int i = 0; i < p.n; i++)
        p.covariates.push_back(i + 1);
    return p;
}

// ------------------------------------------------------------- allocators

TEST_F(FitTest, BdsRowsAddressPackedBlocksByColumnAndFullBorderRows)
{
    const int sizes[] = {2, 1};
    double **rows = nullptr;
    make_bds_rows(rows, 2, sizes, 1, 3, 4);
    double *area = rows[0];
    EXPECT_EQ(live_blocks(), 2);
    // (0,0), (0,1), (1,1), (2,2) at 0, 1, 2, 3; rows 1 and 2 shifted back.
    EXPECT_EQ(&rows[0][0], area + 0);
    EXPECT_EQ(&rows[0][1], area + 1);
    EXPECT_EQ(&rows[1][1], area + 2);
    EXPECT_EQ(&rows[2][2], area + 3);
    EXPECT_EQ(rows[1], area + 1);
    EXPECT_EQ(rows[2], area + 1);
    EXPECT_EQ(rows[3], area + 4);
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(area[j], 0.0);
    release(rows[0]);
    release(rows);
}

TEST_F(FitTest, BdsRowsSkipEmptyBlocksAndWithoutBlocksAreAllBorder)
{
    const int sizes[] = {0, 2, 0, 1};
    double **rows = nullptr;
    make_bds_rows(rows, 4, sizes, 2, 3, 4);
    double *area = rows[0];
    EXPECT_EQ(rows[1], area + 1);
    EXPECT_EQ(rows[2], area + 1);
    EXPECT_EQ(rows[3], area + 4);
    EXPECT_EQ(rows[4], area + 4 + 5);
    release(rows[0]);
    release(rows);

    double **border_only = nullptr;
    make_bds_rows(border_only, 0, nullptr, 3, 0, 0);
    EXPECT_EQ(border_only[1], border_only[0] + 3);
    EXPECT_EQ(border_only[2], border_only[0] + 6);
    release(border_only[0]);
    release(border_only);
}

TEST_F(FitTest, RowMatrixRowsFollowEachOther)
{
    double **rows = nullptr;
    make_row_matrix(rows, 3, 5);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rows[i], rows[0] + 5 * i);
    for (int j = 0; j < 15; j++)
        EXPECT_EQ(rows[0][j], 0.0);
    release(rows[0]);
    release(rows);
}

// ------------------------------------------------------------- tied sets

struct TieCase {
    const char *name;
    std::vector<double> time, status, weights;
    std::vector<int> stratum;
    std::vector<int> stored_status, tie_count;
    std::vector<double> death_weight_mean;
};

class TiedSets : public FitTest, public ::testing::WithParamInterface<TieCase> {};

TEST_P(TiedSets, SummaryAtTheClosingObservation)
{
    const TieCase &c = GetParam();
    cox_problem p = plain_problem(c.time, c.status, c.weights, c.stratum);
    testing_support::call_coxfit6a(p);
    for (int j = 0; j < p.n; j++) {
        SCOPED_TRACE(j);
        EXPECT_EQ(c6.status[j], c.stored_status[j]);
        EXPECT_EQ(c6.tie_count[j], c.tie_count[j]);
        EXPECT_EQ(c6.death_weight_mean[j], c.death_weight_mean[j]);
        EXPECT_EQ(c6.stop_time[j], c.time[j]);
    }
    release_fit_storage();
}

INSTANTIATE_TEST_SUITE_P(
    Examples, TiedSets,
    ::testing::Values(
        TieCase{"deaths_in_two_sets", {5, 5, 3}, {1, 0, 1}, {2, 1, 4}, {},
                {1, 0, 1}, {0, 1, 1}, {0, 2, 4}},
        TieCase{"censored_only_set_closes_the_stratum", {4, 4, 2, 2}, {1, 1, 0, 0},
                {1, 3, 1, 1}, {}, {1, 1, 0, 0}, {0, 2, 0, 0}, {0, 2, 0, 0}},
        TieCase{"stratum_end_splits_equal_times", {3, 3, 3, 3}, {1, 0, 1, 1},
                {1, 1, 2, 4}, {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 0, 2}, {0, 1, 0, 3}},
        TieCase{"status_truncated_toward_zero", {4, 3, 2, 1}, {2, 0.5, 1.7, 1},
                {1, 1, 1, 1}, {}, {2, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FitTest, CountingProcessKeepsCallerOrderAndClosesSetsAlongStopOrder)
{
    cox_problem p = plain_problem({3, 5, 5, 3}, {1, 1, 1, 0}, {1, 2, 4, 1});
    p.counting = true;
    p.start = {0, 1, 2, 0.5};
    testing_support::call_coxfit6a(p);
    // Stop order 1, 2, 0, 3 (stable); start order 2, 1, 3, 0.
    const int stop_order[] = {1, 2, 0, 3}, start_order[] = {2, 1, 3, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c6.sort_stop[i], stop_order[i]);
        EXPECT_EQ(c6.sort_start[i], start_order[i]);
        EXPECT_EQ(c6.weights[i], p.weights[i]);
        EXPECT_EQ(c6.start_time[i], p.start[i]);
        EXPECT_EQ(c6.stop_time[i], p.stop[i]);
        EXPECT_EQ(c6.covar[0][i], (i + 1 - 2.5) / 1.0);
    }
    EXPECT_EQ(c6.sort_start, c6.sort_stop + 4);
    const int ties[] = {0, 0, 2, 1};
    const double means[] = {0, 0, 3, 1};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c6.tie_count[i], ties[i]) << i;
        EXPECT_EQ(c6.death_weight_mean[i], means[i]) << i;
    }
    release_fit_storage();
}

// ------------------------------------------------------------- covariates

TEST_F(FitTest, FixedCovariatesCentredAndScaledRandomSlopesUntouched)
{
    // Stored order reverses the caller's: times 1, 2, 3, 4.
    cox_problem p = plain_problem({1, 2, 3, 4}, {1, 1, 1, 1}, {1, 1, 1, 1});
    p.covariates = {7, 8, 9, 10, /* fixed: */ 1, 2, 3, 6};
    p.other_random_count = 1;  // a random slope on the first column
    testing_support::call_coxfit6a(p);
    EXPECT_EQ(c6.indexed_count, 0);
    EXPECT_EQ(c6.random_count, 1);
    const double slope[] = {10, 9, 8, 7};
    const double fixed[] = {2, 0, -2.0 / 3, -4.0 / 3};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(c6.covar[0][j], slope[j]);
        EXPECT_DOUBLE_EQ(c6.covar[1][j], fixed[j]);
    }
    release_fit_storage();

    auto out = testing_support::call_coxfit6a(p);
    EXPECT_EQ(out.means[0], 3);
    EXPECT_EQ(out.scales[0], 1.5);
    release_fit_storage();
}

// ------------------------------------------------- the copy, bit for bit

// The per-observation arrays and the standardized design as a literal
// reading of the set-up gives them: gathered one array at a time in the
// stored order (the caller's order for counting-process data), each fixed
// column centred and scaled in three passes; and, for counting-process
// data, the copies in the stop and start orders gathered from those.
struct literal_setup {
    std::vector<double> weights, offset, stop_time, covar, means, scales;
    std::vector<int> status, frailty;
};

literal_setup literal_copy(const cox_problem &p)
{
    const int n = p.n, K = p.K(), fixed = p.fixed_count;
    const std::vector<int> order = p.sort_order();
    auto at = [&](int j) { return p.counting ? j : order[j]; };
    const std::vector<double> response = p.response();
    const long time_column = p.counting ? n : 0, status_column = p.counting ? 2L * n : n;
    literal_setup r;
    for (int j = 0; j < n; j++) {
        r.weights.push_back(p.weights[at(j)]);
        r.offset.push_back(p.offset[at(j)]);
        r.stop_time.push_back(response[time_column + at(j)]);
        r.status.push_back(static_cast<int>(response[status_column + at(j)]));
    }
    for (int g = 0; g < p.factor_count; g++)
        for (int j = 0; j < n; j++)
            r.frailty.push_back(p.frailty_index[static_cast<size_t>(g) * n + at(j)]);
    for (int k = 0; k < K; k++)
        for (int j = 0; j < n; j++)
            r.covar.push_back(p.covariate(k, at(j)));
    for (int i = 0; i < fixed; i++) {
        double *x = &r.covar[static_cast<size_t>(K - fixed + i) * n];
        double sum = 0;
        for (int j = 0; j < n; j++)
            sum += x[j];
        double mean = sum / n;
        double deviation = 0;
        for (int j = 0; j < n; j++) {
            x[j] -= mean;
            deviation += std::fabs(x[j]);
        }
        double scale = deviation / n;
        for (int j = 0; j < n; j++)
            x[j] /= scale;
        r.means.push_back(mean);
        r.scales.push_back(scale);
    }
    return r;
}

template <typename T>
bool same_bits(const T *a, const std::vector<T> &b)
{
    return b.empty() || std::memcmp(a, b.data(), b.size() * sizeof(T)) == 0;
}

// A per-observation value of a copy: as gathered, bit for bit, where the
// copy holds the column, and else the one value of all of them.
bool same_values(const observation_values &v, const std::vector<double> &expected)
{
    if (v.values)
        return same_bits(v.values, expected);
    for (double x : expected)
        if (std::memcmp(&x, &v.value, sizeof x) != 0)
            return false;
    return true;
}

// What the stop-ordered copy holds beyond the observations' own values.
struct stop_summaries {
    std::vector<double> death_weight_mean;
    std::vector<int> tie_count, removal_end;
};

stop_summaries summaries_of(const observation_columns &v)
{
    const int n = c6.obs_count;
    return {{v.death_weight_mean, v.death_weight_mean + n},
            {v.tie_count, v.tie_count + n},
            {v.removal_end, v.removal_end + n}};
}

// The view holds the literal set-up's values gathered in `order` (the
// per-observation arrays in the caller's order for counting-process data),
// and the stop-ordered copy c6's tied-set summaries, or, where c6 keeps
// none, `reference`'s.
void expect_ordered_copy(const observation_columns &v, const int *order, bool entries, int K,
                         const literal_setup &expected,
                         const stop_summaries *reference = nullptr)
{
    const int n = c6.obs_count;
    auto gathered = [&](const auto *from) {
        std::vector<std::remove_const_t<std::remove_reference_t<decltype(from[0])>>> out;
        for (int j = 0; j < n; j++)
            out.push_back(from[order[j]]);
        return out;
    };
    EXPECT_TRUE(same_values(v.offset, gathered(expected.offset.data())));
    EXPECT_TRUE(same_values(v.weights, gathered(expected.weights.data())));
    if (entries) {
        EXPECT_TRUE(same_bits(v.status, gathered(expected.status.data())));
        if (reference) {
            EXPECT_TRUE(same_bits(v.death_weight_mean, reference->death_weight_mean));
            EXPECT_TRUE(same_bits(v.tie_count, reference->tie_count));
            EXPECT_TRUE(same_bits(v.removal_end, reference->removal_end));
        } else {
            EXPECT_TRUE(same_bits(v.death_weight_mean, gathered(c6.death_weight_mean)));
            EXPECT_TRUE(same_bits(v.tie_count, gathered(c6.tie_count)));
        }
    }
    for (int g = 0; g < c6.factor_count; g++)
        EXPECT_TRUE(same_bits(v.frailty_index + static_cast<long>(g) * n,
                              gathered(expected.frailty.data() + static_cast<long>(g) * n)));
    for (int k = 0; k < K; k++)
        EXPECT_TRUE(same_bits(v.covar[k], gathered(expected.covar.data() +
                                                   static_cast<long>(k) * n))) << k;
}

// At each death of the stop-ordered copy, the observations before its
// removal end in the start order (from the stratum's first position) are
// those whose start is not below the death's stop time, the start order
// being by decreasing start time.
void expect_removal_ends(const cox_problem &p)
{
    const int n = p.n;
    const std::vector<int> strata = p.strata_ends(), order = p.sort_order();
    const int *sort_stop = order.data(), *sort_start = order.data() + n;
    const observation_columns &v = stop_ordered.view;
    int m = 0, deaths = 0;
    for (int j = 0; j < n; j++) {
        if (j == strata[m])
            m++;
        const int first = m > 0 ? strata[m - 1] : 0;
        if (v.status[j] != 1)
            continue;
        deaths++;
        const double Y = p.stop[sort_stop[j]];
        const int end = v.removal_end[j];
        ASSERT_GE(end, first);
        ASSERT_LE(end, strata[m]);
        for (int r = first; r < end; r++)
            EXPECT_GE(p.start[sort_start[r]], Y) << j << " " << r;
        if (end < strata[m]) {
            EXPECT_LT(p.start[sort_start[end]], Y) << j;
        }
    }
    EXPECT_GT(deaths, 0);
}

// Case weights and offsets: as drawn, one value for all (filled in by the
// set-up), zeros of both signs (which are not one value to the bit), or 1
// and 0 (which set_up_fit() may also be given as null).
enum class per_observation { drawn, constant, signed_zeros, defaults };

// set_up_fit() on p's arrays each through a pointer of its own: the design
// by columns, the factors' indices less a base that the set-up adds back,
// and, with `defaults`, no case weights or offsets; `copies_only` as
// ordered_copies_only.
testing_support::setup_outputs split_setup(const cox_problem &p, bool defaults,
                                           bool copies_only = false)
{
    const int n = p.n, K = p.K(), F = p.factor_count;
    const std::vector<double> response = p.response();
    const std::vector<int> strata = p.strata_ends(), order = p.sort_order();
    std::vector<const double *> columns;
    for (int k = 0; k < K; k++)
        columns.push_back(p.covariates.data() + static_cast<long>(k) * n);
    std::vector<std::vector<int>> codes(F);
    std::vector<const int *> frailty;
    std::vector<int> bases;
    for (int g = 0; g < F; g++) {
        bases.push_back(g + 1);
        for (int i = 0; i < n; i++)
            codes[g].push_back(p.frailty_index[static_cast<size_t>(g) * n + i] - (g + 1));
        frailty.push_back(codes[g].data());
    }
    setup_input in{};
    in.obs_count = n;
    in.fixed_count = p.fixed_count;
    in.counting = p.counting;
    const long columns_before = p.counting ? 1 : 0;
    in.start_time = p.counting ? response.data() : nullptr;
    in.stop_time = response.data() + columns_before * n;
    in.status = response.data() + (columns_before + 1) * n;
    in.covariate_columns = columns.data();
    in.offset = defaults ? nullptr : p.offset.data();
    in.weights = defaults ? nullptr : p.weights.data();
    in.strata_count = static_cast<int>(strata.size());
    in.strata = strata.data();
    in.sort_order = order.data();
    in.factor_count = F;
    in.frailty_columns = frailty.data();
    in.frailty_base = bases.data();
    in.factor_indicator = p.factor_indicator.data();
    in.block_count = static_cast<int>(p.block_sizes.size());
    in.block_sizes = p.block_sizes.data();
    in.other_random_count = p.other_random_count;
    in.efron = p.efron;
    in.chol_tolerance = p.chol_tolerance;
    in.convergence_eps = p.convergence_eps;
    in.sparse_updates = p.sparse_updates;
    in.ordered_copies_only = copies_only;
    testing_support::setup_outputs out;
    out.means.assign(std::max(p.fixed_count, 1), 0);
    out.scales.assign(std::max(p.fixed_count, 1), 0);
    set_up_fit(in, out.means.data(), out.scales.data());
    out.means.resize(p.fixed_count);
    out.scales.resize(p.fixed_count);
    return out;
}

std::string setup_copy_name(const std::tuple<bool, per_observation> &c)
{
    const char *kinds[] = {"drawn", "constant", "signed_zeros", "defaults"};
    return std::string(std::get<0>(c) ? "counting_" : "right_censored_") +
           kinds[static_cast<int>(std::get<1>(c))];
}

class SetUpCopy : public FitTest,
                  public ::testing::WithParamInterface<std::tuple<bool, per_observation>> {};

TEST_P(SetUpCopy, IsTheLiteralCopyBitForBit)
{
    testing_support::problem_shape shape;
    shape.n = 300;
    shape.counting = std::get<0>(GetParam());
    shape.levels0 = 12;
    shape.levels1 = 4;
    shape.slopes = 1;
    shape.fixed = 3;
    for (std::uint64_t seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE(seed);
        cox_problem p = testing_support::random_problem(shape, seed);
        switch (std::get<1>(GetParam())) {
        case per_observation::drawn:
            break;
        case per_observation::constant:
            p.weights.assign(p.n, 2.5);
            p.offset.assign(p.n, -0.0);
            break;
        case per_observation::signed_zeros:
            for (int i = 0; i < p.n; i++)
                p.offset[i] = i % 7 == 3 ? -0.0 : 0.0;
            break;
        case per_observation::defaults:
            p.weights.assign(p.n, 1);
            p.offset.assign(p.n, 0);
            break;
        }
        const literal_setup expected = literal_copy(p);
        stop_summaries reference;
        for (bool split : {false, true}) {
            SCOPED_TRACE(split ? "set_up_fit, arrays apart" : "coxfit6a");
            auto out = split ? split_setup(p, std::get<1>(GetParam()) == per_observation::defaults)
                             : testing_support::call_coxfit6a(p);
            const int n = p.n, K = p.K();
            EXPECT_TRUE(same_bits(c6.weights, expected.weights));
            EXPECT_TRUE(same_bits(c6.offset, expected.offset));
            EXPECT_TRUE(same_bits(c6.stop_time, expected.stop_time));
            EXPECT_TRUE(same_bits(c6.status, expected.status));
            EXPECT_TRUE(same_bits(c6.frailty_index, expected.frailty));
            for (int k = 0; k < K; k++)
                EXPECT_TRUE(same_bits(c6.covar[k], std::vector<double>(
                    expected.covar.begin() + static_cast<long>(k) * n,
                    expected.covar.begin() + static_cast<long>(k + 1) * n))) << k;
            EXPECT_TRUE(same_bits(out.means.data(), expected.means));
            EXPECT_TRUE(same_bits(out.scales.data(), expected.scales));
            if (p.counting) {
                expect_ordered_copy(stop_ordered.view, c6.sort_stop, true, K, expected);
                expect_ordered_copy(start_ordered.view, c6.sort_start, false, K, expected);
                expect_removal_ends(p);
            }
            if (p.counting)
                reference = summaries_of(stop_ordered.view);
            release_fit_storage();
        }
        if (!p.counting)
            continue;
        SCOPED_TRACE("set_up_fit, ordered copies only");
        auto out = split_setup(p, std::get<1>(GetParam()) == per_observation::defaults, true);
        EXPECT_EQ(c6.covar, nullptr);
        for (int *kept : {c6.frailty_index, c6.tie_count, c6.sort_stop})
            EXPECT_EQ(kept, nullptr);
        for (double *kept : {c6.weights, c6.offset, c6.stop_time, c6.start_time,
                             c6.death_weight_mean})
            EXPECT_EQ(kept, nullptr);
        EXPECT_TRUE(same_bits(out.means.data(), expected.means));
        EXPECT_TRUE(same_bits(out.scales.data(), expected.scales));
        expect_ordered_copy(stop_ordered.view, p.sort_order().data(), true, p.K(), expected,
                            &reference);
        expect_ordered_copy(start_ordered.view, p.sort_order().data() + p.n, false, p.K(),
                            expected);
        expect_removal_ends(p);
        release_fit_storage();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetUpCopy,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(per_observation::drawn, per_observation::constant,
                                         per_observation::signed_zeros,
                                         per_observation::defaults)),
    [](const auto &info) { return setup_copy_name(info.param); });

TEST_F(FitTest, NoObservationsGiveUndefinedMeansAndNoSummaries)
{
    cox_problem p = plain_problem({}, {}, {});
    p.covariates.clear();
    auto out = testing_support::call_coxfit6a(p);
    EXPECT_TRUE(std::isnan(out.means[0]));
    EXPECT_TRUE(std::isnan(out.scales[0]));
    EXPECT_EQ(c6.obs_count, 0);
    release_fit_storage();
}

// ------------------------------------------------------------- layout

TEST_F(FitTest, LayoutCountsAndSharedAllocations)
{
    testing_support::problem_shape shape;
    shape.levels0 = 9;
    shape.levels1 = 3;
    shape.slopes = 1;
    shape.fixed = 2;
    cox_problem p = testing_support::random_problem(shape, 11);
    p.sparse_updates = 1;
    testing_support::call_coxfit6a(p);
    const int S = p.S(), G = p.G(), M = p.M(), B = M - S, n = p.n;
    EXPECT_EQ(c6.sparse_count, S);
    EXPECT_EQ(S, 9);
    EXPECT_EQ(c6.random_count, G);
    EXPECT_EQ(c6.indexed_count, 12);
    EXPECT_EQ(c6.block_values_size, p.V());
    EXPECT_EQ(c6.block_count, static_cast<int>(p.block_sizes.size()));
    int first = 0;
    for (int s : p.block_sizes) {
        for (int j = first; j < first + s; j++) {
            EXPECT_EQ(c6.block_first[j], first);
            EXPECT_EQ(c6.block_end[j], first + s);
        }
        first += s;
    }
    EXPECT_EQ(c6.block_values, c6.information[0]);
    for (int k = 0; k < B; k++)
        EXPECT_EQ(c6.information[S + k], c6.block_values + p.V() + k * M);
    EXPECT_EQ(c6.dense_mark, c6.sparse_mark + S);
    EXPECT_EQ(mark_low.column_marks, mark_low.dense_mark + B);
    EXPECT_EQ(c6.previous_beta, c6.risk_xsum + M);
    EXPECT_EQ(c6.stop_time, c6.scratch + M + 2);
    EXPECT_EQ(c6.work_index, c6.strata + 2);
    EXPECT_EQ(c6.tie_count, c6.status + n);
    // Stored order: the frailty indices follow the observations.
    std::vector<int> order = p.sort_order();
    for (int j = 0; j < n; j++) {
        EXPECT_EQ(c6.frailty_index[j], p.frailty_index[order[j]]);
        EXPECT_EQ(c6.frailty_index[n + j], p.frailty_index[n + order[j]]);
        EXPECT_EQ(c6.weights[j], p.weights[order[j]]);
    }
    for (int t = 0; t < 2 * G; t++)
        EXPECT_EQ(c6.factor_indicator[t], p.factor_indicator[t]);
    release_fit_storage();
}

// The number of allocations follows the storage groups that the data call
// for; none of them depends on n or M.
struct GroupCase {
    const char *name;
    bool counting;
    int levels0, levels1, fixed, sparse_updates;
    bool sparse0;
    long allocations;
};

class StorageGroups : public FitTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(StorageGroups, AllocationCount)
{
    const GroupCase &c = GetParam();
    testing_support::problem_shape shape;
    shape.counting = c.counting;
    shape.levels0 = c.levels0;
    shape.levels1 = c.levels1;
    shape.fixed = c.fixed;
    shape.sparse0 = c.sparse0;
    cox_problem p = testing_support::random_problem(shape, 5);
    p.sparse_updates = c.sparse_updates;
    testhost::AllocationWatch watch;
    testing_support::call_coxfit6a(p);
    EXPECT_EQ(watch.persistent(), c.allocations);
    EXPECT_EQ(live_blocks(), c.allocations);
    release_fit_storage();
    EXPECT_EQ(live_blocks(), 0);
    EXPECT_EQ(c6.information, nullptr);
    EXPECT_EQ(c6.status, nullptr);
    EXPECT_EQ(c6.risk_xsum, nullptr);
    EXPECT_EQ(c6.block_sizes, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, StorageGroups,
    ::testing::Values(
        // information (2), real and integer work blocks, design (2), moments (4)
        GroupCase{"fixed_only", false, 0, 0, 2, 0, true, 10},
        // + sort orders, start times, and the copies in stop order (reals,
        // integers, design columns) and start order (reals, design columns)
        GroupCase{"fixed_only_counting", true, 0, 0, 2, 0, true, 17},
        // + block index, frailty index, factor indicator
        GroupCase{"sparse_factor", false, 6, 0, 2, 0, true, 13},
        // + dirty list, marks, information marks (2), the low parts of all
        // three, the sparse coefficients' records, and for Efron ties the
        // list flags
        GroupCase{"sparse_factor_deferred", false, 6, 2, 2, 1, true, 20},
        // every coefficient sparse: no design columns, no moment rows; the
        // copies hold reals and integers in both orders
        GroupCase{"all_sparse_deferred", true, 6, 0, 0, 1, true, 20},
        // factor in the border: no block index
        GroupCase{"border_factor", false, 6, 0, 1, 0, false, 12}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FitTest, DeferredSetUpWithoutDeathsRequestsAnEmptyDirtyList)
{
    cox_problem p = plain_problem({3, 2, 1}, {0, 0, 0}, {1, 1, 1});
    p.sparse_updates = 1;
    testing_support::call_coxfit6a(p);
    EXPECT_NE(c6.dirty_list, nullptr);
    // The plain blocks, the four of deferred updates and that of their
    // low parts, the Efron list flags.
    EXPECT_EQ(live_blocks(), 10 + 4 + 1 + 1);
    release_fit_storage();
}

// ------------------------------------------------------------- mended

TEST_F(FitTest, SetUpReleasesAFitThatWasNeverWrappedUp)
{
    testing_support::problem_shape shape;
    shape.levels0 = 5;
    shape.counting = true;
    cox_problem first = testing_support::random_problem(shape, 3);
    first.sparse_updates = 1;
    testing_support::call_coxfit6a(first);
    long first_blocks = live_blocks();

    cox_problem second = plain_problem({2, 1}, {1, 1}, {1, 1});
    testhost::AllocationWatch watch;
    testing_support::call_coxfit6a(second);
    EXPECT_EQ(watch.releases(), first_blocks);
    EXPECT_EQ(live_blocks(), watch.persistent());
    // Nothing of the counting-process fit is left to be released again.
    EXPECT_EQ(c6.start_time, nullptr);
    EXPECT_EQ(c6.sort_stop, nullptr);
    EXPECT_EQ(c6.information_mark, nullptr);
    EXPECT_EQ(c6.block_sizes, nullptr);
    release_fit_storage();
}

TEST_F(FitTest, ReleasingWithNoFitInProgressReleasesNothing)
{
    testhost::AllocationWatch watch;
    release_fit_storage();
    EXPECT_EQ(watch.releases(), 0);
}

} // namespace
