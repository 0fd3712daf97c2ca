// Linux: whether wg-quick and resolvconf, which wg-quick@'s unit runs, are
// installed where systemd looks (tunnel_linux_programs.cpp).
#pragma once

#include "failure.h"

#include <string>

// Empty when a connection (`connecting`) finds both, and always for a
// removal, which systemd does alone; otherwise the line to log, with
// `cause` saying which one is missing.
std::string WgQuickMissing(bool connecting, FailureCause& cause);
