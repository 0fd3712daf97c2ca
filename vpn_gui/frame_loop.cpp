#include "frame_loop.h"

#include "connection.h"
#include "frame_probe.h"
#include "panel.h"
#include "service_client.h"
#include "session.h"
#include "window_scale.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

// Frames drawn after the one that applied the last input, so that the
// interface settles: a popup is measured in one frame and shown in the
// next, the mouse cursor's shape follows the frame that decided it, and a
// queued action waits for the frame that shows it.
constexpr int kSettleFrames = 2;
// After a change of state: one frame shows it, a second scrolls the log to
// a line just added.
constexpr int kChangeFrames = 2;
// While the message of the day downloads, its sockets are waited on this
// long between looks at the window's events.
constexpr int kTransferSliceMs = 10;

GLFWwindow* loopWindow = nullptr;
uint32_t loopLogoTex = 0;
bool eventSeen = false;
float pendingScale = 0.0f;
int framesOwed = 0;
int keepAliveSettle = 0;
size_t drawnLogSize = 0;
Clock::time_point lastFrame;

void NoteEvent() {
    eventSeen = true;
}
void OnFocus(GLFWwindow*, int) {
    NoteEvent();
}
void OnCursorEnter(GLFWwindow*, int) {
    NoteEvent();
}
// Some systems report the pointer again where it already was (Wine does
// after every cursor change, which the backend makes each frame): only a
// move is an event, or the window would never rest under the pointer.
double lastCursorX = -1.0, lastCursorY = -1.0;
void OnCursorPos(GLFWwindow*, double x, double y) {
    if (x != lastCursorX || y != lastCursorY) {
        lastCursorX = x;
        lastCursorY = y;
        NoteEvent();
    }
}
void OnMouseButton(GLFWwindow*, int, int, int) {
    NoteEvent();
}
void OnScroll(GLFWwindow*, double, double) {
    NoteEvent();
}
void OnKey(GLFWwindow*, int, int, int, int) {
    NoteEvent();
}
void OnChar(GLFWwindow*, unsigned int) {
    NoteEvent();
}
void OnRefresh(GLFWwindow*) {
    NoteEvent();
}
void OnFramebufferSize(GLFWwindow*, int, int) {
    NoteEvent();
}
void OnIconify(GLFWwindow*, int iconified) {
    ProbeWindowShown(!iconified);
    NoteEvent();
}
void OnContentScale(GLFWwindow*, float x, float) {
    pendingScale = x > 0.0f ? x : 1.0f;
    NoteEvent();
}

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
    if (pendingScale > 0.0f) {
        ApplyInterfaceScale(pendingScale);
        pendingScale = 0.0f;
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
    drawnLogSize = debugLog.size();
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

// How long the loop may sleep: until the watch is due or the cursor blinks
// while the window is shown; for good while it is minimised or hidden.
double SecondsToWait(bool shown) {
    if (!shown) {
        return -1.0;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = NextWatchDue();
    double wait = due <= now ? 0.0 : std::chrono::duration<double>(due - now).count();
    const double blink = SecondsToCursorBlink();
    if (blink >= 0.0) {
        wait = std::min(wait, blink);
    }
    return wait;
}

void Owe(int frames) {
    framesOwed = std::max(framesOwed, frames);
}

// Reads the window's events; sleeps until one comes, or the next timed work,
// when nothing is left to draw.
void ReadEvents() {
    // A wait that drew for input handed what was left to settle to the loop
    // (Owe); the next wait starts with nothing owed.
    keepAliveSettle = 0;
    eventSeen = false;
    const auto polledAt = std::chrono::system_clock::now();
    glfwPollEvents();
    ContinueMOTD(0);
    // Input left in Dear ImGui's queue waits for the frames that apply it,
    // which a minimised or hidden window does not draw: it is no reason to
    // stay awake then (it would spin until the window is shown again).
    const bool shown = IsShown(loopWindow);
    if (eventSeen || (shown && InputQueued()) || framesOwed > 0 || IsActionPending()) {
        return;
    }
    ReportInputDrawn(polledAt);
    ProbeLoopIdle();
    if (IsMOTDLoading()) {
        ContinueMOTD(kTransferSliceMs);
        glfwPollEvents();
        return;
    }
    const double wait = SecondsToWait(shown);
    if (wait < 0.0) {
        glfwWaitEvents();
    } else if (wait > 0.0) {
        glfwWaitEventsTimeout(wait);
    }
}

// Reads the window's events from inside a wait; draws always (`always`) or
// only for input and the frames that settle it. Only an action's wait says
// it has drawn all it read: a watch's question may still change what the
// loop draws when it returns.
void FrameInsideWait(bool always) {
    eventSeen = false;
    const auto polledAt = std::chrono::system_clock::now();
    glfwPollEvents();
    ContinueMOTD(0);
    const bool input = eventSeen || InputQueued();
    if (IsShown(loopWindow) && (always || input || keepAliveSettle > 0)) {
        DrawFrame();
    }
    if (input) {
        keepAliveSettle = kSettleFrames;
        Owe(kSettleFrames);
    } else if (keepAliveSettle > 0) {
        --keepAliveSettle;
    } else if (always) {
        ReportInputDrawn(polledAt);
    }
}

// Long waits inside an action: the window reads its events and draws, as
// the loop did before the action, so the system never sees it as hung.
void KeepAliveFrame() {
    FrameInsideWait(true);
}

// The watch's questions: input is drawn at once, nothing else.
void KeepResponsiveFrame() {
    FrameInsideWait(false);
}

}  // namespace

void WatchWindowEvents(GLFWwindow* window) {
    glfwSetWindowFocusCallback(window, OnFocus);
    glfwSetCursorEnterCallback(window, OnCursorEnter);
    glfwSetCursorPosCallback(window, OnCursorPos);
    glfwSetMouseButtonCallback(window, OnMouseButton);
    glfwSetScrollCallback(window, OnScroll);
    glfwSetKeyCallback(window, OnKey);
    glfwSetCharCallback(window, OnChar);
    glfwSetWindowRefreshCallback(window, OnRefresh);
    glfwSetFramebufferSizeCallback(window, OnFramebufferSize);
    glfwSetWindowIconifyCallback(window, OnIconify);
    glfwSetWindowContentScaleCallback(window, OnContentScale);
}

void RunFrameLoop(GLFWwindow* window, uint32_t logoTex) {
    loopWindow = window;
    loopLogoTex = logoTex;
    SetWindowHooks(KeepAliveFrame, KeepResponsiveFrame);
    // The window at once; the message of the day and anything else slow
    // come after it.
    DrawFrame();
    // The box says "Loading message of the day..." until the transfer ends;
    // even setting it up (libcurl's and TLS's first use) waits for the window.
    StartMOTD();
    Owe(kSettleFrames);
    while (!glfwWindowShouldClose(window)) {
        ReadEvents();
        if (eventSeen || InputQueued()) {
            Owe(kSettleFrames);
        }
        // An action pressed earlier runs here, between frames; closing the
        // window meanwhile ends the loop once it has finished.
        const bool actionWasPending = IsActionPending();
        RunPendingAction();
        if (actionWasPending && !IsActionPending()) {
            Owe(kSettleFrames);
        }
        // Only what the user can see is kept up to date; showing the window
        // again asks at once, since a second has passed by then.
        const bool shown = IsShown(window);
        if (shown && WatchTunnel(Clock::now(), static_cast<int64_t>(std::time(nullptr)))) {
            Owe(1);
        }
        if (debugLog.size() != drawnLogSize) {
            Owe(kChangeFrames);
        }
        if (!shown && !IsActionPending()) {
            framesOwed = 0;
            continue;
        }
        if (framesOwed > 0 || IsActionPending()) {
            DrawFrame();
            framesOwed = InputQueued() ? kSettleFrames : std::max(0, framesOwed - 1);
        }
    }
    SetWindowHooks(nullptr, nullptr);
}
