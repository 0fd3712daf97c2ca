/*
 * Carries a stop request from one thread to the step another is running. A mutex guards the step
 * and target ids, while the flag is atomic so that running programs can poll it without locking.
 * BeginStep marks its thread as the stepping one and works the flag out afresh.
 */
#include "step_stop.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex stopMutex;
std::condition_variable stopChanged;
std::atomic<bool> stopRequested{false};
bool stepWasStopped = false;
bool closing = false;
uint64_t currentStep = 0;
uint64_t stopTarget = 0;
// A stop is for the thread that runs the steps: another thread's programs
// (the tunnel service's questions, answered while a change is stopped) go on.
thread_local bool runsSteps = false;
const std::atomic<bool> neverStopped{false};

// Callers hold stopMutex, so a pause cannot miss the notification between its check and its sleep.
void SetStop() {
    stopRequested = true;
    stepWasStopped = true;
    stopChanged.notify_all();
}

}  // namespace

void ResetStepStop() {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = false;
    stepWasStopped = false;
    closing = false;
    currentStep = 0;
    stopTarget = 0;
}

void BeginStep(uint64_t id) {
    runsSteps = true;
    std::lock_guard<std::mutex> lock(stopMutex);
    currentStep = id;
    // RequestStepStop(7) during step 6 only records the target; BeginStep(7) then starts out
    // stopped.
    stopRequested = closing || (id != 0 && stopTarget == id);
    stepWasStopped = stopRequested;
}

void RequestStepStop(uint64_t id) {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopTarget = id;
    if (id != 0 && currentStep == id) {
        SetStop();
    }
}

void RequestStopForClosing() {
    std::lock_guard<std::mutex> lock(stopMutex);
    closing = true;
    SetStop();
}

void ResumeAfterStop() {
    std::lock_guard<std::mutex> lock(stopMutex);
    // closing stays set, so the next BeginStep raises the flag again.
    stopRequested = false;
}

bool StepStopRequested() {
    return runsSteps && stopRequested.load();
}

bool StepWasStopped() {
    std::lock_guard<std::mutex> lock(stopMutex);
    return runsSteps && stepWasStopped;
}

const std::atomic<bool>& StepStopFlag() {
    return runsSteps ? stopRequested : neverStopped;
}

bool PauseUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(stopMutex);
    // A stop already requested returns false without sleeping.
    return !stopChanged.wait_for(lock, duration, [] { return StepStopRequested(); });
}
