// The installer's custom action, run as SYSTEM (deferred, no impersonation):
//   tunnel_folder.exe install    makes the tunnel's directory as the client
//                                does: owner Administrators, a protected
//                                list for SYSTEM and Administrators only;
//   tunnel_folder.exe uninstall  removes the tunnel's file and what an
//                                interrupted write left beside it, never
//                                through a link nor from a directory another
//                                user may change.
// Whoever started the installer chose its working directory and
// environment: neither is read, and only the system directory is searched
// for DLLs. It exits 0 whatever it finds, so that a user's planted junction
// cannot hold an uninstall up; what it left and why goes to standard error.
#include "build_config.h"
#include "platform.h"
#include "platform_windows_removal.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

namespace {

const char kTunnelFile[] = "Thistlecove.conf";

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tunnel_folder.exe install|uninstall\n");
        return 2;
    }
    std::string reason;
    if (std::wcscmp(argv[1], L"install") == 0) {
        std::vector<std::string> moved;
        const bool settled = CreatePrivateDirectory(THISTLECOVE_CONFIG_DIR, reason, moved);
        for (const std::string& line : moved) {
            std::fprintf(stderr, "tunnel_folder: %s\n", line.c_str());
        }
        if (!settled) {
            // The client settles the directory again before it writes there.
            std::fprintf(stderr, "tunnel_folder: %s\n", reason.c_str());
        }
        return 0;
    }
    if (std::wcscmp(argv[1], L"uninstall") == 0) {
        std::vector<std::string> removed;
        if (!RemoveTunnelFiles(THISTLECOVE_CONFIG_DIR, kTunnelFile, removed, reason)) {
            std::fprintf(stderr, "tunnel_folder: %s\n", reason.c_str());
        }
        for (const std::string& name : removed) {
            std::fprintf(stderr, "tunnel_folder: removed %s\n", name.c_str());
        }
        return 0;
    }
    std::fprintf(stderr, "usage: tunnel_folder.exe install|uninstall\n");
    return 2;
}
