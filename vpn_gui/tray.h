// The icon in the desktop's notification area. Windows: Shell_NotifyIconW,
// owned by a hidden window of the window's thread; Linux: a
// StatusNotifierItem with a dbusmenu on the user's session bus, from a
// thread of its own. Without a tray the client runs on without an icon, and
// says so once in the debug log.
//
// Every call comes from the window's thread.
#pragma once

#include "tray_icon.h"
#include "tray_view.h"

// Puts the icon up, drawn from `art`, showing `first`.
void StartTray(const TrayArt& art, const TrayView& first);
// The icon, tooltip and menu follow `view`; the window calls this only when
// the view changed.
void ShowTrayView(const TrayView& view);
// What the user chose on the icon since the last call, one at a time; the
// tray wakes the window's loop (WakeWindow) when there is something.
bool TakeTrayChoice(TrayChoice& choice);
// Takes the icon away; returns once nothing of the tray runs.
void StopTray();
