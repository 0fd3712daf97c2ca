// Linux: the IPv4 networks of this computer's interfaces, from getifaddrs.
#include "local_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

// Counts the leading one bits of a mask in host byte order: 0xFFFFFF00 gives 24. Testing the
// length first keeps the shift below 32, beyond which it is undefined.
int PrefixLength(uint32_t mask) {
    int length = 0;
    while (length < 32 && (mask & (0x80000000u >> length))) {
        ++length;
    }
    return length;
}

}  // namespace

std::vector<LocalNetwork> LocalNetworks() {
    std::vector<LocalNetwork> networks;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return networks;
    }
    for (const ifaddrs* each = list; each; each = each->ifa_next) {
        // An interface may come without an address; one with several IPv4 addresses gives an entry
        // for each.
        if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET || !each->ifa_netmask) {
            continue;
        }
        LocalNetwork network;
        network.interfaceName = each->ifa_name ? each->ifa_name : "";
        network.address =
            ntohl(reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr.s_addr);
        network.prefixLength = PrefixLength(
            ntohl(reinterpret_cast<const sockaddr_in*>(each->ifa_netmask)->sin_addr.s_addr));
        networks.push_back(network);
    }
    freeifaddrs(list);
    return networks;
}
