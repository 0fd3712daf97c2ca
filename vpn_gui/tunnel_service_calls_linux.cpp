// The tunnel service's interface: the state anyone may ask, and the
// statistics and two changes whose callers polkit must allow. Every argument is checked here,
// before anything else sees it.
#include "local_networks.h"
#include "tunnel_bus.h"
#include "tunnel_service_linux.h"
#include "tunnel_config.h"

#include <string>

namespace {

// Only the one tunnel: its name picks no file, unit or interface of another.
bool ReadTunnelName(sd_bus_message* call, sd_bus_error* error) {
    // Reading moves the message's cursor past the name, so Connect finds its four values next. The
    // null test comes before the comparison, which needs a real string.
    const char* tunnel = nullptr;
    if (sd_bus_message_read(call, "s", &tunnel) < 0 || !tunnel || TUNNEL_NAME != tunnel) {
        sd_bus_error_set(error, TunnelErrorName(kErrorUnknownTunnel).c_str(),
                         "This service serves only its own tunnel.");
        return false;
    }
    return true;
}

// Answered from what the service knows: no caller makes it wait, and
// asking keeps no service alive.
int GetState(sd_bus_message* call, void*, sd_bus_error* error) {
    if (!ReadTunnelName(call, error)) {
        return -EINVAL;
    }
    return sd_bus_reply_method_return(call, "s", TunnelStateWord(KnownTunnelState()));
}

int GetStatistics(sd_bus_message* call, void*, sd_bus_error* error) {
    if (!ReadTunnelName(call, error)) {
        return -EINVAL;
    }
    return AnswerStatistics(call);
}

int Connect(sd_bus_message* call, void*, sd_bus_error* error) {
    NoteServiceActivity();
    if (!ReadTunnelName(call, error)) {
        return -EINVAL;
    }
    const char* fields[4] = {nullptr, nullptr, nullptr, nullptr};
    const int r = sd_bus_message_read(call, "ssss", &fields[0], &fields[1], &fields[2], &fields[3]);
    if (r < 0) {
        return r;
    }
    // The reason names the value, never the private key's text.
    TunnelConfig config;
    const std::string refused = DecodeTunnelConfig(fields, LocalNetworks(), config);
    if (!refused.empty()) {
        sd_bus_error_set(error, TunnelErrorName(kErrorInvalidValue).c_str(), refused.c_str());
        return -EINVAL;
    }
    return BeginConnect(call, config);
}

int Disconnect(sd_bus_message* call, void*, sd_bus_error* error) {
    NoteServiceActivity();
    if (!ReadTunnelName(call, error)) {
        return -EINVAL;
    }
    // Unlike a second Connect, this is accepted while a Connect is current and nothing else waits,
    // and it stops that attempt once polkit allows it.
    return BeginDisconnect(call);
}

const sd_bus_vtable kTunnelVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("GetState", SD_BUS_ARGS("s", tunnel), SD_BUS_RESULT("s", state),
                            GetState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("GetStatistics", SD_BUS_ARGS("s", tunnel),
                            SD_BUS_RESULT("x", latestHandshake, "t", received, "t", sent),
                            GetStatistics, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Connect",
                            SD_BUS_ARGS("s", tunnel, "s", serverPublicKey, "s", privateKey, "s",
                                        clientIp, "s", serverIp),
                            SD_BUS_RESULT("as", log), Connect, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Disconnect", SD_BUS_ARGS("s", tunnel), SD_BUS_RESULT("as", log),
                            Disconnect, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_ARGS("Log", SD_BUS_ARGS("t", change, "u", sequence, "s", line), 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// With no slot asked for, the registration lasts as long as the bus connection. The main function
// calls this before it requests the bus name, so activated calls find the object in place.
int AddTunnelObject(sd_bus* bus) {
    return sd_bus_add_object_vtable(bus, nullptr, kTunnelBusPath, kTunnelBusInterface,
                                    kTunnelVtable, nullptr);
}
