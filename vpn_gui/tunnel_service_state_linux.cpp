// What the tunnel service knows of the tunnel, kept up to date by systemd's
// signals on the service's own loop: questions are answered from it, and
// no call makes the service ask anyone but the kernel.
#include "systemd_unit_linux.h"
#include "tunnel_service_linux.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// A window shows the statistics once a second: within that, every caller
// gets the same figures.
constexpr std::chrono::milliseconds kStatisticsFresh(900);

sd_bus* serviceBus = nullptr;
UnitProperties known;
bool knownValid = false;
// One read at a time; a change told meanwhile reads again once it is in.
sd_bus_slot* reading = nullptr;
bool readAgain = false;

bool haveStatistics = false;
Clock::time_point statisticsAt;
PeerStatistics statistics;
Outcome statisticsOutcome;
std::string statisticsMissing;

void ReadUnit();

void ReadDone() {
    reading = sd_bus_slot_unref(reading);
    if (readAgain) {
        readAgain = false;
        ReadUnit();
    }
}

int OnProperties(sd_bus_message* reply, void*, sd_bus_error*) {
    UnitProperties unit;
    knownValid = !sd_bus_message_is_method_error(reply, nullptr) &&
                 ReadUnitPropertiesReply(reply, unit) >= 0;
    if (knownValid) {
        known = unit;
    }
    ReadDone();
    return 0;
}

int OnLoaded(sd_bus_message* reply, void*, sd_bus_error*) {
    const char* path = nullptr;
    reading = sd_bus_slot_unref(reading);
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "o", &path) < 0 || !path ||
        sd_bus_call_method_async(serviceBus, &reading, kSystemdName, path,
                                 "org.freedesktop.DBus.Properties", "GetAll", OnProperties, nullptr,
                                 "s", kSystemdUnit) < 0) {
        knownValid = false;
        ReadDone();
    }
    return 0;
}

// Loads the unit (systemd forgets an inactive instance nobody holds) and
// reads it, without waiting on the loop.
void ReadUnit() {
    if (reading) {
        readAgain = true;
        return;
    }
    if (sd_bus_call_method_async(serviceBus, &reading, kSystemdName, kSystemdPath, kSystemdManager,
                                 "LoadUnit", OnLoaded, nullptr, "s",
                                 TunnelUnitName().c_str()) < 0) {
        knownValid = false;
    }
}

int OnUnitSignal(sd_bus_message* signal, void*, sd_bus_error*) {
    if (IsTunnelUnitSignal(signal)) {
        ReadUnit();
    }
    return 0;
}

}  // namespace

int WatchTunnelState(sd_bus* bus) {
    serviceBus = bus;
    const int r = WatchTunnelUnit(bus, OnUnitSignal, nullptr);
    if (r >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        knownValid = ReadUnitProperties(bus, known, &error) >= 0;
        sd_bus_error_free(&error);
    }
    return r;
}

TunnelState KnownTunnelState() {
    return knownValid ? TunnelStateOfUnit(known, TunnelInterfaceExists()) : TunnelState::kUnknown;
}

Outcome KnownTunnelStatistics(PeerStatistics& figures, std::string& missingTool) {
    const Clock::time_point now = Clock::now();
    if (!haveStatistics || now - statisticsAt >= kStatisticsFresh) {
        statisticsMissing.clear();
        statisticsOutcome =
            SystemdTunnelBackend().statistics(CurrentStopToken(), statistics, statisticsMissing);
        statisticsAt = now;
        haveStatistics = true;
    }
    figures = statistics;
    missingTool = statisticsMissing;
    return statisticsOutcome;
}
