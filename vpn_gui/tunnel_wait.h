// Waiting, bounded, for the tunnel service to reach the state a command asked
// for: the tunnel manager's commands return before the service has started
// or gone.
#pragma once

#include <string>

// True once the service runs; false as soon as it has stopped or is gone, or
// when it still does not run at the deadline.
bool WaitForTunnelRunning(const std::string& serviceName);

// True once the service no longer holds the tunnel (gone on Windows,
// inactive on Linux); false, having logged so, when it still does at the
// deadline.
bool WaitForTunnelGone(const std::string& serviceName);
