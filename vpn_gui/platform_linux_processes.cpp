// Linux: the programs the client runs.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxProgramOutput = 64 * 1024;

// Takes what is there to read without blocking; false once the pipe is closed.
bool DrainPipe(int fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            const size_t room = kMaxProgramOutput - std::min(output.size(), kMaxProgramOutput);
            output.append(buffer, std::min(room, static_cast<size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

// No shell: the arguments reach the program as they are. The environment is
// passed on, as sudo or pkexec left it; the program is named by its absolute
// path, so PATH cannot put another in its place.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output, void (*whileRunning)()) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output && (pipe2(pipeFds, O_CLOEXEC) != 0 || fcntl(pipeFds[0], F_SETFL, O_NONBLOCK) != 0)) {
        if (pipeFds[0] >= 0) {
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    // Nothing else of the client's (sockets, files) reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        close(pipeFds[1]);
        output->clear();
    }
    if (spawned != 0) {
        if (output) {
            close(pipeFds[0]);
        }
        return -1;
    }

    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kCallInterval(20);
    Clock::time_point nextCall = Clock::now() + kCallInterval;
    int status = 0;
    pid_t done;
    bool pipeOpen = output != nullptr;
    for (;;) {
        if (pipeOpen) {
            pipeOpen = DrainPipe(pipeFds[0], *output);
        }
        done = waitpid(pid, &status, whileRunning || pipeOpen ? WNOHANG : 0);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done != 0) {
            break;
        }
        if (whileRunning && Clock::now() >= nextCall) {
            whileRunning();
            nextCall = Clock::now() + kCallInterval;
        }
        if (pipeOpen) {
            // Output, or its end as the program exits, ends the wait early.
            const auto untilCall =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextCall - Clock::now());
            pollfd readable = {pipeFds[0], POLLIN, 0};
            poll(&readable, 1,
                 whileRunning ? static_cast<int>(std::max<int64_t>(0, untilCall.count())) : 2);
        } else {
            // A program whose output has ended is about to exit.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(whileRunning && !output ? 20 : 2));
        }
    }
    if (output) {
        DrainPipe(pipeFds[0], *output);
        close(pipeFds[0]);
    }
    if (done != pid) {
        return -1;  // the status is lost, e.g. with SIGCHLD ignored
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Killed by a signal: report it the way the shell does.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string CommandLineText(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = program;
    for (const std::string& argument : arguments) {
        const bool plain =
            !argument.empty() && argument.find_first_not_of(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789@%+=:,./-_") == std::string::npos;
        line += ' ';
        if (plain) {
            line += argument;
            continue;
        }
        line += '\'';
        for (char c : argument) {
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        line += '\'';
    }
    return line;
}
