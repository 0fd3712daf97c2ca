// The tunnel's health: reading "wg show", and the line the panel shows.
#include "tunnel_health.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <ostream>
#include <string>

namespace {

#include "../case_names.h"

// CaseName turns each row into the suffix of a gtest test name, and gtest wants those suffixes
// unique within a suite and made of letters, digits and underscores, so a new row needs a name of
// that form.
struct BytesCase {
    const char* name;
    uint64_t bytes;
    const char* text;
};
class FormatBytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(FormatBytesTest, PicksTheUnit) {
    EXPECT_EQ(FormatBytes(GetParam().bytes), GetParam().text);
}

// Small figures keep one decimal, as 1536 / 1024 gives "1.5 KiB", while larger ones drop it:
// 348260 / 1024 is about 340.1 and prints "340 KiB". The unit depends on the rounded figure, since
// 1048575 / 1024 is about 1023.999. GiB is the largest unit, so 3000 GiB is not carried further.
// The ull suffix matters in the GiB rows, because the product would overflow a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatBytesTest,
    ::testing::Values(BytesCase{"Zero", 0, "0 B"}, BytesCase{"BelowAKiB", 1023, "1023 B"},
                      BytesCase{"OneKiB", 1024, "1.0 KiB"},
                      BytesCase{"KiBAndAHalf", 1536, "1.5 KiB"},
                      BytesCase{"ManyKiB", 340 * 1024 + 100, "340 KiB"},
                      // Rounded up to the next unit rather than "1024 KiB".
                      BytesCase{"JustBelowAMiB", 1024 * 1024 - 1, "1.0 MiB"},
                      BytesCase{"MiB", 1258291, "1.2 MiB"},
                      BytesCase{"GiB", 5ull * 1024 * 1024 * 1024, "5.0 GiB"},
                      BytesCase{"BeyondGiB", 3000ull * 1024 * 1024 * 1024, "3000 GiB"}),
    CaseName<BytesCase>);

struct AgeCase {
    const char* name;
    int64_t seconds;
    const char* text;
};
class FormatAgeTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(FormatAgeTest, SecondsThenMinutes) {
    EXPECT_EQ(FormatAge(GetParam().seconds), GetParam().text);
}

// The unit changes at exactly 120 seconds, not at 60, so 119 still prints as seconds. Minutes are
// whole ones cut off, as 179 / 60 gives 2, and they are never turned into hours: 3600 stays "60
// min".
INSTANTIATE_TEST_SUITE_P(Ages, FormatAgeTest,
                         ::testing::Values(AgeCase{"Zero", 0, "0 s"},
                                           AgeCase{"Seconds", 12, "12 s"},
                                           AgeCase{"LastSecondBelowTwoMinutes", 119, "119 s"},
                                           AgeCase{"TwoMinutes", 120, "2 min"},
                                           AgeCase{"MinutesRoundDown", 179, "2 min"},
                                           AgeCase{"AnHour", 3600, "60 min"},
                                           // A clock that went back: never negative.
                                           AgeCase{"Negative", -5, "0 s"}),
                         CaseName<AgeCase>);

struct HealthCase {
    const char* name;
    int64_t latestHandshake;  // 0: never
    // An absolute time in Unix seconds like latestHandshake, not an age; the rows write it as an
    // offset from kConnectedAt.
    int64_t now;
    TunnelHealth health;
    const char* text;
    // Empty as long as there was no handshake, and kept once there was one, even when the tunnel
    // no longer answers.
    const char* traffic;
};
// The handshake's time of day is the computer's local one: these tests fix
// the zone.
class LocalZone {
public:
    // TZ belongs to the whole process, so the old value is saved here and the destructor puts it
    // back; otherwise the zone would leak into later tests.
    explicit LocalZone(const char* zone) {
        const char* before = std::getenv("TZ");
        // An unset TZ and an empty one mean different zones to the C library, so the flag
        // remembers which it was.
        had_ = before != nullptr;
        // Copied before setenv runs, because setenv may invalidate the pointer getenv returned.
        before_ = before ? before : "";
        setenv("TZ", zone, 1);
        // localtime_r need not look at TZ again by itself, so the C library is told to reread it
        // after each change.
        tzset();
    }
    ~LocalZone() {
        if (had_) {
            setenv("TZ", before_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string before_;
};

class DescribeHealthTest : public ::testing::TestWithParam<HealthCase> {
protected:
    // gtest builds a new fixture for each row, so the zone is in force before the test body starts
    // and is restored when the fixture is destroyed.
    LocalZone zone_{"UTC"};
};

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kConnectedAt = 1'700'000'000;

TEST_P(DescribeHealthTest, SaysWhetherTheServerAnswers) {
    const HealthCase& c = GetParam();
    PeerStatistics statistics;
    statistics.latestHandshake = c.latestHandshake;
    // Both counters are set in every row, including those without a handshake, so an empty traffic
    // text there shows that the counters were left out, not that they were zero.
    statistics.received = 1258291;
    statistics.sent = 348160;
    const HealthLine line = DescribeHealth(statistics, c.now, kConnectedAt);
    EXPECT_EQ(line.health, c.health);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.traffic, c.traffic);
}

// Without a handshake the wait counts from kConnectedAt: 14 s is still waiting, 15 s is no answer.
// With one, its own age decides: 180 s still answers, 181 s does not, and 181 / 60 gives "3 min".
INSTANTIATE_TEST_SUITE_P(
    Handshakes, DescribeHealthTest,
    ::testing::Values(
        HealthCase{"NoHandshakeYet", 0, kConnectedAt + 3, TunnelHealth::kWaiting,
                   "Waiting for the server...", ""},
        HealthCase{"LastSecondOfWaiting", 0, kConnectedAt + 14, TunnelHealth::kWaiting,
                   "Waiting for the server...", ""},
        HealthCase{"NoHandshakeWithin15s", 0, kConnectedAt + 15, TunnelHealth::kNoAnswer,
                   "No answer from the server for 15 s", ""},
        HealthCase{"NoHandshakeForMinutes", 0, kConnectedAt + 300, TunnelHealth::kNoAnswer,
                   "No answer from the server for 5 min", ""},
        HealthCase{"RecentHandshake", kConnectedAt + 1, kConnectedAt + 13, TunnelHealth::kAnswering,
                   "Handshake at 22:13:21", "1.2 MiB in, 340 KiB out"},
        HealthCase{"HandshakeJustNow", kConnectedAt + 20, kConnectedAt + 20,
                   TunnelHealth::kAnswering, "Handshake at 22:13:40", "1.2 MiB in, 340 KiB out"},
        // Up to the 3 minutes after which WireGuard drops its keys.
        HealthCase{"ThreeMinutesOld", kConnectedAt, kConnectedAt + 180, TunnelHealth::kAnswering,
                   "Handshake at 22:13:20", "1.2 MiB in, 340 KiB out"},
        HealthCase{"OlderThanThreeMinutes", kConnectedAt, kConnectedAt + 181,
                   TunnelHealth::kNoAnswer, "No answer from the server for 3 min",
                   "1.2 MiB in, 340 KiB out"}),
    CaseName<HealthCase>);

struct TimeOfDayCase {
    const char* name;
    const char* zone;
    int64_t when;
    const char* text;
};
class TimeOfDayTest : public ::testing::TestWithParam<TimeOfDayCase> {};

TEST_P(TimeOfDayTest, IsTheLocalClock) {
    // It must be a named object: a temporary would restore the old zone before FormatTimeOfDay
    // runs.
    const LocalZone zone(GetParam().zone);
    EXPECT_EQ(FormatTimeOfDay(GetParam().when), GetParam().text);
}

// kConnectedAt is 22:13:20 UTC, so two hours east passes midnight to 00:13:20 and five hours west
// gives 17:13:20.
INSTANTIATE_TEST_SUITE_P(
    Clocks, TimeOfDayTest,
    ::testing::Values(TimeOfDayCase{"Midnight", "UTC", 0, "00:00:00"},
                      TimeOfDayCase{"LastSecondOfTheDay", "UTC", 86399, "23:59:59"},
                      // POSIX zones count west of Greenwich as positive.
                      TimeOfDayCase{"TwoHoursEast", "XST-2", kConnectedAt, "00:13:20"},
                      TimeOfDayCase{"FiveHoursWest", "XST5", kConnectedAt, "17:13:20"},
                      TimeOfDayCase{"EndOfTheYear9999", "UTC", 253402300799, "23:59:59"}),
    CaseName<TimeOfDayCase>);

struct ParseCase {
    const char* name;
    const char* latestHandshakes;
    const char* transfer;
    // When false, the expected figures below are not compared and the rows just fill them with
    // zeros.
    bool ok;
    int64_t latestHandshake;
    uint64_t received, sent;
};
class ParsePeerStatisticsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePeerStatisticsTest, ReadsWgShowOutput) {
    const ParseCase& c = GetParam();
    PeerStatistics statistics;
    // No row expects -1, so a parser that reports success without storing the handshake is caught,
    // even in the row that expects 0.
    statistics.latestHandshake = -1;
    ASSERT_EQ(ParsePeerStatistics(c.latestHandshakes, c.transfer, statistics), c.ok);
    if (c.ok) {
        EXPECT_EQ(statistics.latestHandshake, c.latestHandshake);
        EXPECT_EQ(statistics.received, c.received);
        EXPECT_EQ(statistics.sent, c.sent);
    }
}

// A macro rather than a constant, so that the compiler can join it to the neighbouring string
// literals.
#define PEER "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="

// Both outputs must carry the same peer key, and one bad field refuses the whole reading. The too
// long counter exceeds even UINT64_MAX, whereas 9999999999999999999 fits in 64 unsigned bits but
// not in int64_t. The last handshake accepted is 253402300799, the end of the year 9999, which the
// time of day test also formats; one second more is refused.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParsePeerStatisticsTest,
    ::testing::Values(
        ParseCase{"Handshake", PEER "\t1700000012\n", PEER "\t1258291\t348160\n", true, 1700000012,
                  1258291, 348160},
        // wg(8): 0 for a peer that never had a handshake.
        ParseCase{"Never", PEER "\t0\n", PEER "\t0\t0\n", true, 0, 0, 0},
        ParseCase{"WithoutFinalLineEnd", PEER "\t5", PEER "\t1\t2", true, 5, 1, 2},
        // wg.exe on Windows writes text mode lines.
        ParseCase{"CarriageReturns", PEER "\t5\r\n", PEER "\t1\t2\r\n", true, 5, 1, 2},
        ParseCase{"NoPeer", "", "", false, 0, 0, 0},
        ParseCase{"OtherPeersCounters", PEER "\t5\n", "other=\t1\t2\n", false, 0, 0, 0},
        ParseCase{"NotANumber", PEER "\tsoon\n", PEER "\t1\t2\n", false, 0, 0, 0},
        ParseCase{"NegativeCounter", PEER "\t5\n", PEER "\t-1\t2\n", false, 0, 0, 0},
        ParseCase{"TooLong", PEER "\t5\n", PEER "\t99999999999999999999\t2\n", false, 0, 0, 0},
        // Past INT64_MAX, and far in the future: refused, not cast.
        ParseCase{"HandshakeAboveInt64Max", PEER "\t9999999999999999999\n", PEER "\t1\t2\n", false,
                  0, 0, 0},
        ParseCase{"HandshakeAtInt64Max", PEER "\t9223372036854775807\n", PEER "\t1\t2\n", false, 0,
                  0, 0},
        ParseCase{"HandshakeAfterTheYear9999", PEER "\t253402300800\n", PEER "\t1\t2\n", false, 0,
                  0, 0},
        ParseCase{"HandshakeInTheYear9999", PEER "\t253402300799\n", PEER "\t1\t2\n", true,
                  253402300799, 1, 2},
        // Lines without tabs before the peer's: each is read once.
        ParseCase{"ManyLinesWithoutTabs", "x\nx\nx\n" PEER "\t5\n", "\n\n" PEER "\t1\t2\n", true, 5,
                  1, 2},
        ParseCase{"ErrorMessage", "Unable to access interface: No such device\n", "", false, 0, 0,
                  0}),
    CaseName<ParseCase>);

}  // namespace
