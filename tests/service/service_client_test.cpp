// The tunnel configuration request against the local stand-in, over real
// TLS: what the client sends, what it makes of each reply, and what reaches
// the debug log.
#include "local_networks.h"
#include "service_client.h"
#include "session.h"
#include "standin_fixture.h"
#include "tunnel.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace service_test;

#include "../case_names.h"

// ---------------------------------------------------------------------------
// Tunnel configuration request

const char kPublicKey[] = "xSqNzF7TWdNwO7u3cyW3FO3pkLyY/ZexWvDWrFa8NEc=";
// Holds a slash, so its escaped form below is a different text, and the log has to be searched for
// both.
const char kPrivateKey[] = "aIbHRAyQtKJkVR9FlinstX3R85E0NiGE5J286/0Ilz2=";
// The same keys with their slashes escaped, as JSON may send them.
const char kPublicKeyEscaped[] = R"(xSqNzF7TWdNwO7u3cyW3FO3pkLyY\/ZexWvDWrFa8NEc=)";
const char kPrivateKeyEscaped[] = R"(aIbHRAyQtKJkVR9FlinstX3R85E0NiGE5J286\/0Ilz2=)";
// A second pair, for replies that repeat a member.
const char kOtherPublicKey[] = "+/+/CgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSY=";
// Stands only in a second "privateKey" member, which the client does not take. It has to be masked
// in the log all the same.
const char kOtherPrivateKey[] = "mj//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
// The members have no spaces around their colons, which the client's reading depends on: the cases
// with such spaces are refused. As an array its sizeof counts the closing zero byte, which is why
// the size-limit case adds 1 back when it works out the padding.
const char kGoodReply[] =
    R"({"success":true,"serverPublicKey":"xSqNzF7TWdNwO7u3cyW3FO3pkLyY/ZexWvDWrFa8NEc=",)"
    R"("privateKey":"aIaOZUgGjCGyUX6FvcirjD5O22I1WbRL3Q242/1Ywk8=",)"
    R"("clientIp":"10.7.0.2","serverIp":"192.0.2.1"})";

// The values a fetch hands back. Each starts as a marker no reply here sends, so a test can tell a
// value that was left alone from one that was emptied or overwritten.
struct Outputs {
    std::string serverPublicKey = "untouched";
    std::string privateKey = "untouched";
    std::string clientIp = "untouched";
    std::string serverIp = "untouched";

    // EXPECT_EQ needs this to compare two results. A value added to the struct has to be added
    // here too, or a difference in it would go unnoticed.
    bool operator==(const Outputs& other) const {
        return serverPublicKey == other.serverPublicKey && privateKey == other.privateKey &&
               clientIp == other.clientIp && serverIp == other.serverIp;
    }
};

// GoogleTest finds this by argument lookup and calls it when a comparison fails, so the message
// shows the four values by name instead of raw bytes.
void PrintTo(const Outputs& o, std::ostream* out) {
    *out << "{serverPublicKey=\"" << o.serverPublicKey << "\", privateKey=\"" << o.privateKey
         << "\", clientIp=\"" << o.clientIp << "\", serverIp=\"" << o.serverIp << "\"}";
}

// Expected where the client must fail before it writes any value to the caller's configuration.
const Outputs kUntouched{};

// The request, its configuration seen as the four values.
Outcome Fetch(const std::string& code, Outputs& out) {
    // The configuration starts with the markers from `out` and is copied back whatever the
    // outcome, so a fetch that fails without writing shows up as kUntouched. The location is the
    // global selectedLocation, which a test has to set before calling this if it wants a
    // particular one.
    TunnelConfig config{out.serverPublicKey, out.privateKey, out.clientIp, out.serverIp};
    const Outcome result = FetchVPNConfig(code, locations[selectedLocation], config);
    out = {config.serverPublicKey, config.privateKey, config.clientAddress, config.endpointHost};
    return result;
}

// One login ID and location with the query they must produce. `location` is an index into the
// client's list of locations, and expectedQuery leaves out the "?", which the test puts in.
struct ConfigRequestCase {
    const char* name;
    int location;
    std::string code;
    std::string expectedQuery;
};

class ConfigRequestTest : public ServiceTest,
                          public ::testing::WithParamInterface<ConfigRequestCase> {};

TEST_P(ConfigRequestTest, SendsLocationAndEscapedLoginId) {
    const ConfigRequestCase& c = GetParam();
    UseCaFiles(CaFile::kTestCa);
    SetScenario("good", {{kConfig.path, {kGoodReply, 200, "application/json"}}});
    selectedLocation = c.location;

    Outputs out;
    EXPECT_TRUE(Fetch(c.code, out));

    // Comparing the whole list also proves that exactly one request was sent, with nothing before
    // or after it.
    EXPECT_EQ(Requests(),
              std::vector<std::string>{RequestLine(kConfig.path + "?" + c.expectedQuery)});
    // The route serves the same good reply for each login ID, so the values must arrive whatever
    // was escaped in the query.
    EXPECT_EQ(out, (Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"}));
}

// Letters, digits and "-", ".", "_", "~" stay as they are, and each other byte becomes "%" and two
// upper-case hex digits. The escaping goes by bytes, not characters: a space becomes %20, while
// "ü" is two bytes in UTF-8 and becomes %C3%BC. An empty login ID still sends "code=" with nothing
// after it.
INSTANTIATE_TEST_SUITE_P(
    Standin, ConfigRequestTest,
    ::testing::Values(
        ConfigRequestCase{"Holland", 0, "AB3dEf6hIJ9kLm05",
                          "country=Holland&code=AB3dEf6hIJ9kLm05"},
        ConfigRequestCase{"UK", 1, "AB3dEf6hIJ9kLm05", "country=UK&code=AB3dEf6hIJ9kLm05"},
        ConfigRequestCase{"Sweden", 2, "AB3dEf6hIJ9kLm05", "country=Sweden&code=AB3dEf6hIJ9kLm05"},
        ConfigRequestCase{"UnreservedKept", 0, "az-AZ.09_~", "country=Holland&code=az-AZ.09_~"},
        ConfigRequestCase{"SpaceAndQueryDelimiters", 0, "a b&c+d/e=f%g",
                          "country=Holland&code=a%20b%26c%2Bd%2Fe%3Df%25g"},
        ConfigRequestCase{"OtherPunctuation", 1, "?#;:@!$'()*,[]\"",
                          "country=UK&code=%3F%23%3B%3A%40%21%24%27%28%29%2A%2C%5B%5D%22"},
        ConfigRequestCase{"Utf8Bytes", 2, "grüße✓", "country=Sweden&code=gr%C3%BC%C3%9Fe%E2%9C%93"},
        ConfigRequestCase{"ControlBytes", 0, "a\tb\x7f\x01", "country=Holland&code=a%09b%7F%01"},
        ConfigRequestCase{"Empty", 0, "", "country=Holland&code="}),
    CaseName<ConfigRequestCase>);

// The login ID of the reply cases, and how the log shows it.
const char kLoginId[] = "AB3dEf6hIJ9kLm05";
// The last four characters stay readable and each one before them becomes a star: 16 characters
// give 12 stars and "Lm05".
const char kMaskedLoginId[] = "************Lm05";

// One reply, or one way for the transfer to fail, with what the client must return, log and write.
// The members from `secrets` on have defaults for a trusted connection that succeeds, so a case
// lists only the leading ones. Their order matters, because the cases are filled in by position.
struct ConfigReplyCase {
    const char* name;
    Routes routes;
    bool expectedResult;
    std::optional<std::string> expectedRaw;    // the "Raw response:" entry; none: not logged
    std::vector<std::string> expectedEntries;  // log entries after it
    std::optional<Outputs> expectedOutputs;    // none: not checked
    std::vector<std::string> secrets{};        // must appear nowhere in the log
    CaFile caFile = CaFile::kTestCa;
    const char* cert = "good";
    bool reachesServer = true;
    FailureCause cause = FailureCause::kNone;  // what the panel is told
};

// A failing case and the reason the panel shows for it.
ConfigReplyCase Because(FailureCause cause, ConfigReplyCase c) {
    // The cause is the last member, so setting it on the copy here saves a case from spelling out
    // the certificate defaults that stand before it.
    c.cause = cause;
    return c;
}

class ConfigReplyTest : public ServiceTest,
                        public ::testing::WithParamInterface<ConfigReplyCase> {};

// Runs one fetch and holds it to each side of the case: outcome, cause, log, values, requests and
// memory. The log is compared as a whole, so it has to be empty when the fetch starts, and an
// entry that is added, missing or out of order fails the test.
TEST_P(ConfigReplyTest, HandlesTheReply) {
    const ConfigReplyCase& c = GetParam();
    UseCaFiles(c.caFile);
    SetScenario(c.cert, c.routes);
    // Taken before the fetch because only the growth of the peak matters. A peak does not fall
    // again, so memory the fetch held for a moment and freed still counts.
    const long peakBefore = PeakMemoryKiB();

    Outputs out;
    const Outcome result = Fetch(kLoginId, out);

    EXPECT_EQ(result.ok, c.expectedResult);
    EXPECT_EQ(result.cause, c.cause);
    // The request is announced before anything can fail, so each case starts with this line, with
    // the login ID already masked.
    std::string expectedLog = std::string("Requesting config for code: ") + kMaskedLoginId + "\n";
    // No value means that the heading must be missing too, as when the transfer fails. An empty
    // string is different: the heading is logged with an empty line under it, as for an empty
    // body.
    if (c.expectedRaw) {
        expectedLog += "Raw response:\n" + *c.expectedRaw + "\n";
    }
    for (const std::string& entry : c.expectedEntries) {
        expectedLog += entry + "\n";
    }
    EXPECT_EQ(debugLog, expectedLog);
    if (c.expectedOutputs) {
        EXPECT_EQ(out, *c.expectedOutputs);
    }
    // The comparison above already fixes the log's text. This one guards the table itself: a case
    // whose expected text held the key by mistake would pass there and fail here.
    for (const std::string& secret : c.secrets) {
        EXPECT_EQ(debugLog.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(debugLog.find(kLoginId), std::string::npos);

    // Only the one request, and none at all over an untrusted connection.
    const std::vector<std::string> reached = {
        RequestLine(kConfig.path + "?country=Holland&code=" + kLoginId)};
    // For a connection that is not trusted the list must be empty, which shows that the login ID
    // did not leave the client. For the others it must be the single request, so neither a retry
    // nor a followed redirect goes unnoticed.
    EXPECT_EQ(Requests(), c.reachesServer ? reached : std::vector<std::string>{});
    // A refused reply is not held in memory on the way.
    EXPECT_LT(PeakMemoryKiB() - peakBefore, kMemoryGrowthLimitKiB);
}

// Serves the body as the service's normal answer, status 200 and JSON, so that only the body
// decides what the client makes of it.
Routes ConfigRoutes(const std::string& body) {
    return {{kConfig.path, {body, 200, "application/json"}}};
}

// A reply with the four fields, the given text standing before them.
std::string ReplyWith(const std::string& success, const std::string& publicKey,
                      const std::string& privateKey, const std::string& clientIp,
                      const std::string& serverIp) {
    // Values go in as they are, with no JSON escaping, so a case can send a raw newline or an
    // already escaped slash. The same function builds the expected log entry, with the mask given
    // in place of the private key.
    return "{" + success + ",\"serverPublicKey\":\"" + publicKey + "\",\"privateKey\":\"" +
           privateKey + "\",\"clientIp\":\"" + clientIp + "\",\"serverIp\":\"" + serverIp + "\"}";
}

// The reply with more members after the four.
std::string MoreMembers(const std::string& reply, const std::string& members) {
    // Cuts off the closing brace and puts it back after the new members: {"a":1} with "b":2
    // becomes {"a":1,"b":2}. The reply must therefore end in its brace, with no padding after it.
    return reply.substr(0, reply.size() - 1) + "," + members + "}";
}

// Written without a space after the colon. With one, the client does not read the reply as a
// success, which has a case of its own.
const char kSuccess[] = "\"success\":true";
// The mask has one length whatever it replaces, so the log does not show how long the key was, nor
// that it was empty.
const char kMask[] = "********";

// The entries logged once a reply is taken, in the client's order. The server's address comes
// before the client's here, the other way round from ReplyWith, so take care not to swap the two
// arguments. The private key's line shows the mask whatever the reply held.
std::vector<std::string> ParsedEntries(const std::string& publicKey, const std::string& serverIp,
                                       const std::string& clientIp) {
    return {"Keys parsed:", "Server Public Key: " + publicKey, "Private Key: ********",
            "Server IP: " + serverIp, "Client IP: " + clientIp};
}

// Logged when the reply reports success but a key or the client address is missing, empty or not a
// string, or when a value holds a control character.
const std::vector<std::string> kExtractFailed = {"Failed to extract keys from response."};
// Logged when the body does not report success in the form the client reads, which covers an empty
// body and an error page as well as a plain refusal. A reply that says "success":false gets a
// second line and the cause kLoginRefused; the others count as unusable.
const std::vector<std::string> kServerFailure = {"Server reported failure."};

// A reply that reports success but has a value the client cannot take. The raw entry must still
// appear, with the key masked, followed by the one line on the failed extraction. The outputs are
// not compared. An empty private key is left out of the secrets, because a search for an empty
// string matches any log and the test would fail.
ConfigReplyCase Refused(const char* name, const std::string& publicKey,
                        const std::string& privateKey, const std::string& clientIp,
                        const std::string& serverIp) {
    return {name,
            ConfigRoutes(ReplyWith(kSuccess, publicKey, privateKey, clientIp, serverIp)),
            false,
            ReplyWith(kSuccess, publicKey, kMask, clientIp, serverIp),
            kExtractFailed,
            std::nullopt,
            privateKey.empty() ? std::vector<std::string>{} : std::vector<std::string>{privateKey},
            CaFile::kTestCa,
            "good",
            true,
            FailureCause::kUnusableReply};
}

// Usable values whose address would take over a network: refused with the
// log line saying which and why.
ConfigReplyCase AddressRefused(const char* name, const std::string& clientIp,
                               const std::string& serverIp, const std::string& why) {
    return {name,
            ConfigRoutes(ReplyWith(kSuccess, kPublicKey, kPrivateKey, clientIp, serverIp)),
            false,
            ReplyWith(kSuccess, kPublicKey, kMask, clientIp, serverIp),
            {why},
            std::nullopt,
            {kPrivateKey},
            CaFile::kTestCa,
            "good",
            true,
            FailureCause::kUnusableReply};
}

// A transfer that curl gives up on. Nothing of the body may be logged, even where part of it had
// arrived, so there is no raw entry, only curl's own text for the expected code. The outputs must
// be untouched, and the key counts as a secret although some of these replies do not hold it.
ConfigReplyCase TransferFails(const char* name, CaFile caFile, const char* cert, const Reply& reply,
                              CURLcode expected, bool reachesServer, FailureCause cause) {
    ConfigReplyCase c{name,
                      {{kConfig.path, reply}},
                      false,
                      std::nullopt,
                      {"CURL error: " + Strerror(expected)},
                      kUntouched,
                      {kPrivateKey}};
    // Set by name after the leading members, so the list above can stop at the secrets.
    c.caFile = caFile;
    c.cert = cert;
    c.reachesServer = reachesServer;
    c.cause = cause;
    return c;
}

// The good reply as the log must show it. It matches kGoodReply byte for byte apart from the mask,
// because ReplyWith writes the members in the same order and without spaces.
const std::string kGoodRaw = ReplyWith(kSuccess, kPublicKey, kMask, "10.7.0.2", "192.0.2.1");

// The good reply padded with spaces to `size` bytes.
std::string PaddedReply(size_t size) {
    // Trailing spaces change the length but not the values, so only the size limit can make a
    // padded reply fail. `size` must be at least the reply's own length, or the unsigned
    // subtraction wraps to a huge count.
    const std::string reply = kGoodReply;
    return reply + std::string(size - reply.size(), ' ');
}

// The length has to be given: built from the literal alone, the string would end at its leading
// zero byte and be empty.
const std::string kZeroByteTail("\0tail", 5);

// The cases follow the client's steps: the transfer, the success flag, the extraction of the
// values, then the check of each value. Each step has its own log entry and leaves the later ones
// unlogged. Values are logged as the reply wrote them but handed back unescaped, so a key sent
// with "\/" is logged or masked in that form and returned with "/". A reply of exactly
// kMaxReplyBytes is taken and one byte more is refused, which fixes the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    Standin, ConfigReplyTest,
    ::testing::Values(
        ConfigReplyCase{"Success",
                        ConfigRoutes(kGoodReply),
                        true,
                        kGoodRaw,
                        ParsedEntries(kPublicKey, "192.0.2.1", "10.7.0.2"),
                        Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
                        {kPrivateKey}},
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{
                    "PrivateKeyWithSpacesAroundColonIsNeitherReadNorLogged",
                    ConfigRoutes(R"({"success":true,"serverPublicKey":"P=",)"
                                 "\"privateKey\" : \"SecretWithSpaces=\","
                                 R"("clientIp":"10.7.0.2"})"),
                    false,
                    R"({"success":true,"serverPublicKey":"P=","privateKey" : "********",)"
                    R"("clientIp":"10.7.0.2"})",
                    kExtractFailed,
                    std::nullopt,
                    {"SecretWithSpaces="}}),
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{
                    "SpaceAfterSuccessColon",
                    ConfigRoutes(ReplyWith("\"success\": true", kPublicKey, kPrivateKey, "10.7.0.2",
                                           "192.0.2.1")),
                    false,
                    ReplyWith("\"success\": true", kPublicKey, kMask, "10.7.0.2", "192.0.2.1"),
                    kServerFailure,
                    kUntouched,
                    {kPrivateKey}}),
        Because(FailureCause::kLoginRefused,
                ConfigReplyCase{
                    "SuccessFalseWithAllFields",
                    ConfigRoutes(ReplyWith("\"success\":false", kPublicKey, kPrivateKey, "10.7.0.2",
                                           "192.0.2.1")),
                    false,
                    ReplyWith("\"success\":false", kPublicKey, kMask, "10.7.0.2", "192.0.2.1"),
                    {"Server reported failure.", "The service refused this login ID."},
                    kUntouched,
                    {kPrivateKey}}),
        // Nothing to put after "Endpoint =": refused before anything is written.
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{"ServerIpMissing",
                                ConfigRoutes(std::string(R"({"success":true,"serverPublicKey":")") +
                                             kPublicKey + R"(","privateKey":")" + kPrivateKey +
                                             R"(","clientIp":"10.7.0.2"})"),
                                false,
                                std::string(R"({"success":true,"serverPublicKey":")") + kPublicKey +
                                    R"(","privateKey":"********","clientIp":"10.7.0.2"})",
                                {"Unusable serverIp in the reply."},
                                std::nullopt,
                                {kPrivateKey}}),
        AddressRefused("LoopbackClientAddress", "127.0.0.1/8", "192.0.2.1",
                       "The tunnel's address 127.0.0.1/8 lies in 127.0.0.0/8, this computer's "
                       "own loopback addresses."),
        AddressRefused("WholeInternetAsClientAddress", "0.0.0.0/0", "192.0.2.1",
                       "The tunnel's address 0.0.0.0/0 lies in 0.0.0.0/8, addresses that stand "
                       "for this network, not for a host."),
        AddressRefused("EscapedPrefixTooShort", "10.7.0.2\\/4", "192.0.2.1",
                       "The tunnel's address 10.7.0.2/4 claims the network 0.0.0.0/4, wider "
                       "than /8."),
        AddressRefused("MulticastServerAddress", "10.7.0.2", "224.0.0.251",
                       "The server's address 224.0.0.251 lies in 224.0.0.0/3, the multicast and "
                       "reserved addresses."),
        ConfigReplyCase{"EscapedSlashesLoggedAsSent",
                        ConfigRoutes(ReplyWith(kSuccess, kPublicKeyEscaped, kPrivateKeyEscaped,
                                               "10.7.0.2", "192.0.2.1")),
                        true,
                        ReplyWith(kSuccess, kPublicKeyEscaped, kMask, "10.7.0.2", "192.0.2.1"),
                        ParsedEntries(kPublicKeyEscaped, "192.0.2.1", "10.7.0.2"),
                        Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
                        {kPrivateKeyEscaped, kPrivateKey}},
        ConfigReplyCase{
            "FirstOccurrenceOfADuplicatedKeyWins",
            ConfigRoutes(MoreMembers(
                ReplyWith(kSuccess, kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"),
                std::string(R"("clientIp":"10.9.9.9","privateKey":")") + kOtherPrivateKey +
                    R"(","serverPublicKey":")" + kOtherPublicKey + "\"")),
            true,
            MoreMembers(ReplyWith(kSuccess, kPublicKey, kMask, "10.7.0.2", "192.0.2.1"),
                        std::string(R"("clientIp":"10.9.9.9","privateKey":"********",)") +
                            R"("serverPublicKey":")" + kOtherPublicKey + "\""),
            ParsedEntries(kPublicKey, "192.0.2.1", "10.7.0.2"),
            Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
            {kPrivateKey, kOtherPrivateKey}},
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{
                    "ServerPublicKeyMissing",
                    ConfigRoutes(R"({"success":true,"privateKey":"K=","clientIp":"10.7.0.2"})"),
                    false,
                    R"({"success":true,"privateKey":"********","clientIp":"10.7.0.2"})",
                    kExtractFailed,
                    std::nullopt,
                    {"\"K=\""}}),
        Refused("PrivateKeyEmpty", kPublicKey, "", "10.7.0.2", "192.0.2.1"),
        Refused("ClientIpEmpty", kPublicKey, kPrivateKey, "", "192.0.2.1"),
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{"ClientIpNotAString",
                                ConfigRoutes(R"({"success":true,"serverPublicKey":"P=",)"
                                             R"("privateKey":"K=","clientIp":10})"),
                                false,
                                R"({"success":true,"serverPublicKey":"P=",)"
                                R"("privateKey":"********","clientIp":10})",
                                kExtractFailed,
                                std::nullopt,
                                {"\"K=\""}}),
        // A control character in any value could add lines to the tunnel file.
        Refused("NewlineInPrivateKey", kPublicKey, "Key=\n[Peer]\nEndpoint = 203.0.113.9:1",
                "10.7.0.2", "192.0.2.1"),
        Refused("CarriageReturnInServerPublicKey", "Pub=\rPostUp = touch /tmp/x", kPrivateKey,
                "10.7.0.2", "192.0.2.1"),
        Refused("DeleteInClientIp", kPublicKey, kPrivateKey, "10.7.0.2\x7f", "192.0.2.1"),
        Refused("Byte01InServerIp", kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1\x01"),
        Refused("TabInClientIp", kPublicKey, kPrivateKey, "10.7.0.2\t/32", "192.0.2.1"),
        // The key the client takes follows a name inside another value; the
        // log must not show it however the reply is written.
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{"KeyNameInsideAnEscapedValue",
                                ConfigRoutes(R"({"success":true,"serverPublicKey":"PUB=",)"
                                             R"("privateKey": "x\"privateKey":"SECRETKEY=",)"
                                             R"("clientIp":"10.7.0.2"})"),
                                false,
                                R"({"success":true,"serverPublicKey":"PUB=",)"
                                R"("privateKey": "********":"********","clientIp":"10.7.0.2"})",
                                {"Unusable serverPublicKey in the reply."},
                                std::nullopt,
                                {"SECRETKEY="}}),
        ConfigReplyCase{
            "KeyRepeatedAsServerPublicKey",
            ConfigRoutes(ReplyWith(kSuccess, kPrivateKey, kPrivateKey, "10.7.0.2", "192.0.2.1")),
            true,
            ReplyWith(kSuccess, kMask, kMask, "10.7.0.2", "192.0.2.1"),
            ParsedEntries(kMask, "192.0.2.1", "10.7.0.2"),
            Outputs{kPrivateKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
            {kPrivateKey}},
        // The reply escapes the key's slashes and repeats it as the file
        // gets it: neither form shows.
        ConfigReplyCase{"EscapedKeyRepeatedAsWritten",
                        ConfigRoutes(ReplyWith(kSuccess, kPrivateKey, kPrivateKeyEscaped,
                                               "10.7.0.2", "192.0.2.1")),
                        true,
                        ReplyWith(kSuccess, kMask, kMask, "10.7.0.2", "192.0.2.1"),
                        ParsedEntries(kMask, "192.0.2.1", "10.7.0.2"),
                        Outputs{kPrivateKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
                        {kPrivateKeyEscaped, kPrivateKey}},
        // ... also where the reply is refused.
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{"WrittenKeyRepeatedAsServerIp",
                                ConfigRoutes(ReplyWith(kSuccess, kPublicKey, kPrivateKeyEscaped,
                                                       "10.7.0.2", kPrivateKey)),
                                false,
                                ReplyWith(kSuccess, kPublicKey, kMask, "10.7.0.2", kMask),
                                {"Unusable serverIp in the reply."},
                                std::nullopt,
                                {kPrivateKeyEscaped, kPrivateKey}}),
        // The raw entry keeps what follows a zero byte.
        ConfigReplyCase{"ZeroByteKeptInTheRawEntry",
                        ConfigRoutes(kGoodReply + kZeroByteTail),
                        true,
                        kGoodRaw + kZeroByteTail,
                        ParsedEntries(kPublicKey, "192.0.2.1", "10.7.0.2"),
                        Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
                        {kPrivateKey}},
        ConfigReplyCase{"ExactlyTheSizeLimit",
                        ConfigRoutes(PaddedReply(kMaxReplyBytes)),
                        true,
                        kGoodRaw + std::string(kMaxReplyBytes - sizeof(kGoodReply) + 1, ' '),
                        ParsedEntries(kPublicKey, "192.0.2.1", "10.7.0.2"),
                        Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
                        {kPrivateKey}},
        Because(FailureCause::kUnusableReply, ConfigReplyCase{"EmptyBody", ConfigRoutes(""), false,
                                                              "", kServerFailure, kUntouched}),
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{"NotFoundPage",
                                {{kConfig.path, {kNotFoundPage, 404, "text/html"}}},
                                false,
                                kNotFoundPage,
                                kServerFailure,
                                kUntouched}),
        // Were the redirect followed, the good reply there would be taken.
        Because(FailureCause::kUnusableReply,
                ConfigReplyCase{
                    "RedirectIsNotFollowed",
                    {{kConfig.path, {"Moved\n", 302, "text/plain", "/moved/get_server.php"}},
                     {"/moved/get_server.php", {kGoodReply, 200, "application/json"}}},
                    false,
                    "Moved\n",
                    kServerFailure,
                    kUntouched}),
        // Well inside the 10-second time-out, so the time-out is not shorter.
        ConfigReplyCase{"SlowReplyWithinTheTimeOut",
                        {{kConfig.path, {kGoodReply, 200, "application/json", "", 7}}},
                        true,
                        kGoodRaw,
                        ParsedEntries(kPublicKey, "192.0.2.1", "10.7.0.2"),
                        Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
                        {kPrivateKey}},
        TransferFails("ServerDoesNotAnswerInTime", CaFile::kTestCa, "good",
                      {kGoodReply, 200, "application/json", "", 12}, CURLE_OPERATION_TIMEDOUT, true,
                      FailureCause::kServiceTimedOut),
        // Neither reply stays in the log (nor in memory) past the limit.
        TransferFails("OneBytePastTheSizeLimit", CaFile::kTestCa, "good",
                      {PaddedReply(kMaxReplyBytes + 1), 200, "application/json"}, CURLE_WRITE_ERROR,
                      true, FailureCause::kUnusableReply),
        TransferFails("HugeReplyIsRefusedEarly", CaFile::kTestCa, "good",
                      {"", 200, "application/json", "", 0, false, kHugeReplyBytes},
                      CURLE_WRITE_ERROR, true, FailureCause::kUnusableReply),
        TransferFails("ConnectionClosedWithoutReply", CaFile::kTestCa, "good",
                      {"", 200, "text/plain", "", 0, true}, CURLE_GOT_NOTHING, true,
                      FailureCause::kServiceUnreachable),
        // The login ID never travels over a connection the client does not trust.
        TransferFails("MissingCaFile", CaFile::kMissing, "good", {kGoodReply},
                      CURLE_SSL_CACERT_BADFILE, false, FailureCause::kServiceNotTrusted),
        TransferFails("CaFileOfAnotherCa", CaFile::kOtherCa, "good", {kGoodReply},
                      CURLE_PEER_FAILED_VERIFICATION, false, FailureCause::kServiceNotTrusted),
        TransferFails("CertificateForAnotherHost", CaFile::kTestCa, "wronghost", {kGoodReply},
                      CURLE_PEER_FAILED_VERIFICATION, false, FailureCause::kServiceNotTrusted)),
    CaseName<ConfigReplyCase>);

// An address in a network of this computer's own interfaces, as the
// platform lists them: this computer would answer for that network's host.
// One case, under the stand-in's name so it runs with the stand-in.
class LocalNetworkReplyTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

// Uses this computer's real interfaces, so the address and the expected text are worked out at run
// time instead of being listed in a table.
TEST_P(LocalNetworkReplyTest, AddressInThisComputersNetworkIsRefused) {
    std::optional<LocalNetwork> lan;
    for (const LocalNetwork& network : LocalNetworks()) {
        // Addresses are numbers with the first octet in the top byte, so 127 there means loopback,
        // which is refused with a different text. The tunnel's own interface is passed over, since
        // it may be up while the tests run. The first network left is enough.
        if (network.address >> 24 != 127 && network.interfaceName != TUNNEL_NAME) {
            lan = network;
            break;
        }
    }
    if (!lan) {
        // Without such a network there is nothing to collide with, so the test is skipped instead
        // of failing on a computer that is offline.
        GTEST_SKIP() << "this computer has no network but its loopback";
    }
    // The host after this computer's own address there, in dotted form.
    const uint32_t host = lan->address ^ (lan->prefixLength < 32 ? 1u : 0u);
    const std::string address =
        std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
        std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255);
    // A /24 gives ~0u << 8, or 255.255.255.0. A prefix of 0 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    const uint32_t mask = lan->prefixLength ? ~0u << (32 - lan->prefixLength) : 0;
    const uint32_t net = lan->address & mask;
    const std::string network = std::to_string(net >> 24) + "." +
                                std::to_string((net >> 16) & 255) + "." +
                                std::to_string((net >> 8) & 255) + "." + std::to_string(net & 255) +
                                "/" + std::to_string(lan->prefixLength);
    UseCaFiles(CaFile::kTestCa);
    // Keys and server address are ones that other cases see accepted, so the client address is
    // left as the reason for the refusal.
    SetScenario("good",
                ConfigRoutes(ReplyWith(kSuccess, kPublicKey, kPrivateKey, address, "192.0.2.1")));
    Outputs out;
    const Outcome result = Fetch(kLoginId, out);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.cause, FailureCause::kUnusableReply);
    // Has to match the client's wording exactly, with the line end included, because it is
    // compared with the very end of the log.
    const std::string line = "The tunnel's address " + address +
                             " lies in this computer's network " + network + " (" +
                             lan->interfaceName + ").\n";
    // Stops the test if the log is shorter than the line. The subtraction below would otherwise
    // wrap, and substr would throw instead of showing the log.
    ASSERT_GE(debugLog.size(), line.size()) << debugLog;
    // Only the end is compared: the announcement and the raw reply stand before it, and the other
    // cases cover their form.
    EXPECT_EQ(debugLog.substr(debugLog.size() - line.size()), line) << debugLog;
}

// The test does not read the parameter. One value makes it run once.
INSTANTIATE_TEST_SUITE_P(Standin, LocalNetworkReplyTest, ::testing::Values(0));

}  // namespace
