#include "login_store.h"

#include "platform.h"
#include "session.h"

#include <cstring>

// Enough for any first line worth reading; a huge file or a device costs nothing.
constexpr size_t kLoginFileReadLimit = 4096;

std::string GetLoginIdPath() {
    return ProfileDirectory() + "/.thistlecove_loginid";
}

std::string LoginIdFromSavedLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() > kLoginIdLength) {
        size_t cut = kLoginIdLength;
        // Back off over UTF-8 continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line.resize(cut);
    }
    return line;
}

void LoadSavedLoginId() {
    // Only the start of a regular file, never through a link: the file lies
    // where its user (not the elevated client) decides what it is.
    std::string data;
    if (!ReadFileStart(GetLoginIdPath(), kLoginFileReadLimit, data)) {
        return;
    }
    const std::string id = LoginIdFromSavedLine(data.substr(0, data.find('\n')));
    std::memset(loginId, 0, sizeof(loginId));
    std::memcpy(loginId, id.data(), id.size());
    AppendDebug("Loaded saved login ID.");
}

void SaveLoginIdToDisk() {
    std::string reason;
    const bool saved = ReplaceFileContents(GetLoginIdPath(), loginId, FileAccess::Owner, reason);
    AppendDebug(saved ? "Saved login ID." : "Failed to save login ID.");
}
