// What the platform tunnel files share; nothing above tunnel.h includes it.
#pragma once

#include <string>
#include <vector>

// Logs "Running: " and the command line, runs the program while the window
// stays alive, and logs a failed exit status. True for exit status 0.
bool RunProgramVerbose(const std::string& program, const std::vector<std::string>& arguments);
