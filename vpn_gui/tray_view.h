// What the notification area's icon shows and offers, made from the view
// the window draws; the platform's tray draws it (tray.h).
#pragma once

#include "connection.h"
#include "tunnel_view.h"

#include <cstdint>
#include <string>

constexpr const char* kTrayTitle = "Thistlecove VPN";

// One picture per state (tray_icon.h draws them).
enum class TrayIconState {
    kDisconnected,
    kChanging,  // connecting, disconnecting, or the state not yet known
    kConnected,
    kNoAnswer,  // connected, but the server stopped answering
    kFailed,    // the last action failed
};

struct TrayView {
    TrayIconState icon = TrayIconState::kChanging;
    // "Thistlecove VPN: connected (Holland)".
    std::string tooltip;
    // The menu's first line, disabled: the state in words.
    std::string stateLine;
    // The round control's item: "Connect" when true, "Disconnect" otherwise.
    bool offersConnect = true;
    bool actionEnabled = false;
    bool forceEnabled = false;
    // What the menu's choices are judged against (TunnelView::generation).
    uint64_t drawnGeneration = 0;

    bool operator==(const TrayView& other) const;
    bool operator!=(const TrayView& other) const { return !(*this == other); }
};

// What the window knows besides the view: whether an action is pending and
// which, and whether the round control or "Force Disconnect" could act.
struct TrayInputs {
    bool pending = false;
    TunnelAction pendingAction = TunnelAction::kConnect;
    bool readyToConnect = false;  // the login ID is complete
    bool canForce = false;
};

TrayView MakeTrayView(const TunnelView& view, const TrayInputs& inputs);

// What the user chose on the icon or its menu.
enum class TrayChoiceKind { kConnect, kDisconnect, kForceDisconnect, kShowWindow, kExit };
struct TrayChoice {
    TrayChoiceKind kind = TrayChoiceKind::kShowWindow;
    // The view the menu was drawn from, for "Connect" and "Disconnect".
    uint64_t drawnGeneration = 0;
};

// Short names for logs and the test build's probe: "disconnected",
// "changing", "connected", "no-answer", "failed"; "connect", "disconnect",
// "force-disconnect", "show-window", "exit".
const char* TrayIconName(TrayIconState state);
const char* TrayChoiceName(TrayChoiceKind kind);

// The menu's labels, in its order after the state line.
constexpr const char* kTrayConnectLabel = "Connect";
constexpr const char* kTrayDisconnectLabel = "Disconnect";
constexpr const char* kTrayForceLabel = "Force Disconnect";
constexpr const char* kTrayShowLabel = "Show window";
constexpr const char* kTrayExitLabel = "Exit";
