// Windows: notices as balloons from the notification area's icon (the shell
// shows them as toasts from Windows 10 on). QueueNotice comes from the frame
// loop, on the window's thread, which owns the icon: nothing to queue.
// Without an icon, notices are dropped and that is logged once, until one is
// shown again.
#include "notify.h"

#include "debug_log.h"
#include "tray_windows.h"

namespace {

bool droppedLogged = false;

}  // namespace

void StartNotifier() {
    droppedLogged = false;
}

void StopNotifier() {}

void QueueNotice(const Notice& notice) {
    if (ShowTrayBalloon(notice.title, notice.body, notice.warning)) {
        droppedLogged = false;
        return;
    }
    if (!droppedLogged) {
        AppendDebug(
            "No icon in the notification area to show notices from; they are dropped"
            " until it is there.");
        droppedLogged = true;
    }
}
