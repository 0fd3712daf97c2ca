// systemd's manager on the system bus, for the one unit of the tunnel: what
// the window and the tunnel service both read of it, and how its state
// becomes the tunnel's. Each thread uses a connection of its own.
#pragma once

#include "tunnel_backend.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

constexpr const char* kSystemdName = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kSystemdUnit = "org.freedesktop.systemd1.Unit";

// What systemd says of the unit.
struct UnitProperties {
    std::string activeState;    // active, activating, deactivating, inactive, failed...
    std::string unitFileState;  // enabled, disabled, ... (empty for a unit without a file)
    uint32_t job = 0;           // the queued or running job's id; 0 when none
};

// "wg-quick@" + the tunnel's name + ".service".
std::string TunnelUnitName();
// The unit's object, as systemd names it (its name escaped for a path).
std::string TunnelUnitPath();

// Reads the unit's properties, loading the unit first: an instance of a
// template nobody asked for is not loaded yet. Negative errno, with `error`
// set when systemd answered with one.
int ReadUnitProperties(sd_bus* bus, UnitProperties& unit, sd_bus_error* error);
// The unit's properties from the reply to a GetAll of its Unit interface.
int ReadUnitPropertiesReply(sd_bus_message* reply, UnitProperties& unit);

// Asks systemd to send its signals to this connection too, and matches those
// of the unit: its PropertiesChanged, and the manager's JobRemoved,
// UnitFilesChanged and Reloading. `handler` gets each; the slots are the
// connection's (floating).
int WatchTunnelUnit(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata);
// Whether a signal WatchTunnelUnit matched is of the tunnel's unit: false
// for a JobRemoved of another unit (other units' jobs come and go all the
// time). For the unit's own JobRemoved, `jobResult` (when given) is how the
// job ended: "done", "canceled", "failed"...
bool IsTunnelUnitSignal(sd_bus_message* signal, std::string* jobResult = nullptr);

// The tunnel's state, from the unit's properties and whether its interface
// exists: wg-quick@ is a oneshot unit that stays active after it ran, so
// only the interface tells that the tunnel is still there.
TunnelState TunnelStateOfUnit(const UnitProperties& unit, bool interfaceExists);

// Whether the tunnel's network interface exists (test builds: the stand-in's
// directory of interfaces).
bool TunnelInterfaceExists();
