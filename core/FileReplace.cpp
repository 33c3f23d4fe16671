#include "core/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/ExceptionUtils.h"

namespace orvex {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw Error("Cannot " + what + " " + path + ": " + std::strerror(error));
}

}  // namespace

void ReplaceFile(const std::string& path, std::string_view text, TFileMode mode) {
    unsigned bits = mode.bits & 07777;
    std::optional<std::pair<uid_t, gid_t>> owner;
    if (struct stat st{}; mode.keepExisting && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        bits = st.st_mode & 07777;
        owner.emplace(st.st_uid, st.st_gid);
    }
    std::string temporary = path + ".XXXXXX";
    // mkostemp creates with O_EXCL and mode 0600: nothing at the name is followed or reused.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) Fail("create a file beside", path, errno);
    bool done = false;
    struct Cleanup {
        int fd;
        const std::string& name;
        const bool& done;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            if (!done) ::unlink(name.c_str());
        }
    } cleanup{fd, temporary, done};
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("write", temporary, errno);
        written += static_cast<std::size_t>(n);
    }
    // The owner first: a change of owner clears the set-id bits that fchmod sets.
    // Taking another's file is for root only; anyone else's copy stays theirs.
    if (owner && (owner->first != ::geteuid() || owner->second != ::getegid())) {
        if (::fchown(fd, owner->first, owner->second) != 0 && errno != EPERM)
            Fail("set the owner of", temporary, errno);
        // The group's bits were given to the old file's group, not to this one's.
        if (struct stat st{}; ::fstat(fd, &st) != 0 || st.st_gid != owner->second) bits &= ~0070u;
    }
    if (::fchmod(fd, bits) != 0) Fail("set the mode of", temporary, errno);
    if (::fsync(fd) != 0) Fail("write", temporary, errno);
    const int closing = cleanup.fd;
    cleanup.fd = -1;
    if (::close(closing) != 0) Fail("write", temporary, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) Fail("replace", path, errno);
    done = true;
}

}  // namespace orvex
