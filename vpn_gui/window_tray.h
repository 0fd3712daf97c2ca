// The window's side of the tray: the icon follows what the panel shows and
// would do, and its choices become the panel's requests. The window's
// thread only.
#pragma once

struct TrayArt;

// After the worker has started: the icon goes up showing its first view.
void StartWindowTray(const TrayArt& art);
// After each look at the worker's view: the icon follows it.
void UpdateWindowTray();

// What a choice asks of the window itself.
struct WindowAsks {
    bool show = false;  // restored, shown and focused
    bool exit = false;  // closed, as its close box does
    bool any = false;   // anything was chosen
};
// Queues the panel's requests for the choices made since the last call.
WindowAsks TakeWindowTrayChoices();
void StopWindowTray();
