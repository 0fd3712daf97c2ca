#include "connection.h"

#include "panel_state.h"
#include "service_client.h"
#include "session.h"
#include "vpn_control.h"

#include <string>

namespace {

enum class PendingAction { kNone, kControl, kForceDisconnect };
PendingAction pendingAction = PendingAction::kNone;
const char* pendingStatus = "";
bool pendingShown = false;

void Queue(PendingAction action, const char* status) {
    if (pendingAction != PendingAction::kNone) {
        return;
    }
    pendingAction = action;
    pendingStatus = status;
    pendingShown = false;
}

void Connect() {
    // A copy: the login field may change the buffer while the request runs.
    const std::string id = loginId;
    std::string serverPublicKey, privateKey, clientIp, serverIp;
    if (!FetchVPNConfig(id, serverPublicKey, privateKey, clientIp, serverIp)) {
        AppendDebug("Failed to fetch VPN config.");
        return;
    }
    if (ConnectVPN(serverPublicKey, privateKey, clientIp, serverIp)) {
        connected = true;
        AppendDebug("VPN connected.");
    } else {
        AppendDebug("Failed to connect VPN.");
    }
}

void Disconnect() {
    if (DisconnectVPN()) {
        connected = false;
        AppendDebug("VPN disconnected.");
    } else {
        AppendDebug("Disconnect failed.");
    }
}

}  // namespace

void QueueControlClick() {
    if (IsReadyToConnect(connected, loginId)) {
        Queue(PendingAction::kControl, "Connecting...");
    } else if (connected) {
        Queue(PendingAction::kControl, "Disconnecting...");
    }
}

void QueueForceDisconnect() {
    Queue(PendingAction::kForceDisconnect, "Disconnecting...");
}

bool IsActionPending() {
    return pendingAction != PendingAction::kNone;
}

const char* PendingActionStatus() {
    return pendingStatus;
}

void NotePendingActionShown() {
    pendingShown = IsActionPending();
}

void RunPendingAction() {
    if (pendingAction == PendingAction::kNone || !pendingShown) {
        return;
    }
    const PendingAction action = pendingAction;
    if (action == PendingAction::kForceDisconnect) {
        Disconnect();
    } else if (IsReadyToConnect(connected, loginId)) {
        Connect();
    } else if (connected) {
        Disconnect();
    }
    pendingAction = PendingAction::kNone;
    pendingShown = false;
}
