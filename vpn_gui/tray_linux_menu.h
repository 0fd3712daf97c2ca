// The menu's parts (tray_linux_menu.cpp): its revisions and their items,
// shared with what the host's clicks do (tray_linux_menu_events.cpp). The
// tray's thread alone calls these.
#pragma once

#include "tray_linux_parts.h"

#include <cstdint>

constexpr const char* kNoSuchItem = "No such menu item";

// The items after the root (id 0), in the menu's order.
enum TraySlot : int32_t {
    kStateLine = 1,
    kFirstSeparator,
    kAction,  // "Connect" or "Disconnect"
    kForce,
    kSecondSeparator,
    kShow,
    kExit,
    kSlots,
};

// One revision of the menu: the view it was drawn from.
struct TrayDrawn {
    uint32_t revision;
    TrayView view;
};

// The root (id 0, the newest revision) or an item of a kept revision: which
// revision, and which of its slots (0 for the root).
bool FindMenuItem(int32_t id, const TrayDrawn*& of, int32_t& slot);
const TrayView& NewestMenuView();

// com.canonical.dbusmenu's Event, EventGroup, AboutToShow, AboutToShowGroup.
int OnMenuEvent(sd_bus_message* call, void*, sd_bus_error* error);
int OnMenuEventGroup(sd_bus_message* call, void*, sd_bus_error*);
int OnMenuAboutToShow(sd_bus_message* call, void*, sd_bus_error* error);
int OnMenuAboutToShowGroup(sd_bus_message* call, void*, sd_bus_error*);
