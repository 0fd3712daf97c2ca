// Windows: the settings a test build passes on to the stand-ins it runs.
#include "test_settings.h"

#include <windows.h>

#include <cwchar>

std::vector<std::wstring> TestEnvironmentEntries() {
    std::vector<std::wstring> entries;
#ifdef THISTLECOVE_STANDIN
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) {
            if (_wcsnicmp(entry, L"THISTLECOVE_", 12) == 0) {
                entries.push_back(entry);
            }
        }
        FreeEnvironmentStringsW(current);
    }
#endif
    return entries;
}
