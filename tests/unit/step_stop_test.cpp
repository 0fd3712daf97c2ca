// Stopping the step under way: a stop reaches the thread that runs the steps
// and no other, so a question answered on another thread meanwhile (the
// tunnel service's loop) is never cut short by a change being stopped.
#include "step_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

namespace {

struct Seen {
    bool requested, flag, wasStopped, pauseRan;
};

// What the calling thread sees of the stop; a pause that is stopped returns
// at once, one that is not runs out its (short) time.
Seen Look() {
    return {StepStopRequested(), StepStopFlag().load(), StepWasStopped(),
            PauseUnlessStopped(std::chrono::milliseconds(1))};
}

const Seen kStopped = {true, true, true, false};
const Seen kRunning = {false, false, false, true};

bool operator==(const Seen& a, const Seen& b) {
    return a.requested == b.requested && a.flag == b.flag && a.wasStopped == b.wasStopped &&
           a.pauseRan == b.pauseRan;
}

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{requested " << s.requested << ", flag " << s.flag << ", was stopped " << s.wasStopped
        << ", pause ran " << s.pauseRan << "}";
}

template <typename Work>
void OnThread(Work work) {
    std::thread thread(work);
    thread.join();
}

// The steps run on a thread of their own, as on the worker; the test's
// thread plays the other one.
class StepStopTest : public ::testing::Test {
protected:
    void SetUp() override { ResetStepStop(); }
    void TearDown() override { ResetStepStop(); }
};

TEST_F(StepStopTest, StopReachesOnlyItsStepOnTheSteppingThread) {
    Seen before{}, after{}, otherStep{};
    OnThread([&] {
        BeginStep(7);
        before = Look();
        // Another request's stop leaves this one running.
        RequestStepStop(8);
        otherStep = Look();
        RequestStepStop(7);
        after = Look();
    });
    EXPECT_EQ(before, kRunning);
    EXPECT_EQ(otherStep, kRunning);
    EXPECT_EQ(after, kStopped);
    // The step is stopped; a thread that runs none sees nothing of it.
    EXPECT_EQ(Look(), kRunning);
}

TEST_F(StepStopTest, StopAskedBeforeTheStepAppliesWhenItBegins) {
    RequestStepStop(3);
    Seen third{}, fourth{};
    OnThread([&] {
        BeginStep(3);
        third = Look();
        BeginStep(4);
        fourth = Look();
    });
    EXPECT_EQ(third, kStopped);
    EXPECT_EQ(fourth, kRunning);
}

TEST_F(StepStopTest, ClosingStopsThisStepAndEveryLaterOneButNoOtherThread) {
    Seen closed{}, resumed{}, later{}, watch{};
    OnThread([&] {
        BeginStep(5);
        RequestStopForClosing();
        closed = Look();
        // The clean-up runs its programs again, still known as stopped.
        ResumeAfterStop();
        resumed = Look();
        BeginStep(6);
        later = Look();
        BeginStep(0);
        watch = Look();
    });
    EXPECT_EQ(closed, kStopped);
    EXPECT_EQ(resumed, (Seen{false, false, true, true}));
    EXPECT_EQ(later, kStopped);
    EXPECT_EQ(watch, kStopped);
    EXPECT_EQ(Look(), kRunning);
}

}  // namespace
