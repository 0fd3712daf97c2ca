// The tunnel configuration file under Wine: its exact bytes, what blocks or
// redirects it, and the bounded reads of the files the client only reads.
#include "config_file_cases.h"
#include "windows_test_support.h"

namespace {

#include "../case_names.h"

// ---- The configuration file ------------------------------------------------

class WriteConfigContentTest : public WineTunnelTest,
                               public ::testing::WithParamInterface<config_file::ConfigCase> {};

// Text mode: every line, the last one too, ends in CRLF.
TEST_P(WriteConfigContentTest, WritesExactlyTheElevenLines) {
    const config_file::ConfigCase& c = GetParam();
    ASSERT_TRUE(WriteConfig(c.config));
    // The optional that ReadFile returns is compared with the whole expected text, so a missing
    // file, a lost last line ending or a stray trailing byte fails alike.
    EXPECT_EQ(ReadFile(kConfigPath), config_file::WithCrlf(c.file));
    // The log is matched whole: it names the path and nothing else, so a key or address printed
    // there would break the test.
    EXPECT_EQ(debugLog, "Writing config to: " + kConfigPath + "\n");
}

INSTANTIATE_TEST_SUITE_P(Values, WriteConfigContentTest, ::testing::ValuesIn(config_file::Cases()),
                         config_file::CaseName);

using WriteConfigTest = WineTunnelTest;

TEST_F(WriteConfigTest, SecondWriteLeavesOnlyTheSecondTunnel) {
    // Each value here is longer than its counterpart in the second write, so writing over the old
    // bytes without cutting the file would leave a tail of the first tunnel behind.
    ASSERT_TRUE(WriteConfig({"FIRST-PUBLIC-KEY-LONGER-THAN-THE-SECOND=",
                             "FIRST-PRIVATE-KEY-LONGER-THAN-THE-SECOND=", "10.7.100.200/32",
                             "203.0.113.254"}));
    ASSERT_TRUE(WriteConfig({"pub2=", "priv2=", "10.7.0.9/32", "192.0.2.1"}));
    EXPECT_EQ(ReadFile(kConfigPath), config_file::WithCrlf(config_file::Lines(
                                         "priv2=", "10.7.0.9/32", "pub2=", "192.0.2.1:51820")));
}

// What is at C:\vpn before the first write.

const std::string kElsewhere = "C:\\elsewhere";
const std::string kElsewhereFile = "C:\\elsewhere\\target.conf";

// create_directories returns false for a directory that already exists, so this needs a clean
// start, which the fixture's TearDown provides.
void MakeElsewhere() {
    ASSERT_TRUE(fs::create_directories(kElsewhere));
    std::ofstream(kElsewhereFile, std::ios::binary) << "untouched";
}

// Wine 8's CreateSymbolicLinkW reports success and makes nothing, and Wine
// has no junctions: there the link cases are skipped, saying so.
void LinkTo(const std::string& link, const std::string& target) {
    // The target must exist before the link is made, because is_directory(target) picks the flag;
    // for target.conf it is 0, a file link.
    MakeElsewhere();
    const bool made =
        CreateSymbolicLinkA(link.c_str(), target.c_str(),
                            fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) &&
        GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES;
    // GTEST_SKIP and the ASSERT macros return from this helper only, so the test body has to check
    // for both itself.
    if (!made) {
        GTEST_SKIP() << "this system cannot make the symbolic link " << link;
    }
    // INVALID_FILE_ATTRIBUTES has every bit set and would pass this test, which is why it is ruled
    // out above.
    ASSERT_TRUE(GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

struct UnwritableCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*block)();
    const char* reason;
};
class UnwritableConfigTest : public WineTunnelTest,
                             public ::testing::WithParamInterface<UnwritableCase> {
protected:
    // Leaving kElsewhere behind would make MakeElsewhere fail the next time it runs.
    void TearDown() override {
        WineTunnelTest::TearDown();
        RemovePath(kElsewhere);
    }
};

TEST_P(UnwritableConfigTest, ConnectStopsBeforeAnyCommand) {
    GetParam().block();
    ASSERT_FALSE(HasFatalFailure());
    if (IsSkipped()) {
        return;
    }
    EXPECT_FALSE(Connect());
    // An exact match: a further line would mean that Connect went on after the failed write.
    EXPECT_EQ(debugLog, "Preparing to connect VPN...\nFailed to write config: " + kConfigPath +
                            ": " + GetParam().reason + "\n");
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
    // Windows numbers service states from 1 (SERVICE_STOPPED), so 0 means there is no such
    // service.
    EXPECT_EQ(ServiceState(kService), 0u);
    EXPECT_EQ(BackendState(), TunnelState::kAbsent);
    // Nothing went through a link.
    if (fs::exists(kElsewhere)) {
        EXPECT_EQ(ReadFile(kElsewhereFile), "untouched");
        // The one entry is target.conf. A temporary file created on the far side of the link would
        // make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(kElsewhere), fs::directory_iterator()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocked, UnwritableConfigTest,
    ::testing::Values(UnwritableCase{"FileWhereTheDirectoryGoes",
                                     [] {
                                         std::ofstream(kConfigDir) << "not a directory";
                                         ASSERT_TRUE(fs::is_regular_file(kConfigDir));
                                     },
                                     "C:\\vpn is not a directory"},
                      UnwritableCase{"DirectoryWhereTheFileGoes",
                                     [] { ASSERT_TRUE(fs::create_directories(kConfigPath)); },
                                     "C:\\vpn\\Thistlecove.conf is a directory"},
                      UnwritableCase{"FileIsALink",
                                     [] {
                                         // The directory is a real one here and the last part of
                                         // the path is the link, so a check of the directory alone
                                         // would not notice it.
                                         ASSERT_TRUE(fs::create_directories(kConfigDir));
                                         LinkTo(kConfigPath, kElsewhereFile);
                                     },
                                     "C:\\vpn\\Thistlecove.conf is a junction or symbolic link"}),
    CaseName<UnwritableCase>);

// ---- Bounded reads ---------------------------------------------------------

const std::string kReadDir = "C:\\readtest";

struct ReadCase {
    const char* name;
    std::string path;  // under kReadDir unless absolute
    bool ok;
    // Compared only when ok is true; a failed read makes no promise here about the buffer.
    std::string data;
};
class ReadFileStartTest : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override {
        RemovePath(kReadDir);
        ASSERT_TRUE(fs::create_directories(kReadDir + "\\dir"));
        std::ofstream(kReadDir + "\\big", std::ios::binary) << std::string(10000, 'x');
        // Binary mode keeps the CRLF as written; text mode would turn it into CR CR LF.
        std::ofstream(kReadDir + "\\short", std::ios::binary) << "TCV7Q2MXW9ZK4HPA\r\nmore";
        std::ofstream(kReadDir + "\\empty", std::ios::binary);
    }
    void TearDown() override { RemovePath(kReadDir); }
};

TEST_P(ReadFileStartTest, ReadsOnlyTheStartOfADiskFile) {
    const ReadCase& c = GetParam();
    // A colon or backslash marks a full path: \\.\NUL is used as it stands, while big becomes
    // C:\readtest\big.
    const std::string path =
        c.path.find_first_of(":\\") != std::string::npos ? c.path : kReadDir + "\\" + c.path;
    // The old content shows that a read replaces the buffer: the empty file must leave "", not
    // "previous".
    std::string data = "previous";
    EXPECT_EQ(ReadFileStart(path, 4096, data), c.ok);
    if (c.ok) {
        EXPECT_EQ(data, c.data);
    }
}

// Cutting at the limit counts as success: of the 10000 bytes in big, the first 4096 come back with
// true.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadFileStartTest,
    ::testing::Values(ReadCase{"LongerThanTheLimit", "big", true, std::string(4096, 'x')},
                      ReadCase{"Short", "short", true, "TCV7Q2MXW9ZK4HPA\r\nmore"},
                      ReadCase{"Empty", "empty", true, ""},
                      ReadCase{"Missing", "missing", false, ""},
                      ReadCase{"Directory", "dir", false, ""},
                      // Devices never end: only disk files are read.
                      ReadCase{"NulDevice", "\\\\.\\NUL", false, ""},
                      ReadCase{"ConsoleDevice", "\\\\.\\CONIN$", false, ""}),
    CaseName<ReadCase>);

}  // namespace
