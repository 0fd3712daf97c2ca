// Windows: no notifications yet; the panel alone says what happened.
#include "notify.h"

void StartNotifier() {}

void StopNotifier() {}

void QueueNotice(const Notice&) {}
