// What differs between Windows and Linux: where files live, how they are
// protected, and how programs are run. One source
// file per platform implements it; nothing above this layer knows which.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// First thing in main: process-wide settings that must hold before any
// library loads code (Windows: DLLs from the system directory only).
void HardenProcess();

// The directory that holds the running program, with a trailing separator;
// empty when it cannot be found. Run-time files are read from here, never
// from the working directory.
std::string ProgramDirectory();

// The user's profile directory: USERPROFILE on Windows, HOME on Linux.
// Unset means "."; set but empty stays empty.
std::string ProfileDirectory();

// Reads at most `maxBytes` from the start of a regular file, without
// following a symbolic link or reparse point at `path`. False when the file
// cannot be opened, is not a regular file, or reading fails.
bool ReadFileStart(const std::string& path, size_t maxBytes, std::string& data);

// Who may read a file the client replaces.
enum class FileAccess {
    Owner,    // the login ID: the owner of the directory it is in (Linux:
              // refused in a directory other users may write in)
    Private,  // the tunnel configuration: SYSTEM and Administrators / root
};

// Replaces the file at `path` with `text`, whole or not at all: written under
// a temporary name in the same directory with the final protection, flushed
// to disk, then moved over the old file, all through a handle to the
// directory held open meanwhile. '\n' becomes the platform's text
// line end. A `path` that is a symbolic link or reparse point is refused. On
// failure the previous file stays, no temporary file is left, and `reason`
// says why.
bool ReplaceFileContents(const std::string& path, const std::string& text, FileAccess access,
                         std::string& reason);

// Creates `dir` and any missing parents, so that only the system and
// administrators (Windows, who also own it) or the owner (Linux) can reach
// what is created. The final directory is protected even when it already
// existed; one that is a symbolic link or reparse point is refused. Windows:
// one that someone else may control is moved aside and made anew, and
// refused when it cannot be moved; `moved` gets a line for the caller to log
// for each one moved. On failure `reason` says why.
bool CreatePrivateDirectory(const std::string& dir, std::string& reason,
                            std::vector<std::string>& moved);

// What RunProgram returns when the program gave no exit status of its own.
constexpr int kProgramNotRun = -1;    // could not be started, or its status is lost
constexpr int kProgramTimedOut = -2;  // ended at its deadline
constexpr int kProgramStopped = -3;   // ended because `stop` was set
// Long enough for any program the client runs on a slow machine.
constexpr std::chrono::milliseconds kDefaultProgramDeadline(30000);

// Runs `program` (a full path) with `arguments`: no command interpreter, no
// console window, nothing inherited but the standard output pipe, and an
// environment the platform decides. Returns its exit status; ended by a
// signal, 128 + the signal; or one of the values above. `output` (when given)
// receives its standard output, at most 64 KiB. A program still running at
// `deadline`, or once `stop` (when given) is set, is ended together with
// every process it started (Linux: its process group; Windows: its job
// object), so nothing it began lingers.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output = nullptr,
               std::chrono::milliseconds deadline = kDefaultProgramDeadline,
               const std::atomic<bool>* stop = nullptr);

// The program and its arguments as one line, each quoted the way the
// platform would need to read it back; for the log.
std::string CommandLineText(const std::string& program, const std::vector<std::string>& arguments);

// One window per user and session: the first start claims it; a later one
// asks the first to show its window and exits without touching the tunnel.
enum class InstanceClaim {
    kFirst,            // this process shows the window; when later starts
                       // cannot reach it, `reason` says why
    kOtherShown,       // another process has the window and showed it
    kOtherUnanswered,  // another process has the window but did not answer
    kUnchecked,        // nobody can be asked (`reason` says why): this one runs
};
InstanceClaim ClaimOnlyInstance(std::string& reason);
// The first start watches for asks from later ones on a thread of its own:
// `asked` runs there for each ask to show the window, `refused` (with why)
// for anything else that reached it. Only the account this process runs as
// is heard, and only the one ask is understood.
void StartInstanceWatch(void (*asked)(), void (*refused)(const std::string& why));
// Stops the watch and gives the claim up.
void StopInstanceWatch();
