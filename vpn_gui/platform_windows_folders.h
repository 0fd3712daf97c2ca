// The system's own folders, as the Windows platform files need them: from
// the system's records, never from the environment, which is the user's.
#pragma once

#include <string>

// C:\Windows\System32, without a trailing separator; empty when unknown.
std::string SystemDirectory();
// C:\Windows; empty when unknown.
std::string WindowsDirectory();
// Program Files and ProgramData (known folders); empty when unknown.
std::string ProgramFilesDirectory();
std::string ProgramDataDirectory();
