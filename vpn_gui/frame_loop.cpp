#include "frame_loop.h"

#include "connection.h"
#include "frame_probe.h"
#include "notify.h"
#include "panel.h"
#include "platform.h"
#include "service_client.h"
#include "session.h"
#include "window_tray.h"
#include "window_events.h"
#include "window_scale.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// Frames drawn after the one that applied the last input, so that the
// interface settles: a popup is measured in one frame and shown in the
// next, and the mouse cursor's shape follows the frame that decided it.
constexpr int kSettleFrames = 2;
// After a new log line: one frame shows it, a second scrolls the log to it.
// A change the worker published needs only the one frame that shows it.
constexpr int kChangeFrames = 2;
// While the message of the day downloads, its sockets are waited on this
// long between looks at the window's events.
constexpr int kTransferSliceMs = 10;
constexpr double kActionLookSeconds = 0.25;

GLFWwindow* loopWindow = nullptr;
uint32_t loopLogoTex = 0;
int framesOwed = 0;
size_t drawnLogSize = 0;
Clock::time_point lastFrame;
std::optional<NoticeEvents> notices;

bool IsShown(GLFWwindow* window) {
    return glfwGetWindowAttrib(window, GLFW_VISIBLE) &&
           !glfwGetWindowAttrib(window, GLFW_ICONIFIED);
}

// Dear ImGui applies one queued input event per frame: more frames follow
// while any is left.
bool InputQueued() {
    return ImGui::GetCurrentContext()->InputEventsQueue.Size > 0;
}

// Test builds: everything read from the window up to `polledAt` has been
// drawn, so the GUI tests wait for the frame that shows their input.
void ReportInputDrawn(std::chrono::system_clock::time_point polledAt) {
    ProbeInputDrawn(polledAt);
}

void DrawFrame() {
    drawnLogSize = DebugLogSize();
    const float scale = TakeContentScale();
    if (scale > 0.0f) {
        ApplyInterfaceScale(scale);
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    DrawMainPanel(loopLogoTex);

    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(loopWindow, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(loopWindow);
    // Clicks from now on are judged on what this frame showed.
    NoteTunnelViewDrawn();
    lastFrame = Clock::now();
    ProbeFrameDrawn();
}

// Seconds until the text cursor of the field being edited blinks on or off
// (Dear ImGui: on for 0.8 s, off for 0.4 s, on for a while after each
// edit); negative when no field is being edited.
double SecondsToCursorBlink() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId || !g.IO.ConfigInputTextCursorBlink) {
        return -1.0;
    }
    const float anim = g.InputTextState.CursorAnim;
    const float phase = anim <= 0.0f ? anim : std::fmod(anim, 1.2f);
    const double next = phase <= 0.8f ? 0.8 - phase : 1.2 - phase;
    const double since = std::chrono::duration<double>(Clock::now() - lastFrame).count();
    // A little late rather than early: the frame must fall after the change.
    return std::max(0.0, next - since + 0.005);
}

// How long the loop may sleep: until the cursor blinks while the window is
// shown; otherwise until an event comes (the worker's results wake it).
// While an action runs the loop also looks in a few times a second, drawing
// nothing unless something changed, as it does once a second while the
// watch runs: whoever waits for the window to have drawn what it knows is
// told soon.
double SecondsToWait(bool shown) {
    if (!shown) {
        return -1.0;
    }
    double wait = SecondsToCursorBlink();
    if (IsActionPending()) {
        wait = wait < 0.0 ? kActionLookSeconds : std::min(wait, kActionLookSeconds);
    }
    return wait;
}

void Owe(int frames) {
    framesOwed = std::max(framesOwed, frames);
}

// A later start asked for the window (from the instance watch's thread):
// GLFW is only touched here, on the window's own.
std::atomic<bool> showAsked{false};
void OnShowAsked() {
    showAsked = true;
    glfwPostEmptyEvent();
}
void OnInstanceRefused(const std::string& why) {
    AppendDebug(why);
}

// Restored if minimised, then brought to the front with the focus.
void ShowIfAsked() {
    if (!showAsked.exchange(false)) {
        return;
    }
    if (glfwGetWindowAttrib(loopWindow, GLFW_ICONIFIED)) {
        glfwRestoreWindow(loopWindow);
    }
    glfwShowWindow(loopWindow);
    glfwFocusWindow(loopWindow);
    ProbeWindowRaised();
    MarkEventSeen();
}

// What the user chose on the icon: the panel's requests are queued there;
// showing the window and ending the client are the loop's own.
void TakeTrayChoices() {
    const WindowAsks asks = TakeWindowTrayChoices();
    if (asks.show) {
        showAsked = true;
    }
    if (asks.exit) {
        glfwSetWindowShouldClose(loopWindow, GLFW_TRUE);
    }
    if (asks.any) {
        Owe(kSettleFrames);
    }
}

// What changed by itself since the last look: the worker's results, the
// tray's choices and the log lines of either thread.
void TakeOutsideChanges() {
    TakeTrayChoices();
    if (TakeTunnelView()) {
        Owe(1);
    }
    UpdateWindowTray();
    // Told while the user looks elsewhere: the panel says it while focused.
    const bool attended = IsShown(loopWindow) && glfwGetWindowAttrib(loopWindow, GLFW_FOCUSED);
    Notice notice;
    if (notices && notices->Take(CurrentTunnelView(), attended, notice)) {
        QueueNotice(notice);
    }
    // Minimised, no frame draws the line, so it would be owed again at every
    // look: shown again, the window draws it anyway.
    if (DebugLogSize() != drawnLogSize && IsShown(loopWindow)) {
        Owe(kChangeFrames);
    }
}

// Reads the window's events; sleeps until one comes, the worker wakes it, or
// the cursor blinks, when nothing is left to draw.
void ReadEvents() {
    ClearEventSeen();
    const auto polledAt = std::chrono::system_clock::now();
    glfwPollEvents();
    RestorePointer(loopWindow);
    ContinueMOTD(0);
    TakeOutsideChanges();
    ShowIfAsked();
    // The icon and the notices follow the tunnel while minimised; the
    // statistics come more often while the panel shows them.
    const bool shown = IsShown(loopWindow);
    SetWindowShown(shown);
    // Input left in Dear ImGui's queue waits for the frames that apply it,
    // which a minimised or hidden window does not draw: it is no reason to
    // stay awake then (it would spin until the window is shown again).
    if (EventSeen() || (shown && InputQueued()) || framesOwed > 0) {
        return;
    }
    ReportInputDrawn(polledAt);
    ProbeLoopIdle();
    if (IsMOTDLoading()) {
        ContinueMOTD(kTransferSliceMs);
        glfwPollEvents();
        RestorePointer(loopWindow);
        return;
    }
    const double wait = SecondsToWait(shown);
    if (wait < 0.0) {
        glfwWaitEvents();
    } else if (wait > 0.0) {
        glfwWaitEventsTimeout(wait);
    }
    RestorePointer(loopWindow);
}

void WakeLoop() {
    glfwPostEmptyEvent();
}

}  // namespace

void RunFrameLoop(GLFWwindow* window, uint32_t logoTex, const TrayArt& trayArt) {
    loopWindow = window;
    loopLogoTex = logoTex;
    // The worker publishes and logs from its own thread; an empty event wakes
    // the loop to draw it.
    SetWindowWake(WakeLoop);
    ProbeWindowFocused(glfwGetWindowAttrib(window, GLFW_FOCUSED));
    StartInstanceWatch(OnShowAsked, OnInstanceRefused);
    StartConnectionWorker();
    SetTunnelWatchActive(true);
    TakeTunnelView();
    notices.emplace(CurrentTunnelView());
    StartNotifier();
    StartWindowTray(trayArt);
    // The window at once; the message of the day and anything else slow
    // come after it.
    DrawFrame();
    // The box says "Loading message of the day..." until the transfer ends;
    // even setting it up (libcurl's and TLS's first use) waits for the window.
    StartMOTD();
    Owe(kSettleFrames);
    while (!glfwWindowShouldClose(window)) {
        ReadEvents();
        // Closed while reading: the window goes without another frame.
        if (glfwWindowShouldClose(window)) {
            break;
        }
        if (EventSeen() || InputQueued()) {
            Owe(kSettleFrames);
        }
        if (!IsShown(window)) {
            framesOwed = 0;
            continue;
        }
        if (framesOwed > 0) {
            DrawFrame();
            framesOwed = InputQueued() ? kSettleFrames : std::max(0, framesOwed - 1);
        }
    }
    // Closed: the window goes at once; the worker ends what it was doing,
    // cleaning up after it, before the process exits.
    glfwHideWindow(window);
    // The step under way stops now, not after the icon is taken down (a
    // call to the shell, which may take its time).
    BeginStoppingConnectionWorker();
    StopWindowTray();
    SetTunnelWatchActive(false);
    StopConnectionWorker();
    StopNotifier();
    // Only now may another start take the window: the tunnel is left alone.
    StopInstanceWatch();
    SetWindowWake(nullptr);
}
