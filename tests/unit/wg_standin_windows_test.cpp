// The stand-in wg.exe under Wine: wg(8)'s answers for the stand-in tunnel
// service, figures that follow its start, and a record of every call.
#include "windows_test_support.h"

#include <regex>

namespace {

#include "../case_names.h"

const std::string kWgExe = "C:\\Program Files\\WireGuard\\wg.exe";
// What the real "wg pubkey" makes of kClientKey.
const std::string kClientPublic = "VTVN3pDy2qDUxaGNKo06AFe/DWrdZgWGtJZBGoloLEE=";
const std::string kNoDevice = "Unable to access interface: No such device\r\n";

struct Answer {
    int status;
    std::string out, err;
};

Answer RunWg(const std::string& args) {
    const std::string out = "C:\\wg-stdout.txt", err = "C:\\wg-stderr.txt";
    const int status = RunCmd("\"" + kWgExe + "\" " + args + " >" + out + " 2>" + err);
    Answer answer{status, ReadFile(out).value_or(""), ReadFile(err).value_or("")};
    RemovePath(out);
    RemovePath(err);
    return answer;
}

std::vector<std::string> WgCalls() {
    return CrlfLines(ReadFile(StandinLogPath() + ".wg-calls").value_or(""));
}

// Numbers that follow the clock or the driver's choice of port.
std::string WithoutFigures(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex("\t[0-9]+(?=[\t\r])"), "\tN"),
                              std::regex("ListenPort = [0-9]+"), "ListenPort = N");
}

class WgExeTest : public WineTunnelTest {
protected:
    void SetUp() override {
        WineTunnelTest::SetUp();
        Reset();
    }
    void TearDown() override {
        Reset();
        WineTunnelTest::TearDown();
    }
    void Reset() {
        SetEnvironmentVariableA("THISTLECOVE_WG_FIRST_HANDSHAKE_MS", nullptr);
        SetEnvironmentVariableA("THISTLECOVE_WG_SERVER_SILENT", nullptr);
        RemovePath(kSilentFile);
        RemovePath(StandinLogPath() + ".wg-calls");
    }
    const std::string kSilentFile = "C:\\wireguard-standin.silent";
};

struct WgExeCase {
    const char* name;
    Service before;
    const char* args;
    int status;
    std::string out;  // numbers after a tab and the listen port read N
    std::string err;
};
class WgExeAnswerTest : public WgExeTest, public ::testing::WithParamInterface<WgExeCase> {};

// wg.exe writes in text mode: every line ends in CRLF.
TEST_P(WgExeAnswerTest, AnswersLikeWgAndRecordsTheCall) {
    const WgExeCase& c = GetParam();
    if (c.before != Service::kAbsent) {
        ASSERT_NO_FATAL_FAILURE(InstallService(c.before == Service::kRunning));
    }
    const Answer answer = RunWg(c.args);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(WithoutFigures(answer.out), c.out);
    EXPECT_EQ(answer.err, c.err);
    EXPECT_EQ(WgCalls(), std::vector<std::string>{c.args});
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, WgExeAnswerTest,
    ::testing::Values(
        WgExeCase{"NoDeviceWithoutService", Service::kAbsent, "show Thistlecove latest-handshakes",
                  1, "", kNoDevice},
        WgExeCase{"NoDeviceWhenStopped", Service::kStopped, "show Thistlecove transfer", 1, "",
                  kNoDevice},
        WgExeCase{"LatestHandshakes", Service::kRunning, "show Thistlecove latest-handshakes", 0,
                  kServerKey + "\tN\r\n", ""},
        WgExeCase{"Transfer", Service::kRunning, "show Thistlecove transfer", 0,
                  kServerKey + "\tN\tN\r\n", ""},
        // The ones that read keys work as wg's do: the calls log tells.
        WgExeCase{"PrivateKey", Service::kRunning, "show Thistlecove private-key", 0,
                  kClientKey + "\r\n", ""},
        WgExeCase{"PublicKey", Service::kRunning, "show Thistlecove public-key", 0,
                  kClientPublic + "\r\n", ""},
        WgExeCase{"Dump", Service::kRunning, "show Thistlecove dump", 0,
                  kClientKey + "\t" + kClientPublic + "\tN\toff\r\n" + kServerKey +
                      "\t(none)\t192.0.2.1:51820\t0.0.0.0/0,::/0\tN\tN\tN\tN\r\n",
                  ""},
        WgExeCase{"AllPrivateKeys", Service::kRunning, "show all private-key", 0,
                  "Thistlecove\t" + kClientKey + "\r\n", ""},
        WgExeCase{"Interfaces", Service::kRunning, "show interfaces", 0, "Thistlecove\r\n", ""},
        WgExeCase{"UnknownSubcommand", Service::kRunning, "frobnicate", 1, "",
                  "Invalid subcommand: `frobnicate'\r\nUsage: wg <cmd> [<args>]\r\n"}),
    CaseName<WgExeCase>);

struct Figures {
    long long latest = -1, received = -1, sent = -1;
};

// The two subcommands the client runs, read as wg(8) prints them.
Figures ReadFigures() {
    const Answer handshakes = RunWg("show Thistlecove latest-handshakes");
    const Answer transfer = RunWg("show Thistlecove transfer");
    Figures f;
    std::smatch m;
    if (std::regex_match(handshakes.out, m,
                         std::regex(kServerKey.substr(0, 40) + ".{4}\t([0-9]+)\r\n"))) {
        f.latest = std::stoll(m[1]);
    }
    if (std::regex_match(transfer.out, m,
                         std::regex(kServerKey.substr(0, 40) + ".{4}\t([0-9]+)\t([0-9]+)\r\n"))) {
        f.received = std::stoll(m[1]);
        f.sent = std::stoll(m[2]);
    }
    return f;
}

long long NowSeconds() {
    return static_cast<long long>(std::time(nullptr));
}

// In real time: nothing before the first handshake, then a recent one and
// counters that grow; silenced, nothing more comes in while initiations go out.
TEST_F(WgExeTest, FiguresFollowTheService) {
    SetEnvironmentVariableA("THISTLECOVE_WG_FIRST_HANDSHAKE_MS", "4000");
    const long long before = NowSeconds();
    ASSERT_NO_FATAL_FAILURE(InstallService(true));
    Figures f = ReadFigures();
    ASSERT_GE(f.latest, 0);
    if (NowSeconds() - before < 3) {
        EXPECT_EQ(f.latest, 0);
        EXPECT_EQ(f.received, 0);
        EXPECT_EQ(f.sent, 148);
    }
    for (int i = 0; i < 300 && f.latest == 0; ++i) {
        Sleep(100);
        f = ReadFigures();
    }
    ASSERT_GT(f.latest, 0) << "no handshake within 30 s";
    EXPECT_GE(f.latest, before + 3);
    EXPECT_LE(f.latest, NowSeconds());
    Figures later = f;
    for (int i = 0; i < 300 && (later.received <= f.received || later.sent <= f.sent); ++i) {
        Sleep(100);
        later = ReadFigures();
    }
    EXPECT_GT(later.received, f.received);
    EXPECT_GT(later.sent, f.sent);

    // The server stops answering now: the handshake stays, nothing more comes
    // in, and the next initiation goes out 5 s later.
    std::ofstream(kSilentFile).put('\n');
    const Figures silent = ReadFigures();
    Figures still = silent;
    for (int i = 0; i < 300 && still.sent == silent.sent; ++i) {
        Sleep(100);
        still = ReadFigures();
    }
    EXPECT_EQ(still.latest, f.latest);
    EXPECT_EQ(still.received, silent.received);
    EXPECT_EQ(still.sent, silent.sent + 148);

    // Never answered: no handshake, nothing received, initiations sent.
    SetEnvironmentVariableA("THISTLECOVE_WG_SERVER_SILENT", "1");
    const Figures never = ReadFigures();
    EXPECT_EQ(never.latest, 0);
    EXPECT_EQ(never.received, 0);
    EXPECT_GE(never.sent, 148);
}

}  // namespace
