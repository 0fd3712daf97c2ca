// The wg stand-in's interfaces: which tunnel services run, what they loaded
// and the figures their peer would show.
#include "standin.h"
#include "wg_standin.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using standin::Narrow;
using standin::UnixMs;

namespace {

const wchar_t kPrefix[] = L"WireGuardTunnel$";

std::wstring Environment(const wchar_t* name, const wchar_t* fallback) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH * 2);
    // On success n excludes the terminator; for a value that does not fit it is the size needed,
    // so 520 or more means the buffer holds nothing usable. Unset, empty and overlong values all
    // give the fallback.
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(buffer, n) : std::wstring(fallback);
}

// Last write time of a file in ms since the epoch; -1 when there is none.
long long FileTimeMs(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    const ULONGLONG ticks = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                            data.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601; this is the same conversion as in UnixMs, so the two
    // results can be compared directly.
    return static_cast<long long>((ticks - 116444736000000000ULL) / 10000);
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Needs device.startMs set beforehand, because the substitute listen port is derived from it.
void ReadConfig(const std::string& text, Interface& device) {
    std::istringstream in(text);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        line = Trim(line.substr(0, line.find('#')));
        if (line == "[Interface]" || line == "[Peer]") {
            section = line;
            if (section == "[Peer]") {
                device.peers.emplace_back();
            }
            continue;
        }
        // Splitting at the first '=' leaves the '=' that pads a base64 key inside the value.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (section == "[Interface]") {
            if (key == "PrivateKey")
                device.privateKey = value;
            if (key == "ListenPort")
                device.listenPort = value;
            if (key == "FwMark")
                device.fwmark = value;
        } else if (section == "[Peer]") {
            // The section becomes "[Peer]" only together with a new entry in peers, so back()
            // always has an element here.
            Peer& peer = device.peers.back();
            std::string ips = value;
            ips.erase(std::remove(ips.begin(), ips.end(), ' '), ips.end());
            if (key == "PublicKey")
                peer.key = value;
            if (key == "PresharedKey")
                peer.presharedKey = value;
            if (key == "Endpoint")
                peer.endpoint = value;
            if (key == "AllowedIPs")
                peer.allowedIps = ips;
            if (key == "PersistentKeepalive")
                peer.keepalive = value;
        }
    }
    // The result lies in 32768 to 60999 and depends only on the start time, so repeated queries of
    // one running tunnel show the same port.
    if (device.listenPort.empty()) {
        // The driver picks a free port when the file names none.
        device.listenPort = std::to_string(32768 + device.startMs % 28232);
    }
    if (device.fwmark == "0" || device.fwmark == "off") {
        device.fwmark.clear();
    }
}

}  // namespace

// Interface NAME while its service runs: the start and the file it loaded.
bool LoadInterface(const std::wstring& name, Interface& device) {
    // The name becomes part of a service name and of the state file's path, so path separators and
    // other characters barred from file names are refused first.
    if (name.empty() || name.size() > 32 ||
        name.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos) {
        return false;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, (kPrefix + name).c_str(),
                                               SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)
                                : nullptr;
    // A service that is still starting does not count. ServiceMain writes the state file before it
    // reports SERVICE_RUNNING, so the file's turn has come by the time this state is seen.
    SERVICE_STATUS status = {};
    bool running =
        service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    std::wstring command;
    if (running) {
        DWORD needed = 0;
        // With no buffer the call fails but sets the size needed. If that stays 0, the check on
        // needed below skips the second call and the command remains empty.
        QueryServiceConfigW(service, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed + 1);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (needed && QueryServiceConfigW(service, config, needed, &needed) &&
            config->lpBinaryPathName) {
            command = config->lpBinaryPathName;
        }
    }
    if (service) {
        CloseServiceHandle(service);
    }
    if (manager) {
        CloseServiceHandle(manager);
    }
    if (!running) {
        return false;
    }
    device.name = Narrow(name);
    device.startMs = UnixMs();
    // "...wireguard.exe" /tunnelservice CONFIG LOG START_MS STOP_MS
    int argc = 0;
    // CommandLineToArgvW turns an empty string into the path of the current program, so an empty
    // command must not reach it. Of the six arguments, argv[3] is LOG, from which the service
    // derived the same state path.
    wchar_t** argv = command.empty() ? nullptr : CommandLineToArgvW(command.c_str(), &argc);
    std::string state;
    if (argv && argc == 6) {
        FILE* file = _wfopen(standin::TunnelStatePath(argv[3], name).c_str(), L"rb");
        char buffer[4096];
        for (size_t n; file && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            state.append(buffer, n);
        }
        if (file) {
            std::fclose(file);
        }
    }
    if (argv) {
        LocalFree(argv);
    }
    // The state is the start time, CRLF, then the configuration as loaded. atoll stops at the CR,
    // and end + 2 skips the line break. Without a CRLF, startMs keeps the current time set above.
    const size_t end = state.find("\r\n");
    if (end != std::string::npos) {  // else an interface without a configuration
        device.startMs = std::atoll(state.c_str());
        ReadConfig(state.substr(end + 2), device);
    }
    return true;
}

// The running tunnel services' names, sorted.
std::vector<std::wstring> RunningInterfaces() {
    std::vector<std::wstring> names;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) {
        return names;
    }
    DWORD needed = 0, count = 0, resume = 0;
    // This call is only for the size. It may move the resume handle, so that is set back to 0 for
    // the real enumeration to begin at the first service.
    EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, nullptr, 0,
                          &needed, &count, &resume, nullptr);
    std::vector<BYTE> buffer(needed + 1);
    resume = 0;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                              buffer.data(), needed, &needed, &count, &resume, nullptr)) {
        auto* services = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        const std::wstring prefix = kPrefix;
        for (DWORD i = 0; i < count; ++i) {
            const std::wstring name = services[i].lpServiceName;
            // SERVICE_ACTIVE also covers services that are starting or stopping, so the state is
            // checked again to agree with LoadInterface.
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                services[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING) {
                names.push_back(name.substr(prefix.size()));
            }
        }
    }
    CloseServiceHandle(manager);
    std::sort(names.begin(), names.end());
    return names;
}

// Nothing is measured: the figures follow from the clock, the start time and the moment the server
// fell silent, so they grow steadily from one query to the next.
Figures FiguresOf(const Interface& device, const std::wstring& logPath) {
    const long long now = UnixMs(), start = device.startMs;
    const long long first =
        start + std::wcstoll(Environment(L"THISTLECOVE_WG_FIRST_HANDSHAKE_MS", L"1000").c_str(),
                             nullptr, 10);
    long long silent = -1;
    std::wstring silentFile = logPath;
    // The marker file sits beside the log: "wg.log" gives "wg.silent", and a path without that
    // ending just gets ".silent" added.
    if (silentFile.size() > 4 &&
        _wcsicmp(silentFile.c_str() + silentFile.size() - 4, L".log") == 0) {
        silentFile.resize(silentFile.size() - 4);
    }
    silentFile += L".silent";
    // The variable silences the server from the start. Otherwise the marker's write time is the
    // moment it fell silent, raised to the start if the file is older than the tunnel.
    if (Environment(L"THISTLECOVE_WG_SERVER_SILENT", L"") == L"1") {
        silent = start;
    } else if ((silent = FileTimeMs(silentFile)) >= 0) {
        silent = std::max(silent, start);
    }
    const long long answered = silent >= 0 && silent < now ? silent : now;
    Figures figures;
    // Silence came before the first handshake, so only attempts count, one at the start and one
    // per 5 s: after 12 s that is 12000 / 5000 + 1 = 3, or 444 bytes sent.
    if (answered < first) {
        figures.sent = 148 * static_cast<unsigned long long>((now - start) / 5000 + 1);
        return figures;
    }
    // One handshake at first, then one every 120 s. With 250 s answered, n is 3, latest is 240 s
    // after first (in seconds, not ms), received is 276 + 375000 and sent is 444 + 175000.
    const long long n = (answered - first) / 120000 + 1;
    figures.latest = (first + (n - 1) * 120000) / 1000;
    figures.received = static_cast<unsigned long long>(92 * n + 1500 * (answered - first) / 1000);
    figures.sent = static_cast<unsigned long long>(148 * n + 700 * (answered - first) / 1000);
    // Once the server is silent, unanswered attempts still add to sent, while latest and received
    // stay frozen at the moment it stopped.
    if (answered < now) {
        figures.sent += 148 * static_cast<unsigned long long>((now - answered) / 5000 + 1);
    }
    return figures;
}
