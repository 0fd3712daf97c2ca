// The frame loop: waits for events and draws only when something changed.
#pragma once

#include <cstdint>

struct GLFWwindow;

// Draws the first frame at once, then runs until the window is closed.
void RunFrameLoop(GLFWwindow* window, uint32_t logoTex);
