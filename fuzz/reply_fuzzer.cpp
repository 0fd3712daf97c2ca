// Fuzzes the reading of the configuration reply: any bytes the service (or
// something posing as it) may send. Aborts when a property breaks.
#include "config_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
        Require(HasControlCharacter(value) == ReferenceHasControlCharacter(value),
                "HasControlCharacter disagrees on an extracted value");
    }
    Require(HasControlCharacter(body) == ReferenceHasControlCharacter(body),
            "HasControlCharacter disagrees on the body");

    ReplyReportsSuccess(body);
    MaskLoginId(body);
    return 0;
}
