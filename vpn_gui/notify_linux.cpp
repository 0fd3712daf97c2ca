// org.freedesktop.Notifications on the user's session bus, over a connection
// of the notifier's own thread: the window's thread only queues. Without a
// session bus or a server on it, notices are dropped and that is logged
// once, until one is delivered again.
#include "notify.h"

#include "debug_log.h"

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIcon = "thistlecove";
// A server that does not answer in this long is taken for none.
constexpr uint64_t kCallMicroseconds = 5 * 1000 * 1000;
// Notices the server has not taken yet are few; more are dropped.
constexpr size_t kMostQueued = 8;

std::mutex queueMutex;
std::condition_variable queueChanged;
std::deque<Notice> queue;
bool stopping = false;
std::thread notifier;

// The notifier thread's own.
sd_bus* bus = nullptr;
bool offLogged = false;

void LogOff(const std::string& reason) {
    if (!offLogged) {
        AppendDebug("No notification server on the session bus: " + reason +
                    "; notifications are off until one is there.");
        offLogged = true;
    }
}

void CloseBus() {
    if (bus) {
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }
}

// Opened at the first notice, and again after the bus went away.
bool OpenBus() {
    if (bus && sd_bus_is_open(bus) > 0) {
        return true;
    }
    CloseBus();
    const int r = sd_bus_open_user(&bus);
    if (r < 0) {
        bus = nullptr;
        LogOff(std::string("cannot connect (") + std::strerror(-r) + ")");
        return false;
    }
    return true;
}

void Send(const Notice& notice) {
    if (!OpenBus()) {
        return;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &call, kServer, kPath, kServer, "Notify");
    if (r >= 0) {
        // app_name, replaces_id, app_icon, summary, body, actions, hints,
        // expire_timeout (-1: the server's choice).
        r = sd_bus_message_append(call, "susssasa{sv}i", kNoticeTitle, 0u, kIcon,
                                  notice.title.c_str(), notice.body.c_str(), 0, 0, -1);
    }
    if (r >= 0) {
        r = sd_bus_call(bus, call, kCallMicroseconds, &error, &reply);
    }
    if (r >= 0) {
        offLogged = false;
    } else if (sd_bus_error_is_set(&error)) {
        LogOff(error.message ? error.message : error.name);
    } else {
        LogOff(std::strerror(-r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
}

void NotifierLoop() {
    std::unique_lock<std::mutex> lock(queueMutex);
    while (true) {
        queueChanged.wait(lock, [] { return stopping || !queue.empty(); });
        if (stopping) {
            break;
        }
        const Notice notice = queue.front();
        queue.pop_front();
        lock.unlock();
        Send(notice);
        lock.lock();
    }
    lock.unlock();
    CloseBus();
}

}  // namespace

void StartNotifier() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = false;
        queue.clear();
    }
    notifier = std::thread(NotifierLoop);
}

void StopNotifier() {
    if (!notifier.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
        queue.clear();
    }
    queueChanged.notify_all();
    notifier.join();
}

void QueueNotice(const Notice& notice) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.size() >= kMostQueued) {
            return;
        }
        queue.push_back(notice);
    }
    queueChanged.notify_all();
}
