// What the stand-in programs share: text, failures and the log.
#include "standin.h"

#include <cstdio>

namespace standin {

// RunService puts this before the tunnel name to form the service name. kPrefix in
// wg_interface.cpp repeats the text, so both must change together or LoadInterface no longer finds
// the service.
const wchar_t kServicePrefix[] = L"WireGuardTunnel$";

std::string Narrow(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    // This call only measures. The explicit length keeps the terminator out of the count; a length
    // of 0 would make the function fail, hence the early return.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size,
                        nullptr, nullptr);
    return result;
}

int Fail(const std::string& message, DWORD error) {
    if (error) {
        std::fprintf(stderr, "wireguard.exe: %s (error %lu)\n", message.c_str(),
                     static_cast<unsigned long>(error));
    } else {
        std::fprintf(stderr, "wireguard.exe: %s\n", message.c_str());
    }
    return 1;
}

void AppendLogLine(const std::wstring& logPath, const std::string& line) {
    const std::string bytes = line + "\r\n";
    // Append access without general write access puts the write at the current end of the file,
    // even if the other process has just extended it.
    HANDLE file = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail("cannot append to " + Narrow(logPath), GetLastError());
        return;
    }
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::wstring TunnelNameOf(const std::wstring& configPath) {
    size_t slash = configPath.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? configPath : configPath.substr(slash + 1);
    size_t dot = name.rfind(L'.');
    // Only the last extension goes: "a.b.conf" gives "a.b", while ".conf" stays whole instead of
    // becoming empty.
    return dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace standin
