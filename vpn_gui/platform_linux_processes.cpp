// Linux: the programs the client runs.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <sys/syscall.h>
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

// Ends the program's whole process group and collects the program's status.
void EndProcessGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// No shell: the arguments reach the program as they are. The environment is
// passed on, as sudo or pkexec left it; the program is named by its absolute
// path, so PATH cannot put another in its place. It leads a process group of
// its own, so that ending it at its deadline also ends what it started.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output, std::chrono::milliseconds deadline,
               const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point endAt = Clock::now() + deadline;
    if (stop && stop->load()) {
        return kProgramStopped;
    }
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
        return kProgramNotRun;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    // Nothing else of the client's (sockets, files) reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        close(pipeFds[1]);
        output->clear();
    }
    if (spawned != 0) {
        if (output) {
            close(pipeFds[0]);
        }
        return kProgramNotRun;
    }

    // Waited for without spinning: a descriptor of the process wakes the
    // wait when it ends, its output when there is some; `stop` and the
    // deadline are looked at between slices. Without such a descriptor
    // (kernels before 5.3) the slices are short.
    const int processFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int sliceMs = processFd >= 0 ? 50 : 2;
    int status = 0;
    pid_t done;
    int ended = 0;
    bool pipeOpen = output != nullptr;
    for (;;) {
        if (pipeOpen) {
            pipeOpen = DrainPipe(pipeFds[0], *output);
        }
        done = waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done != 0) {
            break;
        }
        if (stop && stop->load()) {
            ended = kProgramStopped;
        } else if (Clock::now() >= endAt) {
            ended = kProgramTimedOut;
        }
        if (ended != 0) {
            EndProcessGroup(pid);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(endAt - Clock::now()).count();
        const int slice = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(sliceMs, left)));
        pollfd watched[2];
        nfds_t count = 0;
        if (processFd >= 0) {
            watched[count++] = {processFd, POLLIN, 0};
        }
        if (pipeOpen) {
            watched[count++] = {pipeFds[0], POLLIN, 0};
        }
        if (count > 0) {
            poll(watched, count, slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
    if (processFd >= 0) {
        close(processFd);
    }
    if (output) {
        DrainPipe(pipeFds[0], *output);
        close(pipeFds[0]);
    }
    if (ended != 0) {
        return ended;
    }
    if (done != pid) {
        return kProgramNotRun;  // the status is lost, e.g. with SIGCHLD ignored
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Killed by a signal: report it the way the shell does.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kProgramNotRun;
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
