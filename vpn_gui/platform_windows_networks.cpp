// Windows: the IPv4 networks of this computer's adapters, from
// GetAdaptersAddresses, named by their friendly names (a WireGuard tunnel's
// adapter carries the tunnel's name).
#include "local_networks.h"

// winsock2.h before windows.h, which platform_windows_text.h brings.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "platform_windows_text.h"

std::vector<LocalNetwork> LocalNetworks() {
    std::vector<LocalNetwork> networks;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the two calls.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(
            AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
        return networks;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        const std::string name = adapter->FriendlyName ? Narrow(adapter->FriendlyName) : "";
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (!address || address->sa_family != AF_INET) {
                continue;
            }
            LocalNetwork network;
            network.interfaceName = name;
            network.address = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
            network.prefixLength = unicast->OnLinkPrefixLength;
            networks.push_back(network);
        }
    }
    return networks;
}
