#pragma once

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigLog.h"

namespace vornique::test {

// Collects what the configuration code logs instead of writing log files.
class CapturedConfigLog {
public:
    CapturedConfigLog() {
        m_previous = SetConfigLogSink([this](const std::string& entry) { m_entries.push_back(entry); });
    }
    ~CapturedConfigLog() { (void)SetConfigLogSink(m_previous); }
    CapturedConfigLog(const CapturedConfigLog&) = delete;
    CapturedConfigLog& operator=(const CapturedConfigLog&) = delete;
    const std::vector<std::string>& Entries() const { return m_entries; }

private:
    std::vector<std::string> m_entries;
    ConfigLogSink m_previous;
};

// Makes writes past `bytes` in any file fail with EFBIG, as a full disk
// would, for as long as it lives.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, m_old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = SIG_DFL;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace vornique::test
