// The icon in the notification area: Shell_NotifyIconW (version 4), owned by
// a hidden top-level window of the window's thread, whose messages GLFW's
// event loop dispatches with its own. Not a message-only window: those get no
// broadcast, and the shell says it has (re)started with one (TaskbarCreated),
// when the icon is added again.
//
// A killed process runs nothing that could take its icon away: the shell
// drops an icon whose window is gone when it next looks (the pointer over
// it); the icon's identity is the window and a fixed ID, so nothing of it
// lingers in the shell's settings either.
#include "tray.h"
#include "tray_windows.h"

#include "debug_log.h"
#include "frame_probe.h"
#include "platform_windows_text.h"

#include <shellapi.h>
#include <windowsx.h>

#include <deque>

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"Thistlecove VPN tray";

HWND owner = nullptr;
UINT taskbarCreated = 0;
TrayArt art;
TrayView shown;
int iconSize = 0;
bool iconUp = false;
bool missingLogged = false;
std::deque<TrayChoice> choices;

// Windows 10 1607 and later; before, the system's size is all there is.
int SmallIconSize() {
    using MetricsForDpi = int(WINAPI*)(int, UINT);
    using DpiForWindow = UINT(WINAPI*)(HWND);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    // Through void(*)(): GetProcAddress's type matches neither.
    const auto metrics = reinterpret_cast<MetricsForDpi>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetSystemMetricsForDpi")));
    const auto dpiFor = reinterpret_cast<DpiForWindow>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDpiForWindow")));
    const UINT dpi = dpiFor ? dpiFor(owner) : 0;
    const int size = metrics && dpi ? metrics(SM_CXSMICON, dpi) : GetSystemMetrics(SM_CXSMICON);
    return size > 0 ? size : 16;
}

NOTIFYICONDATAW IconData(UINT flags) {
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof(data);
    data.hWnd = owner;
    data.uID = kIconId;
    data.uFlags = flags;
    return data;
}

// The picture and the tooltip of `shown`.
NOTIFYICONDATAW ViewData(UINT flags) {
    NOTIFYICONDATAW data = IconData(flags | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.hIcon = TrayPicture(art, shown.icon, iconSize);
    CopyShellText(shown.tooltip, data.szTip, ARRAYSIZE(data.szTip));
    return data;
}

// At the start, and each time the shell starts again (it has none of ours
// then) or asks for new sizes (it still has it: only changed).
void PutIconUp() {
    const int size = SmallIconSize();
    const bool resized = size != iconSize;
    iconSize = size;
    NOTIFYICONDATAW data = ViewData(NIF_MESSAGE);
    data.uCallbackMessage = kIconMessage;
    iconUp = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (iconUp) {
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
    } else {
        iconUp = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    }
    if (resized) {
        DropTrayPictures(iconSize);
        ProbeTrayIconSize(iconSize);
    }
    if (!iconUp && !missingLogged) {
        AppendDebug(
            "No notification area: the shell did not take the icon; the client runs"
            " without its icon.");
        missingLogged = true;
    }
}

void Choose(const TrayChoice& choice) {
    choices.push_back(choice);
    // Handled inside GLFW's wait, which may go on waiting.
    WakeWindow();
}

void OpenMenu(POINT at) {
    // Judged against the view it showed, however long it stays open.
    const TrayView view = shown;
    TrayChoice choice;
    if (ChooseFromTrayMenu(owner, view, at, choice)) {
        Choose(choice);
    }
}

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kIconMessage) {
        // Version 4: the event in the low word, the icon's ID in the high one,
        // the pointer's (or the keyboard's) position in wParam.
        if (HIWORD(lParam) != kIconId) {
            return 0;
        }
        switch (LOWORD(lParam)) {
            case NIN_SELECT:
            case NIN_KEYSELECT:
                Choose(TrayChoice{TrayChoiceKind::kShowWindow, shown.drawnGeneration});
                break;
            case WM_CONTEXTMENU:
                OpenMenu(POINT{GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
                break;
            default:
                break;
        }
        return 0;
    }
    if (message == taskbarCreated && taskbarCreated != 0) {
        PutIconUp();
        return 0;
    }
    if (message == WM_DPICHANGED) {
        PutIconUp();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void CopyShellText(const std::string& text, wchar_t* into, size_t capacity) {
    if (capacity == 0) {
        return;
    }
    const std::wstring wide = Widen(text);
    size_t length = wide.size() < capacity - 1 ? wide.size() : capacity - 1;
    // Half a pair at the end would show as a stray character.
    if (length > 0 && length < wide.size() && IS_HIGH_SURROGATE(wide[length - 1])) {
        --length;
    }
    wide.copy(into, length);
    into[length] = L'\0';
}

void StartTray(const TrayArt& picture, const TrayView& first) {
    art = picture;
    shown = first;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type = {};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = OwnerProc;
    type.hInstance = instance;
    type.lpszClassName = kClassName;
    if (!RegisterClassExW(&type)) {
        AppendDebug(
            "No notification area: cannot register the icon's window class; the client"
            " runs without its icon.");
        return;
    }
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // Never shown; top-level so that broadcasts reach it.
    owner = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Thistlecove VPN tray", WS_POPUP, 0, 0,
                            0, 0, nullptr, nullptr, instance, nullptr);
    if (!owner) {
        AppendDebug(
            "No notification area: cannot make the icon's window; the client runs"
            " without its icon.");
        UnregisterClassW(kClassName, instance);
        return;
    }
    // The client runs elevated: the shell, which does not, may still tell it
    // that it started again, and what happens on the icon.
    ChangeWindowMessageFilterEx(owner, taskbarCreated, MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(owner, kIconMessage, MSGFLT_ALLOW, nullptr);
    PutIconUp();
}

void ShowTrayView(const TrayView& view) {
    shown = view;
    if (!iconUp) {
        return;
    }
    NOTIFYICONDATAW data = ViewData(0);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool TakeTrayChoice(TrayChoice& choice) {
    if (choices.empty()) {
        return false;
    }
    choice = choices.front();
    choices.pop_front();
    return true;
}

void StopTray() {
    if (!owner) {
        return;
    }
    if (iconUp) {
        NOTIFYICONDATAW data = IconData(0);
        Shell_NotifyIconW(NIM_DELETE, &data);
        iconUp = false;
    }
    DestroyWindow(owner);
    owner = nullptr;
    UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
    DropTrayPictures(0);
    choices.clear();
}

bool ShowTrayBalloon(const std::string& title, const std::string& body, bool warning) {
    if (!iconUp) {
        return false;
    }
    NOTIFYICONDATAW data = IconData(NIF_INFO);
    CopyShellText(title, data.szInfoTitle, ARRAYSIZE(data.szInfoTitle));
    CopyShellText(body, data.szInfo, ARRAYSIZE(data.szInfo));
    data.dwInfoFlags = (warning ? NIIF_WARNING : NIIF_INFO) | NIIF_RESPECT_QUIET_TIME;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}
