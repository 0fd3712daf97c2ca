#include "session.h"

#include "frame_probe.h"

char loginId[64] = {};
bool connected = false;
int32_t selectedLocation = 0;
const char* const locations[kLocationCount] = {"Holland", "UK", "Sweden"};
std::string motdText = "Loading message of the day...";
std::string debugLog;
bool scrollToBottom = false;
uint32_t carrotTex = 0;

static void (*keepWindowAliveHook)() = nullptr;
static void (*keepWindowResponsiveHook)() = nullptr;

void AppendDebug(const std::string& message) {
    debugLog += message;
    debugLog += '\n';
    scrollToBottom = true;
    ProbeDebugLog(message);
}

void SetWindowHooks(void (*keepAlive)(), void (*keepResponsive)()) {
    keepWindowAliveHook = keepAlive;
    keepWindowResponsiveHook = keepResponsive;
}

void KeepWindowAlive() {
    if (keepWindowAliveHook) {
        keepWindowAliveHook();
    }
}

void KeepWindowResponsive() {
    if (keepWindowResponsiveHook) {
        keepWindowResponsiveHook();
    }
}
