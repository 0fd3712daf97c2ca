// Fuzzes the reading of the configuration reply: any bytes the service (or
// something posing as it) may send. Aborts when a property breaks.
#include "config_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

bool ReferenceHasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string concealed = ConcealPrivateKey(body);

    // The key the client would use appears nowhere in the logged text. Only
    // a key that is part of the mask cannot help showing wherever a mask does.
    const std::string key = ExtractField(body, "privateKey");
    const std::string mask = PRIVATE_KEY_MASK;
    if (!key.empty() && mask.find(key) == std::string::npos) {
        Require(concealed.find(key) == std::string::npos,
                "the extracted private key survives concealment");
        // The same for a log entry that may repeat the key.
        Require(ConcealSecret(body, key).find(key) == std::string::npos,
                "the key survives ConcealSecret");
    }
    if (body.find("\"privateKey\"") == std::string::npos) {
        Require(concealed == body, "a body without the key name is changed by concealment");
    }

    for (const char* name : {"success", "serverPublicKey", "privateKey", "clientIp", "serverIp"}) {
        const std::string value = ExtractField(body, name);
        Require(value.find('"') == std::string::npos, "an extracted value holds a double quote");
        Require(HasControlCharacter(value) == ReferenceHasControlCharacter(value),
                "HasControlCharacter disagrees on an extracted value");
    }
    Require(HasControlCharacter(body) == ReferenceHasControlCharacter(body),
            "HasControlCharacter disagrees on the body");

    ReplyReportsSuccess(body);
    MaskLoginId(body);
    return 0;
}
