// The service stand-in for the service client's tests: scripted replies over
// real TLS, the CA bundle the client finds beside its program, and what the
// stand-in received.
#pragma once

#include "build_config.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace service_test {

// Port and path of a build-time URL of the form https://localhost:PORT/PATH[?];
// the tests reach the stand-in on the port THISTLECOVE_STANDIN_PORT names.
struct Endpoint {
    std::string port;
    std::string path;
};

Endpoint EndpointOf(const std::string& url);

inline const Endpoint kMotd = EndpointOf(THISTLECOVE_MOTD_URL);
inline const Endpoint kConfig = EndpointOf(THISTLECOVE_CONFIG_BASE_URL);

// One scripted reply of the stand-in; the body is sent byte for byte.
struct Reply {
    std::string body;
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string redirect{};  // Location header, when set
    double delay = 0;        // seconds before answering
    bool drop = false;       // close without answering
    size_t generated = 0;    // when set: that many filler bytes, streamed, instead of body
};

using Routes = std::vector<std::pair<std::string, Reply>>;

// A CA bundle file: which one the client finds beside its program, or one
// planted in its working directory.
enum class CaFile { kTestCa, kOtherCa, kNotACertificate, kMissing };

// A chain of `count` redirects from `from` through /hop1, /hop2, ... to a
// last route that serves `text`.
Routes RedirectChain(const std::string& from, int count, const std::string& text);

// The largest resident size this process has had so far, in KiB.
long PeakMemoryKiB();

// A reply far past the client's limit, and how much the process may grow
// while refusing it (libcurl's buffers, TLS, the sanitizers' bookkeeping).
constexpr size_t kHugeReplyBytes = 200u * 1024 * 1024;
constexpr long kMemoryGrowthLimitKiB = 32 * 1024;

inline std::string Strerror(CURLcode code) {
    return curl_easy_strerror(code);
}

extern const char kNotFoundPage[];

// Finds the stand-in CTest started for every case (or starts one per test
// suite), gives every test a fresh working directory and session state, and
// reads back what the stand-in received. Instantiate its cases with the
// prefix Standin: CMake gives those the stand-in and its lock.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The bundle beside the program (the one the client must use) and one
    // planted in the working directory (which it must ignore).
    static void UseCaFiles(CaFile besideProgram, CaFile inWorkingDirectory = CaFile::kMissing);
    static void SetScenario(const std::string& cert, const Routes& routes);
    // Request lines as the stand-in received them.
    static std::vector<std::string> Requests();
    static std::string RequestLine(const std::string& target);

private:
    static bool running_;
    static bool owned_;  // started here, so stopped here
    std::filesystem::path workDir_;
    std::filesystem::path previousDir_;
};

}  // namespace service_test
