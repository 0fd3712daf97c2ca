// What differs between Windows and Linux: where files live, how they are
// protected, and the command lines that drive the tunnel service. One source
// file per platform implements it; nothing above this layer knows which.
#pragma once

#include <cstdio>
#include <string>

// The user's profile directory: USERPROFILE on Windows, HOME on Linux.
// Unset means "."; set but empty stays empty.
std::string ProfileDirectory();

// Opens a file for writing in text mode, replacing its content; a new file is
// readable by its owner only where the platform has such a notion.
FILE* OpenOwnerFile(const std::string& path);

// Creates `dir` and any missing parents, so that only the system and
// administrators (Windows) or the owner (Linux) can reach what is created.
// On Windows the final directory is protected even when it already existed.
bool CreatePrivateDirectory(const std::string& dir);

// Opens a file for writing in text mode, replacing its content, after giving
// it rights that keep everyone but the system and administrators (Windows) or
// the owner (Linux) out. Returns null when the file or its rights fail.
FILE* OpenPrivateFile(const std::string& path);

// The tunnel service of the tunnel named `tunnelName`.
std::string TunnelServiceName(const std::string& tunnelName);

// Command lines; each succeeds with exit status 0.
std::string InstalledQueryCommand(const std::string& serviceName);
std::string RunningQueryCommand(const std::string& serviceName);
std::string InstallCommand(const std::string& configPath);
std::string StartCommand(const std::string& serviceName);
std::string UninstallCommand(const std::string& tunnelName);

// Runs a command line through the system's command interpreter and returns
// its exit status; a command ended by a signal counts as a failure.
int RunShellCommand(const std::string& command);
