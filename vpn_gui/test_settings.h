// Settings a test build takes from the environment, so that tests running side
// by side each use their own stand-ins and directories. They are read here
// and in test_settings_*.cpp alone: only builds against the stand-in service
// (THISTLECOVE_STANDIN) have them. A release build runs elevated and takes no
// path, port or program from the environment: there every one of these
// answers with the built-in value, and the program holds none of their names
// (tests/standins/check_test_switch.sh).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The tunnel configuration directory: THISTLECOVE_TEST_CONFIG_DIR when it is
// an absolute directory with its trailing separator, else the built-in one.
std::string TestConfigDir(const char* builtIn);

// A service URL: THISTLECOVE_STANDIN_PORT, when it is a port number,
// replaces the port of a URL on https://localhost, so that each test reaches
// a stand-in of its own.
std::string TestServiceUrl(const char* builtIn);

#ifdef _WIN32
// The environment entries passed on to the programs the client runs, beside
// the system's own: the stand-ins' THISTLECOVE_ settings; none in a release.
std::vector<std::wstring> TestEnvironmentEntries();
#else
// Where the systemd stand-in keeps the interfaces it would have made
// (THISTLECOVE_TEST_INTERFACES); null where the real interfaces count.
const char* TestInterfacesDirectory();
// The PATH that wg-quick@'s unit runs with, in which the check for wg-quick
// and resolvconf looks: systemd's own; a test build's
// THISTLECOVE_TEST_SYSTEM_PATH, and false (nothing to check) without it,
// since its systemd stand-in plays wg-quick itself.
bool TestSystemPath(const char* builtIn, std::string& path);
// Where wireguard-go keeps its sockets: a test build's
// THISTLECOVE_TEST_WIREGUARD_SOCKETS (the stand-in's), when absolute.
std::string TestWireGuardSocketDirectory(const char* builtIn);
// How long the tunnel service waits, idle, before it exits:
// THISTLECOVE_TEST_IDLE_SECONDS when a positive number, so that tests see it
// end and come back in seconds.
uint64_t TestIdleMicroseconds(uint64_t builtIn);
// Whether the tunnel service sends no Log signal for a change's line
// `sequence` (THISTLECOVE_TEST_DROP_LOG_LINE), as a full bus would lose it,
// so that tests see the window fill the gap from the answer.
bool TestLogLineDropped(uint32_t sequence);
// How long the tunnel service waits for polkit's answer before it cancels
// the question: THISTLECOVE_TEST_POLKIT_SECONDS when a positive number.
uint64_t TestPolkitMicroseconds(uint64_t builtIn);
#endif
