// The message of the day against the local stand-in, over real TLS: what the
// box shows, what reaches the debug log, and which requests were made.
#include "service_client.h"
#include "session.h"
#include "standin_fixture.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace service_test;

#include "../case_names.h"

// One served answer and what the client makes of it. Rows are filled by position, so a new field
// belongs at the end and needs a default.
struct MotdCase {
    const char* name;
    Routes routes;
    std::string expectedText;
    std::vector<std::string> expectedTargets;  // request targets, in order
    // A CA file put where the client must not look for one. The row that plants another CA here
    // still expects success, which shows that the planted file has no effect.
    CaFile planted = CaFile::kMissing;         // in the working directory
};

// WithParamInterface and not TestWithParam: ServiceTest already brings the GoogleTest base class,
// and a second copy of it would make the test's members ambiguous.
class MotdTest : public ServiceTest, public ::testing::WithParamInterface<MotdCase> {};

TEST_P(MotdTest, ShowsTheServedBytes) {
    const MotdCase& c = GetParam();
    UseCaFiles(CaFile::kTestCa, c.planted);
    SetScenario("good", c.routes);

    FetchMOTD();

    EXPECT_EQ(motdText, c.expectedText);
    // The log entry is the same for every row, the 404 page included: only the transfer has to
    // succeed, whatever the status code.
    EXPECT_EQ(debugLog, "MOTD fetched successfully.\n");
    std::vector<std::string> expectedRequests;
    for (const std::string& target : c.expectedTargets) {
        expectedRequests.push_back(RequestLine(target));
    }
    // Whole lists are compared, so a missing redirect hop, an extra request or another order
    // fails.
    EXPECT_EQ(Requests(), expectedRequests);
}

// The window comes first: the transfer only moves when the frame loop moves
// it, the box says "Loading message of the day..." meanwhile, and a slow
// server never holds a turn of the loop.
TEST_F(ServiceTest, MotdRunsInTheFrameLoopWhileTheBoxSaysLoading) {
    UseCaFiles(CaFile::kTestCa, CaFile::kMissing);
    Reply slow{"Slow carrots.\n"};
    // Two seconds leave room for the three turns below, which must all be over before the reply
    // arrives.
    slow.delay = 2;
    SetScenario("good", {{kMotd.path, slow}});
    // Set by hand, so that the checks below can show that neither starting the transfer nor an
    // unfinished turn touches the text.
    motdText = "Loading message of the day...";  // the session's first text

    StartMOTD();
    EXPECT_TRUE(IsMOTDLoading());
    EXPECT_EQ(motdText, "Loading message of the day...");
    EXPECT_EQ(debugLog, "");
    for (int turn = 0; turn < 3; ++turn) {
        // With 0 the call has to come back while the reply is still outstanding and report that
        // the transfer has not ended.
        EXPECT_FALSE(ContinueMOTD(0)) << "the reply is two seconds away";
    }
    EXPECT_EQ(motdText, "Loading message of the day...");
    bool ended = false;
    // The turn limit makes a transfer that never ends a failed assertion instead of a hanging
    // test. `ended` stops the loop at the first true, because a further call would report false
    // again.
    for (int turn = 0; turn < 10000 && !ended; ++turn) {
        ended = ContinueMOTD(10);
    }
    ASSERT_TRUE(ended);
    EXPECT_FALSE(IsMOTDLoading());
    EXPECT_EQ(motdText, "Slow carrots.\n");
    EXPECT_EQ(debugLog, "MOTD fetched successfully.\n");
    EXPECT_FALSE(ContinueMOTD(0)) << "it ends once";
    EXPECT_EQ(Requests(), std::vector<std::string>{RequestLine(kMotd.path)});
}

// Exactly kMaxReplyBytes long, the largest reply that is accepted; MotdFailureTest serves one byte
// more and expects CURLE_WRITE_ERROR.
const std::string kFullSizedMotd(kMaxReplyBytes, 'm');

// The text is taken as bytes: percent signs are not read as a format, invalid UTF-8 is not
// repaired and a zero byte does not end it, which is why that row states its length (6 + 1 + 6 =
// 13). Five redirects make six requests, the first path and then /hop1 to /hop5; a sixth redirect
// is a failure row further down.
INSTANTIATE_TEST_SUITE_P(
    Standin, MotdTest,
    ::testing::Values(
        MotdCase{"MultiLineUtf8",
                 {{kMotd.path, {"Carrots are ready.\nZweite Zeile: grüße ✓\n\nLast line"}}},
                 "Carrots are ready.\nZweite Zeile: grüße ✓\n\nLast line",
                 {kMotd.path}},
        MotdCase{"NotFoundPageBecomesTheText",
                 {{kMotd.path, {kNotFoundPage, 404, "text/html"}}},
                 kNotFoundPage,
                 {kMotd.path}},
        MotdCase{"EmptyBodyEmptiesTheBox", {{kMotd.path, {""}}}, "", {kMotd.path}},
        MotdCase{"PercentSignsKeptLiterally",
                 {{kMotd.path, {"100% organic %s %d %n %% tunnels"}}},
                 "100% organic %s %d %n %% tunnels",
                 {kMotd.path}},
        MotdCase{"ZeroByteKeptWithEverythingAfterIt",
                 {{kMotd.path, {std::string("before\0after\n", 13)}}},
                 std::string("before\0after\n", 13),
                 {kMotd.path}},
        MotdCase{"InvalidUtf8KeptAsReceived",
                 {{kMotd.path, {"\xc3\x28 \xff\xfe\x01"}}},
                 "\xc3\x28 \xff\xfe\x01",
                 {kMotd.path}},
        MotdCase{"RedirectIsFollowed",
                 {{kMotd.path, {"Moved\n", 302, "text/plain", "/moved/motd.txt"}},
                  {"/moved/motd.txt", {"Moved text\n"}}},
                 "Moved text\n",
                 {kMotd.path, "/moved/motd.txt"}},
        MotdCase{"FiveRedirectsAreFollowed",
                 RedirectChain(kMotd.path, 5, "Fifth hop\n"),
                 "Fifth hop\n",
                 {kMotd.path, "/hop1", "/hop2", "/hop3", "/hop4", "/hop5"}},
        MotdCase{
            "ExactlyTheSizeLimit", {{kMotd.path, {kFullSizedMotd}}}, kFullSizedMotd, {kMotd.path}},
        // Whom the client trusts is decided beside the program.
        MotdCase{"ForeignCaInTheWorkingDirectoryIsIgnored",
                 {{kMotd.path, {"Trusted\n"}}},
                 "Trusted\n",
                 {kMotd.path},
                 CaFile::kOtherCa},
        // Well inside the 5-second time-out, so the time-out is not shorter.
        MotdCase{"SlowReplyWithinTheTimeOut",
                 {{kMotd.path, {"Late but fine\n", 200, "text/plain", "", 3}}},
                 "Late but fine\n",
                 {kMotd.path}}),
    CaseName<MotdCase>);

struct MotdFailureCase {
    const char* name;
    CaFile caFile;
    const char* cert;
    Reply reply;
    CURLcode expected;
    bool reachesServer;
    Routes moreRoutes{};                     // served besides the reply
    std::vector<std::string> moreTargets{};  // requested after the first
    CaFile planted = CaFile::kMissing;       // in the working directory
};

class MotdFailureTest : public ServiceTest,
                        public ::testing::WithParamInterface<MotdFailureCase> {};

TEST_P(MotdFailureTest, ShowsTheErrorAndLogsLibcurlsReason) {
    const MotdFailureCase& c = GetParam();
    UseCaFiles(c.caFile, c.planted);
    Routes routes = c.moreRoutes;
    // The first reply joins the further routes here, so `moreRoutes` must not list kMotd.path
    // itself.
    routes.push_back({kMotd.path, c.reply});
    SetScenario(c.cert, routes);
    // A peak never falls, so the difference taken after the fetch is what was added above the
    // highest level reached before it.
    const long peakBefore = PeakMemoryKiB();

    FetchMOTD();

    EXPECT_EQ(motdText, "Error fetching MOTD.");
    EXPECT_EQ(debugLog, "MOTD fetch failed: " + Strerror(c.expected) + "\n");
    // An untrusted connection never carries the request.
    std::vector<std::string> reached = {RequestLine(kMotd.path)};
    for (const std::string& target : c.moreTargets) {
        reached.push_back(RequestLine(target));
    }
    EXPECT_EQ(Requests(), c.reachesServer ? reached : std::vector<std::string>{});
    // A refused reply is not held in memory on the way.
    EXPECT_LT(PeakMemoryKiB() - peakBefore, kMemoryGrowthLimitKiB);
}

const Reply kServedMotd{"Should not be shown\n"};

// Builds a row from a redirect chain. With 6 hops the client follows five, as far as /hop5, whose
// answer is the sixth redirect. That one is refused, so /hop6 is missing from `moreTargets`.
MotdFailureCase Redirected(const char* name, int hops, CURLcode expected,
                           std::vector<std::string> moreTargets) {
    Routes chain = RedirectChain(kMotd.path, hops, "Should not be shown\n");
    // Copied before the erase, after which a reference to the front element would no longer be
    // valid.
    const Reply first = chain.front().second;
    // The test adds the first route back from `reply`; left in the chain, its path would be listed
    // twice.
    chain.erase(chain.begin());
    return {name, CaFile::kTestCa, "good", first, expected, true, chain, std::move(moreTargets)};
}

// Plain http on the stand-in's host: refused before anything connects.
const std::string kPlainMotdUrl = "http://localhost:" + kMotd.port + "/plain.txt";

// The codes tell the stages apart: a CA file that cannot be used, a certificate that does not
// verify, and failures after the request was sent. The 8-second reply here and the 3-second reply
// of MotdTest together hold the time-out between those two values. With the redirect to plain http
// the first request does arrive, so `reachesServer` is true, while the refused target is absent
// from `moreTargets`.
INSTANTIATE_TEST_SUITE_P(
    Standin, MotdFailureTest,
    ::testing::Values(
        MotdFailureCase{"MissingCaFile", CaFile::kMissing, "good", kServedMotd,
                        CURLE_SSL_CACERT_BADFILE, false},
        MotdFailureCase{"CaFileNotACertificate", CaFile::kNotACertificate, "good", kServedMotd,
                        CURLE_SSL_CACERT_BADFILE, false},
        MotdFailureCase{"CaFileOfAnotherCa", CaFile::kOtherCa, "good", kServedMotd,
                        CURLE_PEER_FAILED_VERIFICATION, false},
        // The right CA only in the working directory does not help either.
        MotdFailureCase{"GoodCaOnlyInTheWorkingDirectory",
                        CaFile::kOtherCa,
                        "good",
                        kServedMotd,
                        CURLE_PEER_FAILED_VERIFICATION,
                        false,
                        {},
                        {},
                        CaFile::kTestCa},
        MotdFailureCase{"MissingCaFileBesideTheProgram",
                        CaFile::kMissing,
                        "good",
                        kServedMotd,
                        CURLE_SSL_CACERT_BADFILE,
                        false,
                        {},
                        {},
                        CaFile::kTestCa},
        MotdFailureCase{"ServerCertificateFromUnknownCa", CaFile::kTestCa, "unknownca", kServedMotd,
                        CURLE_PEER_FAILED_VERIFICATION, false},
        MotdFailureCase{"CertificateForAnotherHost", CaFile::kTestCa, "wronghost", kServedMotd,
                        CURLE_PEER_FAILED_VERIFICATION, false},
        MotdFailureCase{"ExpiredCertificate", CaFile::kTestCa, "expired", kServedMotd,
                        CURLE_PEER_FAILED_VERIFICATION, false},
        MotdFailureCase{"ConnectionClosedWithoutReply", CaFile::kTestCa, "good",
                        Reply{"", 200, "text/plain", "", 0, true}, CURLE_GOT_NOTHING, true},
        // The stand-in answers after 8 s; the client gives up before that.
        MotdFailureCase{"ServerDoesNotAnswerInTime", CaFile::kTestCa, "good",
                        Reply{"Too late\n", 200, "text/plain", "", 8}, CURLE_OPERATION_TIMEDOUT,
                        true},
        MotdFailureCase{"OneBytePastTheSizeLimit", CaFile::kTestCa, "good",
                        Reply{std::string(kMaxReplyBytes + 1, 'm')}, CURLE_WRITE_ERROR, true},
        // Streamed by the stand-in; the client stops reading at its limit.
        MotdFailureCase{"HugeReplyIsRefusedEarly", CaFile::kTestCa, "good",
                        Reply{"", 200, "text/plain", "", 0, false, kHugeReplyBytes},
                        CURLE_WRITE_ERROR, true},
        MotdFailureCase{"RedirectToPlainHttpIsRefused", CaFile::kTestCa, "good",
                        Reply{"Moved\n", 302, "text/plain", kPlainMotdUrl},
                        CURLE_UNSUPPORTED_PROTOCOL, true},
        Redirected("SixRedirectsAreTooMany", 6, CURLE_TOO_MANY_REDIRECTS,
                   {"/hop1", "/hop2", "/hop3", "/hop4", "/hop5"})),
    CaseName<MotdFailureCase>);

}  // namespace
