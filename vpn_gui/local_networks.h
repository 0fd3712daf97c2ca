// The IPv4 networks of this computer's own interfaces, as the platform lists
// them (getifaddrs on Linux, GetAdaptersAddresses on Windows). The tunnel's
// address is checked against them; tests pass their own list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LocalNetwork {
    std::string interfaceName;
    uint32_t address = 0;  // the interface's own address, host byte order
    int prefixLength = 32;
};

std::vector<LocalNetwork> LocalNetworks();
