// Windows: moving what stands at the configuration directory's path out of
// the way, never into it: a directory another user may control, or a
// junction or link (the link itself, never what it points at).
#pragma once

#include <string>
#include <vector>

// Renames the directory at `path` aside; its line goes to `moved`. Fails
// while anyone holds it open without allowing its deletion.
bool MoveAside(const std::wstring& path, const std::string& why, std::string& reason,
               std::vector<std::string>& moved);
// Renames the junction or link at `path` aside, through a handle opened on
// the link; its line goes to `moved`.
bool MoveLinkAside(const std::wstring& path, std::string& reason, std::vector<std::string>& moved);
