#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vornique {

// The date in a daily log file's name (VorniqueMMDDYYYY.log, _ALT.log, and
// either compressed as .gz); nothing for any other name.
struct CLogFileDate {
    int Year = 0;
    int Month = 0;
    int Day = 0;
    bool Compressed = false;
};
std::optional<CLogFileDate> ParseLogFileName(const std::string& name);

// Removes the daily files in folder older than keepDays (0 keeps all) and
// compresses those older than compressDays (0 never) to name.gz: written to a
// temporary file, synced and renamed, and only then is the original removed,
// so a crash in between leaves both and the next run finishes the job.
// Does nothing when the cut-off lies after the newest file of an earlier
// day: the clock jumped ahead or the server was off longer than keepDays
// (`heldCause` says which for the log line). Returns one log line per file
// handled or failed, and the count removed. `progress` runs between chunks
// of a compression: a backlog of large days takes far longer than the
// watchdog allows a silent thread, and the writer is busy, not stuck.
inline constexpr const char* LogHeldAtStart =
    "the server was off longer than the retention, or the clock was set ahead while it was off";
using RetentionProgress = std::function<void()>;
std::vector<std::string> ApplyLogRetention(const std::filesystem::path& folder, const std::tm& today, int keepDays,
                                           int compressDays, const char* heldCause = LogHeldAtStart,
                                           const RetentionProgress& progress = {});

// Writes the gzip form of source to target safely (temporary file, sync,
// rename). False with errno's text in error on failure; target untouched.
[[nodiscard]] bool CompressFile(const std::filesystem::path& source, const std::filesystem::path& target, std::string& error,
                                const RetentionProgress& progress = {});

}  // namespace vornique
