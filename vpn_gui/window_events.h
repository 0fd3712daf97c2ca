// The window's events as the frame loop needs them. Installed before the
// interface's platform backend: these callbacks come first, the backend's
// pass events on to them.
#pragma once

struct GLFWwindow;

void WatchWindowEvents(GLFWwindow* window);

// Whether an event came since ClearEventSeen: something to draw.
bool EventSeen();
void ClearEventSeen();
// Something else the frame loop must draw for, as an event would.
void MarkEventSeen();
// The content scale the window moved to, once; 0 when it did not change.
float TakeContentScale();
// After the window got the focus back or the pointer came back in: hands
// Dear ImGui the pointer's real place. Call after reading the events.
void RestorePointer(GLFWwindow* window);
