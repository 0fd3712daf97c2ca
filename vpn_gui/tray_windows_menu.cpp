// The icon's menu: made from the view current when it opens, shown with
// TrackPopupMenu, and judged against that view whenever the user chooses.
#include "tray_windows.h"

#include "platform_windows_text.h"

namespace {

enum MenuItem : UINT { kNone = 0, kStateItem, kActionItem, kForceItem, kShowItem, kExitItem };

// A label shown as it is: '&' would underline the next letter.
std::wstring Plain(const std::string& text) {
    std::wstring shown;
    for (const wchar_t c : Widen(text)) {
        shown += c;
        if (c == L'&') {
            shown += L'&';
        }
    }
    return shown;
}

void Append(HMENU menu, UINT item, const std::wstring& label, bool enabled) {
    AppendMenuW(menu, MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED), item, label.c_str());
}

}  // namespace

bool ChooseFromTrayMenu(HWND owner, const TrayView& view, POINT at, TrayChoice& choice) {
    HMENU menu = CreatePopupMenu();
    if (!menu) {
        return false;
    }
    // Each item underlines a letter of its own for the keyboard.
    Append(menu, kStateItem, Plain(view.stateLine), false);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    Append(menu, kActionItem,
           L"&" + Widen(view.offersConnect ? kTrayConnectLabel : kTrayDisconnectLabel),
           view.actionEnabled);
    Append(menu, kForceItem, L"&" + Widen(kTrayForceLabel), view.forceEnabled);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    Append(menu, kShowItem, L"&" + Widen(kTrayShowLabel), true);
    Append(menu, kExitItem, L"E&xit", true);
    // What a left click does, in bold.
    SetMenuDefaultItem(menu, kShowItem, FALSE);

    // Without the foreground the menu would stay open after a click
    // elsewhere; WM_NULL afterwards lets it close the next time it opens.
    SetForegroundWindow(owner);
    UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_BOTTOMALIGN;
    flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const UINT chosen =
        static_cast<UINT>(TrackPopupMenuEx(menu, flags, at.x, at.y, owner, nullptr));
    PostMessageW(owner, WM_NULL, 0, 0);
    DestroyMenu(menu);

    choice.drawnGeneration = view.drawnGeneration;
    switch (chosen) {
        case kActionItem:
            choice.kind =
                view.offersConnect ? TrayChoiceKind::kConnect : TrayChoiceKind::kDisconnect;
            return true;
        case kForceItem:
            choice.kind = TrayChoiceKind::kForceDisconnect;
            return true;
        case kShowItem:
            choice.kind = TrayChoiceKind::kShowWindow;
            return true;
        case kExitItem:
            choice.kind = TrayChoiceKind::kExit;
            return true;
        default:
            return false;
    }
}
