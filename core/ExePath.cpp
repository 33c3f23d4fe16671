/*
 * Resolves the running binary through the /proc/self/exe link; the folder and sibling names are
 * cut from that path, which is empty when the link cannot be read.
 */
#include "core/ExePath.h"

#include <filesystem>

namespace orvex {

std::string ExecutablePath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string ExecutableDir() {
    return std::filesystem::path(ExecutablePath()).parent_path().string();
}

std::string ExecutableSibling(const std::string& extension) {
    return std::filesystem::path(ExecutablePath()).replace_extension(extension).string();
}

}  // namespace orvex
