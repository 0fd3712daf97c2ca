// Makes the named event the client's first start waits on, as a process that
// is not elevated would: owned by the account itself and open to everyone.
//
//   event_squatter.exe NAME STOP_FILE
//
// Prints "holding" once the event is made and holds it until STOP_FILE
// exists; exits 0 then, 1 when it could not make it.
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

static std::wstring AccountSid() {
    HANDLE token = nullptr;
    std::wstring text;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return text;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: event_squatter.exe NAME STOP_FILE\n");
        return 1;
    }
    const std::wstring sddl = L"O:" + AccountSid() + L"D:(A;;GA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        std::fprintf(stderr, "bad descriptor: %lu\n", GetLastError());
        return 1;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    HANDLE event = CreateEventW(&attributes, FALSE, FALSE, argv[1]);
    if (!event || GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "could not make the event: %lu\n", GetLastError());
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) {
        Sleep(50);
    }
    CloseHandle(event);
    LocalFree(descriptor);
    return 0;
}
