#include "login_store.h"

#include "platform.h"
#include "session.h"

#include <cstdio>
#include <cstring>

// The login field holds 16 bytes; it must never be handed more.
constexpr size_t kLoginIdMaxBytes = 16;

std::string GetLoginIdPath() {
    return ProfileDirectory() + "/.thistlecove_loginid";
}

std::string LoginIdFromSavedLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() > kLoginIdMaxBytes) {
        size_t cut = kLoginIdMaxBytes;
        // Back off over UTF-8 continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line.resize(cut);
    }
    return line;
}

void LoadSavedLoginId() {
    FILE* file = std::fopen(GetLoginIdPath().c_str(), "r");
    if (!file) {
        return;
    }
    std::string line;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
        line += static_cast<char>(c);
    }
    std::fclose(file);
    const std::string id = LoginIdFromSavedLine(line);
    std::memset(loginId, 0, sizeof(loginId));
    std::memcpy(loginId, id.data(), id.size());
    AppendDebug("Loaded saved login ID.");
}

void SaveLoginIdToDisk() {
    FILE* file = OpenOwnerFile(GetLoginIdPath());
    if (!file) {
        AppendDebug("Failed to save login ID.");
        return;
    }
    const size_t length = std::strlen(loginId);
    bool saved = std::fwrite(loginId, 1, length, file) == length;
    saved = std::fclose(file) == 0 && saved;
    AppendDebug(saved ? "Saved login ID." : "Failed to save login ID.");
}
