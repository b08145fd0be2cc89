/*
 * Keeps a folder of daily log files in bounds: each file's date comes from its name, files past
 * the keep limit are deleted, and those past the compression limit are rewritten as gzip and then
 * deleted. ApplyLogRetention first clears leftover temporary files and collects the names
 * ParseLogFileName accepts. It then checks the newest file of an earlier day before touching
 * anything. CompressFile streams the source through Deflate into a temporary file, syncs it and
 * renames it to the target, so a finished .gz only appears whole. Every outcome is returned as
 * text lines for the caller to log.
 */
#include "log/LogRetention.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <string_view>
#include <utility>

#include "platform/FileIo.h"

namespace vornique {

namespace {

constexpr const char* Stem = "Vornique";
constexpr const char* TemporarySuffix = ".tmp";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
    // March-based year: January and February count as months of the year before, so a leap day
    // falls at the end of the counted year.
    y -= m <= 2 ? 1 : 0;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // Day of the year counted from March 1; for example, March 1 gives 0 and January 1 gives 306.
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 yields 0.
    return era * 146097 + doe - 719468;
}

// Deflates in into out in the gzip format; errno set on failure.
bool Deflate(int in, int out, const RetentionProgress& progress) {
    z_stream z{};
    // 15 + 16 asks zlib for a 32 KiB window with a gzip header and trailer instead of the zlib
    // wrapper.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        errno = ENOMEM;
        return false;
    }
    struct CEnd {
        z_stream& Z;
        ~CEnd() { deflateEnd(&Z); }
    } end{z};
    unsigned char input[64 * 1024];
    unsigned char output[64 * 1024];
    for (;;) {
        // Called before each read, so a large file calls progress once per 64 KiB chunk.
        if (progress) progress();
        const ssize_t n = ::read(in, input, sizeof input);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        z.next_in = input;
        z.avail_in = static_cast<uInt>(n);
        // A read of zero bytes is the end of input: deflate is then told to finish and write out
        // the trailer.
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        do {
            z.next_out = output;
            z.avail_out = sizeof output;
            result = deflate(&z, flush);
            if (result == Z_STREAM_ERROR) {
                errno = EIO;
                return false;
            }
            if (!WriteAll(out, std::string_view(reinterpret_cast<const char*>(output), sizeof output - z.avail_out)))
                return false;
        } while (z.avail_out == 0);
        // Only Z_STREAM_END confirms the trailer was written; any other result after the finishing
        // pass is a failure.
        if (flush == Z_FINISH) return result == Z_STREAM_END;
    }
}

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::optional<CLogFileDate> ParseLogFileName(const std::string& name) {
    const std::string stem = Stem;
    if (name.rfind(stem, 0) != 0 || name.size() < stem.size() + 8) return std::nullopt;
    const std::string digits = name.substr(stem.size(), 8);
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::string rest = name.substr(stem.size() + 8);
    CLogFileDate date;
    date.Month = std::stoi(digits.substr(0, 2));
    date.Day = std::stoi(digits.substr(2, 2));
    date.Year = std::stoi(digits.substr(4, 4));
    if (date.Month < 1 || date.Month > 12 || date.Day < 1 || date.Day > 31) return std::nullopt;
    if (rest.rfind("_ALT", 0) == 0) rest.erase(0, 4);
    if (rest == ".log") return date;
    if (rest == ".log.gz") {
        date.Compressed = true;
        return date;
    }
    return std::nullopt;
}

bool CompressFile(const std::filesystem::path& source, const std::filesystem::path& target, std::string& error,
                  const RetentionProgress& progress) {
    const std::filesystem::path temporary = target.string() + TemporarySuffix;
    CUniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        error = ErrorText(errno);
        return false;
    }
    CUniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.Valid()) {
        error = ErrorText(errno);
        return false;
    }
    const bool written = Deflate(in.Get(), out.Get(), progress) && ::fsync(out.Get()) == 0;
    // Saved before Close, which can overwrite errno; a close failure after a good write reports
    // the close's own errno instead.
    const int writeError = errno;
    if (!out.Close() || !written) {
        error = ErrorText(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is the only step that makes target appear, so after any earlier failure target
    // keeps whatever it held.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error = ErrorText(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    (void)SyncDirectory(target.parent_path());
    return true;
}

std::vector<std::string> ApplyLogRetention(const std::filesystem::path& folder, const std::tm& today, int keepDays,
                                           int compressDays, const char* heldCause, const RetentionProgress& progress) {
    std::vector<std::string> lines;
    // With neither limit set, the folder is not even read.
    if (keepDays <= 0 && compressDays <= 0) return lines;
    // tm_year counts from 1900 and tm_mon from 0.
    const long todayNumber = DaysFromCivil(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);

    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // What a crash during a compression left behind; the original is still there.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, TemporarySuffix) == 0 &&
            ParseLogFileName(name.substr(0, name.size() - 4))) {
            // Only a .tmp whose remaining name parses as a daily file is removed; other .tmp files
            // are left alone.
            std::filesystem::remove(entry.path(), ec);
            continue;
        }
        if (ParseLogFileName(name)) files.push_back(entry.path());
    }

    const auto ageOf = [todayNumber](const std::filesystem::path& path) {
        // The dereference holds because files only receives paths whose names ParseLogFileName
        // accepted.
        const CLogFileDate date = *ParseLogFileName(path.filename().string());
        return todayNumber - DaysFromCivil(date.Year, date.Month, date.Day);
    };
    // The newest file of an earlier day (today's own file is written by this
    // run, whatever its clock says). When even that one is past the cut-off,
    // every file only looks old: nothing is done.
    const std::filesystem::path* newest = nullptr;
    for (const auto& path : files) {
        const long age = ageOf(path);
        // Age 0 is today and negative ages are dates in the future; both are left out, so newest
        // is the file with the smallest positive age.
        if (age > 0 && (newest == nullptr || age < ageOf(*newest))) newest = &path;
    }
    // For example, with keepDays 30 and the newest earlier file 45 days old, the run stops here
    // with one line, and no file is removed or compressed.
    if (keepDays > 0 && newest != nullptr && ageOf(*newest) > keepDays) {
        lines.push_back("Log retention held: the newest daily file of an earlier day (" +
                        newest->filename().string() + ") is " + std::to_string(ageOf(*newest)) +
                        " days old, past the retention (" + std::to_string(keepDays) + " days): " + heldCause +
                        "; nothing removed or compressed");
        return lines;
    }

    int removed = 0;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        const long age = ageOf(path);
        if (keepDays > 0 && age > keepDays) {
            // remove returns false without setting an error when the file is already gone, and
            // that case adds no line.
            if (std::filesystem::remove(path, ec)) {
                ++removed;
                lines.push_back("Log retention: removed " + name + " (older than " + std::to_string(keepDays) +
                                " days)");
            } else if (ec) {
                lines.push_back("Log retention: could not remove " + name + ": " + ec.message());
            }
            continue;
        }
        // A .gz is never compressed again, and a file is compressed only when strictly older than
        // compressDays; with 7, an 8-day-old .log is compressed and a 7-day-old one is not.
        if (ParseLogFileName(name)->Compressed || compressDays <= 0 || age <= compressDays) continue;
        // Also when a .gz of it exists already: a crash may have come between
        // the rename and the removal, and the original is what counts.
        std::string error;
        const std::filesystem::path target = path.string() + ".gz";
        if (!CompressFile(path, target, error, progress)) {
            lines.push_back("Log retention: could not compress " + name + ": " + error);
            continue;
        }
        // The original goes only after the compressed copy is in place; if unlinking fails, both
        // stay and the next run compresses it again.
        if (::unlink(path.c_str()) != 0) {
            lines.push_back("Log retention: compressed " + name + " but could not remove it: " + ErrorText(errno));
            continue;
        }
        lines.push_back("Log retention: compressed " + name + " to " + target.filename().string());
    }
    if (removed > 0) {
        lines.push_back("Log retention: removed " + std::to_string(removed) + " daily file(s) older than " +
                        std::to_string(keepDays) + " days");
    }
    return lines;
}

}  // namespace vornique
