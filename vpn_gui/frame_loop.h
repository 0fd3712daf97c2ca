// The frame loop: waits for events and draws only when something changed.
#pragma once

#include <cstdint>

struct GLFWwindow;

// Before the interface's platform backend is set up: this module's window
// callbacks come first, the backend's pass events on to them.
void WatchWindowEvents(GLFWwindow* window);

// Draws the first frame at once, then runs until the window is closed.
void RunFrameLoop(GLFWwindow* window, uint32_t logoTex);
