// The systemd stand-in on a private system bus of the test's own
// (tests/standins/systemd_bus.py), with the public face of
// StandinSystemctl: the same state directory and the same knobs, which the
// long-running stand-in reads from files at each call.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tunnel_test {

class StandinSystemd {
public:
    // Starts the bus and the stand-in; the test process then reaches it as
    // its system bus.
    explicit StandinSystemd(const std::string& configDir)
        : stateEnv_("THISTLECOVE_SYSTEMCTL_STATE", state_.path()),
          interfacesEnv_("THISTLECOVE_TEST_INTERFACES", state_.path() + "/interfaces"),
          socketsEnv_("THISTLECOVE_TEST_WIREGUARD_SOCKETS", state_.path() + "/wireguard"),
          configEnv_("THISTLECOVE_WG_CONFIG_DIR", configDir),
          failEnv_("THISTLECOVE_SYSTEMCTL_FAIL", std::nullopt),
          hangEnv_("THISTLECOVE_SYSTEMCTL_HANG", std::nullopt),
          startEnv_("THISTLECOVE_SYSTEMCTL_START_SECONDS", std::nullopt),
          busEnv_("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt) {
        if (!state_.ok()) {
            return;
        }
        std::filesystem::create_directories(state_.path() + "/units");
        FILE* out = popen((Script() + " start " + Quoted(BusDir())).c_str(), "r");
        if (!out) {
            return;
        }
        std::string said;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, out)) {
            said += buffer;
        }
        const int status = pclose(out);
        const std::string key = "DBUS_SYSTEM_BUS_ADDRESS=";
        if (status == 0 && said.rfind(key, 0) == 0) {
            address_ = said.substr(key.size());
            while (!address_.empty() && address_.back() == '\n') {
                address_.pop_back();
            }
            setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        }
    }
    ~StandinSystemd() {
        if (state_.ok()) {
            std::system((Script() + " stop " + Quoted(BusDir())).c_str());
        }
    }
    StandinSystemd(const StandinSystemd&) = delete;
    StandinSystemd& operator=(const StandinSystemd&) = delete;

    // The real service manager must never be reached: the stand-in owns
    // systemd's name on the bus this process uses.
    bool IsTheTestsSystemd() const {
        const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        return !address_.empty() && bus && address_ == bus;
    }
    bool IsTheBuildsSystemctl() const { return IsTheTestsSystemd(); }

    // Knobs: each is a file the stand-in reads at every call.
    void StartTakes(const char* seconds) { Knob("start-seconds", seconds); }
    // Methods that answer with an error and change nothing:
    // "StartUnit:org.freedesktop.systemd1.NoSuchUnit EnableUnitFiles".
    void Fail(const std::string& methods) { Knob("fail", methods); }
    // Methods that make their change and never reply.
    void Hang(const std::string& methods) { Knob("hang", methods); }

    // The tunnel's interface goes, as after "ip link del" or a crash of
    // wg-quick's userspace implementation; the oneshot unit stays active.
    void RemoveInterface(const std::string& name) {
        std::filesystem::remove(state_.path() + "/interfaces/" + name);
    }
    // A job queued or running.
    bool HasJob(const std::string& unit) const { return HasFlag(unit, "job"); }

    const std::string& State() const { return state_.path(); }
    bool CallsLogExists() const { return std::filesystem::exists(state_.path() + "/calls.log"); }
    // What changed units, as systemd got it ("StartUnit wg-quick@X.service replace").
    std::vector<std::string> Calls() const { return Record("calls.log"); }
    // What read them (LoadUnit, GetAll, Subscribe...).
    std::vector<std::string> Reads() const { return Record("reads.log"); }

    // An active unit has its interface, unless told otherwise.
    void SetUnit(const std::string& unit, bool enabled, bool active, bool interface = true) {
        const std::string dir = state_.path() + "/units/" + unit;
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(state_.path() + "/interfaces");
        SetFlag(dir + "/enabled", enabled);
        SetFlag(dir + "/active", active);
        SetFlag(state_.path() + "/interfaces/" + unit.substr(unit.find('@') + 1),
                active && interface);
    }
    bool IsEnabled(const std::string& unit) const { return HasFlag(unit, "enabled"); }
    bool HasInterface(const std::string& name) const {
        return std::filesystem::exists(state_.path() + "/interfaces/" + name);
    }
    bool IsActive(const std::string& unit) const { return HasFlag(unit, "active"); }
    // The file the running unit was started from; empty when it does not run.
    std::string Loaded(const std::string& unit) const {
        return test_support::ReadFile(state_.path() + "/units/" + unit + "/loaded").value_or("");
    }

private:
    static std::string Quoted(const std::string& text) {
        std::string quoted = "'";
        for (char c : text) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return quoted + "'";
    }
    static std::string Script() {
        return "/usr/bin/python3 " +
               Quoted(std::string(THISTLECOVE_STANDINS_DIR) + "/systemd_bus.py");
    }
    std::string BusDir() const { return state_.path() + "/bus"; }
    void Knob(const char* name, const std::string& value) const {
        // Replaced whole: the stand-in never reads half a file.
        const std::string path = state_.path() + "/" + name;
        test_support::WriteFile(path + ".new", value, 0644);
        std::filesystem::rename(path + ".new", path);
    }
    std::vector<std::string> Record(const char* name) const {
        return test_support::Lines(test_support::ReadFile(state_.path() + "/" + name).value_or(""));
    }
    static void SetFlag(const std::string& file, bool on) {
        if (on) {
            test_support::WriteFile(file, "", 0644);
        } else {
            std::filesystem::remove(file);
        }
    }
    bool HasFlag(const std::string& unit, const char* flag) const {
        return std::filesystem::exists(state_.path() + "/units/" + unit + "/" + flag);
    }

    test_support::TempDir state_;
    test_support::ScopedEnv stateEnv_;
    test_support::ScopedEnv interfacesEnv_;
    test_support::ScopedEnv socketsEnv_;
    test_support::ScopedEnv configEnv_;
    test_support::ScopedEnv failEnv_;
    test_support::ScopedEnv hangEnv_;
    test_support::ScopedEnv startEnv_;
    test_support::ScopedEnv busEnv_;
    std::string address_;
};

}  // namespace tunnel_test
