// Netlink messages as the kernel lays them out, built for the tests and the
// fuzzer of the WireGuard netlink reader: headers, attributes (padded to
// their alignment) and generic netlink's own header.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>
#include <linux/genetlink.h>
#include <linux/netlink.h>

namespace wg_netlink_messages {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes Value(T value) {
    Bytes out(sizeof(value));
    std::memcpy(out.data(), &value, sizeof(value));
    return out;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline Bytes Attribute(uint16_t type, const Bytes& payload) {
    const nlattr header{static_cast<uint16_t>(NLA_HDRLEN + payload.size()), type};
    Bytes out = Join({Value(header), payload});
    out.resize(NLA_ALIGN(out.size()), 0);
    return out;
}

// One part of a dump (NLM_F_MULTI), answering the request numbered `seq`.
inline Bytes Message(uint16_t type, uint32_t seq, const Bytes& payload) {
    const nlmsghdr header{static_cast<uint32_t>(NLMSG_HDRLEN + payload.size()), type, NLM_F_MULTI,
                          seq, 4242};
    return Join({Value(header), payload});
}

inline Bytes Generic(uint8_t command, const Bytes& attributes) {
    return Join({Value(genlmsghdr{command, 1, 0}), attributes});
}

}  // namespace wg_netlink_messages
