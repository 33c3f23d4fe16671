// Writing a file whole or not at all, with the permissions it is meant to
// have whatever the process's umask.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

struct TFileMode {
    unsigned bits = 0600;       // permission bits of the file written
    bool keepExisting = false;  // a regular file at the path keeps its bits, and its owner where allowed
};

// Writes text to path: into a new file of a unique name in the same folder
// (created exclusively, so that no link there is followed), with mode.bits
// set after creation (the umask plays no part), flushed to disk and then
// renamed over path. A link at path is replaced, never followed; readers see
// the old file or the new one, never a part. Fails with a message naming
// the file; the new file is then removed.
void ReplaceFile(const std::string& path, std::string_view text, TFileMode mode);

}  // namespace orvex
