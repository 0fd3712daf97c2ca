// The frame loop: waits for events and draws only when something changed.
#pragma once

#include <cstdint>

struct GLFWwindow;
struct TrayArt;

// Draws the first frame at once, then runs until the window is closed or
// the tray's "Exit" is chosen; the tray's icon is drawn from `trayArt`.
void RunFrameLoop(GLFWwindow* window, uint32_t logoTex, const TrayArt& trayArt);
