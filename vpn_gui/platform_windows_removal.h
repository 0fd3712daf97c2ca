// Windows: what an uninstall removes from the tunnel's directory.
#pragma once

#include <string>
#include <vector>

// Removes the tunnel's file `name` from the directory `dir` and what an
// interrupted write left beside it (`name`.new-*), each opened inside the
// directory without following a link and deleted through that handle.
// Nothing is removed from a directory that is a junction or link, or that
// anyone but SYSTEM and Administrators may change, and no entry that is a
// link: these are left as they are. The names removed are added to
// `removed`. False, with `reason`, when something was left for such a cause
// or could not be removed; a missing directory is nothing to remove.
bool RemoveTunnelFiles(const std::string& dir, const std::string& name,
                       std::vector<std::string>& removed, std::string& reason);
