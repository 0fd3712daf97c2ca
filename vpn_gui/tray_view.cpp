#include "tray_view.h"

#include "failure.h"

#include <cctype>

bool TrayView::operator==(const TrayView& other) const {
    return icon == other.icon && tooltip == other.tooltip && stateLine == other.stateLine &&
           offersConnect == other.offersConnect && actionEnabled == other.actionEnabled &&
           forceEnabled == other.forceEnabled && drawnGeneration == other.drawnGeneration;
}

namespace {

std::string Connected(const TunnelView& view) {
    return view.location.empty() ? "connected" : "connected (" + view.location + ")";
}

// The state in words, without the title; lower case, as in the tooltip.
std::string StateWords(const TunnelView& view, const TrayInputs& inputs, TrayIconState& icon) {
    if (inputs.pending) {
        icon = TrayIconState::kChanging;
        return inputs.pendingAction == TunnelAction::kConnect ? "connecting..."
                                                              : "disconnecting...";
    }
    if (!view.known) {
        icon = TrayIconState::kChanging;
        return "checking the tunnel...";
    }
    const std::string state = view.connected ? Connected(view) : "disconnected";
    if (view.failure != FailureCause::kNone) {
        icon = TrayIconState::kFailed;
        return state + ". " + FailureText(view.failure);
    }
    if (view.connected && view.health.warning) {
        icon = TrayIconState::kNoAnswer;
        return state + ", no answer from the server";
    }
    icon = view.connected ? TrayIconState::kConnected : TrayIconState::kDisconnected;
    return state;
}

}  // namespace

TrayView MakeTrayView(const TunnelView& view, const TrayInputs& inputs) {
    TrayView tray;
    const std::string words = StateWords(view, inputs, tray.icon);
    tray.tooltip = std::string(kTrayTitle) + ": " + words;
    tray.stateLine = words;
    tray.stateLine[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
    // The round control's rule: it acts once the state is known and nothing
    // is pending; connecting needs the complete login ID.
    tray.offersConnect = !view.connected;
    tray.actionEnabled = view.known && !inputs.pending && (view.connected || inputs.readyToConnect);
    tray.forceEnabled = inputs.canForce;
    tray.drawnGeneration = view.generation;
    return tray;
}

const char* TrayIconName(TrayIconState state) {
    switch (state) {
        case TrayIconState::kDisconnected:
            return "disconnected";
        case TrayIconState::kChanging:
            return "changing";
        case TrayIconState::kConnected:
            return "connected";
        case TrayIconState::kNoAnswer:
            return "no-answer";
        case TrayIconState::kFailed:
            return "failed";
    }
    return "";
}

const char* TrayChoiceName(TrayChoiceKind kind) {
    switch (kind) {
        case TrayChoiceKind::kConnect:
            return "connect";
        case TrayChoiceKind::kDisconnect:
            return "disconnect";
        case TrayChoiceKind::kForceDisconnect:
            return "force-disconnect";
        case TrayChoiceKind::kShowWindow:
            return "show-window";
        case TrayChoiceKind::kExit:
            return "exit";
    }
    return "";
}
