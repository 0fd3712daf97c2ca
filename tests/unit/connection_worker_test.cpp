// The worker thread and its queues, over the null backend and the service
// stand-in: clicks judged on the frame drawn, one action at a time in the
// order asked, and "Force Disconnect" or closing the window ending an
// attempt that never ends by itself.
#include "connection.h"
#include "tunnel_null.h"
#include "platform.h"
#include "session.h"
#include "standin_fixture.h"
#include "tunnel_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace service_test;
using S = TunnelState;
using null_tunnel::From;

const char kGoodReply[] =
    R"({"success":true,"serverPublicKey":"xSqNzF7TWdNwO7u3cyW3FO3pkLyY/ZexWvDWrFa8NEc=",)"
    R"("privateKey":"aIaOZUgGjCGyUX6FvcirjD5O22I1WbRL3Q242/1Ywk8=",)"
    R"("clientIp":"10.7.0.2","serverIp":"192.0.2.1"})";
const char kLoginId[] = "AB3dEf6hIJ9kLm05";
const char kStopped[] = "Connection attempt stopped.";

// What the worker's wake-ups tell a test's thread, which plays the window.
std::mutex wakeMutex;
std::condition_variable woken;
int wakeCount = 0;

void CountWake() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        ++wakeCount;
    }
    woken.notify_all();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class WorkerTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        UseCaFiles(CaFile::kTestCa);
        SetScenario("good", {{kConfig.path, {kGoodReply, 200, "application/json"}}});
        std::memset(loginId, 0, sizeof(loginId));
        std::strcpy(loginId, kLoginId);
        connected = false;
        SetTunnelBackend(NullTunnelBackend());
        SetWindowWake(CountWake);
    }
    void TearDown() override {
        StopConnectionWorker();
        SetWindowWake(nullptr);
        ServiceTest::TearDown();
    }
    // Starts the worker on a tunnel in `states`, with its first answer
    // drawn, as the window does.
    void Start(const null_tunnel::Script& script) {
        null_tunnel::Reset(script);
        WatchSoon();
        StartConnectionWorker();
        SetTunnelWatchActive(true);
        WaitForView([](const TunnelView& view) { return view.known; }, "the first answer");
        SetTunnelWatchActive(false);
        NoteTunnelViewDrawn();
        debugLog.clear();
    }
    // Takes what the worker publishes, as the frame loop does when woken,
    // until `done` holds for it. Bounded so that a fault fails, not hangs.
    static void WaitForView(const std::function<bool(const TunnelView&)>& done, const char* what) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int seen;
            {
                std::lock_guard<std::mutex> lock(wakeMutex);
                seen = wakeCount;
            }
            // Looked at without the lock: the worker wakes the window while
            // it holds the log's.
            TakeTunnelView();
            if (done(CurrentTunnelView())) {
                return;
            }
            std::unique_lock<std::mutex> lock(wakeMutex);
            if (!woken.wait_until(lock, giveUp, [seen] { return wakeCount != seen; })) {
                FAIL() << "the worker never published " << what << "; log:\n" << CopyDebugLog();
            }
        }
    }
    static void WaitUntilIdle() {
        WaitForView([](const TunnelView&) { return !IsActionPending(); }, "the action's end");
        NoteTunnelViewDrawn();
    }
    static void WaitForLog(const std::string& text) {
        WaitForView([&](const TunnelView&) { return Contains(CopyDebugLog(), text); },
                    text.c_str());
    }
};

// A frame drew a red circle; the watch then saw a tunnel started elsewhere.
// A click read before the next frame meant "connect": it is not carried out
// as a connection, and nothing asks the service.
TEST_F(WorkerTest, ClickOnAStateChangedSinceTheFrameIsNotCarriedOut) {
    Start(From({S::kAbsent}));
    ASSERT_FALSE(CurrentTunnelView().connected);
    null_tunnel::SetStates({S::kRunning});
    WatchSoon();
    SetTunnelWatchActive(true);
    WaitForLog("Tunnel service is running.\n");
    SetTunnelWatchActive(false);
    // The view is taken, but no frame has shown it yet.
    QueueControlClick();
    ASSERT_TRUE(IsActionPending());
    WaitUntilIdle();
    // The line follows the state it speaks of.
    WaitForLog(
        "The tunnel's state changed before the click was handled: "
        "connected now; nothing was done.\n");
    EXPECT_TRUE(CurrentTunnelView().connected);
    EXPECT_TRUE(null_tunnel::Calls().empty());
    EXPECT_TRUE(Requests().empty()) << "the service was asked";
    EXPECT_EQ(CurrentTunnelView().failure, FailureCause::kNone);
}

// The tray's menu carries the view it was drawn from, not the last frame's:
// a "Connect" from a menu opened before a tunnel came up elsewhere is
// refused with the click's line, and one from a current menu connects at
// the menu's location.
TEST_F(WorkerTest, MenuActionIsJudgedOnTheMenusOwnView) {
    Start(From({S::kAbsent}));
    const uint64_t menuDrawnAt = CurrentTunnelView().generation;
    null_tunnel::SetStates({S::kRunning});
    WatchSoon();
    SetTunnelWatchActive(true);
    WaitForLog("Tunnel service is running.\n");
    SetTunnelWatchActive(false);
    NoteTunnelViewDrawn();  // the panel shows it; the menu does not
    QueueMenuAction(true, menuDrawnAt);
    ASSERT_TRUE(IsActionPending());
    WaitUntilIdle();
    WaitForLog(
        "The tunnel's state changed before the click was handled: "
        "connected now; nothing was done.\n");
    EXPECT_TRUE(null_tunnel::Calls().empty());
    EXPECT_TRUE(Requests().empty()) << "the service was asked";

    // A "Disconnect" from a menu drawn now disconnects; then, while a
    // "Connect" runs, a second choice does nothing.
    QueueMenuAction(false, CurrentTunnelView().generation);
    WaitUntilIdle();
    ASSERT_FALSE(CurrentTunnelView().connected) << CopyDebugLog();
    selectedLocation = 1;
    QueueMenuAction(true, CurrentTunnelView().generation);
    EXPECT_STREQ(PendingActionStatus(), "Connecting...");
    QueueMenuAction(false, CurrentTunnelView().generation);
    WaitUntilIdle();
    ASSERT_TRUE(CurrentTunnelView().connected) << CopyDebugLog();
    EXPECT_EQ(CurrentTunnelView().location, locations[1]);
    EXPECT_EQ(null_tunnel::Calls(), (std::vector<std::string>{"remove", "install"}));
    ASSERT_EQ(Requests().size(), 1u);
    selectedLocation = 0;
}

// Without the whole login ID the menu's "Connect" asks nothing.
TEST_F(WorkerTest, MenuConnectNeedsTheWholeLoginId) {
    Start(From({S::kAbsent}));
    loginId[15] = '\0';
    QueueMenuAction(true, CurrentTunnelView().generation);
    EXPECT_FALSE(IsActionPending());
    EXPECT_TRUE(null_tunnel::Calls().empty());
}

// One action at a time, in the order asked: clicks while one runs are
// dropped, and the next click runs after it.
TEST_F(WorkerTest, OneActionAtATimeInTheOrderAsked) {
    Start(From({S::kAbsent}));
    QueueControlClick();
    EXPECT_STREQ(PendingActionStatus(), "Connecting...");
    QueueControlClick();
    WaitUntilIdle();
    ASSERT_TRUE(CurrentTunnelView().connected) << CopyDebugLog();
    QueueControlClick();
    EXPECT_STREQ(PendingActionStatus(), "Disconnecting...");
    EXPECT_FALSE(CanForceDisconnect()) << "a disconnection cannot be ended";
    QueueForceDisconnect();
    WaitUntilIdle();
    WaitForLog("VPN disconnected.\n");
    EXPECT_FALSE(CurrentTunnelView().connected);
    EXPECT_EQ(null_tunnel::Calls(), (std::vector<std::string>{"install", "remove"}));
    const std::string log = CopyDebugLog();
    ASSERT_TRUE(Contains(log, "VPN connected.\n")) << log;
    EXPECT_LT(log.find("VPN connected.\n"), log.find("Disconnecting VPN...\n")) << log;
    EXPECT_EQ(Requests().size(), 1u);
}

// "Force Disconnect" while a connection waits on a tunnel start that never
// ends: the start is ended, and what it left is removed, as after a failed
// attempt; the user asked for it, so no failure is shown.
TEST_F(WorkerTest, ForceDisconnectEndsAStartThatNeverEnds) {
    null_tunnel::Script script = From({S::kAbsent}, "", {S::kStarting});
    script.hanging = "install";
    Start(script);
    QueueControlClick();
    null_tunnel::WaitForCall("install");
    ASSERT_TRUE(IsActionPending());
    ASSERT_TRUE(CanForceDisconnect());
    QueueForceDisconnect();
    EXPECT_STREQ(PendingActionStatus(), "Disconnecting...");
    EXPECT_FALSE(CanForceDisconnect());
    WaitUntilIdle();
    WaitForLog("Failed to connect VPN.\n");
    EXPECT_FALSE(CurrentTunnelView().connected);
    EXPECT_EQ(CurrentTunnelView().failure, FailureCause::kNone);
    EXPECT_EQ(null_tunnel::Calls(), (std::vector<std::string>{"install", "remove"}));
    const std::string log = CopyDebugLog();
    EXPECT_TRUE(Contains(log, std::string(kStopped) + "\n")) << log;
    EXPECT_TRUE(Contains(log, "Removed the tunnel service that did not start.\n")) << log;
    EXPECT_FALSE(Contains(log, "VPN connected.")) << log;
}

// The same while the service takes its time to answer: the transfer ends
// at once, and nothing was written or run.
TEST_F(WorkerTest, ForceDisconnectEndsARequestTheServiceDoesNotAnswer) {
    Reply slow{kGoodReply, 200, "application/json"};
    slow.delay = 60;
    SetScenario("good", {{kConfig.path, slow}});
    Start(From({S::kAbsent}));
    QueueControlClick();
    WaitForLog("Requesting config for code: ");
    QueueForceDisconnect();
    WaitUntilIdle();
    WaitForLog("Failed to fetch VPN config.\n");
    EXPECT_TRUE(null_tunnel::Calls().empty());
    EXPECT_EQ(CurrentTunnelView().failure, FailureCause::kNone);
    const std::string log = CopyDebugLog();
    EXPECT_TRUE(Contains(log, std::string(kStopped) + "\nFailed to fetch VPN config.\n")) << log;
}

// The window closes during a start that never ends: the worker ends it,
// removes the tunnel it began, and leaves the whole configuration file
// (never a half-written one) before it returns.
TEST_F(WorkerTest, ClosingDuringAStartLeavesNoServiceAndAWholeFile) {
    null_tunnel::Script script = From({S::kAbsent}, "", {S::kStarting});
    script.hanging = "install";
    Start(script);
    QueueControlClick();
    null_tunnel::WaitForCall("install");
    StopConnectionWorker();
    EXPECT_EQ(null_tunnel::Calls(), (std::vector<std::string>{"install", "remove"}));
    const std::string log = CopyDebugLog();
    EXPECT_TRUE(Contains(log, std::string(kStopped) + "\n")) << log;
    EXPECT_TRUE(Contains(log, "Removed the tunnel service that did not start.\n")) << log;
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(CONFIG_DIR)) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{TUNNEL_NAME + ".conf"});
    std::string text;
    ASSERT_TRUE(ReadFileStart(CONFIG_PATH, 4096, text));
    EXPECT_TRUE(text.size() > 25 && text.substr(text.size() - 25) == "PersistentKeepalive = 25\n")
        << text;
}

}  // namespace
