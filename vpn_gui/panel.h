// The main panel, rebuilt from the session state every frame.
#pragma once

#include <cstdint>

void DrawMainPanel(uint32_t logoTex);

// Runs the action pressed in an earlier frame, once a frame has shown it is
// under way; the frame loop calls it before building the next frame.
void RunPendingAction();

// The two connection actions the panel triggers.
void OnControlClicked();
void OnForceDisconnect();
