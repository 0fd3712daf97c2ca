// The health line of a connection (connection_health.cpp), followed by the
// worker while connected.
#pragma once

#include "tunnel_backend.h"
#include "tunnel_view.h"

#include <cstdint>

// A connection starts (seconds since the epoch): nothing is known of the
// server yet, and nothing has been logged of it.
void StartHealth(int64_t wallClock);
// True once a connection's start is known (false for a tunnel found
// running at start-up, until its first look).
bool HealthStarted();
// Reads the statistics into the health line; logs a change of health once,
// and a missing statistics tool once.
void FollowHealth(const TunnelBackend& backend, int64_t wallClock);
const TunnelHealthView& CurrentHealthView();
