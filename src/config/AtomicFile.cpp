/*
 * Writes a file so that its path names either the whole old or the whole new content, and reads a
 * file whole up to a size cap. WriteFileAtomically creates a uniquely named temporary file beside
 * the target, sets its mode and owner, writes it, syncs it and renames it over the target, then
 * syncs the directory. CUniqueFd closes descriptors, and CTempFileGuard unlinks the temporary file
 * on each early return. OwnerForReplacing picks the owner that callers pass to
 * WriteFileAtomically.
 */
#include "config/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace vornique {

namespace {

class CUniqueFd {
public:
    explicit CUniqueFd(int fd = -1) : m_fd(fd) {}
    ~CUniqueFd() { (void)Close(); }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Closing can report a delayed write error, so callers that wrote check it.
    [[nodiscard]] bool Close() {
        if (m_fd < 0) return true;
        const int rc = ::close(m_fd);
        // Reset before rc is returned so the destructor never closes the number again, even after
        // a failed close.
        m_fd = -1;
        return rc == 0;
    }

private:
    int m_fd;
};

// Unlinks the temporary name on destruction unless Release was called first.
class CTempFileGuard {
public:
    explicit CTempFileGuard(std::string path) : m_path(std::move(path)) {}
    ~CTempFileGuard() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    CTempFileGuard(const CTempFileGuard&) = delete;
    CTempFileGuard& operator=(const CTempFileGuard&) = delete;
    void Release() { m_path.clear(); }

private:
    std::string m_path;
};

// "a/b.dat" gives "a", "b.dat" gives "." and "/b.dat" gives "/".
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool Fail(int* errorNumber, int error) {
    if (errorNumber != nullptr) *errorNumber = error;
    return false;
}

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes would make the loop spin forever, so it is reported as a full
        // disk.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool OwnerForReplacing(const std::string& path, CFileOwner& owner, int* errorNumber) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        // A missing file falls back to its directory's owner; errno then comes from whichever stat
        // failed last.
        if (errno != ENOENT || ::stat(DirectoryOf(path).c_str(), &info) != 0) return Fail(errorNumber, errno);
    }
    owner = CFileOwner{info.st_uid, info.st_gid};
    return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode, int* errorNumber,
                         const CFileOwner* owner) {
    std::string tempPath = path + ".tmp-XXXXXX";
    // mkostemp fills in the XXXXXX inside tempPath's own buffer, so tempPath then names the
    // created file; keeping it beside path keeps the rename within one file system.
    CUniqueFd fd(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (!fd.Valid()) return Fail(errorNumber, errno);
    CTempFileGuard guard(tempPath);

    if (::fchmod(fd.Get(), mode) != 0) return Fail(errorNumber, errno);
    // Skipped when the wanted owner is already the process's effective user and group.
    if (owner != nullptr && (owner->Uid != ::geteuid() || owner->Gid != ::getegid())) {
        if (::fchown(fd.Get(), owner->Uid, owner->Gid) != 0) {
            // The user decides who may read the file; a group we may not
            // hand it to does not matter for a file only its user reads.
            if (owner->Uid != ::geteuid() || ::fchown(fd.Get(), owner->Uid, static_cast<gid_t>(-1)) != 0)
                return Fail(errorNumber, errno);
        }
    }
    if (!WriteAll(fd.Get(), content)) return Fail(errorNumber, errno);
    // Synced before the rename so the new name never points at content held only in memory.
    if (::fsync(fd.Get()) != 0) return Fail(errorNumber, errno);
    if (!fd.Close()) return Fail(errorNumber, errno);
    if (::rename(tempPath.c_str(), path.c_str()) != 0) return Fail(errorNumber, errno);
    // After the rename the temporary name no longer refers to this file, so the guard must not
    // unlink it.
    guard.Release();

    // Without this the rename itself may be lost in a crash.
    CUniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return Fail(errorNumber, errno);
    if (::fsync(dir.Get()) != 0) return Fail(errorNumber, errno);
    return true;
}

ReadFileStatus ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& content, int* errorNumber) {
    content.clear();
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        const int error = errno;
        if (errorNumber != nullptr) *errorNumber = error;
        return error == ENOENT ? ReadFileStatus::Missing : ReadFileStatus::CannotOpen;
    }
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errorNumber != nullptr) *errorNumber = errno;
            return ReadFileStatus::Failed;
        }
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        // With maxBytes 5000, chunks of 4096 and 4096 pass the cap on the second read: 904 more
        // bytes are kept and TooLarge is returned. A file of exactly 5000 bytes still ends in
        // Read.
        if (content.size() + got > maxBytes) {
            content.append(buffer.data(), maxBytes - content.size());
            return ReadFileStatus::TooLarge;
        }
        content.append(buffer.data(), got);
    }
    return ReadFileStatus::Read;
}

}  // namespace vornique
