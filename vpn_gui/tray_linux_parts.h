// The Linux tray's two objects on the session bus, both served from the
// tray's own thread (tray_linux.cpp), which alone calls these: the
// StatusNotifierItem (tray_linux_item.cpp) and its dbusmenu
// (tray_linux_menu.cpp).
#pragma once

#include "tray_icon.h"
#include "tray_view.h"

#include <systemd/sd-bus.h>

constexpr const char* kTrayItemPath = "/StatusNotifierItem";
constexpr const char* kTrayMenuPath = "/MenuBar";

// Hands a choice to the window's thread and wakes it (tray_linux.cpp).
void ChooseOnTray(const TrayChoice& choice);

// Puts the item on `bus`, drawn from `art`, showing `first`.
int AddTrayItem(sd_bus* bus, const TrayArt& art, const TrayView& first);
// The item shows `view` and tells the hosts what changed.
void ShowOnItem(sd_bus* bus, const TrayView& view);

int AddTrayMenu(sd_bus* bus, const TrayView& first);
// A new revision of the menu, drawn from `view`; the hosts are told.
void ShowOnMenu(sd_bus* bus, const TrayView& view);
