// Tunnel control without the service: the programs it runs and their exit
// status, the private configuration directory.
#include "tunnel_platform.h"
#include "tunnel_test_support.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>

namespace tunnel_test {

// ---- RunProgramVerbose -----------------------------------------------------

struct CommandCase {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    const char* logged;   // what follows "Running: "
    const char* failure;  // the failure line, if any
};
class RunProgramVerboseTest : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override { debugLog.clear(); }
};

TEST_P(RunProgramVerboseTest, LogsTheCommandAndAnyExitStatus) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(RunProgramVerbose(CurrentStopToken(), c.program, c.arguments), c.failure == nullptr);
    std::string expected = std::string("Running: ") + c.logged + "\n";
    if (c.failure) {
        expected += std::string(c.failure) + "\n";
    }
    EXPECT_EQ(debugLog, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunProgramVerboseTest,
    ::testing::Values(CommandCase{"Success", "/bin/true", {}, "/bin/true", nullptr},
                      CommandCase{"ExitThree",
                                  "/bin/sh",
                                  {"-c", "exit 3"},
                                  "/bin/sh -c 'exit 3'",
                                  "Command failed with exit code 3"},
                      CommandCase{"ExitTwoFiftyFive",
                                  "/bin/sh",
                                  {"-c", "exit 255"},
                                  "/bin/sh -c 'exit 255'",
                                  "Command failed with exit code 255"},
                      // Never started: a failure, without a status of its own.
                      CommandCase{"NotFound",
                                  "/nonexistent/thistlecove-tool",
                                  {"start"},
                                  "/nonexistent/thistlecove-tool start",
                                  "Command failed with exit code -1"},
                      // Ended by a signal: a failure, numbered the way the shell numbers it.
                      CommandCase{"KilledBySigkill",
                                  "/bin/sh",
                                  {"-c", "kill -9 $$"},
                                  "/bin/sh -c 'kill -9 $$'",
                                  "Command failed with exit code 137"},
                      CommandCase{"KilledBySigterm",
                                  "/bin/sh",
                                  {"-c", "kill -TERM $$"},
                                  "/bin/sh -c 'kill -TERM $$'",
                                  "Command failed with exit code 143"},
                      // No shell reads the arguments: they arrive as they are.
                      CommandCase{"ArgumentsAsTheyAre",
                                  "/bin/sh",
                                  {"-c", "test \"$1\" = \"a'b; c\"", "x", "a'b; c"},
                                  "/bin/sh -c 'test \"$1\" = \"a'\\''b; c\"' x 'a'\\''b; c'",
                                  nullptr}),
    CaseName<CommandCase>);

// With SIGCHLD ignored the program is reaped before the client can wait for
// it, so there is no exit status at all: still a failure, logged as -1.
TEST(RunProgramStatusTest, LostStatusIsMinusOne) {
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    debugLog.clear();
    const bool ok = RunProgramVerbose(CurrentStopToken(), "/bin/true", {});
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(debugLog, "Running: /bin/true\nCommand failed with exit code -1\n");
}

TEST(RunProgramOutputTest, CollectsStandardOutputOnly) {
    std::string output = "left over";
    EXPECT_EQ(RunProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, &output), 4);
    EXPECT_EQ(output, "out\n");
}

// A chatty program cannot make the client hold more than 64 KiB of it.
TEST(RunProgramOutputTest, KeepsAtMost64KiB) {
    std::string output;
    EXPECT_EQ(RunProgram("/bin/sh", {"-c", "head -c 1000000 /dev/zero"}, &output), 0);
    EXPECT_EQ(output.size(), 64u * 1024u);
}

// The client's own files and sockets stay its own.
TEST(RunProgramOutputTest, InheritsNoOtherDescriptor) {
    const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    std::string output;
    const int status =
        RunProgram("/bin/sh", {"-c", "test -e /proc/self/fd/" + std::to_string(fd)}, &output);
    close(fd);
    EXPECT_NE(status, 0);
}

// A program that would run for ever is ended at its deadline, or when the
// step it serves is stopped, together with what it started: nothing it began
// is left running.
struct EndedCase {
    const char* name;
    bool stop;  // ended by the stop flag rather than the deadline
    int status;
};
class RunProgramEndedTest : public ::testing::TestWithParam<EndedCase> {};

TEST_P(RunProgramEndedTest, EndsTheProgramAndItsChildren) {
    const EndedCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string pidFile = dir.path() + "/child.pid";
    std::atomic<bool> stop{false};
    std::thread stopper;
    if (c.stop) {
        // Stopped once the child has started, from another thread as the
        // window's "Force Disconnect" does.
        stopper = std::thread([&] {
            while (!fs::exists(pidFile)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            stop = true;
        });
    }
    const int status = RunProgram(
        "/bin/sh",
        {"-c", "sleep 1000 & echo $! > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile +
                   "; wait"},
        nullptr, c.stop ? std::chrono::milliseconds(600000) : std::chrono::milliseconds(2000),
        &stop);
    if (stopper.joinable()) {
        stopper.join();
    }
    EXPECT_EQ(status, c.status);
    const std::string pid = ReadFile(pidFile).value_or("");
    ASSERT_FALSE(pid.empty());
    // Gone, or a zombie waiting for init: either way no longer running. A
    // killed process takes a moment to die: bounded, so a child that was
    // never killed fails.
    const std::string statFile = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string stat;
    for (;;) {
        stat = ReadFile(statFile).value_or("");
        const size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z') ||
            std::chrono::steady_clock::now() > giveUp) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t close = stat.rfind(')');
    EXPECT_TRUE(stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z')) << stat;
}

INSTANTIATE_TEST_SUITE_P(Ends, RunProgramEndedTest,
                         ::testing::Values(EndedCase{"AtItsDeadline", false, kProgramTimedOut},
                                           EndedCase{"WhenStopped", true, kProgramStopped}),
                         CaseName<EndedCase>);

TEST(RunProgramEndedTest, AStopBeforeTheStartRunsNothing) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::atomic<bool> stop{true};
    EXPECT_EQ(RunProgram("/bin/sh", {"-c", "touch " + dir.path() + "/ran"}, nullptr,
                         std::chrono::milliseconds(10000), &stop),
              kProgramStopped);
    EXPECT_FALSE(fs::exists(dir.path() + "/ran"));
}

// ---- CreatePrivateDirectory ------------------------------------------------

TEST(CreatePrivateDirectoryTest, CreatesMissingParentsForTheOwnerOnly) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    ScopedUmask permissive(0);
    std::string reason;
    std::vector<std::string> moved;
    ASSERT_TRUE(CreatePrivateDirectory(root.path() + "/tunnel/etc/wireguard/", reason, moved))
        << reason;
    for (const char* dir : {"/tunnel", "/tunnel/etc", "/tunnel/etc/wireguard"}) {
        EXPECT_EQ(ModeOf(root.path() + dir), 0700) << dir;
    }
    // Already there: still fine.
    EXPECT_TRUE(CreatePrivateDirectory(root.path() + "/tunnel/etc/wireguard/", reason, moved))
        << reason;
    EXPECT_TRUE(moved.empty());
}

TEST(CreatePrivateDirectoryTest, FailsWhenAFileIsInTheWay) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    WriteFile(root.path() + "/etc", "", 0644);
    std::string reason;
    std::vector<std::string> moved;
    EXPECT_FALSE(CreatePrivateDirectory(root.path() + "/etc/", reason, moved));
    EXPECT_EQ(reason, root.path() + "/etc is not a directory");
    EXPECT_FALSE(CreatePrivateDirectory(root.path() + "/etc/wireguard/", reason, moved));
    EXPECT_TRUE(moved.empty()) << "nothing is moved aside";
}

}  // namespace tunnel_test
