// Why an action failed, as the panel says it: the text of each cause, and
// how the service client's failures map onto the causes.
#include "config_reply.h"
#include "failure.h"
#include "service_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

#include "../case_names.h"

// Every cause there is, in the order declared.
std::vector<FailureCause> AllCauses() {
    std::vector<FailureCause> causes;
    // Counts through the enumerators by number, so it relies on their values running from 0
    // without a gap and on kTunnelBusy being the highest. A cause declared after that one would
    // escape the test that walks this list.
    for (int i = 0; i <= static_cast<int>(FailureCause::kTunnelBusy); ++i) {
        causes.push_back(static_cast<FailureCause>(i));
    }
    return causes;
}

// Nothing failed: the panel shows no line.
TEST(FailureText, NoneSaysNothing) {
    EXPECT_STREQ(FailureText(FailureCause::kNone), "");
}

// Each failure is one short sentence of its own: the panel shows it on one
// line, and two causes it could not tell apart would be one cause.
TEST(FailureText, EveryFailureIsOneSentenceOfItsOwn) {
    std::set<std::string> seen;
    for (FailureCause cause : AllCauses()) {
        if (cause == FailureCause::kNone) {
            continue;
        }
        const std::string text = FailureText(cause);
        // An empty text could not identify its cause in the failure message, so the number is
        // printed instead.
        const int number = static_cast<int>(cause);
        // Stops the test here instead of carrying on, because back() on an empty string is
        // undefined.
        ASSERT_FALSE(text.empty()) << number;
        EXPECT_EQ(text.back(), '.') << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        // The limit counts bytes, not characters, so a letter outside ASCII uses up more than one
        // of the 48.
        EXPECT_LE(text.size(), 48u) << text;
        // insert() reports false in `second` when the set already holds the text, so a repeated
        // sentence is caught at the later of its two causes.
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
}

// Pairs a cause with a fragment its text must contain; the rest of the sentence can be reworded
// without touching the table.
struct WordsCase {
    const char* name;
    FailureCause cause;
    const char* words;  // what the person must do something about
};

class FailureWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(FailureWordsTest, NamesWhatToActOn) {
    // The search is case-sensitive and takes the words as one unbroken piece. "The service" is
    // therefore not found in a sentence that says "The tunnel service", which keeps the last two
    // rows of the table apart.
    EXPECT_NE(std::string(FailureText(GetParam().cause)).find(GetParam().words), std::string::npos)
        << FailureText(GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureWordsTest,
    ::testing::Values(
        WordsCase{"WireGuardMissing", FailureCause::kWireGuardMissing, "WireGuard for Windows"},
        WordsCase{"WgQuickMissing", FailureCause::kWgQuickMissing, "wg-quick"},
        WordsCase{"ResolvconfMissing", FailureCause::kResolvconfMissing, "resolvconf"},
        WordsCase{"LoginRefused", FailureCause::kLoginRefused, "login ID"},
        WordsCase{"ConnectionFailed", FailureCause::kConnectionFailed, "debug log"},
        WordsCase{"DisconnectionFailed", FailureCause::kDisconnectionFailed, "debug log"},
        WordsCase{"NotAllowed", FailureCause::kNotAllowed, "Not allowed"},
        // The window's service and the tunnel's are not the same one.
        WordsCase{"ServiceUnreachable", FailureCause::kServiceUnreachable, "The service"},
        WordsCase{"TunnelServiceUnreachable", FailureCause::kTunnelServiceUnreachable,
                  "tunnel service"}),
    CaseName<WordsCase>);

struct TransferCase {
    const char* name;
    CURLcode code;
    FailureCause cause;
};

class TransferFailureTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferFailureTest, NamesTheCause) {
    EXPECT_EQ(TransferFailureCause(GetParam().code), GetParam().cause);
}

// Several codes share a cause where the panel has one thing to say: a failed lookup, a refused
// connection and a broken one all count as unreachable. CURLE_WRITE_ERROR is what libcurl returns
// when the write callback accepts fewer bytes than it was handed, hence its row about the size
// limit. Running out of memory gets the general cause.
INSTANTIATE_TEST_SUITE_P(
    Codes, TransferFailureTest,
    ::testing::Values(
        TransferCase{"Ok", CURLE_OK, FailureCause::kNone},
        TransferCase{"NameNotFound", CURLE_COULDNT_RESOLVE_HOST, FailureCause::kServiceUnreachable},
        TransferCase{"Refused", CURLE_COULDNT_CONNECT, FailureCause::kServiceUnreachable},
        TransferCase{"ClosedWithoutReply", CURLE_GOT_NOTHING, FailureCause::kServiceUnreachable},
        TransferCase{"CutOff", CURLE_RECV_ERROR, FailureCause::kServiceUnreachable},
        TransferCase{"TimedOut", CURLE_OPERATION_TIMEDOUT, FailureCause::kServiceTimedOut},
        TransferCase{"UntrustedCertificate", CURLE_PEER_FAILED_VERIFICATION,
                     FailureCause::kServiceNotTrusted},
        TransferCase{"HandshakeFailed", CURLE_SSL_CONNECT_ERROR, FailureCause::kServiceNotTrusted},
        TransferCase{"NoCaBundle", CURLE_SSL_CACERT_BADFILE, FailureCause::kServiceNotTrusted},
        TransferCase{"PastTheSizeLimit", CURLE_WRITE_ERROR, FailureCause::kUnusableReply},
        TransferCase{"OutOfMemory", CURLE_OUT_OF_MEMORY, FailureCause::kConnectionFailed}),
    CaseName<TransferCase>);

struct RefusalCase {
    const char* name;
    const char* body;
    bool refused;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A false result does not mean that the service agreed: a success, an HTML page and an empty body
// all give false as well.
TEST_P(RefusalTest, TellsARefusalFromAnUnusableReply) {
    EXPECT_EQ(ReplyReportsRefusal(GetParam().body), GetParam().refused);
}

// Only a member named "success" with the bare value false counts, whatever white space surrounds
// the colon; the quoted "false" does not. In the last row the first "success" is a value followed
// by a comma, so the search has to go on to the second, which is followed by a colon and false.
INSTANTIATE_TEST_SUITE_P(
    Replies, RefusalTest,
    ::testing::Values(
        RefusalCase{"False", R"({"success":false})", true},
        RefusalCase{"FalseWithSpaces", "{\"success\" :\n false, \"error\":\"x\"}", true},
        RefusalCase{"True", R"({"success":true})", false},
        RefusalCase{"NoMarker", "<html>Not Found</html>", false}, RefusalCase{"Empty", "", false},
        RefusalCase{"FalseAsAString", R"({"success":"false"})", false},
        RefusalCase{"NameWithoutValue", R"({"success"})", false},
        RefusalCase{"SecondMemberNamedSuccess", R"({"note":"success","success":false})", true}),
    CaseName<RefusalCase>);

}  // namespace
