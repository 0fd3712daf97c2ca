#include "standin_fixture.h"

#include "session.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace service_test {

namespace {

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' in place of digits that
// have no input byte. "Hi" gives 0x486900, so digits 18, 6 and 36, hence "SGk=".
std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast keeps bytes from 0x80 up from sign-extending where char is signed, which would
        // spoil the higher bits of the group.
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

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Bodies travel as Base64 because Quoted escapes only quotes and backslashes, while a body may
// hold newlines or binary data. The redirect and body_size keys appear only when set.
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
        if (reply.generated != 0) {
            json << ",\"body_size\":" << reply.generated;
        }
        json << "}";
        separator = ",";
    }
    json << "}}";
    return json.str();
}

// A file that cannot be opened reads as an empty string; RunningStandinPort and Requests rely on
// this when theirs does not exist yet.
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

// Found from the running test binary itself, not through the client's own
// lookup, so a client that reads another directory fails the tests.
fs::path BesideProgram(const char* name) {
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

void PlaceCaFile(CaFile which, const fs::path& target) {
    const fs::path certs(STANDIN_CERTS_DIR);
    std::error_code ignored;
    // Removal comes first because copy_file without an overwrite option fails on an existing
    // target, and it is all that kMissing needs.
    fs::remove(target, ignored);
    switch (which) {
        case CaFile::kTestCa:
            fs::copy_file(certs / "ca.pem", target);
            break;
        case CaFile::kOtherCa:
            fs::copy_file(certs / "otherca.pem", target);
            break;
        case CaFile::kNotACertificate:
            std::ofstream(target) << "not a certificate\n";
            break;
        case CaFile::kMissing:
            break;
    }
}

}  // namespace

Endpoint EndpointOf(const std::string& url) {
    const std::string prefix = "https://localhost:";
    const size_t slash = url.find('/', prefix.size());
    const size_t query = url.find('?', slash);
    return {url.substr(prefix.size(), slash - prefix.size()),
            url.substr(slash, query == std::string::npos ? query : query - slash)};
}

// Builds count redirects and a final page. From "/a" with count 2, "/a" leads to "/hop1", that to
// "/hop2", and "/hop2" answers with text. A count of 0 serves text at from itself.
Routes RedirectChain(const std::string& from, int count, const std::string& text) {
    Routes routes;
    std::string path = from;
    for (int hop = 1; hop <= count; ++hop) {
        const std::string next = "/hop" + std::to_string(hop);
        routes.push_back({path, {"Moved\n", 302, "text/plain", next}});
        path = next;
    }
    routes.push_back({path, {text}});
    return routes;
}

// This is the process's high-water mark, which does not fall when memory is freed, so only growth
// between two readings tells anything about the work between them.
long PeakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

const char kNotFoundPage[] =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
    "<body><h1>Not Found</h1></body></html>\n";

bool ServiceTest::running_ = false;
bool ServiceTest::owned_ = false;

namespace {

// The port of the stand-in of STANDIN_STATE_DIR when one runs (its "ready"
// file names a live process), else empty.
std::string RunningStandinPort() {
    std::istringstream ready(ReadFile(fs::path(STANDIN_STATE_DIR) / "ready"));
    std::string key, value, port;
    long pid = 0;
    while (ready >> key >> value) {
        if (key == "pid") {
            pid = std::atol(value.c_str());
        } else if (key == "port") {
            port = value;
        }
    }
    // Signal 0 delivers nothing and only checks that the process exists. The pid must be positive,
    // since kill treats 0 and negative values as process groups.
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0 ? port : std::string();
}

}  // namespace

void ServiceTest::SetUpTestSuite() {
    // CTest starts one stand-in for all the cases (a fixture); run alone,
    // the program starts its own on any free port and stops it at the end.
    std::string port = RunningStandinPort();
    // Set before the start attempt, so TearDownTestSuite runs the stop command even if starting
    // failed.
    owned_ = port.empty();
    if (owned_) {
        const std::string command = "bash " + ShellQuoted(STANDIN_SCRIPT) + " start --certs " +
                                    ShellQuoted(STANDIN_CERTS_DIR) + " " +
                                    ShellQuoted(STANDIN_STATE_DIR) + " 0";
        if (std::system(command.c_str()) == 0) {
            port = RunningStandinPort();
        }
    }
    running_ = !port.empty();
    // The client (a test build) asks the stand-in on this port.
    if (running_) {
        setenv("THISTLECOVE_STANDIN_PORT", port.c_str(), 1);
    }
}

void ServiceTest::TearDownTestSuite() {
    if (owned_) {
        const std::string command =
            "bash " + ShellQuoted(STANDIN_SCRIPT) + " stop " + ShellQuoted(STANDIN_STATE_DIR);
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    running_ = false;
}

void ServiceTest::SetUp() {
    // A failed assertion here skips the test body, but GoogleTest still calls TearDown, which then
    // finds workDir_ empty.
    ASSERT_TRUE(running_) << "no stand-in runs for " << STANDIN_STATE_DIR
                          << " (its error is above)";
    std::error_code ignored;
    fs::remove(fs::path(STANDIN_STATE_DIR) / "requests.log", ignored);
    fs::remove(fs::path(STANDIN_STATE_DIR) / "requests.jsonl", ignored);

    std::string pattern = (fs::temp_directory_path() / "service-client-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    workDir_ = pattern;
    previousDir_ = fs::current_path();
    fs::current_path(workDir_);

    debugLog.clear();
    motdText = "(before the fetch)";
    selectedLocation = 0;
}

void ServiceTest::TearDown() {
    // The next test, or a later run, starts from the usual bundle.
    PlaceCaFile(CaFile::kTestCa, BesideProgram("cacert.pem"));
    if (!workDir_.empty()) {
        // Leave the directory before deleting it, so the process is not left in a removed working
        // directory.
        fs::current_path(previousDir_);
        std::error_code ignored;
        fs::remove_all(workDir_, ignored);
    }
}

// Call after SetUp: the second file goes into the test's temporary directory and vanishes with it,
// while the one beside the program outlives the test until TearDown replaces it.
void ServiceTest::UseCaFiles(CaFile besideProgram, CaFile inWorkingDirectory) {
    PlaceCaFile(besideProgram, BesideProgram("cacert.pem"));
    PlaceCaFile(inWorkingDirectory, fs::current_path() / "cacert.pem");
}

void ServiceTest::SetScenario(const std::string& cert, const Routes& routes) {
    const fs::path file = fs::path(STANDIN_STATE_DIR) / "scenario.json";
    const fs::path temporary = fs::path(STANDIN_STATE_DIR) / "scenario.json.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ScenarioJson(cert, routes);
        ASSERT_TRUE(out.flush()) << temporary;
    }
    // The inner block has closed the stream by now. Renaming within one directory replaces the old
    // scenario in a single step, so a reader never sees a half-written file.
    fs::rename(temporary, file);
}

std::vector<std::string> ServiceTest::Requests() {
    return Lines(ReadFile(fs::path(STANDIN_STATE_DIR) / "requests.log"));
}

std::string ServiceTest::RequestLine(const std::string& target) {
    return "GET " + target + " HTTP/1.1";
}

}  // namespace service_test
