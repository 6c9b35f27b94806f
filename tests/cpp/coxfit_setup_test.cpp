// Fit state record and set-up: allocators, storage groups, tied sets,
// standardizing, and the release of a fit that was never wrapped up.
#include <gtest/gtest.h>

#include <cmath>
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
        // three, and for Efron ties the list flags
        GroupCase{"sparse_factor_deferred", false, 6, 2, 2, 1, true, 19},
        // every coefficient sparse: no design columns, no moment rows; the
        // copies hold reals and integers in both orders
        GroupCase{"all_sparse_deferred", true, 6, 0, 0, 1, true, 19},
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
