// What the main panel shows, derived from the session alone.
#pragma once

#include <cstdint>

constexpr float kControlRadius = 130.0f;

// Colours packed as IM_COL32 does: alpha, blue, green, red from the top byte down.
constexpr uint32_t kCircleGrey = 0xFF808080;
constexpr uint32_t kCircleGreen = 0xFF00FF00;
constexpr uint32_t kCircleRed = 0xFF0000FF;
constexpr uint32_t kCircleHoverTint = 0x40FFFFFF;

// `ready`: whether a click would connect (IsReadyToConnect, connection.h).
const char* StatusMessage(bool isConnected, bool ready);
uint32_t CircleColour(bool isConnected, bool ready);

// Where the control's centre is drawn on the display: its place in the
// panel's layout, moved with the panel and its scroll.
struct DisplayPoint {
    float x, y;
};
DisplayPoint ControlCentreOnDisplay(float panelX, float panelY, float scrollX, float scrollY,
                                    float layoutX, float layoutY);

// The round control reacts only when it can act, only when nothing else of
// the interface is on top of it under the mouse, and only inside its circle
// (the edge included), not in the corners of the square picture.
// `radius` is the control's radius at the window's scale.
bool IsControlHovered(bool isConnected, bool ready, bool mouseKnown, bool controlOnTop,
                      float mouseX, float mouseY, float centreX, float centreY,
                      float radius = kControlRadius);
