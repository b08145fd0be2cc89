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
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    if (::fstat(2, &info) != 0) return false;
    return info.st_dev == device && info.st_ino == inode;
}

void WriteStderrLine(LinePriority priority, const std::string& text) {
    // Decided once: the stream does not change while the process runs.
    static const bool journal = StderrIsJournal();
    if (journal) {
        std::fprintf(stderr, "<%d>vornique-server: %s\n", static_cast<int>(priority), text.c_str());
    } else {
        std::fprintf(stderr, "vornique-server: %s\n", text.c_str());
    }
}

}  // namespace vornique
