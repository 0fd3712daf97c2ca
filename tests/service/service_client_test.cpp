// The service client against the local stand-in, over real TLS: what the
// client sends, what it makes of each reply, and what reaches the debug log.
#include "build_config.h"
#include "service_client.h"
#include "session.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Port and path of a build-time URL of the form https://localhost:PORT/PATH[?].
struct Endpoint {
    std::string port;
    std::string path;
};

Endpoint EndpointOf(const std::string& url) {
    const std::string prefix = "https://localhost:";
    const size_t slash = url.find('/', prefix.size());
    const size_t query = url.find('?', slash);
    return {url.substr(prefix.size(), slash - prefix.size()),
            url.substr(slash, query == std::string::npos ? query : query - slash)};
}

const Endpoint kMotd = EndpointOf(THISTLECOVE_MOTD_URL);
const Endpoint kConfig = EndpointOf(THISTLECOVE_CONFIG_BASE_URL);

std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            value |= static_cast<unsigned char>(bytes[i + 2]);
        }
        out += kDigits[(value >> 18) & 63];
        out += kDigits[(value >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(value >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[value & 63] : '=';
    }
    return out;
}

// JSON string for the plain ASCII this file writes (paths, headers).
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// One scripted reply of the stand-in; the body is sent byte for byte.
struct Reply {
    std::string body;
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string redirect{};  // Location header, when set
    double delay = 0;        // seconds before answering
    bool drop = false;       // close without answering
};

using Routes = std::vector<std::pair<std::string, Reply>>;

std::string ScenarioJson(const std::string& cert, const Routes& routes) {
    std::ostringstream json;
    json << "{\"cert\":" << Quoted(cert) << ",\"routes\":{";
    const char* separator = "";
    for (const auto& [path, reply] : routes) {
        json << separator << Quoted(path) << ":{\"status\":" << reply.status
             << ",\"body_b64\":" << Quoted(Base64(reply.body))
             << ",\"content_type\":" << Quoted(reply.contentType) << ",\"delay\":" << reply.delay
             << ",\"drop\":" << (reply.drop ? "true" : "false");
        if (!reply.redirect.empty()) {
            json << ",\"redirect\":" << Quoted(reply.redirect);
        }
        json << "}";
        separator = ",";
    }
    json << "}}";
    return json.str();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Which file the client finds as cacert.pem in its working directory.
enum class CaFile { kTestCa, kOtherCa, kNotACertificate, kMissing };

// Starts the stand-in once per test suite, gives every test a fresh working
// directory and session state, and reads back what the stand-in received.
// Instantiate its cases with the prefix Standin: CMake gives those the lock.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        running_ = false;
        if (kMotd.port != kConfig.port) {
            ADD_FAILURE() << "both URLs must name the same stand-in port";
            return;
        }
        const std::string command = "bash " + ShellQuoted(STANDIN_SCRIPT) + " start --certs " +
                                    ShellQuoted(STANDIN_CERTS_DIR) + " " +
                                    ShellQuoted(STANDIN_STATE_DIR) + " " + kMotd.port;
        running_ = std::system(command.c_str()) == 0;
    }

    static void TearDownTestSuite() {
        const std::string command =
            "bash " + ShellQuoted(STANDIN_SCRIPT) + " stop " + ShellQuoted(STANDIN_STATE_DIR);
        EXPECT_EQ(std::system(command.c_str()), 0);
        running_ = false;
    }

    void SetUp() override {
        ASSERT_TRUE(running_) << "the stand-in did not start on port " << kMotd.port
                              << " (its error is above)";
        std::error_code ignored;
        fs::remove(fs::path(STANDIN_STATE_DIR) / "requests.log", ignored);
        fs::remove(fs::path(STANDIN_STATE_DIR) / "requests.jsonl", ignored);

        std::string pattern = (fs::temp_directory_path() / "service-client-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        workDir_ = pattern;
        previousDir_ = fs::current_path();
        fs::current_path(workDir_);

        debugLog.clear();
        motdText = "(before the fetch)";
        selectedLocation = 0;
    }

    void TearDown() override {
        if (!workDir_.empty()) {
            fs::current_path(previousDir_);
            std::error_code ignored;
            fs::remove_all(workDir_, ignored);
        }
    }

    static void UseCaFile(CaFile which) {
        const fs::path certs(STANDIN_CERTS_DIR);
        switch (which) {
            case CaFile::kTestCa:
                fs::copy_file(certs / "ca.pem", "cacert.pem");
                break;
            case CaFile::kOtherCa:
                fs::copy_file(certs / "otherca.pem", "cacert.pem");
                break;
            case CaFile::kNotACertificate:
                std::ofstream("cacert.pem") << "not a certificate\n";
                break;
            case CaFile::kMissing:
                break;
        }
    }

    static void SetScenario(const std::string& cert, const Routes& routes) {
        const fs::path file = fs::path(STANDIN_STATE_DIR) / "scenario.json";
        const fs::path temporary = fs::path(STANDIN_STATE_DIR) / "scenario.json.tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << ScenarioJson(cert, routes);
            ASSERT_TRUE(out.flush()) << temporary;
        }
        fs::rename(temporary, file);
    }

    // Request lines as the stand-in received them.
    static std::vector<std::string> Requests() {
        return Lines(ReadFile(fs::path(STANDIN_STATE_DIR) / "requests.log"));
    }

    static std::string RequestLine(const std::string& target) {
        return "GET " + target + " HTTP/1.1";
    }

private:
    static bool running_;
    fs::path workDir_;
    fs::path previousDir_;
};

bool ServiceTest::running_ = false;

#include "../case_names.h"

std::string Strerror(CURLcode code) {
    return curl_easy_strerror(code);
}

// ---------------------------------------------------------------------------
// Message of the day

struct MotdCase {
    const char* name;
    Routes routes;
    std::string expectedText;
    std::vector<std::string> expectedTargets;  // request targets, in order
};

class MotdTest : public ServiceTest, public ::testing::WithParamInterface<MotdCase> {};

TEST_P(MotdTest, ShowsTheServedBytes) {
    const MotdCase& c = GetParam();
    UseCaFile(CaFile::kTestCa);
    SetScenario("good", c.routes);

    FetchMOTD();

    EXPECT_EQ(motdText, c.expectedText);
    EXPECT_EQ(debugLog, "MOTD fetched successfully.\n");
    std::vector<std::string> expectedRequests;
    for (const std::string& target : c.expectedTargets) {
        expectedRequests.push_back(RequestLine(target));
    }
    EXPECT_EQ(Requests(), expectedRequests);
}

const char kNotFoundPage[] =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
    "<body><h1>Not Found</h1></body></html>\n";

INSTANTIATE_TEST_SUITE_P(
    Standin, MotdTest,
    ::testing::Values(MotdCase{"MultiLineUtf8",
                               {{kMotd.path,
                                 {"Carrots are ready.\nZweite Zeile: grüße ✓\n\nLast line"}}},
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
};

class MotdFailureTest : public ServiceTest,
                        public ::testing::WithParamInterface<MotdFailureCase> {};

TEST_P(MotdFailureTest, ShowsTheErrorAndLogsLibcurlsReason) {
    const MotdFailureCase& c = GetParam();
    UseCaFile(c.caFile);
    SetScenario(c.cert, {{kMotd.path, c.reply}});

    FetchMOTD();

    EXPECT_EQ(motdText, "Error fetching MOTD.");
    EXPECT_EQ(debugLog, "MOTD fetch failed: " + Strerror(c.expected) + "\n");
    // An untrusted connection never carries the request.
    const std::vector<std::string> reached = {RequestLine(kMotd.path)};
    EXPECT_EQ(Requests(), c.reachesServer ? reached : std::vector<std::string>{});
}

const Reply kServedMotd{"Should not be shown\n"};

INSTANTIATE_TEST_SUITE_P(
    Standin, MotdFailureTest,
    ::testing::Values(MotdFailureCase{"MissingCaFile", CaFile::kMissing, "good", kServedMotd,
                                      CURLE_SSL_CACERT_BADFILE, false},
                      MotdFailureCase{"CaFileNotACertificate", CaFile::kNotACertificate, "good",
                                      kServedMotd, CURLE_SSL_CACERT_BADFILE, false},
                      MotdFailureCase{"CaFileOfAnotherCa", CaFile::kOtherCa, "good", kServedMotd,
                                      CURLE_PEER_FAILED_VERIFICATION, false},
                      MotdFailureCase{"ServerCertificateFromUnknownCa", CaFile::kTestCa,
                                      "unknownca", kServedMotd, CURLE_PEER_FAILED_VERIFICATION,
                                      false},
                      MotdFailureCase{"CertificateForAnotherHost", CaFile::kTestCa, "wronghost",
                                      kServedMotd, CURLE_PEER_FAILED_VERIFICATION, false},
                      MotdFailureCase{"ExpiredCertificate", CaFile::kTestCa, "expired", kServedMotd,
                                      CURLE_PEER_FAILED_VERIFICATION, false},
                      MotdFailureCase{"ConnectionClosedWithoutReply", CaFile::kTestCa, "good",
                                      Reply{"", 200, "text/plain", "", 0, true}, CURLE_GOT_NOTHING,
                                      true},
                      // The stand-in answers after 8 s; the client gives up before that.
                      MotdFailureCase{"ServerDoesNotAnswerInTime", CaFile::kTestCa, "good",
                                      Reply{"Too late\n", 200, "text/plain", "", 8},
                                      CURLE_OPERATION_TIMEDOUT, true}),
    CaseName<MotdFailureCase>);

// ---------------------------------------------------------------------------
// Tunnel configuration request

const char kPublicKey[] = "xSqNzF7TWdNwO7u3cyW3FO3pkLyY/ZexWvDWrFa8NEc=";
const char kPrivateKey[] = "aIaOZUgGjCGyUX6FvcirjD5O22I1WbRL3Q242/1Ywk8=";
const char kGoodReply[] =
    R"({"success":true,"serverPublicKey":"xSqNzF7TWdNwO7u3cyW3FO3pkLyY/ZexWvDWrFa8NEc=",)"
    R"("privateKey":"aIaOZUgGjCGyUX6FvcirjD5O22I1WbRL3Q242/1Ywk8=",)"
    R"("clientIp":"10.7.0.2","serverIp":"192.0.2.1"})";

struct Outputs {
    std::string serverPublicKey = "untouched";
    std::string privateKey = "untouched";
    std::string clientIp = "untouched";
    std::string serverIp = "untouched";

    bool operator==(const Outputs& other) const {
        return serverPublicKey == other.serverPublicKey && privateKey == other.privateKey &&
               clientIp == other.clientIp && serverIp == other.serverIp;
    }
};

void PrintTo(const Outputs& o, std::ostream* out) {
    *out << "{serverPublicKey=\"" << o.serverPublicKey << "\", privateKey=\"" << o.privateKey
         << "\", clientIp=\"" << o.clientIp << "\", serverIp=\"" << o.serverIp << "\"}";
}

const Outputs kUntouched{};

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
    UseCaFile(CaFile::kTestCa);
    SetScenario("good", {{kConfig.path, {kGoodReply, 200, "application/json"}}});
    selectedLocation = c.location;

    Outputs out;
    EXPECT_TRUE(
        FetchVPNConfig(c.code, out.serverPublicKey, out.privateKey, out.clientIp, out.serverIp));

    EXPECT_EQ(Requests(),
              std::vector<std::string>{RequestLine(kConfig.path + "?" + c.expectedQuery)});
    EXPECT_EQ(out, (Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"}));
}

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
const char kMaskedLoginId[] = "************Lm05";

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
};

class ConfigReplyTest : public ServiceTest,
                        public ::testing::WithParamInterface<ConfigReplyCase> {};

TEST_P(ConfigReplyTest, HandlesTheReply) {
    const ConfigReplyCase& c = GetParam();
    UseCaFile(c.caFile);
    SetScenario(c.cert, c.routes);

    Outputs out;
    const bool result =
        FetchVPNConfig(kLoginId, out.serverPublicKey, out.privateKey, out.clientIp, out.serverIp);

    EXPECT_EQ(result, c.expectedResult);
    std::string expectedLog = std::string("Requesting config for code: ") + kMaskedLoginId + "\n";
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
    for (const std::string& secret : c.secrets) {
        EXPECT_EQ(debugLog.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(debugLog.find(kLoginId), std::string::npos);

    // Only the one request, and none at all over an untrusted connection.
    const std::vector<std::string> reached = {
        RequestLine(kConfig.path + "?country=Holland&code=" + kLoginId)};
    EXPECT_EQ(Requests(), c.reachesServer ? reached : std::vector<std::string>{});
}

Routes ConfigRoutes(const std::string& body) {
    return {{kConfig.path, {body, 200, "application/json"}}};
}

// A reply with the four fields, the given text standing before them.
std::string ReplyWith(const std::string& success, const std::string& publicKey,
                      const std::string& privateKey, const std::string& clientIp,
                      const std::string& serverIp) {
    return "{" + success + ",\"serverPublicKey\":\"" + publicKey + "\",\"privateKey\":\"" +
           privateKey + "\",\"clientIp\":\"" + clientIp + "\",\"serverIp\":\"" + serverIp + "\"}";
}

const char kSuccess[] = "\"success\":true";
const char kMask[] = "********";

std::vector<std::string> ParsedEntries(const std::string& publicKey, const std::string& serverIp,
                                       const std::string& clientIp) {
    return {"Keys parsed:", "Server Public Key: " + publicKey, "Private Key: ********",
            "Server IP: " + serverIp, "Client IP: " + clientIp};
}

const std::vector<std::string> kExtractFailed = {"Failed to extract keys from response."};
const std::vector<std::string> kServerFailure = {"Server reported failure."};

ConfigReplyCase Refused(const char* name, const std::string& publicKey,
                        const std::string& privateKey, const std::string& clientIp,
                        const std::string& serverIp) {
    return {name,
            ConfigRoutes(ReplyWith(kSuccess, publicKey, privateKey, clientIp, serverIp)),
            false,
            ReplyWith(kSuccess, publicKey, kMask, clientIp, serverIp),
            kExtractFailed,
            std::nullopt,
            privateKey.empty() ? std::vector<std::string>{} : std::vector<std::string>{privateKey}};
}

ConfigReplyCase TransferFails(const char* name, CaFile caFile, const char* cert, const Reply& reply,
                              CURLcode expected, bool reachesServer) {
    ConfigReplyCase c{name,
                      {{kConfig.path, reply}},
                      false,
                      std::nullopt,
                      {"CURL error: " + Strerror(expected)},
                      kUntouched,
                      {kPrivateKey}};
    c.caFile = caFile;
    c.cert = cert;
    c.reachesServer = reachesServer;
    return c;
}

const std::string kGoodRaw = ReplyWith(kSuccess, kPublicKey, kMask, "10.7.0.2", "192.0.2.1");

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
        ConfigReplyCase{"PrivateKeyWithSpacesAroundColonIsNeitherReadNorLogged",
                        ConfigRoutes(R"({"success":true,"serverPublicKey":"P=",)"
                                     "\"privateKey\" : \"SecretWithSpaces=\","
                                     R"("clientIp":"10.7.0.2"})"),
                        false,
                        R"({"success":true,"serverPublicKey":"P=","privateKey" : "********",)"
                        R"("clientIp":"10.7.0.2"})",
                        kExtractFailed,
                        std::nullopt,
                        {"SecretWithSpaces="}},
        ConfigReplyCase{"SpaceAfterSuccessColon",
                        ConfigRoutes(ReplyWith("\"success\": true", kPublicKey, kPrivateKey,
                                               "10.7.0.2", "192.0.2.1")),
                        false,
                        ReplyWith("\"success\": true", kPublicKey, kMask, "10.7.0.2", "192.0.2.1"),
                        kServerFailure,
                        kUntouched,
                        {kPrivateKey}},
        ConfigReplyCase{"SuccessFalseWithAllFields",
                        ConfigRoutes(ReplyWith("\"success\":false", kPublicKey, kPrivateKey,
                                               "10.7.0.2", "192.0.2.1")),
                        false,
                        ReplyWith("\"success\":false", kPublicKey, kMask, "10.7.0.2", "192.0.2.1"),
                        kServerFailure,
                        kUntouched,
                        {kPrivateKey}},
        ConfigReplyCase{"ServerIpMissing",
                        ConfigRoutes(R"({"success":true,"serverPublicKey":"P=",)"
                                     R"("privateKey":"K=","clientIp":"10.7.0.2"})"),
                        true,
                        R"({"success":true,"serverPublicKey":"P=",)"
                        R"("privateKey":"********","clientIp":"10.7.0.2"})",
                        ParsedEntries("P=", "", "10.7.0.2"),
                        Outputs{"P=", "K=", "10.7.0.2", ""},
                        {"\"K=\""}},
        ConfigReplyCase{"EscapedSlashesKept",
                        ConfigRoutes(ReplyWith(kSuccess, R"(xSq\/Zex=)", R"(aIa\/1Yw=)", "10.7.0.2",
                                               "192.0.2.1")),
                        true,
                        ReplyWith(kSuccess, R"(xSq\/Zex=)", kMask, "10.7.0.2", "192.0.2.1"),
                        ParsedEntries(R"(xSq\/Zex=)", "192.0.2.1", "10.7.0.2"),
                        Outputs{R"(xSq\/Zex=)", R"(aIa\/1Yw=)", "10.7.0.2", "192.0.2.1"},
                        {R"(aIa\/1Yw=)"}},
        ConfigReplyCase{"FirstOccurrenceOfADuplicatedKeyWins",
                        ConfigRoutes(R"({"success":true,"serverPublicKey":"P1=",)"
                                     R"("privateKey":"FirstKey=","clientIp":"10.7.0.2",)"
                                     R"("serverIp":"192.0.2.1","clientIp":"10.9.9.9",)"
                                     R"("privateKey":"SecondKey=","serverPublicKey":"P2="})"),
                        true,
                        R"({"success":true,"serverPublicKey":"P1=",)"
                        R"("privateKey":"********","clientIp":"10.7.0.2",)"
                        R"("serverIp":"192.0.2.1","clientIp":"10.9.9.9",)"
                        R"("privateKey":"********","serverPublicKey":"P2="})",
                        ParsedEntries("P1=", "192.0.2.1", "10.7.0.2"),
                        Outputs{"P1=", "FirstKey=", "10.7.0.2", "192.0.2.1"},
                        {"FirstKey=", "SecondKey="}},
        ConfigReplyCase{"ServerPublicKeyMissing",
                        ConfigRoutes(R"({"success":true,"privateKey":"K=","clientIp":"10.7.0.2"})"),
                        false,
                        R"({"success":true,"privateKey":"********","clientIp":"10.7.0.2"})",
                        kExtractFailed,
                        std::nullopt,
                        {"\"K=\""}},
        Refused("PrivateKeyEmpty", kPublicKey, "", "10.7.0.2", "192.0.2.1"),
        Refused("ClientIpEmpty", kPublicKey, kPrivateKey, "", "192.0.2.1"),
        ConfigReplyCase{"ClientIpNotAString",
                        ConfigRoutes(R"({"success":true,"serverPublicKey":"P=",)"
                                     R"("privateKey":"K=","clientIp":10})"),
                        false,
                        R"({"success":true,"serverPublicKey":"P=",)"
                        R"("privateKey":"********","clientIp":10})",
                        kExtractFailed,
                        std::nullopt,
                        {"\"K=\""}},
        // A control character in any value could add lines to the tunnel file.
        Refused("NewlineInPrivateKey", kPublicKey, "Key=\n[Peer]\nEndpoint = 203.0.113.9:1",
                "10.7.0.2", "192.0.2.1"),
        Refused("CarriageReturnInServerPublicKey", "Pub=\rPostUp = touch /tmp/x", kPrivateKey,
                "10.7.0.2", "192.0.2.1"),
        Refused("DeleteInClientIp", kPublicKey, kPrivateKey, "10.7.0.2\x7f", "192.0.2.1"),
        Refused("Byte01InServerIp", kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1\x01"),
        Refused("TabInClientIp", kPublicKey, kPrivateKey, "10.7.0.2\t/32", "192.0.2.1"),
        ConfigReplyCase{"EmptyBody", ConfigRoutes(""), false, "", kServerFailure, kUntouched},
        ConfigReplyCase{"NotFoundPage",
                        {{kConfig.path, {kNotFoundPage, 404, "text/html"}}},
                        false,
                        kNotFoundPage,
                        kServerFailure,
                        kUntouched},
        // Were the redirect followed, the good reply there would be taken.
        ConfigReplyCase{"RedirectIsNotFollowed",
                        {{kConfig.path, {"Moved\n", 302, "text/plain", "/moved/get_server.php"}},
                         {"/moved/get_server.php", {kGoodReply, 200, "application/json"}}},
                        false,
                        "Moved\n",
                        kServerFailure,
                        kUntouched},
        // Well inside the 10-second time-out, so the time-out is not shorter.
        ConfigReplyCase{"SlowReplyWithinTheTimeOut",
                        {{kConfig.path, {kGoodReply, 200, "application/json", "", 7}}},
                        true,
                        kGoodRaw,
                        ParsedEntries(kPublicKey, "192.0.2.1", "10.7.0.2"),
                        Outputs{kPublicKey, kPrivateKey, "10.7.0.2", "192.0.2.1"},
                        {kPrivateKey}},
        TransferFails("ServerDoesNotAnswerInTime", CaFile::kTestCa, "good",
                      {kGoodReply, 200, "application/json", "", 12}, CURLE_OPERATION_TIMEDOUT,
                      true),
        TransferFails("ConnectionClosedWithoutReply", CaFile::kTestCa, "good",
                      {"", 200, "text/plain", "", 0, true}, CURLE_GOT_NOTHING, true),
        // The login ID never travels over a connection the client does not trust.
        TransferFails("MissingCaFile", CaFile::kMissing, "good", {kGoodReply},
                      CURLE_SSL_CACERT_BADFILE, false),
        TransferFails("CaFileOfAnotherCa", CaFile::kOtherCa, "good", {kGoodReply},
                      CURLE_PEER_FAILED_VERIFICATION, false),
        TransferFails("CertificateForAnotherHost", CaFile::kTestCa, "wronghost", {kGoodReply},
                      CURLE_PEER_FAILED_VERIFICATION, false)),
    CaseName<ConfigReplyCase>);

}  // namespace
