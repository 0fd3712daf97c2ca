// What the platform tunnel files share; nothing above tunnel.h includes it.
#pragma once

#include "tunnel.h"

#include <string>
#include <vector>

// Logs "Running: " and the command line, runs the program with an
// operation's deadline, and logs a failed exit status, the deadline or a
// stop. True for exit status 0.
bool RunProgramVerbose(const StopToken& stop, const std::string& program,
                       const std::vector<std::string>& arguments);

// Runs a program that answers a question about the tunnel, with a
// question's deadline, and reads its standard output. Returns the exit
// status, as RunProgram.
int RunQuery(const StopToken& stop, const std::string& program,
             const std::vector<std::string>& arguments, std::string& output);

// The table's statistics (tunnel_backend.h) from `wg` at `path`, run for
// the tunnel's two figures; when it is not `installed`, `missingTool` says
// where it was looked for.
Outcome StatisticsFromWg(const StopToken& stop, const std::string& path, bool installed,
                         PeerStatistics& statistics, std::string& missingTool);
