// The window's events: which of them mean the frame loop has something to
// draw, and the pointer's place kept true for Dear ImGui.
#include "window_events.h"

#include "frame_probe.h"

#include <imgui.h>
#include <GLFW/glfw3.h>

namespace {

bool eventSeen = false;
float pendingScale = 0.0f;

void NoteEvent() {
    eventSeen = true;
}
// The pointer's place is handed to Dear ImGui again after the window gets
// the focus back or the pointer comes back in (RestorePointer).
bool pointerToRestore = false;
void OnFocus(GLFWwindow*, int focused) {
    ProbeWindowFocused(focused);
    pointerToRestore = pointerToRestore || focused;
    NoteEvent();
}
void OnCursorEnter(GLFWwindow*, int entered) {
    pointerToRestore = pointerToRestore || entered;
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
// A press is judged where the pointer is when it comes. Once the pointer has
// left the window, the backend learns where it is only in the next frame,
// queued after the press; and Wine reports no move when the pointer comes
// back to where it left. (Chained before the backend queues the press.)
void OnMouseButton(GLFWwindow* window, int, int action, int) {
    if (action == GLFW_PRESS) {
        double x = 0.0, y = 0.0;
        glfwGetCursorPos(window, &x, &y);
        ImGui::GetIO().AddMousePosEvent(static_cast<float>(x), static_cast<float>(y));
    }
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

bool EventSeen() {
    return eventSeen;
}

void MarkEventSeen() {
    eventSeen = true;
}

void ClearEventSeen() {
    eventSeen = false;
}

float TakeContentScale() {
    const float scale = pendingScale;
    pendingScale = 0.0f;
    return scale;
}

// After the focus or the pointer comes back, Dear ImGui's idea of where the
// pointer is can be wrong until it moves: it forgets the pointer when the
// window loses the focus, its backend brings back, on entry, the last place
// it read while the pointer was outside, and GLFW reports no motion to the
// place the pointer left from. A click without moving (another window was
// used, or the pointer left and came back to the same spot) then landed
// nowhere. The pointer's real place, queued after what the backend queued,
// is the one the next frame uses.
void RestorePointer(GLFWwindow* window) {
    if (!pointerToRestore) {
        return;
    }
    pointerToRestore = false;
    double x = 0.0, y = 0.0;
    int width = 0, height = 0;
    glfwGetCursorPos(window, &x, &y);
    glfwGetWindowSize(window, &width, &height);
    if (x >= 0.0 && y >= 0.0 && x < width && y < height) {
        ImGui::GetIO().AddMousePosEvent(static_cast<float>(x), static_cast<float>(y));
    }
}
