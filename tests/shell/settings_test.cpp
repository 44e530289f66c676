/*
 * Tests SetMCUKeeper against the global g_keeperSettings. An accepted host is stored whole,
 * together with the new port and time limit. A null host, or one longer than
 * QUORVANE_MAX_HOST_LENGTH, returns -1 and leaves host, port and limit exactly as the preceding
 * successful call set them.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorvane.h"

namespace {

using namespace quorvane;

struct HostCase {
    const char* name;
    std::string host;
    int expectedResult;
};

class SetMCUKeeperHost : public ::testing::TestWithParam<HostCase> {};

// Accepted hosts are stored whole; refused ones leave every field unchanged.
TEST_P(SetMCUKeeperHost, StoresWholeOrRefusesWithoutChange) {
    const HostCase& c = GetParam();
    // Each case first stores a known host, port and limit in the shared global, so that a refusal
    // can be told apart from values left by an earlier case.
    ASSERT_EQ(SetMCUKeeper("before", 1111, 7), 0);
    EXPECT_EQ(SetMCUKeeper(c.host.c_str(), 2222, 9), c.expectedResult);
    if (c.expectedResult == 0) {
        EXPECT_EQ(std::string(g_keeperSettings.host), c.host);
        EXPECT_EQ(g_keeperSettings.port, 2222);
        EXPECT_EQ(g_keeperSettings.timeLimit.load(), 9);
    } else {
        EXPECT_STREQ(g_keeperSettings.host, "before");
        EXPECT_EQ(g_keeperSettings.port, 1111);
        EXPECT_EQ(g_keeperSettings.timeLimit.load(), 7);
    }
}

// The cases bracket the length limit. An empty host and one of exactly QUORVANE_MAX_HOST_LENGTH
// characters are accepted, and one character more is refused, so the bound is inclusive.
INSTANTIATE_TEST_SUITE_P(
    Hosts, SetMCUKeeperHost,
    ::testing::Values(HostCase{"Dotted15", "255.255.255.255", 0},
                      HostCase{"LongerThan15", "keeper.example.internal", 0},
                      HostCase{"Empty", "", 0},
                      HostCase{"Longest", std::string(QUORVANE_MAX_HOST_LENGTH, 'k'), 0},
                      HostCase{"OneTooLong", std::string(QUORVANE_MAX_HOST_LENGTH + 1, 'k'), -1},
                      HostCase{"FarTooLong", std::string(5000, 'k'), -1}),
    [](const ::testing::TestParamInfo<HostCase>& p) { return p.param.name; });

TEST(SetMCUKeeper, NullHostIsRefusedWithoutChange) {
    ASSERT_EQ(SetMCUKeeper("before", 1111, 7), 0);
    EXPECT_EQ(SetMCUKeeper(nullptr, 2222, 9), -1);
    EXPECT_STREQ(g_keeperSettings.host, "before");
    EXPECT_EQ(g_keeperSettings.port, 1111);
    EXPECT_EQ(g_keeperSettings.timeLimit.load(), 7);
}

TEST(SetMCUKeeper, StoresAnyLimitAndReplacesATimedOutOne) {
    // Zero, a negative value and the largest int are all stored unchanged, so the call applies no
    // range check to the limit.
    for (int limit : {0, -5, 1, 2147483647}) {
        ASSERT_EQ(SetMCUKeeper("127.0.0.1", 65535, limit), 0);
        EXPECT_EQ(g_keeperSettings.timeLimit.load(), limit);
        EXPECT_EQ(g_keeperSettings.port, 65535);
    }
    g_keeperSettings.timeLimit.store(-1);  // as a time-out leaves it
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", 1, 3), 0);
    EXPECT_EQ(g_keeperSettings.timeLimit.load(), 3);
}

TEST(SetMCUKeeper, NeverReadsPastAnUnterminatedHostBeyondTheField) {
    // A host buffer exactly one byte larger than the field, with no zero:
    // under the address sanitizer a read past it would be reported.
    char host[QUORVANE_MAX_HOST_LENGTH + 1];
    std::memset(host, 'h', sizeof host);
    // The host is refused before any byte past QUORVANE_MAX_HOST_LENGTH + 1 is needed, since that
    // many characters with no zero already exceed the field.
    EXPECT_EQ(SetMCUKeeper(host, 1, 1), -1);
}

}  // namespace
