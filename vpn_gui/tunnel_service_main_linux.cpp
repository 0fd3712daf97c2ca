// The tunnel service: root's half of the Linux client. Started by D-Bus
// activation on the system bus, it writes the tunnel's file and drives its
// unit for callers polkit allows, and exits once nobody has called for a
// while. It reads nothing from its callers but their calls' arguments.
#include "test_settings.h"
#include "tunnel_bus.h"
#include "tunnel_service_linux.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Long enough for a window's once-a-second watch to keep it, short enough
// that nothing of root's lingers once the windows are gone.
constexpr uint64_t kIdleMicroseconds = 30ULL * 1000 * 1000;

sd_event* loop = nullptr;
sd_event_source* idleTimer = nullptr;
uint64_t idleAfter = kIdleMicroseconds;

uint64_t IdleSetting() {
    return TestIdleMicroseconds(kIdleMicroseconds);
}

int OnIdle(sd_event_source*, uint64_t, void*) {
    if (ChangesBusy()) {
        NoteServiceActivity();
        return 0;
    }
    return sd_event_exit(loop, 0);
}

void Finished() {
    sd_event_exit(loop, 0);
}

int OnTerminate(sd_event_source*, const struct signalfd_siginfo*, void*) {
    StopChanges(Finished);
    return 0;
}

}  // namespace

void NoteServiceActivity() {
    uint64_t now = 0;
    if (!idleTimer || sd_event_now(loop, CLOCK_MONOTONIC, &now) < 0) {
        return;
    }
    sd_event_source_set_time(idleTimer, now + idleAfter);
    sd_event_source_set_enabled(idleTimer, SD_EVENT_ONESHOT);
}

int main() {
    // Files it makes (the tunnel's among them) are root's alone.
    umask(077);
    idleAfter = IdleSetting();

    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    sd_bus* bus = nullptr;
    int r = sd_event_default(&loop);
    if (r >= 0) {
        r = sd_bus_open_system(&bus);
    }
    if (r >= 0) {
        r = sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL);
    }
    if (r >= 0) {
        r = AddTunnelObject(bus);
    }
    if (r >= 0) {
        r = StartChanges(bus, loop);
    }
    if (r >= 0) {
        r = WatchTunnelState(bus);
    }
    if (r >= 0) {
        r = sd_event_add_signal(loop, nullptr, SIGTERM, OnTerminate, nullptr);
    }
    if (r >= 0) {
        r = sd_event_add_signal(loop, nullptr, SIGINT, OnTerminate, nullptr);
    }
    if (r >= 0) {
        r = sd_event_add_time_relative(loop, &idleTimer, CLOCK_MONOTONIC, idleAfter, 0, OnIdle,
                                       nullptr);
    }
    if (r >= 0) {
        r = sd_bus_request_name(bus, kTunnelBusName, 0);
    }
    if (r < 0) {
        std::fprintf(stderr, "thistlecove-tunnel: cannot serve %s: %s\n", kTunnelBusName,
                     std::strerror(-r));
        return 1;
    }
    r = sd_event_loop(loop);
    // Calls that reached the service before it gave its name up are still
    // answered; later ones start it anew.
    sd_bus_release_name(bus, kTunnelBusName);
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    sd_bus_flush(bus);
    sd_bus_flush_close_unref(bus);
    sd_event_unref(loop);
    return r < 0 ? 1 : 0;
}
