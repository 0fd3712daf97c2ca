// Linux: the window's watch of the tunnel, told by systemd and the kernel.
#pragma once

// Starts telling: `changed` runs on the watch's thread whenever the tunnel's
// state may have changed (the unit's properties, a job's end, a link made or
// removed, the bus or systemd back after a break). Null stops the watch;
// returns once it has. True while it tells.
bool TellTunnelChanges(void (*changed)());
