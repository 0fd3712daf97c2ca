// Parts of the main panel drawn by panel.cpp, each of which also fills the
// probe's report when one is given.
#pragma once

#include "connection.h"

#include "frame_probe.h"

constexpr float kMargin = 20.0f;

// Panel sizes are given at scale 1; the window's content scale multiplies
// them (the fonts follow the style's own font scale).
float Scaled(float size);
// The last item's rectangle on the window.
ProbeRect ItemRect();

// The last item was pressed with the keyboard (Space or Enter) this frame.
bool IsKeyActivated();
// The last item has the keyboard's focus, and it is shown (after a key
// moved it; a click hides it).
bool IsFocusShown();
// Tells the report that the last item, `name`, has the keyboard's focus.
void NoteFocus(FrameShows* shows, const char* name);

// The two rows under "Force Disconnect"; returns their height.
float DrawTunnelDetail(const TunnelView& tunnel, float width, float y, FrameShows* shows);
// The location list at the cursor.
void DrawLocation(FrameShows* shows);
// The "Debug Log" header at the cursor and, when open, the log's view.
void DrawDebugLog(float width, float gap, FrameShows* shows);
