#pragma once

#include <filesystem>
#include <string>

#include "platform/FileIo.h"

namespace vornique {

// The lock file beside the journal that a server holds while its journal is
// open, so that a reader can tell a row "sent" by a running server (the host
// may still answer) from one a stopped or killed server left (it is in doubt
// until that server's next start settles it). It is not the single-instance
// guard: that one is named after the instance, which an operator's shell need
// not share, while this one is found by the journal's folder alone.
inline constexpr const char* JournalHoldFileName = "Journal.lock";

class CJournalHold {
public:
    // Takes a shared hold on `directory`/Journal.lock, creating it owner-only.
    // False with `error` when it cannot; the journal goes on without (readers
    // then treat its "sent" rows as in doubt, the safe side).
    bool Take(const std::filesystem::path& directory, std::string& error);
    void Release() { (void)m_fd.Close(); }
    [[nodiscard]] bool Held() const { return m_fd.Valid(); }

    // Whether any open journal, in this process or another, holds `directory`.
    static bool IsHeld(const std::filesystem::path& directory);

private:
    // Open-file-description locks: they conflict within one process too (the
    // window is both the server and a reader), and closing another descriptor
    // of the file does not drop them.
    CUniqueFd m_fd;
};

}  // namespace vornique
