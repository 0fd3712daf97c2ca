// The wg stand-in beside the systemctl stand-in: wg(8)'s output for the
// tunnel the unit runs, figures that follow the unit's start, and a record of
// every call, so that tests can trust its figures and prove what was asked.
#include "tunnel_health.h"
#include "tunnel_test_support.h"

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

namespace tunnel_test {

const std::string kPrivate = "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=";
// What the real "wg pubkey" makes of kPrivate.
const std::string kPublic = "VTVN3pDy2qDUxaGNKo06AFe/DWrdZgWGtJZBGoloLEE=";
const std::string kPeer = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=";
// The client's file, as wg-quick reads it.
const std::string kConf =
    "[Interface]\nPrivateKey = " + kPrivate +
    "\nAddress = 10.7.0.2/32\nDNS = 10.7.0.1\n\n[Peer]\nPublicKey = " + kPeer +
    "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:51820\n"
    "PersistentKeepalive = 25\n";
const std::string kWg = kStandins + "/wg";
const std::string kNoDevice = "Unable to access interface: No such device\n";

static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Answer {
    int status;
    std::string out, err;
};

// The stand-in with its standard output and error apart.
static Answer RunWg(const std::string& dir, const std::string& args) {
    const std::string out = dir + "/wg.out", err = dir + "/wg.err";
    const int status = std::system((kWg + " " + args + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out).value_or(""),
            ReadFile(err).value_or("")};
}

// A running wg-quick@Standin from kConf through the systemctl stand-in.
class WgStandin {
public:
    WgStandin()
        : systemctl_(config_.path()),
          firstEnv_("THISTLECOVE_WG_FIRST_HANDSHAKE_MS", std::nullopt),
          silentEnv_("THISTLECOVE_WG_SERVER_SILENT", std::nullopt) {}

    bool Start() {
        WriteFile(config_.path() + "/Standin.conf", kConf, 0600);
        return systemctl_.IsTheBuildsSystemctl() &&
               RunProgram(THISTLECOVE_SYSTEMCTL, {"start", "wg-quick@Standin"}) == 0;
    }
    bool Stop() { return RunProgram(THISTLECOVE_SYSTEMCTL, {"stop", "wg-quick@Standin"}) == 0; }
    StandinSystemctl& systemctl() { return systemctl_; }
    const std::string& dir() const { return config_.path(); }

    // The interface was made at `seconds` since the epoch, as if the unit had
    // started then.
    bool StartedAt(int64_t seconds) { return SetTime(Interfaces() + "/Standin", seconds); }
    // The server stops answering at `seconds`.
    bool SilentFrom(int64_t seconds) {
        const std::string file = systemctl_.State() + "/server-silent";
        WriteFile(file, "", 0644);
        return SetTime(file, seconds);
    }

    std::vector<std::string> Calls() const {
        return Lines(ReadFile(systemctl_.State() + "/wg-calls.log").value_or(""));
    }

private:
    std::string Interfaces() const { return systemctl_.State() + "/interfaces"; }
    static bool SetTime(const std::string& path, int64_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    }

    TempDir config_;
    StandinSystemctl systemctl_;
    ScopedEnv firstEnv_;
    ScopedEnv silentEnv_;
};

// ---- Figures ---------------------------------------------------------------

enum class Silent { kNo, kEnvironment, kFileBeforeStart, kFileLater };

struct FiguresCase {
    const char* name;
    int64_t age;          // seconds since the tunnel started
    const char* firstMs;  // THISTLECOVE_WG_FIRST_HANDSHAKE_MS, or null
    Silent silent;
    int64_t silentAfter;     // kFileLater: seconds after the start
    int64_t handshakeAfter;  // the latest handshake, seconds after the start; -1 never
    // The counters at exactly `age`; later they may only have grown by what
    // the time the commands took allows, and received not at all when frozen.
    uint64_t received, sent;
    bool receiving;
};
class WgFiguresTest : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(WgFiguresTest, FollowTheTunnelsStart) {
    const FiguresCase& c = GetParam();
    WgStandin wg;
    ASSERT_TRUE(wg.Start());
    if (c.firstMs) {
        setenv("THISTLECOVE_WG_FIRST_HANDSHAKE_MS", c.firstMs, 1);
    }
    const int64_t set = NowMs();
    const int64_t start = set / 1000 - c.age;
    ASSERT_TRUE(wg.StartedAt(start));
    if (c.silent == Silent::kEnvironment) {
        setenv("THISTLECOVE_WG_SERVER_SILENT", "1", 1);
    } else if (c.silent == Silent::kFileBeforeStart) {
        ASSERT_TRUE(wg.SilentFrom(start - 100));
    } else if (c.silent == Silent::kFileLater) {
        ASSERT_TRUE(wg.SilentFrom(start + c.silentAfter));
    }

    const Answer handshakes = RunWg(wg.dir(), "show Standin latest-handshakes");
    const Answer transfer = RunWg(wg.dir(), "show Standin transfer");
    // Whole seconds the figures may have moved on since `age`.
    const int64_t slack = (NowMs() - start * 1000) / 1000 - c.age + 1;

    EXPECT_EQ(handshakes.status, 0) << handshakes.err;
    EXPECT_EQ(transfer.status, 0) << transfer.err;
    // wg(8): the peer's key, a tab, the values; one line per peer.
    EXPECT_TRUE(std::regex_match(handshakes.out, std::regex("[A-Za-z0-9+/]{43}=\t[0-9]+\n")))
        << handshakes.out;
    EXPECT_TRUE(std::regex_match(transfer.out, std::regex("[A-Za-z0-9+/]{43}=\t[0-9]+\t[0-9]+\n")))
        << transfer.out;
    EXPECT_EQ(handshakes.out.substr(0, 45), kPeer + "\t");
    PeerStatistics figures;
    ASSERT_TRUE(ParsePeerStatistics(handshakes.out, transfer.out, figures));
    EXPECT_EQ(figures.latestHandshake, c.handshakeAfter < 0 ? 0 : start + c.handshakeAfter);
    EXPECT_GE(figures.received, c.received);
    EXPECT_LE(figures.received, c.received + (c.receiving ? 1500 * slack : 0));
    EXPECT_GE(figures.sent, c.sent);
    EXPECT_LE(figures.sent, c.sent + 700 * slack + 148 * (slack / 5 + 1));
    EXPECT_EQ(wg.Calls(), (std::vector<std::string>{"show Standin latest-handshakes",
                                                    "show Standin transfer"}));
}

// A handshake is a 148-byte initiation sent and a 92-byte response received;
// then 1500 bytes/s come in and 700 go out. Unanswered, an initiation goes out
// every 5 s.
INSTANTIATE_TEST_SUITE_P(
    Times, WgFiguresTest,
    ::testing::Values(FiguresCase{"BeforeTheFirstHandshake", 0, "60000", Silent::kNo, 0, -1, 0, 148,
                                  false},
                      FiguresCase{"FirstHandshakeASecondAfterTheStart", 20, nullptr, Silent::kNo, 0,
                                  1, 92 + 1500 * 19, 148 + 700 * 19, true},
                      FiguresCase{"FirstHandshakeWhenTold", 20, "5000", Silent::kNo, 0, 5,
                                  92 + 1500 * 15, 148 + 700 * 15, true},
                      // WireGuard's rekey.
                      FiguresCase{"RenewedEveryTwoMinutes", 250, nullptr, Silent::kNo, 0, 241,
                                  3 * 92 + 1500 * 249, 3 * 148 + 700 * 249, true},
                      FiguresCase{"SilentByEnvironment", 30, nullptr, Silent::kEnvironment, 0, -1,
                                  0, 7 * 148, false},
                      FiguresCase{"SilentByFile", 30, nullptr, Silent::kFileBeforeStart, 0, -1, 0,
                                  7 * 148, false},
                      // The handshake of 121 s stays the latest; nothing more comes in.
                      FiguresCase{"FallsSilentLater", 400, nullptr, Silent::kFileLater, 130, 121,
                                  2 * 92 + 1500 * 129, 2 * 148 + 700 * 129 + 55 * 148, false}),
    CaseName<FiguresCase>);

// In real time: nothing before the first handshake, then a recent one and
// counters that keep growing.
TEST(WgStandinTest, FirstHandshakeComesAndCountersGrow) {
    WgStandin wg;
    setenv("THISTLECOVE_WG_FIRST_HANDSHAKE_MS", "3000", 1);
    const int64_t before = NowMs();
    ASSERT_TRUE(wg.Start());
    auto read = [&](PeerStatistics& figures) {
        const Answer handshakes = RunWg(wg.dir(), "show Standin latest-handshakes");
        const Answer transfer = RunWg(wg.dir(), "show Standin transfer");
        return ParsePeerStatistics(handshakes.out, transfer.out, figures);
    };
    PeerStatistics figures;
    ASSERT_TRUE(read(figures));
    if (NowMs() - before < 3000) {
        EXPECT_EQ(figures.latestHandshake, 0);
        EXPECT_EQ(figures.received, 0u);
    }
    for (int i = 0; i < 300 && figures.latestHandshake == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(read(figures));
    }
    ASSERT_NE(figures.latestHandshake, 0) << "no handshake within 30 s";
    EXPECT_GE(figures.latestHandshake, (before + 3000) / 1000);
    EXPECT_LE(figures.latestHandshake, NowMs() / 1000);
    EXPECT_GT(figures.received, 0u);

    PeerStatistics later = figures;
    for (int i = 0; i < 300 && (later.received <= figures.received || later.sent <= figures.sent);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(read(later));
    }
    EXPECT_GT(later.received, figures.received);
    EXPECT_GT(later.sent, figures.sent);
    EXPECT_EQ(later.latestHandshake, figures.latestHandshake);
}

// ---- Answers ---------------------------------------------------------------

enum class Tunnel { kNeverStarted, kRunning, kStopped, kInterfaceGone };

struct AnswerCase {
    const char* name;
    Tunnel tunnel;
    const char* args;
    int status;
    std::string out;  // numbers after a tab and the listen port read N
    std::string err;
};
class WgAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Numbers that follow the clock or the kernel's choice of port.
static std::string WithoutFigures(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex("\t[0-9]+(?=[\t\n])"), "\tN"),
                              std::regex("ListenPort = [0-9]+"), "ListenPort = N");
}

// Every call is recorded, so a test can prove which ones a client made.
TEST_P(WgAnswerTest, AnswersLikeWgAndRecordsTheCall) {
    const AnswerCase& c = GetParam();
    WgStandin wg;
    if (c.tunnel != Tunnel::kNeverStarted) {
        ASSERT_TRUE(wg.Start());
    }
    if (c.tunnel == Tunnel::kStopped) {
        ASSERT_TRUE(wg.Stop());
    }
    if (c.tunnel == Tunnel::kInterfaceGone) {
        wg.systemctl().RemoveInterface("Standin");
    }
    const Answer answer = RunWg(wg.dir(), c.args);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(WithoutFigures(answer.out), c.out);
    EXPECT_EQ(answer.err, c.err);
    EXPECT_EQ(wg.Calls(), std::vector<std::string>{c.args});
}

const std::string kUsage =
    "Usage: wg show { <interface> | all | interfaces } [public-key | private-key | listen-port | "
    "fwmark | peers | preshared-keys | endpoints | allowed-ips | latest-handshakes | transfer | "
    "persistent-keepalive | dump]\n";

INSTANTIATE_TEST_SUITE_P(
    Subcommands, WgAnswerTest,
    ::testing::Values(
        AnswerCase{"NoDeviceBeforeTheStart", Tunnel::kNeverStarted,
                   "show Standin latest-handshakes", 1, "", kNoDevice},
        AnswerCase{"NoDeviceAfterTheStop", Tunnel::kStopped, "show Standin transfer", 1, "",
                   kNoDevice},
        // The oneshot unit stays active; the interface is what wg asks for.
        AnswerCase{"NoDeviceWhenTheInterfaceIsGone", Tunnel::kInterfaceGone,
                   "show Standin latest-handshakes", 1, "", kNoDevice},
        AnswerCase{"NoDeviceOfAnotherName", Tunnel::kRunning, "show Other transfer", 1, "",
                   kNoDevice},
        AnswerCase{"NoDeviceForAPath", Tunnel::kRunning, "show ../interfaces/Standin transfer", 1,
                   "", kNoDevice},
        AnswerCase{"LatestHandshakes", Tunnel::kRunning, "show Standin latest-handshakes", 0,
                   kPeer + "\tN\n", ""},
        AnswerCase{"Transfer", Tunnel::kRunning, "show Standin transfer", 0, kPeer + "\tN\tN\n",
                   ""},
        // The ones that read keys work as wg's do: the calls log tells.
        AnswerCase{"PrivateKey", Tunnel::kRunning, "show Standin private-key", 0, kPrivate + "\n",
                   ""},
        AnswerCase{"PublicKey", Tunnel::kRunning, "show Standin public-key", 0, kPublic + "\n", ""},
        AnswerCase{"Dump", Tunnel::kRunning, "show Standin dump", 0,
                   kPrivate + "\t" + kPublic + "\tN\toff\n" + kPeer +
                       "\t(none)\t192.0.2.1:51820\t0.0.0.0/0,::/0\tN\tN\tN\tN\n",
                   ""},
        AnswerCase{"Showconf", Tunnel::kRunning, "showconf Standin", 0,
                   "[Interface]\nListenPort = N\nPrivateKey = " + kPrivate +
                       "\n\n[Peer]\nPublicKey = " + kPeer +
                       "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:51820\n"
                       "PersistentKeepalive = 25\n",
                   ""},
        AnswerCase{"AllPrivateKeys", Tunnel::kRunning, "show all private-key", 0,
                   "Standin\t" + kPrivate + "\n", ""},
        AnswerCase{"AllLatestHandshakes", Tunnel::kRunning, "show all latest-handshakes", 0,
                   "Standin\t" + kPeer + "\tN\n", ""},
        AnswerCase{"AllowedIps", Tunnel::kRunning, "show Standin allowed-ips", 0,
                   kPeer + "\t0.0.0.0/0 ::/0\n", ""},
        AnswerCase{"Interfaces", Tunnel::kRunning, "show interfaces", 0, "Standin\n", ""},
        AnswerCase{"NoInterfaces", Tunnel::kStopped, "show interfaces", 0, "", ""},
        AnswerCase{"UnknownField", Tunnel::kRunning, "show Standin bogus", 1, "",
                   "Invalid parameter: `bogus'\n" + kUsage},
        AnswerCase{"UnknownSubcommand", Tunnel::kRunning, "frobnicate", 1, "",
                   "Invalid subcommand: `frobnicate'\nUsage: wg <cmd> [<args>]\n"}),
    CaseName<AnswerCase>);

}  // namespace tunnel_test
