// Linux: the window is told when the tunnel may have changed, instead of
// asking once a second. A thread of its own listens to systemd's signals of
// the tunnel's unit and to the kernel's news of network links (test builds:
// the stand-in's directory of interfaces), and says so; the worker then asks.
#include "tunnel_bus_watch_linux.h"

#include "systemd_unit_linux.h"
#include "test_settings.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

namespace {

std::thread watcher;
int stopFd = -1;
void (*tell)() = nullptr;

// How long the watch waits before it opens the bus again after losing it.
constexpr int kReconnectMilliseconds = 2000;

int OnSignal(sd_bus_message* signal, void*, sd_bus_error*) {
    if (IsTunnelUnitSignal(signal)) {
        tell();
    }
    return 0;
}

// systemd started again (an upgrade re-executes it): the subscription is
// gone with the old connection, and anything may have changed meanwhile.
int OnManagerOwner(sd_bus_message* message, void*, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) >= 0 && after && *after) {
        sd_bus_call_method_async(sd_bus_message_get_bus(message), nullptr, kSystemdName,
                                 kSystemdPath, kSystemdManager, "Subscribe", nullptr, nullptr, "");
    }
    tell();
    return 0;
}

sd_bus* OpenBus() {
    sd_bus* bus = nullptr;
    // systemd's own name only: every other connection's coming and going
    // says nothing of the tunnel.
    const std::string owner = std::string(
                                  "type='signal',sender='org.freedesktop.DBus',path='/org/"
                                  "freedesktop/DBus',interface='org.freedesktop.DBus',member='"
                                  "NameOwnerChanged',arg0='") +
                              kSystemdName + "'";
    if (sd_bus_open_system(&bus) < 0 || WatchTunnelUnit(bus, OnSignal, nullptr) < 0 ||
        sd_bus_add_match(bus, nullptr, owner.c_str(), OnManagerOwner, nullptr) < 0) {
        return sd_bus_flush_close_unref(bus);
    }
    return bus;
}

// The kernel's news of links being made and removed: any may be the
// tunnel's, whose name is checked by the question that follows.
int OpenLinkNews() {
    if (const char* standin = TestInterfacesDirectory()) {
        const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd >= 0 && inotify_add_watch(fd, standin, IN_CREATE | IN_DELETE | IN_MOVE) < 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void Drain(int fd) {
    char buffer[8192];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

void Watch() {
    sd_bus* bus = OpenBus();
    const int links = OpenLinkNews();
    bool running = true;
    while (running) {
        pollfd fds[3] = {{stopFd, POLLIN, 0}, {links, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (bus) {
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            fds[2].fd = sd_bus_get_fd(bus);
            fds[2].events = static_cast<short>(sd_bus_get_events(bus));
            // sd-bus's own deadlines (a call's reply), in CLOCK_MONOTONIC.
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                timespec now = {};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 +
                                         static_cast<uint64_t>(now.tv_nsec) / 1000;
                timeout = until <= nowUsec ? 0 : static_cast<int>((until - nowUsec) / 1000 + 1);
            }
        } else {
            timeout = kReconnectMilliseconds;
        }
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents) {
            running = false;
        }
        if (fds[1].revents) {
            Drain(links);
            tell();
        }
        if (bus && sd_bus_is_open(bus) <= 0) {
            bus = sd_bus_flush_close_unref(bus);
        }
        if (!bus && running && !fds[0].revents) {
            bus = OpenBus();
            if (bus) {
                tell();
            }
        }
    }
    if (links >= 0) {
        close(links);
    }
    sd_bus_flush_close_unref(bus);
}

}  // namespace

bool TellTunnelChanges(void (*changed)()) {
    if (watcher.joinable()) {
        const uint64_t one = 1;
        if (write(stopFd, &one, sizeof(one)) < 0) {
            // The eventfd cannot be full: one write is all it ever gets.
        }
        watcher.join();
        close(stopFd);
        stopFd = -1;
    }
    tell = changed;
    if (!changed) {
        return false;
    }
    stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        return false;
    }
    watcher = std::thread(Watch);
    return true;
}
