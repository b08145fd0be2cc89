#pragma once

#include <cstdarg>

namespace vornique {

// The process-wide traffic log: callers on any thread hand in one formatted
// entry; a writer thread appends queued entries to the day's file in batches.
// Write never waits for the disk and never reports a file error.
class CTrafficLog {
public:
    static CTrafficLog& Instance();

    // printf-style. False (entry dropped) once the log is shutting down.
    bool Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool WriteV(const char* format, va_list args);

    // Stops accepting entries, lets the writer finish its last pass (bounded).
    void Shutdown();
};

}  // namespace vornique
