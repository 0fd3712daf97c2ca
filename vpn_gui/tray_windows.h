// What the Windows tray's files share: the icon's pictures, its menu and the
// balloons the notifier shows from it. All of it runs on the window's thread.
#pragma once

#include "tray_icon.h"
#include "tray_view.h"

#include <cstddef>
#include <string>

#include <windows.h>

// A balloon from the icon (notify_windows.cpp); false when no icon is up.
bool ShowTrayBalloon(const std::string& title, const std::string& body, bool warning);

// The icon's picture for `state` at `size` pixels, made once and kept until
// DropTrayPictures; null when nothing could be drawn.
HICON TrayPicture(const TrayArt& art, TrayIconState state, int size);
// Destroys every picture not `keptSize` pixels wide (0: every one).
void DropTrayPictures(int keptSize);

// Shows the menu made from `view` at `at` (screen coordinates) and waits
// for the user; true with `choice` when an item was chosen, judged against
// `view`.
bool ChooseFromTrayMenu(HWND owner, const TrayView& view, POINT at, TrayChoice& choice);

// `text` as UTF-16 into a fixed buffer of the shell's structures, cut to fit
// with its terminating zero, never inside a surrogate pair.
void CopyShellText(const std::string& text, wchar_t* into, size_t capacity);
