// One window per session: a named event in the session's namespace, which
// the first start waits on and a later one sets. Named objects go with the
// last handle, so a killed client never leaves one behind.
#include "platform.h"
#include "platform_windows_rights.h"

#include <aclapi.h>

#include <thread>

namespace {

constexpr wchar_t kShowEventName[] = L"Local\\Thistlecove VPN Client show";
constexpr wchar_t kWindowTitle[] = L"Thistlecove VPN Client";
// Only SYSTEM and Administrators, who own it: a process that is not
// elevated can neither set it nor have made it.
constexpr char kEventRights[] = "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

HANDLE showEvent = nullptr;
HANDLE stopEvent = nullptr;
std::thread watcher;

// An event of that name made by a process that is not elevated would let it
// keep every client from starting: only one owned by SYSTEM or
// Administrators is taken for a running client's.
bool MadeByAdministrators(HANDLE event) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool ours = owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(descriptor);
    return ours;
}

// The running client's window may come to the front: Windows lets only the
// program the user works with hand the foreground on.
void LetRunningClientForward() {
    HWND window = FindWindowW(nullptr, kWindowTitle);
    DWORD process = 0;
    if (window && GetWindowThreadProcessId(window, &process) && process) {
        AllowSetForegroundWindow(process);
    }
}

void Watch(void (*asked)()) {
    HANDLE events[2] = {showEvent, stopEvent};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        asked();
    }
}

}  // namespace

InstanceClaim ClaimOnlyInstance(std::string& reason) {
    SecurityDescriptor rights(kEventRights);
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), rights.descriptor, FALSE};
    if (!rights.descriptor) {
        reason = Because("cannot make the access list of the window's event");
        return InstanceClaim::kUnchecked;
    }
    HANDLE event = CreateEventW(&attributes, FALSE, FALSE, kShowEventName);
    if (!event) {
        reason = Because("another account's object holds the window's event name");
        return InstanceClaim::kUnchecked;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        showEvent = event;
        return InstanceClaim::kFirst;
    }
    if (!MadeByAdministrators(event)) {
        CloseHandle(event);
        reason = "the window's event was made by a process that is not elevated";
        return InstanceClaim::kUnchecked;
    }
    LetRunningClientForward();
    const bool set = SetEvent(event);
    if (!set) {
        reason = Because("cannot ask the running client");
    }
    CloseHandle(event);
    return set ? InstanceClaim::kOtherShown : InstanceClaim::kOtherUnanswered;
}

void StartInstanceWatch(void (*asked)(), void (*)(const std::string&)) {
    if (!showEvent) {
        return;
    }
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent) {
        watcher = std::thread(Watch, asked);
    }
}

void StopInstanceWatch() {
    if (watcher.joinable()) {
        SetEvent(stopEvent);
        watcher.join();
    }
    for (HANDLE* handle : {&stopEvent, &showEvent}) {
        if (*handle) {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    }
}
