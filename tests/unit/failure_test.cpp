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

namespace {

#include "../case_names.h"

struct TextCase {
    const char* name;
    FailureCause cause;
    const char* text;
};

class FailureTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(FailureTextTest, SaysWhatWentWrong) {
    EXPECT_STREQ(FailureText(GetParam().cause), GetParam().text);
}

const TextCase kTexts[] = {
    {"None", FailureCause::kNone, ""},
    {"ServiceUnreachable", FailureCause::kServiceUnreachable, "The service cannot be reached."},
    {"ServiceTimedOut", FailureCause::kServiceTimedOut, "The service did not answer in time."},
    {"ServiceNotTrusted", FailureCause::kServiceNotTrusted, "No secure connection to the service."},
    {"LoginRefused", FailureCause::kLoginRefused, "The service refused this login ID."},
    {"UnusableReply", FailureCause::kUnusableReply, "The service's reply was unusable."},
    {"ConfigNotWritten", FailureCause::kConfigNotWritten,
     "The tunnel configuration was not written."},
    {"WireGuardMissing", FailureCause::kWireGuardMissing,
     "WireGuard for Windows is not installed."},
    {"WgQuickMissing", FailureCause::kWgQuickMissing, "WireGuard's wg-quick is not installed."},
    {"ResolvconfMissing", FailureCause::kResolvconfMissing,
     "wg-quick needs resolvconf: not installed."},
    {"TunnelNotStarted", FailureCause::kTunnelNotStarted, "The tunnel service did not start."},
    {"TunnelNotStopped", FailureCause::kTunnelNotStopped, "The tunnel service did not stop."},
    {"ConnectionFailed", FailureCause::kConnectionFailed, "Connection failed: see the debug log."},
    {"DisconnectionFailed", FailureCause::kDisconnectionFailed,
     "Disconnection failed: see the debug log."},
    {"TunnelServiceUnreachable", FailureCause::kTunnelServiceUnreachable,
     "The tunnel service cannot be reached."},
    {"NotAllowed", FailureCause::kNotAllowed, "Not allowed to change the VPN tunnel."},
    {"TunnelBusy", FailureCause::kTunnelBusy, "Another change of the tunnel is under way."},
};

INSTANTIATE_TEST_SUITE_P(Causes, FailureTextTest, ::testing::ValuesIn(kTexts), CaseName<TextCase>);

// Two causes the panel cannot tell apart would be one cause.
TEST(FailureText, EveryCauseHasItsOwnText) {
    std::set<std::string> seen;
    for (const TextCase& c : kTexts) {
        EXPECT_TRUE(seen.insert(FailureText(c.cause)).second) << c.name;
    }
}

struct TransferCase {
    const char* name;
    CURLcode code;
    FailureCause cause;
};

class TransferFailureTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferFailureTest, NamesTheCause) {
    EXPECT_EQ(TransferFailureCause(GetParam().code), GetParam().cause);
}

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

TEST_P(RefusalTest, TellsARefusalFromAnUnusableReply) {
    EXPECT_EQ(ReplyReportsRefusal(GetParam().body), GetParam().refused);
}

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
