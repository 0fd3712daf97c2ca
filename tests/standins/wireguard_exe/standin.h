// Shared by the stand-in's installer commands and its service program.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace standin {

extern const wchar_t kServicePrefix[];

std::string Narrow(const std::wstring& text);
// Writes the reason to stderr; returns the failure status 1.
int Fail(const std::string& message, DWORD error = 0);
// Appends one line to the log, in one write, so that the installer and the
// service it starts cannot interleave inside a line.
void AppendLogLine(const std::wstring& logPath, const std::string& line);
// "C:\vpn\Thistlecove.conf" -> "Thistlecove".
std::wstring TunnelNameOf(const std::wstring& configPath);

// Where the running service of `tunnel` records its start and the file it
// runs, for the wg stand-in: beside the log.
inline std::wstring TunnelStatePath(const std::wstring& logPath, const std::wstring& tunnel) {
    return logPath + L"." + tunnel + L".tunnel";
}

// Milliseconds since the Unix epoch, from the system clock.
inline long long UnixMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<long long>((ticks - 116444736000000000ULL) / 10000);
}

// The service program: /tunnelservice CONFIG LOG START_MS STOP_MS.
int RunService(const std::vector<std::wstring>& args);

}  // namespace standin
