// Fuzzes the reading of the configuration reply: any bytes the service (or
// something posing as it) may send. Aborts when a property breaks. What the
// client logs is held to rules of the fuzzer's own: no form of the private
// key, and no control byte in a line made of the reply's values.
#include "config_reply.h"
#include "fuzz_checks.h"
#include "tunnel_config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern const std::string TUNNEL_NAME;
const std::string TUNNEL_NAME = "Thistlecove";

namespace {

using fuzz_check::Require;

// A byte that could end a log line or the file's line, or move the cursor.
bool HoldsControlByte(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The configuration file's form of a value: each "\\/" becomes "/", the
// search going on after the slash it wrote.
std::string ReferenceUnescape(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
            result += '/';
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string concealed = ConcealPrivateKey(body);

    // Neither the key the client takes nor the form it writes to the file
    // appears in any text it logs: the raw reply, or a value that may repeat
    // the key. Only a form that is part of the mask cannot help showing
    // wherever a mask does.
    const std::string key = ExtractField(body, "privateKey");
    const std::string mask = PRIVATE_KEY_MASK;
    std::vector<std::string> logged = {concealed};
    for (const char* name : {"serverPublicKey", "clientIp", "serverIp"}) {
        logged.push_back(ConcealKey(ExtractField(body, name), key));
    }
    // The lines the client logs once it has read the reply: one each, and
    // for a reply it takes (a key of WireGuard's form), none with the key.
    const ReplyTunnel reply = ParseTunnelReply(body, {});
    Require(!HoldsControlByte(reply.reason), "the logged reason holds a control byte");
    for (const std::string& line : reply.described) {
        Require(!HoldsControlByte(line), "a logged line holds a control byte");
        logged.push_back(line);
    }
    for (const std::string& form : {key, ReferenceUnescape(key)}) {
        if (form.empty() || mask.find(form) != std::string::npos) {
            continue;
        }
        for (const std::string& text : logged) {
            Require(text.find(form) == std::string::npos, "a form of the private key is logged");
        }
    }
    if (body.find("\"privateKey\"") == std::string::npos) {
        Require(concealed == body, "a body without the key name is changed by concealment");
    }

    for (const char* name : {"success", "serverPublicKey", "privateKey", "clientIp", "serverIp"}) {
        const std::string value = ExtractField(body, name);
        Require(value.find('"') == std::string::npos, "an extracted value holds a double quote");
    }
    if (reply.ok) {
        for (const std::string* value : {&reply.config.serverPublicKey, &reply.config.privateKey,
                                         &reply.config.clientAddress, &reply.config.endpointHost}) {
            Require(!HoldsControlByte(*value), "a value taken holds a control byte");
        }
    }

    ReplyReportsSuccess(body);
    MaskLoginId(body);
    return 0;
}
