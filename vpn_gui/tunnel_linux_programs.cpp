// Linux: the programs wg-quick@'s unit runs to bring the tunnel up, looked
// for where systemd will look, before anything is written.
#include "tunnel_linux_programs.h"

#include "test_settings.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where wg-quick@'s programs come from: the unit runs /usr/bin/wg-quick with
// systemd's own PATH, in which wg-quick finds resolvconf for the DNS line.
// False when nothing is to be checked (a test build without its own path:
// its stand-in plays wg-quick itself).
bool ServicePath(std::string& path) {
    return TestSystemPath("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", path);
}

// True when a directory of `path` holds the program `name` (a regular file,
// or a link to one, that may be run).
bool FindProgram(const std::string& name, const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        end = end == std::string::npos ? path.size() : end;
        const std::string directory = path.substr(start, end - start);
        if (!directory.empty() && directory[0] == '/') {
            const std::string candidate = directory + "/" + name;
            struct stat info;
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// The panel's words, and where the program was looked for.
std::string MissingLine(FailureCause cause, const std::string& path) {
    std::string text = FailureText(cause);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text + " (none in " + path + ").";
}

// Only bringing the tunnel up runs wg-quick; systemd alone removes it.
}  // namespace

std::string WgQuickMissing(bool connecting, FailureCause& cause) {
    std::string path;
    if (!connecting || !ServicePath(path)) {
        return "";
    }
    if (!FindProgram("wg-quick", path)) {
        cause = FailureCause::kWgQuickMissing;
        return MissingLine(cause, path);
    }
    if (!FindProgram("resolvconf", path)) {
        cause = FailureCause::kResolvconfMissing;
        return MissingLine(cause, path);
    }
    return "";
}
