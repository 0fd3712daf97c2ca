// Settings a test build takes from the environment, so that tests running side
// by side each use their own. Only builds against the stand-in service
// (THISTLECOVE_STANDIN) have them: a release build runs elevated and takes no
// path from the environment, so there the built-in value is all there is.
#pragma once

#include <cstdlib>
#include <string>

// The tunnel configuration directory: THISTLECOVE_TEST_CONFIG_DIR when it is
// an absolute directory with its trailing separator, else the built-in one.
inline std::string TestConfigDir(const char* builtIn) {
#ifdef THISTLECOVE_STANDIN
    const char* value = std::getenv("THISTLECOVE_TEST_CONFIG_DIR");
    const std::string dir = value ? value : "";
    const bool absolute = !dir.empty() && (dir.front() == '/' || dir.find(":\\") == 1);
    if (absolute && (dir.back() == '/' || dir.back() == '\\')) {
        return dir;
    }
#endif
    return builtIn;
}
