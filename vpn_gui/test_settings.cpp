/*
 * Chooses between environment overrides, in THISTLECOVE_STANDIN builds, and the built-in values;
 * an override that fails its checks is ignored.
 */
#include "test_settings.h"

#include <cstdlib>

#ifdef THISTLECOVE_STANDIN

std::string TestConfigDir(const char* builtIn) {
    const char* value = std::getenv("THISTLECOVE_TEST_CONFIG_DIR");
    const std::string dir = value ? value : "";
    // The second test accepts drive paths such as C:\x\, where the colon is at index 1.
    const bool absolute = !dir.empty() && (dir.front() == '/' || dir.find(":\\") == 1);
    if (absolute && (dir.back() == '/' || dir.back() == '\\')) {
        return dir;
    }
    return builtIn;
}

std::string TestServiceUrl(const char* builtIn) {
    const std::string url = builtIn;
    const std::string local = "https://localhost:";
    const char* port = std::getenv("THISTLECOVE_STANDIN_PORT");
    const size_t slash = url.find('/', local.size());
    if (!port || url.compare(0, local.size(), local) != 0 || slash == std::string::npos) {
        return url;
    }
    const std::string digits = port;
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return url;
    }
    return local + digits + url.substr(slash);
}

#else

std::string TestConfigDir(const char* builtIn) {
    return builtIn;
}

std::string TestServiceUrl(const char* builtIn) {
    return builtIn;
}

#endif
