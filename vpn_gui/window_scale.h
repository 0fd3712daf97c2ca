// The window and the panel sized for the monitor's content scale.
#pragma once

struct GLFWwindow;

// 480 by 960 times the primary monitor's content scale (GLFW scales the
// size itself), never taller than that monitor's work area. Null when the
// window cannot be made.
GLFWwindow* CreateScaledWindow(const char* title);

// The scale the window's content should be drawn at.
float WindowContentScale(GLFWwindow* window);

// Sets the interface's style and font scale for `scale` (the dark style's
// sizes times it); call between frames.
void ApplyInterfaceScale(float scale);
