/*
 * Writes server messages to standard error one line at a time, adding a syslog priority prefix
 * only when standard error is the journal's stream. WriteStderrLine first joins message-box CR LF
 * breaks into blanks with JoinBoxLines, then splits what remains at each LF and writes every
 * piece; the journal check runs once per process.
 */
#include "app/StderrLine.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace vornique {

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // JOURNAL_STREAM "8:12345" gives device 8 and inode 12345; any other shape means standard
    // error is not taken as the journal.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    if (::fstat(2, &info) != 0) return false;
    return info.st_dev == device && info.st_ino == inode;
}

std::string JoinBoxLines(const std::string& text) {
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\r\n") != 0) {
            joined += text[i];
            continue;
        }
        // Example: "Line one\r\nLine two" becomes "Line one Line two", while "A \r\nB" becomes "A
        // B" with no second blank; a lone CR or a lone LF is copied unchanged.
        const bool blankBefore = !joined.empty() && joined.back() == ' ';
        const bool blankAfter = i + 2 < text.size() && text[i + 2] == ' ';
        if (!blankBefore && !blankAfter) joined += ' ';
        // With the loop's own increment this steps past both the CR and the LF.
        ++i;
    }
    return joined;
}

void WriteStderrLine(LinePriority priority, const std::string& text) {
    // Decided once: the stream does not change while the process runs.
    static const bool journal = StderrIsJournal();
    const std::string joined = JoinBoxLines(text);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = joined.find('\n', start);
        const std::string line = joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Only the first line names the program; every line carries the
        // priority, so that the journal files each one where it belongs.
        const char* name = start == 0 ? "vornique-server: " : "";
        if (journal) {
            // Error, for instance, gives "<3>vornique-server: text" on the first line and
            // "<3>text" on each later one.
            std::fprintf(stderr, "<%d>%s%s\n", static_cast<int>(priority), name, line.c_str());
        } else {
            std::fprintf(stderr, "%s%s\n", name, line.c_str());
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace vornique
