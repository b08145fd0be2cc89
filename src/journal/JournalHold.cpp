#include "journal/JournalHold.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vornique {

namespace {

struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

bool CJournalHold::Take(const std::filesystem::path& directory, std::string& error) {
    const std::filesystem::path path = directory / JournalHoldFileName;
    CUniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    // Shared: a second server on the same folder is not this lock's business.
    struct flock lock = WholeFile(F_RDLCK);
    if (::fcntl(fd.Get(), F_OFD_SETLK, &lock) != 0) {
        error = "cannot hold " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    m_fd = std::move(fd);
    return true;
}

bool CJournalHold::IsHeld(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / JournalHoldFileName;
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;  // no server ever held it
    // Asks without taking: two readers at once must not see each other.
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(fd.Get(), F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

}  // namespace vornique
