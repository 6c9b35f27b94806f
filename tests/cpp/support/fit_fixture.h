/*
 * Fixture for tests that run fits through the global record c6: every test
 * must leave no fit in progress and the test host's books as it found them
 * (no live persistent block, nothing released twice).
 */
#ifndef QEMB_TEST_FIT_FIXTURE_H
#define QEMB_TEST_FIT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "../../../src/coxfit/fit_internal.h"
#include "../testhost/test_host.h"

namespace testing_support {

class FitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(fit_in_progress()) << "an earlier test left a fit behind";
        start_ = testhost::books();
    }
    void TearDown() override
    {
        if (fit_in_progress()) {
            ADD_FAILURE() << "the test left its fit in progress";
            release_fit_storage();
        }
        testhost::end_host_call();
        testhost::Books now = testhost::books();
        EXPECT_EQ(now.persistent_live, start_.persistent_live) << "persistent blocks left live";
        EXPECT_EQ(now.bad_releases, start_.bad_releases) << "a block was released twice";
    }
    // Persistent blocks live now that were not live when the test began.
    long live_blocks() const { return testhost::books().persistent_live - start_.persistent_live; }

private:
    testhost::Books start_{};
};

// Test-name suffix of a case parameterized by "counting-process data?".
inline std::string data_kind_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "counting" : "right_censored";
}

} // namespace testing_support

#endif
