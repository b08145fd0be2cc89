#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vornique {

// Who a file should belong to.
struct CFileOwner {
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// The owner a file written in place of path should have: that of the file it
// replaces, else that of its directory (a tool run with sudo then does not
// leave behind a file the server's own user cannot read). False with
// errorNumber when neither can be examined.
[[nodiscard]] bool OwnerForReplacing(const std::string& path, CFileOwner& owner, int* errorNumber = nullptr);

// Replaces the file at path by content so that a reader, a crash or a full
// disk sees either the whole old file or the whole new one: a temporary file
// in the same directory is written, synced and renamed over path, then the
// directory is synced. On failure the temporary file is removed, the old
// file is untouched and errorNumber (when given) holds the errno. With owner,
// the new file is given that owner first; failing to give it the owner's
// user is a failure (EPERM), while a group that cannot be set is left as is.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                                       int* errorNumber = nullptr, const CFileOwner* owner = nullptr);

// CannotOpen: the file exists (or may) but could not be opened; Failed: a
// read after a successful open failed.
enum class ReadFileStatus { Read, Missing, CannotOpen, Failed, TooLarge };

// Reads a whole file of at most maxBytes. On Failed, content holds what was
// read before the error and errorNumber the errno; on TooLarge, the first
// maxBytes.
[[nodiscard]] ReadFileStatus ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& content,
                                           int* errorNumber = nullptr);

}  // namespace vornique
