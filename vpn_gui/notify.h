// The desktop's notifications. Linux: the notification server on the user's
// session bus, from a thread of their own; Windows: none yet.
#pragma once

#include "notice_events.h"

// The window's thread, around its loop.
void StartNotifier();
// Drops what is still queued; returns once the thread has ended.
void StopNotifier();
// Hands `notice` to the notifier; never waits for the bus.
void QueueNotice(const Notice& notice);
