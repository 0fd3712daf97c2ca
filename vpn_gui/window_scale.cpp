#include "window_scale.h"

#include <imgui.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kBaseWidth = 480;
constexpr int kBaseHeight = 960;
}  // namespace

GLFWwindow* CreateScaledWindow(const char* title) {
    // The size is in the monitor's scale; a move to a monitor of another
    // scale resizes the window with it.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    int height = kBaseHeight;
    float scale = 1.0f;
    int workHeight = 0;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float scaleY = 1.0f;
        glfwGetMonitorContentScale(monitor, &scale, &scaleY);
        int x = 0, y = 0, width = 0;
        glfwGetMonitorWorkarea(monitor, &x, &y, &width, &workHeight);
        scale = scale > 0.0f ? scale : 1.0f;
        // Shorter than the work area: the panel scrolls.
        if (workHeight > 0 && kBaseHeight * scale > workHeight) {
            height = static_cast<int>(std::floor(workHeight / scale));
        }
    }
    GLFWwindow* window = glfwCreateWindow(kBaseWidth, height, title, nullptr, nullptr);
    if (!window || workHeight <= 0) {
        return window;
    }
    // The title bar and borders take their share of the work area too.
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
    int width = 0, actual = 0;
    glfwGetWindowSize(window, &width, &actual);
    if (actual + top + bottom > workHeight) {
        glfwSetWindowSize(window, width, std::max(1, workHeight - top - bottom));
    }
    return window;
}

float WindowContentScale(GLFWwindow* window) {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(window, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

void ApplyInterfaceScale(float scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    // From the unscaled style each time, so that scales never compound.
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    if (scale != 1.0f) {
        style.ScaleAllSizes(scale);
    }
    style.FontScaleDpi = scale;
}
