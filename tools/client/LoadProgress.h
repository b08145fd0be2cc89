#pragma once

#include <memory>

#include "client/LoadShared.h"

namespace vornique::client {

// Progress on standard error while the load runs: a bar on a terminal, a
// line every few seconds otherwise, nothing with EProgress::None.
class CReporter {
public:
    CReporter(const CLoadOptions& options, CShared& shared);
    ~CReporter();
    CReporter(const CReporter&) = delete;
    CReporter& operator=(const CReporter&) = delete;

    // Prints the last line and ends the reporter's thread.
    void Stop();

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

}  // namespace vornique::client
