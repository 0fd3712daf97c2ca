// Stand-in for wg.exe of WireGuard for Windows, for tests under Wine: wg(8)'s
// output for the stand-in tunnel services (WireGuardTunnel$NAME), with
// figures that follow the service's start.
//
//   wg.exe show { NAME | all | interfaces } [FIELD]   FIELD: public-key,
//       private-key, listen-port, fwmark, peers, preshared-keys, endpoints,
//       allowed-ips, latest-handshakes, transfer, persistent-keepalive, dump
//   wg.exe showconf NAME
//
// Interface NAME exists while the service runs; its peers and keys come from
// the file the service loaded, which the service records with its start time
// in LOG.NAME.tunnel beside its log (the log path on its command line). A
// missing interface gives "Unable to access interface: No such device" and
// exit 1. Figures, from the real clock: handshakes at start +
// THISTLECOVE_WG_FIRST_HANDSHAKE_MS (default 1000) and then every 120 s, each
// a 148-byte initiation sent and a 92-byte response received; then 1500
// bytes/s in and 700 out. THISTLECOVE_WG_SERVER_SILENT=1, or the file
// C:\wireguard-standin.silent (the log's name with .silent for .log), makes
// the server silent (from the file's time when later than the start):
// latest-handshakes stays as it was (0 when it never answered), nothing more
// comes in and an initiation goes out every 5 s. Every call is appended to
// THISTLECOVE_WIREGUARD_LOG (default C:\wireguard-standin.log) + ".wg-calls".
// While the file LOG + ".hold" exists, each call, once logged, waits until it
// is gone (at most 60 s), as a wg.exe slow to answer on a busy machine; LOG +
// ".held" exists while one waits.
// Standard output is in text mode, as wg.exe's is: lines end in CRLF.
#include "standin.h"
#include "wg_standin.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>

namespace {

using standin::Narrow;

std::wstring Environment(const wchar_t* name, const wchar_t* fallback) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH * 2);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(buffer, n) : std::wstring(fallback);
}

std::string OrNone(const std::string& value, const char* none) {
    return value.empty() ? none : value;
}

const char* const kFields[] = {"public-key",
                               "private-key",
                               "listen-port",
                               "fwmark",
                               "peers",
                               "preshared-keys",
                               "endpoints",
                               "allowed-ips",
                               "latest-handshakes",
                               "transfer",
                               "persistent-keepalive",
                               "dump"};

void PrintField(const Interface& device, const std::string& field, const std::string& prefix,
                const std::wstring& logPath) {
    const char* p = prefix.c_str();
    if (field == "public-key") {
        std::printf("%s%s\n", p, PublicKeyOf(device.privateKey).c_str());
    } else if (field == "private-key") {
        std::printf("%s%s\n", p, OrNone(device.privateKey, "(none)").c_str());
    } else if (field == "listen-port") {
        std::printf("%s%s\n", p, device.listenPort.c_str());
    } else if (field == "fwmark") {
        std::printf("%s%s\n", p, OrNone(device.fwmark, "off").c_str());
    } else if (field == "dump") {
        std::printf("%s%s\t%s\t%s\t%s\n", p, OrNone(device.privateKey, "(none)").c_str(),
                    PublicKeyOf(device.privateKey).c_str(), device.listenPort.c_str(),
                    OrNone(device.fwmark, "off").c_str());
    }
    for (const Peer& peer : device.peers) {
        const char* key = peer.key.c_str();
        std::string ips = peer.allowedIps;
        std::replace(ips.begin(), ips.end(), ',', ' ');
        const Figures f = FiguresOf(device, logPath);
        if (field == "peers") {
            std::printf("%s%s\n", p, key);
        } else if (field == "preshared-keys") {
            std::printf("%s%s\t%s\n", p, key, OrNone(peer.presharedKey, "(none)").c_str());
        } else if (field == "endpoints") {
            std::printf("%s%s\t%s\n", p, key, OrNone(peer.endpoint, "(none)").c_str());
        } else if (field == "allowed-ips") {
            std::printf("%s%s\t%s\n", p, key, OrNone(ips, "(none)").c_str());
        } else if (field == "latest-handshakes") {
            std::printf("%s%s\t%lld\n", p, key, f.latest);
        } else if (field == "transfer") {
            std::printf("%s%s\t%llu\t%llu\n", p, key, f.received, f.sent);
        } else if (field == "persistent-keepalive") {
            std::printf("%s%s\t%s\n", p, key, OrNone(peer.keepalive, "off").c_str());
        } else if (field == "dump") {
            std::printf("%s%s\t%s\t%s\t%s\t%lld\t%llu\t%llu\t%s\n", p, key,
                        OrNone(peer.presharedKey, "(none)").c_str(),
                        OrNone(peer.endpoint, "(none)").c_str(),
                        OrNone(peer.allowedIps, "(none)").c_str(), f.latest, f.received, f.sent,
                        OrNone(peer.keepalive, "off").c_str());
        }
    }
}

int ShowUsage() {
    std::fprintf(stderr,
                 "Usage: wg show { <interface> | all | interfaces } [public-key | private-key | "
                 "listen-port | fwmark | peers | preshared-keys | endpoints | allowed-ips | "
                 "latest-handshakes | transfer | persistent-keepalive | dump]\n");
    return 1;
}

bool ValidField(const std::string& field) {
    for (const char* known : kFields) {
        if (field == known) {
            return true;
        }
    }
    std::fprintf(stderr, "Invalid parameter: `%s'\n", field.c_str());
    ShowUsage();
    return false;
}

int NoDevice() {
    std::fprintf(stderr, "Unable to access interface: No such device\n");
    return 1;
}

int Show(const std::vector<std::wstring>& args, const std::wstring& logPath) {
    if (args.size() > 4) {
        return ShowUsage();
    }
    const std::string target = args.size() > 2 ? Narrow(args[2]) : "all";
    const std::string field = args.size() > 3 ? Narrow(args[3]) : "";
    if (target == "interfaces") {
        if (args.size() > 3) {
            return ShowUsage();
        }
        const std::vector<std::wstring> names = RunningInterfaces();
        for (size_t i = 0; i < names.size(); ++i) {
            std::printf("%s%c", Narrow(names[i]).c_str(), i + 1 < names.size() ? ' ' : '\n');
        }
        return 0;
    }
    Interface device;
    if (target != "all" && !LoadInterface(args[2], device)) {
        return NoDevice();
    }
    if (field.empty()) {
        std::fprintf(stderr, "wg: this stand-in prints no human-readable form; name a field\n");
        return 1;
    }
    if (!ValidField(field)) {
        return 1;
    }
    if (target != "all") {
        PrintField(device, field, "", logPath);
        return 0;
    }
    for (const std::wstring& name : RunningInterfaces()) {
        Interface each;
        if (LoadInterface(name, each)) {
            PrintField(each, field, each.name + "\t", logPath);
        }
    }
    return 0;
}

int ShowConf(const std::vector<std::wstring>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "Usage: wg showconf <interface>\n");
        return 1;
    }
    Interface device;
    if (!LoadInterface(args[2], device)) {
        return NoDevice();
    }
    std::printf("[Interface]\nListenPort = %s\n", device.listenPort.c_str());
    if (!device.fwmark.empty()) {
        std::printf("FwMark = %s\n", device.fwmark.c_str());
    }
    if (!device.privateKey.empty()) {
        std::printf("PrivateKey = %s\n", device.privateKey.c_str());
    }
    std::printf("\n");
    for (size_t i = 0; i < device.peers.size(); ++i) {
        const Peer& peer = device.peers[i];
        std::printf("%s[Peer]\nPublicKey = %s\n", i > 0 ? "\n" : "", peer.key.c_str());
        if (!peer.presharedKey.empty()) {
            std::printf("PresharedKey = %s\n", peer.presharedKey.c_str());
        }
        if (!peer.allowedIps.empty()) {
            std::string ips;
            for (char c : peer.allowedIps) {
                ips += c == ',' ? std::string(", ") : std::string(1, c);
            }
            std::printf("AllowedIPs = %s\n", ips.c_str());
        }
        if (!peer.endpoint.empty()) {
            std::printf("Endpoint = %s\n", peer.endpoint.c_str());
        }
        if (!peer.keepalive.empty()) {
            std::printf("PersistentKeepalive = %s\n", peer.keepalive.c_str());
        }
    }
    return 0;
}

bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void HoldWhileAsked(const std::wstring& logPath) {
    const std::wstring hold = logPath + L".hold", held = logPath + L".held";
    if (!FileExists(hold)) {
        return;
    }
    CloseHandle(CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    for (int i = 0; i < 1200 && FileExists(hold); ++i) {
        Sleep(50);
    }
    DeleteFileW(held.c_str());
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) {
        return 1;
    }
    const std::vector<std::wstring> args(argv, argv + argc);
    LocalFree(argv);

    const std::wstring logPath =
        Environment(L"THISTLECOVE_WIREGUARD_LOG", L"C:\\wireguard-standin.log");
    std::wstring line;
    for (size_t i = 1; i < args.size(); ++i) {
        line += (i > 1 ? L" " : L"") + args[i];
    }
    standin::AppendLogLine(logPath + L".wg-calls", Narrow(line));
    HoldWhileAsked(logPath);

    const std::wstring command = args.size() > 1 ? args[1] : L"show";
    if (command == L"show") {
        return Show(args, logPath);
    }
    if (command == L"showconf") {
        return ShowConf(args);
    }
    std::fprintf(stderr, "Invalid subcommand: `%s'\nUsage: wg <cmd> [<args>]\n",
                 Narrow(command).c_str());
    return 1;
}
