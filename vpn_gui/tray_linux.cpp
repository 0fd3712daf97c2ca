// The Linux tray: a StatusNotifierItem and its menu on the user's session
// bus, served from a thread of the tray's own over a connection of its own,
// whose event loop sleeps until the bus or the window's thread (an eventfd)
// has something. The item registers with the desktop's
// StatusNotifierWatcher, and again whenever a watcher comes; without one
// the client runs on without its icon and says so once.
#include "tray.h"

#include "debug_log.h"
#include "tray_linux_parts.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that does not answer in this long is taken for none.
constexpr uint64_t kCallMicroseconds = 5 * 1000 * 1000;
// Choices the window has not taken yet are few; more are dropped.
constexpr size_t kMostQueued = 8;

// Between the window's thread and the tray's, under the lock.
std::mutex trayMutex;
TrayView latest;
bool latestNew = false;
bool stopping = false;
std::deque<TrayChoice> choices;
// Written by the window's thread to wake the tray's.
int wakeFd = -1;
std::thread trayThread;
TrayArt trayArt;

// The tray thread's own.
sd_bus* bus = nullptr;
sd_event* loop = nullptr;
std::string itemName;
bool registered = false;
bool noTrayLogged = false;

void LogNoTray(const std::string& reason) {
    if (!noTrayLogged) {
        AppendDebug("No tray on the session bus (" + reason +
                    "): the client runs without its icon.");
        noTrayLogged = true;
    }
}

int OnRegistered(sd_bus_message* reply, void*, sd_bus_error*) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (!error) {
        registered = true;
        noTrayLogged = false;
        return 0;
    }
    registered = false;
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        LogNoTray("no StatusNotifierWatcher");
    } else {
        LogNoTray(std::string("the StatusNotifierWatcher said: ") +
                  (error->message ? error->message : error->name));
    }
    return 0;
}

void Register() {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, kWatcher, kWatcherPath, kWatcher,
                                           "RegisterStatusNotifierItem");
    if (r >= 0) {
        r = sd_bus_message_append(call, "s", itemName.c_str());
    }
    if (r >= 0) {
        r = sd_bus_call_async(bus, nullptr, call, OnRegistered, nullptr, kCallMicroseconds);
    }
    sd_bus_message_unref(call);
    if (r < 0) {
        LogNoTray(std::string("cannot call the StatusNotifierWatcher: ") + std::strerror(-r));
    }
}

// A watcher came (register with it) or went (the icon went with it).
int OnWatcherOwner(sd_bus_message* signal, void*, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 ||
        std::strcmp(name, kWatcher) != 0) {
        return 0;
    }
    if (after[0] != '\0') {
        Register();
    } else if (registered) {
        registered = false;
        LogNoTray("the StatusNotifierWatcher left");
    }
    return 0;
}

// The item goes by the name the watchers expect of one,
// org.kde.StatusNotifierItem-PID-ID; refused that, by its unique name.
int OnNamed(sd_bus_message* reply, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus, &unique) >= 0) {
            itemName = unique;
        }
    }
    Register();
    return 0;
}

int OnWake(sd_event_source*, int fd, uint32_t, void*) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0) {
        // Nothing was written since the last read: nothing to do.
        return 0;
    }
    TrayView view;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(trayMutex);
        if (stopping) {
            return sd_event_exit(loop, 0);
        }
        changed = latestNew;
        latestNew = false;
        view = latest;
    }
    if (changed && bus) {
        ShowOnItem(bus, view);
        ShowOnMenu(bus, view);
    }
    return 0;
}

// The bus's part of the loop; a fault leaves the client without its icon.
int ServeBus(const TrayView& first) {
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        bus = nullptr;
        LogNoTray(std::string("cannot connect: ") + std::strerror(-r));
        return r;
    }
    itemName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    r = AddTrayItem(bus, trayArt, first);
    if (r >= 0) {
        r = AddTrayMenu(bus, first);
    }
    // Sent before the registration, so that no watcher coming after it is
    // missed.
    if (r >= 0) {
        const std::string match = std::string(
                                      "type='signal',sender='org.freedesktop.DBus',"
                                      "path='/org/freedesktop/DBus',interface='org.freedesktop."
                                      "DBus',member='NameOwnerChanged',arg0='") +
                                  kWatcher + "'";
        r = sd_bus_add_match_async(bus, nullptr, match.c_str(), OnWatcherOwner, nullptr, nullptr);
    }
    if (r >= 0) {
        r = sd_bus_request_name_async(bus, nullptr, itemName.c_str(), 0, OnNamed, nullptr);
    }
    if (r >= 0) {
        r = sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL);
    }
    if (r < 0) {
        LogNoTray(std::string("cannot serve the icon: ") + std::strerror(-r));
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }
    return r;
}

void TrayLoop() {
    TrayView first;
    {
        std::lock_guard<std::mutex> lock(trayMutex);
        first = latest;
        latestNew = false;
    }
    if (sd_event_new(&loop) < 0) {
        loop = nullptr;
        LogNoTray("no event loop");
        return;
    }
    // The wake-up first: without a bus, the loop still waits for the stop.
    if (sd_event_add_io(loop, nullptr, wakeFd, EPOLLIN, OnWake, nullptr) >= 0) {
        ServeBus(first);
        sd_event_loop(loop);
    }
    if (bus) {
        sd_bus_detach_event(bus);
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }
    loop = sd_event_unref(loop);
}

void Wake() {
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // The counter is full: the loop is woken already.
    }
}

}  // namespace

void ChooseOnTray(const TrayChoice& choice) {
    {
        std::lock_guard<std::mutex> lock(trayMutex);
        if (choices.size() >= kMostQueued) {
            return;
        }
        choices.push_back(choice);
    }
    WakeWindow();
}

void StartTray(const TrayArt& art, const TrayView& first) {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        AppendDebug("No tray (cannot make its wake-up: " + std::string(std::strerror(errno)) +
                    "): the client runs without its icon.");
        return;
    }
    trayArt = art;
    {
        std::lock_guard<std::mutex> lock(trayMutex);
        latest = first;
        stopping = false;
        choices.clear();
    }
    trayThread = std::thread(TrayLoop);
}

void ShowTrayView(const TrayView& view) {
    if (wakeFd < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(trayMutex);
        latest = view;
        latestNew = true;
    }
    Wake();
}

bool TakeTrayChoice(TrayChoice& choice) {
    std::lock_guard<std::mutex> lock(trayMutex);
    if (choices.empty()) {
        return false;
    }
    choice = choices.front();
    choices.pop_front();
    return true;
}

void StopTray() {
    if (!trayThread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(trayMutex);
        stopping = true;
    }
    Wake();
    trayThread.join();
    close(wakeFd);
    wakeFd = -1;
}
