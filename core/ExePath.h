// Where the running executable lives: its configuration, log and automation
// plugins sit beside it.
#pragma once

#include <string>

namespace orvex {

// The full path of the running executable.
std::string ExecutablePath();
// The folder of the running executable, without a trailing slash.
std::string ExecutableDir();
// The executable's path with its extension replaced by `extension`.
std::string ExecutableSibling(const std::string& extension);

}  // namespace orvex
