/*
 * Checks the session's globals: how appended messages build the debug log and request a scroll,
 * and which values they start with.
 */
#include "session.h"

#include <gtest/gtest.h>

class DebugLogTest : public ::testing::Test {
protected:
    // The globals outlive a test, so one test's text would leak into the next.
    void SetUp() override {
        debugLog.clear();
        scrollToBottom = false;
    }
};

TEST_F(DebugLogTest, EmptyMessageAddsOneEmptyLineAndAsksForScroll) {
    AppendDebug("first");
    // Cleared again so that only the empty message can set it.
    scrollToBottom = false;
    AppendDebug("");
    EXPECT_EQ(debugLog, "first\n\n");
    EXPECT_TRUE(scrollToBottom);
}

TEST_F(DebugLogTest, KeepsEveryEntryInOrderIncludingMultiLineOnes) {
    AppendDebug("Raw response:\n{\"success\":false}");
    AppendDebug("Server reported failure.");
    EXPECT_EQ(debugLog, "Raw response:\n{\"success\":false}\nServer reported failure.\n");
    // Nothing clears the request but the log view: it stays set across appends.
    EXPECT_TRUE(scrollToBottom);
}

// No fixture resets these, so an earlier test in the same process must not change them.
TEST(SessionStateTest, StartsEmptyAndDisconnectedWithThreeLocations) {
    EXPECT_STREQ(loginId, "");
    EXPECT_FALSE(connected);
    EXPECT_EQ(selectedLocation, 0);
    // Fatal, so a wrong count stops before the indexing.
    ASSERT_EQ(kLocationCount, 3);
    EXPECT_STREQ(locations[0], "Holland");
    EXPECT_STREQ(locations[1], "UK");
    EXPECT_STREQ(locations[2], "Sweden");
    EXPECT_EQ(motdText, "Loading message of the day...");
    EXPECT_EQ(carrotTex, 0u);
}
