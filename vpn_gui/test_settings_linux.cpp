// Linux: the test builds' settings of the tunnel service and its stand-ins.
#include "test_settings.h"

#include <cstdlib>

#ifdef THISTLECOVE_STANDIN

// When the variable is unset this is null, and TunnelInterfaceExists asks the kernel instead.
const char* TestInterfacesDirectory() {
    return std::getenv("THISTLECOVE_TEST_INTERFACES");
}

bool TestSystemPath(const char*, std::string& path) {
    const char* test = std::getenv("THISTLECOVE_TEST_SYSTEM_PATH");
    // Unset leaves path untouched; a variable that is set but empty is still taken.
    if (!test) {
        return false;
    }
    path = test;
    return true;
}

std::string TestWireGuardSocketDirectory(const char* builtIn) {
    const char* test = std::getenv("THISTLECOVE_TEST_WIREGUARD_SOCKETS");
    return test && test[0] == '/' ? test : builtIn;
}

namespace {

uint64_t SecondsSetting(const char* name, uint64_t builtIn) {
    if (const char* seconds = std::getenv(name)) {
        const long value = std::strtol(seconds, nullptr, 10);
        // strtol stops at the first non-digit, so "5s" gives 5 and returns 5000000, while "abc"
        // gives 0 and falls back. Testing the sign before the cast keeps a negative number from
        // becoming a huge unsigned wait.
        if (value > 0) {
            return static_cast<uint64_t>(value) * 1000 * 1000;
        }
    }
    return builtIn;
}

}  // namespace

uint64_t TestIdleMicroseconds(uint64_t builtIn) {
    return SecondsSetting("THISTLECOVE_TEST_IDLE_SECONDS", builtIn);
}

uint64_t TestPolkitMicroseconds(uint64_t builtIn) {
    return SecondsSetting("THISTLECOVE_TEST_POLKIT_SECONDS", builtIn);
}

bool TestLogLineDropped(uint32_t sequence) {
    const char* dropped = std::getenv("THISTLECOVE_TEST_DROP_LOG_LINE");
    char* end = nullptr;
    const long value = dropped ? std::strtol(dropped, &end, 10) : -1;
    return dropped && *dropped && end && !*end && value == static_cast<long>(sequence);
}

#else

const char* TestInterfacesDirectory() {
    return nullptr;
}

// True tells the caller that there is a path to check.
bool TestSystemPath(const char* builtIn, std::string& path) {
    path = builtIn;
    return true;
}

std::string TestWireGuardSocketDirectory(const char* builtIn) {
    return builtIn;
}

uint64_t TestIdleMicroseconds(uint64_t builtIn) {
    return builtIn;
}

bool TestLogLineDropped(uint32_t) {
    return false;
}

uint64_t TestPolkitMicroseconds(uint64_t builtIn) {
    return builtIn;
}

#endif
