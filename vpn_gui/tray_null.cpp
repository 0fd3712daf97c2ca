// A build without a tray: no icon, no choices.
#include "tray.h"

void StartTray(const TrayArt&, const TrayView&) {}
void ShowTrayView(const TrayView&) {}
bool TakeTrayChoice(TrayChoice&) {
    return false;
}
void StopTray() {}
