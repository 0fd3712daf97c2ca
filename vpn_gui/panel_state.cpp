/*
 * Pure functions of their arguments: the two flags choose the text and colour, with connected
 * outranking ready, and the geometry places the control and tests the mouse against it.
 */
#include "panel_state.h"

const char* StatusMessage(bool isConnected, bool ready) {
    if (isConnected) {
        return "Click carrot to disconnect";
    }
    return ready ? "Click the carrot to connect." : "Please enter login ID above.";
}

uint32_t CircleColour(bool isConnected, bool ready) {
    if (isConnected) {
        return kCircleGreen;
    }
    return ready ? kCircleRed : kCircleGrey;
}

DisplayPoint ControlCentreOnDisplay(float panelX, float panelY, float scrollX, float scrollY,
                                    float layoutX, float layoutY) {
    // Scrolling moves content back: a panel at 100 scrolled by 30 draws layout position 200 at
    // 270.
    return {panelX - scrollX + layoutX, panelY - scrollY + layoutY};
}

bool IsControlHovered(bool isConnected, bool ready, bool mouseKnown, bool controlOnTop,
                      float mouseX, float mouseY, float centreX, float centreY, float radius) {
    // Being connected is enough without ready, so the control still reacts for a disconnect.
    if (!(ready || isConnected) || !mouseKnown || !controlOnTop) {
        return false;
    }
    const float dx = mouseX - centreX;
    const float dy = mouseY - centreY;
    // Comparing squares needs no root: offsets 78 and 104 give 16900, exactly 130 squared, so that
    // point counts.
    return dx * dx + dy * dy <= radius * radius;
}
