// Ending the tunnel step under way from the window's thread: "Force
// Disconnect" during a connection, or the window closing. Programs, waits
// and transfers of the step look at the flag and end early once it is set.
// The flag is the stepping thread's (the one that called BeginStep): on any
// other thread nothing is ever stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// A new worker: nothing stopped, not closing.
void ResetStepStop();
// The worker starts a step: request `id` (0 for the watch). A stop asked for
// this request before it started applies at once; so does closing.
void BeginStep(uint64_t id);
// The window asks that request `id` end early; nothing happens to another.
void RequestStepStop(uint64_t id);
// The window closes: the step under way ends, and every later one at once.
void RequestStopForClosing();
// A stopped step cleans up after itself: programs may run again, each with
// its deadline, while StepWasStopped still tells what happened.
void ResumeAfterStop();

bool StepStopRequested();
bool StepWasStopped();
const std::atomic<bool>& StepStopFlag();

// What an operation looks at to end early, handed down by whoever runs the
// step: the stepping thread's flag, or one that is never set.
class StopToken {
public:
    explicit StopToken(const std::atomic<bool>& flag) : flag_(&flag) {}
    bool Requested() const { return flag_->load(); }
    const std::atomic<bool>& Flag() const { return *flag_; }

private:
    const std::atomic<bool>* flag_;
};
// The calling thread's token (StepStopFlag).
inline StopToken CurrentStopToken() {
    return StopToken(StepStopFlag());
}

// Sleeps for `duration`, or less when a stop is requested meanwhile; false
// when one was.
bool PauseUnlessStopped(std::chrono::milliseconds duration);
