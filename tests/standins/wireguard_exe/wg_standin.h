// Shared by the wg stand-in's files.
#pragma once

#include <string>
#include <vector>

// The public key of a base64 private key, "(none)" for anything else.
std::string PublicKeyOf(const std::string& privateKey);

struct Peer {
    std::string key, presharedKey, endpoint, allowedIps, keepalive;
};

struct Interface {
    std::string name;
    long long startMs = 0;
    std::string privateKey, listenPort, fwmark;
    std::vector<Peer> peers;
};

struct Figures {
    long long latest = 0;  // seconds since the epoch; 0: never
    unsigned long long received = 0, sent = 0;
};

// Interface NAME, while its tunnel service runs.
bool LoadInterface(const std::wstring& name, Interface& device);
// The running tunnel services' names, sorted.
std::vector<std::wstring> RunningInterfaces();
// The peer's figures now; `logPath` names the silent switch's file.
Figures FiguresOf(const Interface& device, const std::wstring& logPath);
