/*
 * Builds the tray icon's view from the worker's tunnel view and the panel's state, and turns menu
 * choices into queued requests. StartWindowTray sets the view that UpdateWindowTray later compares
 * against, so it comes first. Connect, disconnect and force-disconnect choices go to the queues,
 * while show and exit go back to the caller.
 */
#include "window_tray.h"

#include "connection.h"
#include "frame_probe.h"
#include "session.h"
#include "tray.h"

namespace {

// The view last handed to the tray, kept so that the next one can be compared with it.
TrayView shownTray;

// Test builds: what the icon shows, for the GUI tests to wait for.
void ReportTray(const TrayView& tray) {
    ProbeTray shown;
    shown.icon = TrayIconName(tray.icon);
    shown.tooltip = tray.tooltip;
    shown.stateLine = tray.stateLine;
    shown.action = tray.offersConnect ? kTrayConnectLabel : kTrayDisconnectLabel;
    shown.actionEnabled = tray.actionEnabled;
    shown.forceEnabled = tray.forceEnabled;
    ProbeTrayShown(shown);
}

TrayView CurrentTrayView() {
    TrayInputs inputs;
    inputs.pending = IsActionPending();
    inputs.pendingAction = PendingAction();
    inputs.readyToConnect = IsReadyToConnect(false, loginId);
    inputs.canForce = CanForceDisconnect();
    return MakeTrayView(CurrentTunnelView(), inputs);
}

}  // namespace

void StartWindowTray(const TrayArt& art) {
    shownTray = CurrentTrayView();
    StartTray(art, shownTray);
    ReportTray(shownTray);
}

void UpdateWindowTray() {
    const TrayView tray = CurrentTrayView();
    // Called after each look at the worker, so an unchanged view must not reach the tray or the
    // probe again.
    if (tray != shownTray) {
        shownTray = tray;
        ShowTrayView(tray);
        ReportTray(tray);
    }
}

WindowAsks TakeWindowTrayChoices() {
    WindowAsks asks;
    TrayChoice choice;
    // Empties the queue in one call; flags are only ever set, so a show followed by an exit
    // reports both.
    while (TakeTrayChoice(choice)) {
        switch (choice.kind) {
            case TrayChoiceKind::kConnect:
            case TrayChoiceKind::kDisconnect:
                QueueMenuAction(choice.kind == TrayChoiceKind::kConnect, choice.drawnGeneration);
                break;
            case TrayChoiceKind::kForceDisconnect:
                QueueForceDisconnect();
                break;
            case TrayChoiceKind::kShowWindow:
                asks.show = true;
                break;
            case TrayChoiceKind::kExit:
                asks.exit = true;
                break;
        }
        ProbeTrayChoice(TrayChoiceName(choice.kind));
        asks.any = true;
    }
    return asks;
}

void StopWindowTray() {
    StopTray();
}
